/*
 * Replaces a file through a temporary sibling, and also reads whole files and creates private
 * directories. replace_file opens the sibling, writes and flushes it, closes it, renames it over
 * the target and flushes the directory; renaming before the flush could leave the name on data
 * that a crash then loses. The counted steps pass through count_step first, which feeds the
 * recorder and the kill counter shared with the test hooks at the end. Failed system calls come
 * back as Store errors carrying the errno text.
 */
#include "manager/json_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvenor::manager {
namespace {

using detail::FileStep;

std::atomic<std::int64_t> g_kill_after{-1};
std::function<void(FileStep, const std::filesystem::path&)> g_recorder;

// Runs before the system call it counts, so a kill leaves that call undone. With the counter at 2,
// two steps pass (2 to 1, 1 to 0) and the third finds 0 and raises.
void count_step(FileStep step, const std::filesystem::path& path) {
  if (g_recorder) g_recorder(step, path);
  if (g_kill_after.load(std::memory_order_relaxed) < 0) return;
  if (g_kill_after.fetch_sub(1) == 0) std::raise(SIGKILL);
}

// Large contents go out in pieces, so that a crash can also come between two of them.
constexpr std::size_t kWriteChunk = 64 * 1024;

state::CoreError io_error(int err) { return state::CoreError::store(std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a delayed write error shows up here).
  int close() {
    const int r = ::close(fd_);
    // Forgotten even when close failed, so the destructor cannot close a number that another
    // thread may have been given since.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

state::Result<void> write_all(int fd, const std::filesystem::path& path, std::string_view content) {
  while (!content.empty()) {
    count_step(FileStep::write, path);
    // A write may take less than asked, so the loop goes on from what was taken: 150 KiB needs at
    // least three writes, of 64, 64 and 22 KiB. Empty content makes none.
    const ssize_t n = ::write(fd, content.data(), std::min(content.size(), kWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

state::Result<void> sync_directory(const std::filesystem::path& dir) {
  count_step(FileStep::open_dir, dir);
  // A bare file name has an empty parent path, which means the current directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  count_step(FileStep::sync_dir, dir);
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace

state::Result<void> JsonFile::replace_file(const std::filesystem::path& path,
                                           std::string_view content) {
  std::filesystem::path temp = path;
  temp += ".new";
  {
    count_step(FileStep::open_temp, temp);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    // A temporary file left by an older program may have looser permissions.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error(errno));
    if (auto w = write_all(fd.get(), temp, content); !w) return w;
    count_step(FileStep::sync_file, temp);
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
    count_step(FileStep::close_file, temp);
    // Closed before the rename, so that a failure here still leaves the old file in place.
    if (fd.close() != 0) return std::unexpected(io_error(errno));
  }
  count_step(FileStep::rename, path);
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno));
  return sync_directory(path.parent_path());
}

std::optional<JsonFile::FileIdentity> JsonFile::identify(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure gives none, which makes replace_with write again.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

state::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is a successful none; an empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error(errno));
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

state::Result<void> create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(io_error(errno));
  // Parents come first: "a/b" recurses to "a", then to the empty path, which ends it.
  if (path.has_relative_path() && path.parent_path() != path) {
    if (auto p = create_private_directories(path.parent_path()); !p) return p;
  }
  // Another process may have created the directory since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  return {};
}

namespace detail {
void set_kill_after_file_steps(std::int64_t n) { g_kill_after.store(n); }
std::int64_t file_steps_before_kill() { return g_kill_after.load(); }
void set_file_step_recorder(std::function<void(FileStep, const std::filesystem::path&)> recorder) {
  g_recorder = std::move(recorder);
}
}  // namespace detail

}  // namespace talvenor::manager
