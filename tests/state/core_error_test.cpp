/*
 * Pins how internal errors are shown to a person and passed over IPC. Each error is formatted to
 * text, then converted to an IPC error, whose message must be that same text and whose code is one
 * of a fixed set of upper-case names. Only errors built from a server answer can carry a reason,
 * and the JSON form leaves the member out when there is none.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/core_error.hpp"
#include "state/store_error.hpp"

namespace talvenor::state {
namespace {

using protocol::ErrorCode;

TEST(CoreError, TextsAndIpcCodes) {
  struct Case {
    CoreError e;
    std::string text, code;
  };
  // The prefix in the text does not decide the code. A network error made directly gives
  // UPSTREAM_UNAVAILABLE, while one that arrives through from_account has the same "network: "
  // text but gives INTERNAL. For server errors the code follows the ErrorCode, so NotFound becomes
  // NOT_FOUND.
  const Case cases[] = {
      {CoreError::store("disk full"), "store: disk full", "INTERNAL"},
      {CoreError::network("HTTP 503"), "network: HTTP 503", "UPSTREAM_UNAVAILABLE"},
      {CoreError::protocol("REST body: x"), "protocol: REST body: x", "INTERNAL"},
      {CoreError::server("m", std::nullopt, ErrorCode::NotFound), "server: NotFound: m",
       "NOT_FOUND"},
      {CoreError::server("m", std::nullopt, ErrorCode::Unknown), "server: Unknown: m", "UNKNOWN"},
      {CoreError::server("m", std::nullopt, ErrorCode::TeamDriveRequired),
       "server: TeamDriveRequired: m", "TEAM_DRIVE_REQUIRED"},
      {CoreError::invalid("method"), "invalid: method", "VALIDATION_ERROR"},
      {CoreError::unknown_account(), "unknown account", "NOT_FOUND"},
      {CoreError::sign_in_required(), "sign in required", "SESSION_EXPIRED"},
      {CoreError::from_account(net::network_text_error("HTTP 502")), "network: HTTP 502",
       "INTERNAL"},
      {CoreError::runtime_stopped(), "account runtime stopped", "INTERNAL"},
      // A store failure keeps its kind and is prefixed once.
      {core_error_of(store::StoreError::store("disk I/O error")), "store: disk I/O error",
       "INTERNAL"},
      {core_error_of(store::StoreError::protocol("encode: x")), "protocol: encode: x", "INTERNAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_core_error(c.e), c.text);
    IpcError ipc = to_ipc_error(c.e);
    EXPECT_EQ(ipc.code, c.code) << c.text;
    EXPECT_EQ(ipc.message, c.text);
    EXPECT_FALSE(ipc.reason) << c.text;
  }
}

TEST(CoreError, OnlyServerErrorsCarryAReason) {
  IpcError ipc = to_ipc_error(CoreError::server("gone", "archived", ErrorCode::ChannelArchived));
  EXPECT_EQ(ipc.reason, "archived");
  // Compared as exact text, so member order counts. The next check shows an unset reason left out
  // and not written as null.
  EXPECT_EQ(
      ipc_error_to_json(ipc),
      R"({"code":"CHANNEL_ARCHIVED","message":"server: ChannelArchived: gone","reason":"archived"})");
  EXPECT_EQ(ipc_error_to_json(to_ipc_error(CoreError::unknown_account())),
            R"({"code":"NOT_FOUND","message":"unknown account"})");
}

// These are the names used inside message texts, in the enum's own spelling, unlike the upper-case
// form of the IPC codes.
TEST(CoreError, EveryCodeHasItsName) {
  EXPECT_EQ(error_code_name(ErrorCode::Unauthorized), "Unauthorized");
  EXPECT_EQ(error_code_name(ErrorCode::TalvenorNotEnabled), "TalvenorNotEnabled");
  EXPECT_EQ(error_code_name(ErrorCode::UpstreamUnavailable), "UpstreamUnavailable");
  EXPECT_EQ(error_code_name(ErrorCode::Unknown), "Unknown");
}

}  // namespace
}  // namespace talvenor::state
