/*
 * Pins the exact text that the encoders, the form decoder, the label cleaner and the error
 * formatter produce. Literal inputs are compared with literal outputs, with no server, clock or
 * file involved, so the tests share no state and can run in any order. Non-ASCII input is written
 * as raw UTF-8 bytes, which shows where a function works by byte and where by character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/account_error.hpp"
#include "net/encoding.hpp"

namespace talvenor::net {
namespace {

TEST(Encoding, Base64BothAlphabets) {
  EXPECT_EQ(base64_encode("foob", kBase64Standard, true), "Zm9vYg==");
  EXPECT_EQ(base64_encode("fooba", kBase64Standard, true), "Zm9vYmE=");
  EXPECT_EQ(base64_encode("foobar", kBase64Standard, false), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("foob", kBase64UrlSafe, false), "Zm9vYg");
  EXPECT_EQ(base64_encode("", kBase64Standard, true), "");
  // The bytes fb ff split into the 6-bit values 62, 63 and 60, so this input reaches both
  // characters in which the two alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64Standard, true), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64UrlSafe, true), "-_8=");
  // 32 bytes are 256 bits, which take 43 characters unpadded; 16 bytes take 22 characters and two
  // pad signs.
  EXPECT_EQ(base64_encode(std::string(32, '\x01'), kBase64UrlSafe, false).size(), 43u);
  auto sixteen = base64_encode(std::string(16, '\x01'), kBase64Standard, true);
  EXPECT_EQ(sixteen.size(), 24u);
  EXPECT_TRUE(sixteen.ends_with("=="));
}

TEST(Encoding, PercentAndForm) {
  EXPECT_EQ(percent_encode("a b+/~\xc3\xa9"), "a%20b%2B%2F~%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(form_encode({{"grant type", "a b"}, {"x", "1&2"}}), "grant%20type=a%20b&x=1%262");
  EXPECT_EQ(form_encode({}), "");
}

TEST(Encoding, FormDecodeComponent) {
  struct Case {
    std::string in, want;
  };
  // A malformed escape stays as literal text, while a well-formed one that yields invalid UTF-8
  // becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"a+b", "a b"},         {"%2f%2F", "//"},        {"100%", "100%"},
      {"%4", "%4"},           {"%zz", "%zz"},          {"%4g", "%4g"},
      {"%C3%A9", "\xc3\xa9"}, {"%FF", "\xef\xbf\xbd"}, {"x%C3", "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode_component(c.in), c.want) << c.in;
}

TEST(Encoding, SanitizeLabel) {
  EXPECT_EQ(sanitize_label("auth.example.com:8443/x"), "auth_example_com_8443_x");
  // The two bytes of the accented letter give one underscore, so replacement goes by character.
  EXPECT_EQ(sanitize_label("a-Z9|\xc3\xa9@"), "a-Z9___");
}

TEST(AccountError, Texts) {
  using K = AccountError::Kind;
  struct Case {
    AccountError e;
    std::string want;
  };
  // The OAuth case carries a description, but the formatted text shows just the error code.
  const Case cases[] = {
      {invalid_error("URL must start with https://"), "invalid: URL must start with https://"},
      {network_text_error("HTTP 503"), "network: HTTP 503"},
      {protocol_error("HTTP 404"), "protocol: HTTP 404"},
      {account_error(K::NoEnvironment), "no morquel environment found"},
      {account_error(K::DnsRecordMissing), "talvenor DNS record missing"},
      {oauth_error("invalid_grant", "the code expired"), "oauth: invalid_grant"},
      {account_error(K::TokenRejected), "token rejected"},
      {account_error(K::AccountNotActive), "account not active"},
      {account_error(K::LoginStateMismatch), "login state mismatch"},
      {account_error(K::DeviceCodeExpired), "device code expired"},
      {secret_store_text_error("illegal secret key"), "secret store: illegal secret key"},
      {network_error(HttpError{"connect: refused"}), "network: connect: refused"},
      {dns_io_error(std::make_error_code(std::errc::connection_refused)),
       "network: dns: Connection refused"},
      {secret_store_error(std::make_error_code(std::errc::permission_denied)),
       "secret store: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_account_error(c.e), c.want);
}

}  // namespace
}  // namespace talvenor::net
