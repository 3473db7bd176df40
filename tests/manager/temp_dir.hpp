#pragma once
// A temporary data directory, removed with its content at the end of the test.

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace talvenor::manager::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvenor-manager-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // A core released last by a task of its own can still be replacing a file in here while the
  // directory goes: a file gone between the listing and its removal is not an error, and the
  // removal goes again until the directory is gone.
  ~TempDir() {
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
      std::filesystem::remove_all(path_, ec);
      if (!std::filesystem::exists(path_, ec)) return;
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvenor::manager::testing
