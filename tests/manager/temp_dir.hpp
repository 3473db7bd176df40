#pragma once
// A temporary data directory, removed with its content at the end of the test.

#include <filesystem>
#include <string>

#include <stdlib.h>

namespace talvenor::manager::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvenor-manager-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvenor::manager::testing
