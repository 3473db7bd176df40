#pragma once
// One of the core's own files ("accounts.json", "prefs.json"), replaced atomically and written by
// one writer at a time. A writer takes the file's lock, then its snapshot of the data, and keeps
// the lock through the rename: two saves never share the temporary file, and the file always
// holds the newest snapshot. A crash at any point leaves the old file or the new one, whole.
// A snapshot equal to what this writer last put in place whole is not written again while the
// file is still the one it put there: it already holds that text, flushed (several changes in a
// row often leave the same text, and each save costs two flushes).
//
//   JsonFile file(data_dir / "prefs.json");
//   auto r = file.replace_with([&] { std::lock_guard l(prefs_mutex); return format(prefs); });
//
// Thread rules: replace_with may be called from any thread; it blocks on file I/O. Never call it
// while holding a lock that a snapshot takes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/core_error.hpp"

namespace talvenor::manager {

class JsonFile {
 public:
  explicit JsonFile(std::filesystem::path path) : path_(std::move(path)) {}
  JsonFile(const JsonFile&) = delete;
  JsonFile& operator=(const JsonFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Takes the writer lock, calls snapshot() for the new content and puts it in place.
  template <class F>
  state::Result<void> replace_with(F&& snapshot) {
    std::lock_guard lock(writer_);
    std::string content = snapshot();
    if (written_ && written_->content == content && written_->file == identify(path_)) return {};
    // Unknown until this replacement ends whole: a failure may have left either file.
    written_.reset();
    auto r = replace_file(path_, content);
    if (r) {
      if (auto file = identify(path_)) written_ = Written{std::move(content), *file};
    }
    return r;
  }

  // Puts the content in place: "<name>.new" (0600) written and flushed, renamed over the file,
  // the directory flushed. A failure before the rename leaves the old file; only a failed flush
  // of the directory comes after it. Error texts are the system's.
  static state::Result<void> replace_file(const std::filesystem::path& path,
                                          std::string_view content);

 private:
  // Which file a path names now (device, inode, size, change time); none when it names none.
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  static std::optional<FileIdentity> identify(const std::filesystem::path& path);

  struct Written {
    std::string content;
    FileIdentity file;
  };

  std::filesystem::path path_;
  std::mutex writer_;
  // What the file holds, flushed, when this writer put it there; none when unknown.
  std::optional<Written> written_;
};

// The whole file, or none when it does not exist; other failures are Store errors.
state::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Creates the directory and its missing parents with mode 0700; existing ones are left as they
// are.
state::Result<void> create_private_directories(const std::filesystem::path& path);

namespace detail {
// The steps of a file replacement, each one system call.
enum class FileStep { open_temp, write, sync_file, close_file, rename, open_dir, sync_dir };

// Test hooks for the crash test. After this many more steps of a file replacement the process
// raises SIGKILL before the next one. Negative disarms it (the default).
void set_kill_after_file_steps(std::int64_t n);
// What is left of that count (to measure how many steps a replacement takes).
std::int64_t file_steps_before_kill();
// Called before each step with the path it acts on: the temporary file, the rename's target, the
// directory. A kill shows no lost flush (the page cache survives it); the order of the steps
// does. Empty (the default) records nothing; set it only while no replacement runs.
void set_file_step_recorder(std::function<void(FileStep, const std::filesystem::path&)> recorder);
}  // namespace detail

}  // namespace talvenor::manager
