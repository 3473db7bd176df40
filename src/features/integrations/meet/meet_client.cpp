/*
 * Gets a meeting token with one bearer-authenticated POST and turns the answer into a parsed
 * record or a CoreError. MeetClient::meeting_token hands its stored server and HTTP client to
 * request_meet_token, which builds the JSON with meet_token_body, sends it, reads a bounded body
 * and only then acts on the status.
 */
#include "features/integrations/meet/meet_client.hpp"

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "codec/json_writer.hpp"

namespace talvenor::features::integrations {

using state::CoreError;

// A room that is present but empty is still sent, as "room":""; only a missing one leaves the key
// out.
std::string meet_token_body(std::string_view issuer, const std::optional<std::string>& room) {
  std::string out = "{\"issuer\":";
  codec::append_json_string(out, issuer);
  if (room) {
    out += ",\"room\":";
    codec::append_json_string(out, *room);
  }
  out += '}';
  return out;
}

// server and client are references used across suspensions, so the caller must keep both alive
// until the awaitable finishes.
boost::asio::awaitable<state::Result<MeetTokenResponse>> request_meet_token(
    const net::ServiceUrl& server, net::HttpClient& client, std::string access_token,
    std::string issuer, std::optional<std::string> room) {
  net::HttpRequest req;
  req.method = net::http::verb::post;
  req.url = net::concat_strs(server.url, "/api/meet/token");
  req.set_header("Authorization", "Bearer " + access_token, true);
  req.set_header("Content-Type", "application/json");
  req.body = meet_token_body(issuer, room);
  auto sent = co_await client.send(req);
  if (!sent) co_return std::unexpected(CoreError::network(sent.error().message));
  // Read before the status is looked at, so a failed or oversized body is the error reported even
  // when the status is 401 or 500.
  auto body = co_await net::read_body_limited(*sent, kMeetBodyLimit);
  if (!body) co_return std::unexpected(CoreError::from_account(std::move(body).error()));
  const unsigned status = sent->status();
  switch (status) {
    case 200: {
      auto token = codec::parse_json_record<MeetTokenResponse>(*body);
      if (!token)
        co_return std::unexpected(
            CoreError::protocol("meet: " + codec::fmt_decode_error(token.error())));
      for (const std::string* link : {&token->url, &token->moderator_url})
        if (auto ok = net::check_service_url(*link); !ok)
          co_return std::unexpected(CoreError::from_account(std::move(ok).error()));
      co_return std::move(*token);
    }
    case 401:
      co_return std::unexpected(CoreError::sign_in_required());
    case 403:
      co_return std::unexpected(CoreError::server("meet: not enabled for this company",
                                                  std::nullopt, protocol::ErrorCode::Forbidden));
    case 429:
      co_return std::unexpected(CoreError::server("meet: too many tokens", std::nullopt,
                                                  protocol::ErrorCode::RateLimited));
    default:
      break;
  }
  const std::string text = fmt::format("meet: HTTP {}", status);
  // A 503 becomes a network error, while an unlisted status below 500, such as 404 or 204, becomes
  // a protocol error.
  if (status >= 500) co_return std::unexpected(CoreError::network(text));
  co_return std::unexpected(CoreError::protocol(text));
}

boost::asio::awaitable<state::Result<MeetTokenResponse>> MeetClient::meeting_token(
    std::string access_token, std::string issuer, std::optional<std::string> room) const {
  // The client is kept alive by this provider, which the caller holds across the request.
  co_return co_await request_meet_token(server_, *client_, std::move(access_token),
                                        std::move(issuer), std::move(room));
}

}  // namespace talvenor::features::integrations
