#pragma once
// Shared helpers of the REST record tests: small valid bodies to vary, the outcome of a read as one
// text, and the fixtures.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/error.hpp"

namespace talvenor::model::rest::testing {

inline constexpr std::string_view kUserId = "0191d2a4-7000-7a11-8b22-0c33d44e5501";
inline constexpr std::string_view kChannelId = "0191d2a5-1000-7000-8000-00000000c001";

inline const std::string kUser =
    R"({"id":"0191d2a4-7000-7a11-8b22-0c33d44e5501","display_name":"A","email":"a@x","role":"member","enabled":true})";
inline const std::string kUserArray =
    R"(["0191d2a4-7000-7a11-8b22-0c33d44e5501","A","a@x","member",null,null,null,true])";
inline const std::string kCompany =
    R"({"id":"0191d2a4-6b1e-7c3a-9f10-3e5b2a1c4d01","slug":"nw","name":"NW"})";
inline const std::string kPrefs = R"({"keywords":[],"mail_digest":false})";
inline const std::string kMe = R"({"user":)" + kUser + R"(,"company":)" + kCompany +
                               R"(,"prefs":)" + kPrefs +
                               R"(,"device_id":"0191d2a6-2a00-7b00-9c00-d00000000001",)"
                               R"("refresh_deadline":"2026-12-23T17:20:00Z"})";
inline const std::string kMessage =
    R"({"channel":"0191d2a5-1000-7000-8000-00000000c001","seq":1,)"
    R"("id":"0193c5e1-4a00-7000-8000-000000001870",)"
    R"("author_id":"0191d2a4-7000-7a11-8b22-0c33d44e5501","author_kind":"user","body":"hi",)"
    R"("attachments":[],"reactions":[],"pinned":false,"created_at":"2026-12-16T09:00:00Z"})";
inline const std::string kChannel =
    R"({"id":"0191d2a5-1000-7000-8000-00000000c001","kind":"public",)"
    R"("created_at":"2024-03-01T09:00:00Z","member_count":4,"last_seq":9})";
inline const std::string kMembership =
    R"({"role":"member","notify":"all","muted":false,"hidden":false,"joined_seq":0,)"
    R"("last_read_seq":0,"mention_count":0,"joined_at":"2024-03-01T09:00:00Z"})";
inline const std::string kBot =
    R"({"id":"0191d2a9-0000-7000-8000-0000000000b1","name":"B","channels":[],)"
    R"("created_by":"0191d2a4-7000-7a11-8b22-0c33d44e5501","created_at":"2025-02-03T10:00:00Z"})";
inline const std::string kWebhook =
    R"({"id":"0191d2aa-0000-7000-8000-0000000000e1","channel":"0191d2a5-1000-7000-8000-00000000c001",)"
    R"("name":"W","created_by":"0191d2a4-7000-7a11-8b22-0c33d44e5501",)"
    R"("created_at":"2025-04-01T00:00:00Z"})";

// `text` with the first `from` replaced by `to`; fails the test when `from` is not there.
inline std::string with(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "" for a record read, else the error's full text.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string() : codec::fmt_decode_error(result.error());
}

// A case of a reading table: the input, the message ("" when it reads) and where the reader
// must stand: just past the last occurrence of `at`, "$" before the final closing bracket, "^"
// at the end of the input, "" for errors without position.
struct ReadCase {
  std::string_view record;
  std::string input;
  std::string_view message;
  std::string_view at = "";
};

inline std::string expected_text(const ReadCase& c) {
  if (c.message.empty() || c.at.empty()) return std::string(c.message);
  std::size_t point = 0;
  if (c.at == "$") {
    point = c.input.find_last_not_of(" \t\r\n");
  } else if (c.at == "^") {
    point = c.input.size();
  } else {
    auto k = c.input.rfind(c.at);
    EXPECT_NE(k, std::string::npos) << c.at << " not in " << c.input;
    point = k + c.at.size();
  }
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < point; ++i)
    if (c.input[i] == '\n') ++line, line_start = i + 1;
  return std::string(c.message) + " at line " + std::to_string(line) + " column " +
         std::to_string(point - line_start);
}

inline std::string read_fixture(std::string_view name) {
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/rest/" + std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvenor::model::rest::testing
