#pragma once
// The service's error record: a code, a message, and the details a client may act on. It arrives
// as the payload of the "error" frame and inside REST error answers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol {

// Every code the client does not know reads as Unknown, which keeps nothing of the text.
enum class ErrorCode : std::uint8_t {
  Unauthorized,
  SessionExpired,
  SessionRevoked,
  TalvenorNotEnabled,
  IssuerNotTrusted,
  Forbidden,
  NotAMember,
  EditWindowClosed,
  NotFound,
  ChannelArchived,
  NameTaken,
  Conflict,
  ResyncRequired,
  MessageTooLarge,
  Moved,
  ValidationError,
  RateLimited,
  Internal,
  UpstreamUnavailable,
  TeamDriveRequired,
  Unknown,
};
BOOST_DESCRIBE_ENUM(ErrorCode, Unauthorized, SessionExpired, SessionRevoked, TalvenorNotEnabled,
                    IssuerNotTrusted, Forbidden, NotAMember, EditWindowClosed, NotFound,
                    ChannelArchived, NameTaken, Conflict, ResyncRequired, MessageTooLarge, Moved,
                    ValidationError, RateLimited, Internal, UpstreamUnavailable, TeamDriveRequired,
                    Unknown)

struct ErrorDetails {
  std::optional<std::string> reason;
  std::optional<std::string> field;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> url;
  std::optional<bool> wipe;
  std::optional<common::Uuid> channel;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};
BOOST_DESCRIBE_STRUCT(ErrorDetails, (), (reason, field, retry_after_ms, url, wipe, channel, limit))

struct ErrorBody {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<ErrorDetails> details;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (code, message, request_id, details))

// The one mapping from text to code: exact, whole and case-sensitive; never fails.
ErrorCode error_code_from_str(std::string_view text);
// The wire text; Unknown is "UNKNOWN".
std::string_view error_code_text(ErrorCode code);

codec::Result<std::unique_ptr<ErrorBody>> deserialize_error_body_msgpack(codec::MsgpackReader& r);
codec::Result<ErrorCode> deserialize_error_code_msgpack(codec::MsgpackReader& r);
codec::Result<std::optional<ErrorDetails>> deserialize_opt_error_details_msgpack(
    codec::MsgpackReader& r);

inline constexpr std::array<std::string_view, 20> kErrorCodeTexts = {
    "UNAUTHORIZED",         "SESSION_EXPIRED",    "SESSION_REVOKED",
    "TALVENOR_NOT_ENABLED", "ISSUER_NOT_TRUSTED", "FORBIDDEN",
    "NOT_A_MEMBER",         "EDIT_WINDOW_CLOSED", "NOT_FOUND",
    "CHANNEL_ARCHIVED",     "NAME_TAKEN",         "CONFLICT",
    "RESYNC_REQUIRED",      "MESSAGE_TOO_LARGE",  "MOVED",
    "VALIDATION_ERROR",     "RATE_LIMITED",       "INTERNAL",
    "UPSTREAM_UNAVAILABLE", "TEAM_DRIVE_REQUIRED"};

}  // namespace talvenor::protocol

namespace talvenor {

// An unknown text or an index of 20 or more is the catch-all.
template <>
struct codec::EnumTraits<protocol::ErrorCode> {
  static constexpr std::string_view name = "ErrorCode";
  static constexpr auto names = protocol::kErrorCodeTexts;
  static constexpr bool catch_all = true;
};

// Written as its text, the catch-all as "UNKNOWN" (the user interface's error object carries it).
template <>
struct codec::ValueCodec<protocol::ErrorCode> {
  template <class Src>
  static codec::Status read(Src& s, protocol::ErrorCode& out) {
    static constexpr codec::EnumSpec spec = codec::enum_spec_of<protocol::ErrorCode>();
    codec::EnumPick pick;
    TV_TRY(s.read_enum(spec, pick));
    out = static_cast<protocol::ErrorCode>(pick.index);
    return {};
  }
  static void write_msgpack(codec::MsgpackWriter& w, protocol::ErrorCode code) {
    w.write_str(protocol::error_code_text(code));
  }
  static void write_json(codec::JsonWriter& w, protocol::ErrorCode code) {
    w.string(protocol::error_code_text(code));
  }
};

// The array form may stop after the message; the details after any element.
template <>
struct codec::RecordTraits<protocol::ErrorBody> {
  static constexpr auto spec =
      record_spec("ErrorBody", optional(&protocol::ErrorBody::request_id).may_be_missing_at_end(),
                  optional(&protocol::ErrorBody::details).may_be_missing_at_end());
};

template <>
struct codec::RecordTraits<protocol::ErrorDetails> {
  static constexpr auto spec = record_spec(
      "ErrorDetails", defaulted(&protocol::ErrorDetails::reason),
      defaulted(&protocol::ErrorDetails::field), defaulted(&protocol::ErrorDetails::retry_after_ms),
      defaulted(&protocol::ErrorDetails::url), defaulted(&protocol::ErrorDetails::wipe),
      defaulted(&protocol::ErrorDetails::channel), defaulted(&protocol::ErrorDetails::limit));
};

}  // namespace talvenor
