/*
 * Checks saving and loading of the account list and local preferences against real files in
 * temporary directories, and the choice of which accounts stay active. Tests go through a
 * CoreFiles bound to one directory, then look at the outcome from outside it with small helpers
 * for raw text and permission bits. Writers receive a callable that supplies the value rather than
 * the value itself, which the concurrency test relies on. The ranking tests touch no files and
 * work on records in memory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "codec/codec.hpp"
#include "manager/core_files.hpp"
#include "sample_record.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

using state::AccountRecord;
using testing::record;

void put(const std::filesystem::path& path, std::string_view text) {
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before a later read.
  std::ofstream(path, std::ios::binary) << text;
}

std::string contents(const std::filesystem::path& path) {
  // The inner optional is empty when there is no file, so absence shows up as a readable mismatch
  // in a failed comparison.
  return read_whole_file(path).value().value_or("(missing)");
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(CoreFiles, MissingFilesAreNoAccountsAndTheDefaults) {
  testing::TempDir dir;
  CoreFiles files(dir.path());
  auto records = read_accounts_file(files);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  auto prefs = read_prefs_file(files);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, LocalPrefs{});

  put(dir.path() / "accounts.json", "[]");
  put(dir.path() / "prefs.json", "{}");
  EXPECT_TRUE(read_accounts_file(files).value().empty());
  EXPECT_EQ(read_prefs_file(files).value(), LocalPrefs{});
}

TEST(CoreFiles, BadFilesAreRefusedWithTheirPathAndLeftAlone) {
  testing::TempDir dir;
  CoreFiles files(dir.path());
  const std::string accounts = (dir.path() / "accounts.json").string();
  const std::string prefs = (dir.path() / "prefs.json").string();
  struct Case {
    // `want` is only the beginning of the expected message; the parser may add more after it.
    std::string file, text, want;
  };
  const Case cases[] = {
      {"accounts.json", "{}", accounts + ": invalid type: map, expected a sequence at line 1"},
      {"accounts.json", "[1]", accounts + ": invalid type: integer `1`, expected struct"},
      {"accounts.json", "", accounts + ": EOF while parsing a value at line 1 column 0"},
      {"prefs.json", R"({"theme":"Dark"})", prefs + ": unknown variant `Dark`"},
      {"prefs.json", "{", prefs + ": EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.text);
    // Both files go, so each case sees only the one it writes.
    std::filesystem::remove(dir.path() / "accounts.json");
    std::filesystem::remove(dir.path() / "prefs.json");
    put(dir.path() / c.file, c.text);
    auto error =
        c.file == "prefs.json" ? read_prefs_file(files).error() : read_accounts_file(files).error();
    EXPECT_EQ(error.kind, state::CoreError::Kind::Store);
    EXPECT_TRUE(error.text.starts_with(c.want)) << error.text;
    // A refused file must keep its bytes: the reader neither repairs nor deletes it.
    EXPECT_EQ(contents(dir.path() / c.file), c.text);
  }

  // A file that cannot be read at all is the system's error, without the path.
  std::filesystem::remove(dir.path() / "prefs.json");
  // Reading a directory fails whatever the user's rights, while a file without read permission
  // would still open for root.
  std::filesystem::create_directory(dir.path() / "prefs.json");
  auto error = read_prefs_file(files).error();
  EXPECT_EQ(error, state::CoreError::store("Is a directory"));
}

TEST(CoreFiles, WritesArePrivateAtomicAndReadBack) {
  testing::TempDir dir;
  const auto data = dir.path() / "data" / "app";
  ASSERT_TRUE(create_private_directories(data / "accounts"));
  // The intermediate directory must be private too, not just the last one.
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(data / "accounts"), 0700u);
  ASSERT_TRUE(create_private_directories(data / "accounts"));
  // A regular file in the middle of a path makes creating anything below it fail.
  put(data / "plain", "");
  EXPECT_EQ(create_private_directories(data / "plain" / "x").error(),
            state::CoreError::store("Not a directory"));

  CoreFiles files(data);
  // A temporary file left behind by an interrupted save, with loose permissions.
  put(data / "prefs.json.new", "{\"theme\":");
  ::chmod((data / "prefs.json.new").c_str(), 0644);
  // The half-written temporary file is never taken for the preferences: with no prefs.json the
  // defaults come back.
  EXPECT_EQ(read_prefs_file(files).value(), LocalPrefs{});

  ASSERT_TRUE(write_prefs_file(files, [] { return LocalPrefs{}; }));
  EXPECT_EQ(contents(data / "prefs.json"),
            "{\n  \"guest_leases\": {},\n  \"guest_signed_out\": [],\n  \"theme\": \"system\",\n"
            "  \"density\": \"comfortable\",\n  \"start_at_login\": false,\n"
            "  \"notifications\": []\n}");
  // The 0644 of the leftover must not carry over to the file that replaces it.
  EXPECT_EQ(mode_of(data / "prefs.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "prefs.json.new"));

  ASSERT_TRUE(write_accounts_file(files, [] { return std::vector<AccountRecord>{}; }));
  EXPECT_EQ(contents(data / "accounts.json"), "[]");
  const std::vector<AccountRecord> records = {record(1, 5), record(2)};
  ASSERT_TRUE(write_accounts_file(files, [&] { return records; }));
  EXPECT_EQ(mode_of(data / "accounts.json"), 0600u);
  EXPECT_EQ(read_accounts_file(files).value(), records);

  // A directory that is gone is reported, and nothing is half-done.
  CoreFiles nowhere(dir.path() / "missing");
  // A save does not create its directory.
  EXPECT_EQ(write_accounts_file(nowhere, [&] { return records; }).error(),
            state::CoreError::store("No such file or directory"));
}

// Concurrent saves: each writes a snapshot taken under the file's writer lock, so the file ends
// with the newest one, whole.
TEST(CoreFiles, ConcurrentSavesLeaveTheNewestSnapshot) {
  testing::TempDir dir;
  CoreFiles files(dir.path());
  std::mutex list_mutex;
  int generation = 0;
  auto snapshot = [&] {
    std::lock_guard lock(list_mutex);
    ++generation;
    std::vector<AccountRecord> list;
    // The length runs from 1 to 7 and changes with each generation, so neighbouring snapshots
    // never have equal text and a mix of two would not match.
    for (int i = 0; i < generation % 7 + 1; ++i) list.push_back(record(generation % 250 + i));
    return list;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with ten saves each take the generation to 40.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_accounts_file(files, snapshot));
    });
  for (auto& t : threads) t.join();
  std::vector<AccountRecord> newest;
  {
    std::lock_guard lock(list_mutex);
    // After 40 saves this gives 39, and the next snapshot makes it 40 again: 40 % 7 + 1 = 6
    // records, starting at record(40). The lock must be released first, because snapshot takes the
    // same non-recursive mutex.
    --generation;  // the snapshot below repeats the last one
  }
  newest = snapshot();
  EXPECT_EQ(read_accounts_file(files).value(), newest);
}

// A save whose text is what the file already holds from this writer does no file work; after a
// failed save the next one writes again, whatever it holds.
TEST(CoreFiles, AnUnchangedSnapshotIsNotWrittenAgain) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  ASSERT_TRUE(create_private_directories(data));
  CoreFiles files(data);
  int steps = 0;
  detail::set_file_step_recorder([&](detail::FileStep, const std::filesystem::path&) { ++steps; });
  struct Save {
    LocalPrefs prefs;
    bool ok;
    bool writes;
  };
  LocalPrefs dark;
  dark.theme = Theme::Dark;
  // The last row returns to an earlier text and must be written: only the latest saved text
  // counts, not any text saved before.
  const Save saves[] = {
      {LocalPrefs{}, true, true}, {LocalPrefs{}, true, false}, {dark, true, true},
      {dark, true, false},        {LocalPrefs{}, true, true},
  };
  for (const Save& save : saves) {
    steps = 0;
    EXPECT_EQ(write_prefs_file(files, [&] { return save.prefs; }).has_value(), save.ok);
    EXPECT_EQ(steps > 0, save.writes);
    EXPECT_EQ(read_prefs_file(files).value(), save.prefs);
  }
  // The directory goes: the save fails. Once it is back, the same text is written again.
  std::filesystem::remove_all(data);
  // This text equals the last one saved, so the failure also shows that a save is not skipped once
  // its file is gone.
  EXPECT_FALSE(write_prefs_file(files, [] { return LocalPrefs{}; }));
  ASSERT_TRUE(create_private_directories(data));
  steps = 0;
  ASSERT_TRUE(write_prefs_file(files, [] { return LocalPrefs{}; }));
  EXPECT_GT(steps, 0);
  EXPECT_EQ(read_prefs_file(files).value(), LocalPrefs{});
  // The recorder holds a reference to the local `steps`, so it is replaced before that goes out of
  // scope.
  detail::set_file_step_recorder({});
}

// The activity ranking: "<index>" of each active account in list order.
std::string active(const std::vector<AccountRecord>& records) {
  // Lists the indexes whose flag is false, such as "inactive 1 2", which keeps the expected
  // strings short.
  std::string out;
  const auto flags = active_by_rank(records);
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (!flags[i]) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out.empty() ? "all active" : "inactive " + out;
}

TEST(ActivityRanking, TheTwentyMostRecentlyUsed) {
  std::vector<AccountRecord> used;
  // 8 and 21 share no factor, so the 21 times are all different and out of list order: 1000, 1008,
  // 1016, 1003 and so on.
  for (int i = 0; i < 21; ++i) used.push_back(record(i, 1000 + (i * 8) % 21));
  // Account 0 has the oldest last use (1000).
  EXPECT_EQ(active(used), "inactive 0");

  std::vector<AccountRecord> never;
  for (int i = 0; i < 25; ++i) never.push_back(record(i));
  // With no times at all, list order decides and the first 20 stay.
  EXPECT_EQ(active(never), "inactive 20 21 22 23 24");

  // Without a last use an account ranks after every used one; equal times keep list order.
  std::vector<AccountRecord> mixed;
  // The 19 used accounts take 19 of the 20 places; the last goes to account 0, the first of the
  // three unused.
  for (int i = 0; i < 22; ++i) mixed.push_back(record(i, i < 3 ? std::nullopt : std::optional(50)));
  EXPECT_EQ(active(mixed), "inactive 1 2");
  std::vector<std::optional<common::Timestamp>> times = {
      std::nullopt, common::Timestamp{5}, common::Timestamp{9}, common::Timestamp{5}};
  // The result holds indexes from most to least recent, not a rank per account: 9 is at index 2,
  // the two 5s at 1 and 3, the missing time at 0.
  EXPECT_EQ(rank_for_activity(times), (std::vector<std::size_t>{2, 1, 3, 0}));

  EXPECT_EQ(active({}), "all active");
}

}  // namespace
}  // namespace talvenor::manager
