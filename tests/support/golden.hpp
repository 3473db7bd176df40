#pragma once
// Golden answers shared with the web UI: JSON texts in tests/fixtures/views/, checked byte for
// byte; the page's adapter tests read the same files, so a change on either side fails a test.
// TALVENOR_WRITE_FIXTURES=1 writes them afresh.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace talvenor::testing {

inline void expect_fixture(const std::string& name, const std::string& json) {
  const auto dir = std::filesystem::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "views";
  const auto path = dir / name;
  const std::string text = json + "\n";
  if (const char* write = std::getenv("TALVENOR_WRITE_FIXTURES"); write && *write == '1') {
    std::filesystem::create_directories(dir);
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing (TALVENOR_WRITE_FIXTURES=1 writes it)";
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), text) << name << " differs (TALVENOR_WRITE_FIXTURES=1 writes it)";
}

}  // namespace talvenor::testing
