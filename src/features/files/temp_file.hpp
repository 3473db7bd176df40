#pragma once
// The files the user saves (downloads, exports) replace their target only when complete: the bytes
// go into a new file beside the target, created exclusively with 0600 and never followed through
// a link, and that file is renamed onto the target once it is on disk. Everything is written
// through the descriptor of that one create: in a shared folder the name could be swapped for a
// link afterwards, and reopening it would write wherever the link points.
//
//   auto tmp = TempFile::create(dir);          // ".tmp" and six random letters or digits
//   tmp->write_all(bytes); tmp->sync(); tmp->commit(target);
//   // dropped before commit: closed and removed
//
// Thread rules: one owner; every call may block on the disk, so callers run it on a blocking
// worker.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::features::files {

inline constexpr std::string_view kMissingParent = "missing parent directory";

// The directory a chosen path sits in; "missing parent directory" when it has none.
std::expected<std::filesystem::path, std::string> parent_directory(
    const std::filesystem::path& target);

class TempFile {
 public:
  // The operating system's text on failure.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& dir);

  TempFile() = default;  // holds no file
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  std::expected<void, std::string> write_all(std::string_view bytes);
  // The file's data and metadata on disk; retried while interrupted.
  std::expected<void, std::string> sync();
  // Renames onto the target, replacing it; on failure the file is removed.
  std::expected<void, std::string> commit(const std::filesystem::path& target);
  // Closes and removes the file now.
  void discard();

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes the bytes to a new file beside the target, syncs it and renames it onto the target.
std::expected<void, std::string> save_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes);

}  // namespace talvenor::features::files
