/*
 * Checks the helpers that carry a file's name and type to an upload header, a save dialog or a
 * Drive URL, and the temporary file behind an atomic save. The name tests are tables of input and
 * expected result. The TempFiles fixture gives each test a folder of its own and counts what is
 * left there, because neither a finished nor a failed save may leave a temporary file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "features/files/names.hpp"
#include "features/files/temp_file.hpp"

namespace talvenor::features::files {
namespace {

// The raw bytes are encoded, whether or not they are valid UTF-8. FB FF splits into the six-bit
// values 62, 63 and 60, which the URL alphabet writes as -, _ and 8.
TEST(FileNames, UploadHeaderIsBase64UrlWithoutPadding) {
  struct Case {
    std::string name, header;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"\xFB\xFF", "-_8"}, {"", ""},
           {"r\xC3\xA9sum\xC3\xA9.pdf", "csOpc3Vtw6kucGRm"}}) {
    EXPECT_EQ(file_name_header(c.name), c.header) << c.name;
  }
}

// Keeps what follows the last slash of either kind, drops control characters and cuts at 200
// characters, not bytes: é with 199 letters is 201 bytes long and still whole. A name ending in a
// slash gives an empty result, which callers must expect.
TEST(FileNames, SuggestedName) {
  struct Case {
    std::string name, suggested;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a/b\\c.txt", "c.txt"},
           {"dir/", ""},
           {"x\ty\n.txt", "xy.txt"},
           {"\xC2\x85z", "z"},  // U+0085 is a control character too
           {std::string(300, 'a'), std::string(200, 'a')},
           {std::string(300, 'a').replace(0, 2, "\xC3\xA9"), "\xC3\xA9" + std::string(199, 'a')},
       }) {
    EXPECT_EQ(suggested_file_name(c.name), c.suggested) << c.name;
  }
}

// The suffix is not added twice, and a host that merely resembles it, api.v1, still gets it.
TEST(FileNames, DriveApiBase) {
  struct Case {
    std::string url, base;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://d.x", "https://d.x/api/v1"},
           {"https://d.x/api/v1", "https://d.x/api/v1"},
           {"https://d.x/drive", "https://d.x/drive/api/v1"},
           {"https://api.v1", "https://api.v1/api/v1"},
       }) {
    EXPECT_EQ(drive_api_url(c.url), c.base) << c.url;
  }
}

TEST(FileNames, MimeHeaderSafety) {
  EXPECT_TRUE(mime_is_header_safe("text/plain; charset=utf-8"));
  EXPECT_TRUE(mime_is_header_safe("t\xC3\xA9xt"));
  // The length 3 is needed: without it the string would end at the NUL and be a plain "a".
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("\x7F"),
                          std::string("\x1F")})
    EXPECT_FALSE(mime_is_header_safe(bad));
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvenor-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Counts direct entries, names starting with a dot included, so a leftover .tmp file is noticed.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }
  std::filesystem::path dir_;
};

// The old file's 0644 does not carry over to the new one, and a single entry afterwards shows that
// no temporary file stayed beside the target.
TEST_F(TempFiles, SavedFileIs0600AndReplacesTarget) {
  const auto target = dir_ / "out.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(save_atomically(target, "new"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
  EXPECT_EQ(entries(), 1u);
}

// The name is .tmp plus six characters, ten in all. The inner block ends the object's life before
// the folder is counted.
TEST_F(TempFiles, DroppedFileIsRemovedAndNameIsRandom) {
  {
    auto tmp = TempFile::create(dir_);
    ASSERT_TRUE(tmp);
    const auto name = tmp->path().filename().string();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp"));
    ASSERT_TRUE(tmp->write_all("partial"));
  }
  EXPECT_EQ(entries(), 0u);
}

// A name swapped for a link after the create does not redirect the bytes.
TEST_F(TempFiles, WritesGoThroughTheCreatedFileNotItsName) {
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  auto tmp = TempFile::create(dir_);
  ASSERT_TRUE(tmp);
  const auto name = tmp->path();
  // This removes only the name; the open file lives on and still takes the write below.
  std::filesystem::remove(name);
  std::filesystem::create_symlink(victim, name);
  ASSERT_TRUE(tmp->write_all("evil"));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
}

// A plain file in place of the folder gives the system's own error text. A bare file name has no
// parent part and is refused, not taken as relative to the current folder. The one entry left is
// the plain file itself.
TEST_F(TempFiles, FailuresLeaveNothing) {
  const auto file = dir_ / "plain";
  std::ofstream(file) << "x";
  auto saved = save_atomically(file / "out.json", "data");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
  EXPECT_EQ(save_atomically("out.json", "d").error(), "missing parent directory");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace talvenor::features::files
