#include "features/files/temp_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/clock.hpp"

namespace talvenor::features::files {
namespace {

constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kNameAttempts = 100;
// The most one write hands the kernel. The page cache takes a write's pages as folios of about
// its size, and on a virtual machine that hands its free 2 MiB blocks back to the host the larger
// folios come mostly from such blocks, which the host then faults in again page by page, at many
// times the cost of the copy: a 1 GiB file cost 0.8 to 2.6 s of system time here in writes of
// 256 KiB or 1 MiB, 0.3 s in writes of 32 KiB (small folios come from the small free blocks).
constexpr std::size_t kWriteMax = 32 * 1024;

std::string os_error(int err) { return std::string(::strerror(err)); }

// Six random letters or digits; the bias of 256 mod 62 does not matter for a unique name.
std::expected<std::string, std::string> random_name() {
  std::array<std::uint8_t, 6> bytes{};
  if (!common::system_random().fill(bytes)) return std::unexpected("random source failed");
  std::string name = ".tmp";
  for (auto b : bytes) name += kNameChars[b % kNameChars.size()];
  return name;
}

}  // namespace

std::expected<std::filesystem::path, std::string> parent_directory(
    const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return std::unexpected(std::string(kMissingParent));
  return parent;
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto name = random_name();
    if (!name) return std::unexpected(std::move(name).error());
    auto path = dir / *name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The process mask can only take permissions away; 0600 stays 0600 or less, and the
      // saved file must be readable by its owner.
      if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(os_error(err));
      }
      return TempFile(fd, std::move(path));
    }
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

std::expected<void, std::string> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kWriteMax));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> TempFile::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> TempFile::commit(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    discard();
    return std::unexpected(os_error(err));
  }
  path_.clear();
  ::close(std::exchange(fd_, -1));
  // The rename itself reaches the disk with the directory.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> save_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes) {
  auto dir = parent_directory(target);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto tmp = TempFile::create(*dir);
  if (!tmp) return std::unexpected(std::move(tmp).error());
  if (auto w = tmp->write_all(bytes); !w) return w;
  if (auto s = tmp->sync(); !s) return s;
  return tmp->commit(target);
}

}  // namespace talvenor::features::files
