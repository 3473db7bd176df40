// The error record as the REST layer reads it from JSON: the same fields and code mapping.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "protocol/error_body.hpp"

namespace talvenor::protocol {
namespace {

// The two literals join into one JSON object. An explicit null for request_id and a wipe that
// isn't there at all both read as absent.
TEST(ErrorBodyJson, ReadsLikeTheFrame) {
  auto body = codec::parse_json_record<ErrorBody>(
      R"({"code":"RATE_LIMITED","message":"slow down","request_id":null,)"
      R"("details":{"retry_after_ms":1500,"channel":"0190f0e0-7a1b-7c2d-8e3f-0000000000c1"}})");
  ASSERT_TRUE(body) << codec::fmt_decode_error(body.error());
  EXPECT_EQ(body->code, ErrorCode::RateLimited);
  EXPECT_EQ(body->message, "slow down");
  EXPECT_FALSE(body->request_id);
  ASSERT_TRUE(body->details);
  EXPECT_EQ(body->details->retry_after_ms, 1500u);
  EXPECT_TRUE(body->details->channel);
  EXPECT_FALSE(body->details->wipe);
}

TEST(ErrorBodyJson, CodesMapByTheSameRule) {
  struct Case {
    std::string json;
    std::string want;  // the code's text, the error text, or "" for any failure
  };
  // Besides a plain string, the code may be a one-entry object with a null value, and the whole
  // record may be an array in field order. An unfamiliar name maps to UNKNOWN, but a number is an
  // error.
  const Case cases[] = {
      {R"({"code":"NOPE","message":"m"})", "UNKNOWN"},
      {R"({"code":{"NOT_FOUND":null},"message":"m"})", "NOT_FOUND"},
      {R"(["CONFLICT","m"])", "CONFLICT"},
      {R"({"code":3,"message":"m"})", ""},
      {R"({"message":"m"})", "missing field `code`"},
  };
  for (const auto& c : cases) {
    auto body = codec::parse_json_record<ErrorBody>(c.json);
    // Must be handled apart, since every string starts with the empty one and the prefix check
    // below would pass whatever came back.
    if (c.want.empty()) {
      EXPECT_FALSE(body) << c.json;
      continue;
    }
    std::string got =
        body ? std::string(error_code_text(body->code)) : codec::fmt_decode_error(body.error());
    // A prefix is enough, so an error may carry more text after the part stated.
    EXPECT_TRUE(got.starts_with(c.want)) << c.json << " -> " << got;
  }
}

// Absent optional fields are left out of the output, not written as null.
TEST(ErrorBodyJson, UnknownCodeIsWrittenAsUnknown) {
  std::string out;
  codec::write_json_record(ErrorBody{ErrorCode::Unknown, "m", std::nullopt, std::nullopt}, out);
  EXPECT_EQ(out, R"({"code":"UNKNOWN","message":"m"})");
}

}  // namespace
}  // namespace talvenor::protocol
