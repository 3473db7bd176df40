// A child process is killed with SIGKILL at every step of a save of "accounts.json" and of
// "prefs.json"; what it leaves must be the old file up to the rename and the new one after it,
// whole, and readable. A kill leaves the page cache as it was, so the flushes a power cut needs
// are checked in the recorded order of the steps.

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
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

using detail::FileStep;

struct SaveStep {
  FileStep step;
  std::filesystem::path path;
  friend bool operator==(const SaveStep&, const SaveStep&) = default;
};

const char* step_name(FileStep s) {
  switch (s) {
    case FileStep::open_temp:
      return "open temporary file";
    case FileStep::write:
      return "write";
    case FileStep::sync_file:
      return "fsync file";
    case FileStep::close_file:
      return "close file";
    case FileStep::rename:
      return "rename";
    case FileStep::open_dir:
      return "open directory";
    case FileStep::sync_dir:
      return "fsync directory";
  }
  return "?";
}

std::string fmt_save_steps(const std::vector<SaveStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += fmt::format("\n  {} {}", step_name(s.step), s.path.string());
  return out;
}

// Where the rename comes in `steps`, once the order an atomic replace of `file` needs holds:
// after the last write the temporary file is flushed, then renamed over the file, then the
// directory is flushed. Without the first flush a power cut can leave the new name on an empty
// file; without the second, the old file back or none.
std::optional<std::size_t> checked_rename(const std::vector<SaveStep>& steps,
                                          const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  temp += ".new";
  const SaveStep needed[] = {{FileStep::sync_file, temp},
                             {FileStep::rename, file},
                             {FileStep::sync_dir, file.parent_path()}};
  auto last_write = std::find_if(steps.rbegin(), steps.rend(),
                                 [](const SaveStep& s) { return s.step == FileStep::write; });
  if (last_write == steps.rend()) {
    ADD_FAILURE() << "no write" << fmt_save_steps(steps);
    return std::nullopt;
  }
  auto at = last_write.base() - 1;
  std::optional<std::size_t> rename;
  for (const SaveStep& n : needed) {
    at = std::find(at + 1, steps.end(), n);
    if (at == steps.end()) {
      ADD_FAILURE() << "no " << step_name(n.step) << " of " << n.path << " in its place"
                    << fmt_save_steps(steps);
      return std::nullopt;
    }
    if (n.step == FileStep::rename) rename = static_cast<std::size_t>(at - steps.begin());
  }
  return rename;
}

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
    // The steps of one save, measured with the hook armed far away, and recorded.
    constexpr std::int64_t kArmed = std::int64_t{1} << 40;
    std::vector<SaveStep> recorded;
    detail::set_file_step_recorder([&](FileStep s, const std::filesystem::path& p) {
      recorded.push_back({s, p});
    });
    detail::set_kill_after_file_steps(kArmed);
    ASSERT_TRUE(save.write(ref, true));
    const std::int64_t steps = kArmed - detail::file_steps_before_kill();
    detail::set_kill_after_file_steps(-1);
    detail::set_file_step_recorder({});
    const std::string new_text = text_of(reference.path() / save.name);
    ASSERT_NE(old_text, new_text);
    ASSERT_GE(steps, 6);
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(steps));
    const auto rename = checked_rename(recorded, reference.path() / save.name);
    ASSERT_TRUE(rename);

    bool saw_old = false, saw_new = false;
    for (std::int64_t kill_after = 0; kill_after < steps; ++kill_after) {
      SCOPED_TRACE(kill_after);
      testing::TempDir dir;
      CoreFiles files(dir.path());
      ASSERT_TRUE(save.write(files, false));
      const int status = save_in_child(save, dir.path(), kill_after);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      // Killed before step `kill_after`: the rename has happened only past it.
      const std::string left = text_of(dir.path() / save.name);
      const bool renamed = static_cast<std::size_t>(kill_after) > *rename;
      EXPECT_TRUE(left == (renamed ? new_text : old_text))
          << left.size() << " bytes, not the " << (renamed ? "new" : "old") << " file";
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
