#pragma once
// One of the core's own files ("accounts.json", "prefs.json"), replaced atomically and written by
// one writer at a time. A writer takes the file's lock, then its snapshot of the data, and keeps
// the lock through the rename: two saves never share the temporary file, and the file always
// holds the newest snapshot. A crash at any point leaves the old file or the new one, whole.
//
//   JsonFile file(data_dir / "prefs.json");
//   auto r = file.replace_with([&] { std::lock_guard l(prefs_mutex); return format(prefs); });
//
// Thread rules: replace_with may be called from any thread; it blocks on file I/O. Never call it
// while holding a lock that a snapshot takes.

#include <cstdint>
#include <filesystem>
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
    const std::string content = snapshot();
    return replace_file(path_, content);
  }

  // Puts the content in place: "<name>.new" (0600) written and flushed, renamed over the file,
  // the directory flushed. A failure leaves the old file; its text is the system's.
  static state::Result<void> replace_file(const std::filesystem::path& path,
                                          std::string_view content);

 private:
  std::filesystem::path path_;
  std::mutex writer_;
};

// The whole file, or none when it does not exist; other failures are Store errors.
state::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Creates the directory and its missing parents with mode 0700; existing ones are left as they
// are.
state::Result<void> create_private_directories(const std::filesystem::path& path);

namespace detail {
// Test hook for the crash test: after this many more steps of a file replacement (each system
// call) the process raises SIGKILL. Negative disarms it (the default).
void set_kill_after_file_steps(std::int64_t n);
// What is left of that count (to measure how many steps a replacement takes).
std::int64_t file_steps_before_kill();
}  // namespace detail

}  // namespace talvenor::manager
