#pragma once
// The service's error envelope of refused REST requests, and the one mapping of a failed answer
// (status and body) to the core's error.
//
//   error_from_response(403, R"({"error":{"code":"NOT_A_MEMBER","message":"M"}})")
//     -> CoreError Server, text "server: NotAMember: M"
//   error_from_response(502, "<html>…")  -> CoreError Network "HTTP 502"

#include <cstdint>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "protocol/error_body.hpp"
#include "state/core_error.hpp"

namespace talvenor::engine {

struct ErrorEnvelope {
  protocol::ErrorBody error;
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};
BOOST_DESCRIBE_STRUCT(ErrorEnvelope, (), (error))

// The whole body must be one envelope.
codec::Result<ErrorEnvelope> parse_error_envelope(std::string_view body);

// Never fails: a body that is no envelope gives "HTTP <status>", Server with code Unknown below
// 500 and Network from 500 on.
state::CoreError error_from_response(std::uint16_t status, std::string_view body);

}  // namespace talvenor::engine

template <>
struct talvenor::codec::RecordTraits<talvenor::engine::ErrorEnvelope> {
  static constexpr auto spec = record_spec("ErrorEnvelope");
};
