// A child process is killed with SIGKILL at every step of a save of "accounts.json" and of
// "prefs.json"; what it leaves must be the old file or the new one, whole, and readable.

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager/core_files.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

using state::AccountRecord;

std::vector<AccountRecord> many_records(int n) {
  std::vector<AccountRecord> out;
  for (int i = 0; i < n; ++i) {
    AccountRecord r;
    r.id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    r.id.bytes[15] = static_cast<std::uint8_t>(i);
    r.email = "someone" + std::to_string(i) + "@example.com";
    r.display_name = std::string(200, 'n');
    r.company_name = "Acme";
    r.company_color = "#abcdef";
    r.environment.issuer = *net::validate_service_url("https://id.example");
    r.sub = "sub";
    r.position = static_cast<std::uint32_t>(i);
    out.push_back(std::move(r));
  }
  return out;
}

struct Save {
  const char* name;
  std::function<state::Result<void>(CoreFiles&, bool newer)> write;
  std::function<bool(const CoreFiles&)> readable;
};

const Save kSaves[] = {
    {"accounts.json",
     [](CoreFiles& f, bool newer) {
       // The new list is large enough to go out in several writes.
       return write_accounts_file(f, [=] { return many_records(newer ? 600 : 2); });
     },
     [](const CoreFiles& f) { return read_accounts_file(f).has_value(); }},
    {"prefs.json",
     [](CoreFiles& f, bool newer) {
       return write_prefs_file(f, [=] {
         LocalPrefs p;
         if (newer) p.theme = Theme::Dark;
         return p;
       });
     },
     [](const CoreFiles& f) { return read_prefs_file(f).has_value(); }},
};

std::string text_of(const std::filesystem::path& path) {
  return read_whole_file(path).value().value_or("(missing)");
}

int save_in_child(const Save& save, const std::filesystem::path& dir, std::int64_t kill_after) {
  pid_t pid = ::fork();
  if (pid == 0) {
    CoreFiles files(dir);
    detail::set_kill_after_file_steps(kill_after);
    auto r = save.write(files, true);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(FileCrash, KilledSaveLeavesTheOldOrTheNewFileWhole) {
  for (const Save& save : kSaves) {
    SCOPED_TRACE(save.name);
    testing::TempDir reference;
    CoreFiles ref(reference.path());
    ASSERT_TRUE(save.write(ref, false));
    const std::string old_text = text_of(reference.path() / save.name);
    // The steps of one save, measured with the hook armed far away.
    constexpr std::int64_t kArmed = std::int64_t{1} << 40;
    detail::set_kill_after_file_steps(kArmed);
    ASSERT_TRUE(save.write(ref, true));
    const std::int64_t steps = kArmed - detail::file_steps_before_kill();
    detail::set_kill_after_file_steps(-1);
    const std::string new_text = text_of(reference.path() / save.name);
    ASSERT_NE(old_text, new_text);
    ASSERT_GE(steps, 6);

    bool saw_old = false, saw_new = false;
    for (std::int64_t kill_after = 0; kill_after < steps; ++kill_after) {
      SCOPED_TRACE(kill_after);
      testing::TempDir dir;
      CoreFiles files(dir.path());
      ASSERT_TRUE(save.write(files, false));
      const int status = save_in_child(save, dir.path(), kill_after);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      const std::string left = text_of(dir.path() / save.name);
      EXPECT_TRUE(left == old_text || left == new_text) << left.size() << " bytes";
      saw_old |= left == old_text;
      saw_new |= left == new_text;
      EXPECT_TRUE(save.readable(files));
      // The next save replaces whatever temporary file the crash left.
      ASSERT_TRUE(save.write(files, true));
      EXPECT_EQ(text_of(dir.path() / save.name), new_text);
    }
    EXPECT_TRUE(saw_old && saw_new);

    testing::TempDir dir;
    const int status = save_in_child(save, dir.path(), steps);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text_of(dir.path() / save.name), new_text);
  }
}

}  // namespace
}  // namespace talvenor::manager
