#pragma once
// The account's meeting server, a service apart from the chat service: before a call or a
// scheduled meeting can be shown, the server hands out a token with the room, the participants'
// link and the moderator's link. The client holds no credential: each caller passes the
// account's identity access token, which goes out only as the request's bearer.
//
//   MeetClient meet{server, http};
//   auto token = co_await meet.meeting_token(access_token, issuer.url, std::nullopt);
//   // token->url for everyone, token->moderator_url for the caller alone
//
// Thread rules: no mutable state; any number of requests may run at once from any task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "codec/record.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::integrations {

struct MeetTokenResponse {
  std::string room;
  std::string url;
  std::string moderator_url;
  std::uint64_t expires_at = 0;  // as the server gives it; carried, unused
  friend bool operator==(const MeetTokenResponse&, const MeetTokenResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(MeetTokenResponse, (), (room, url, moderator_url, expires_at))

// The answers of meeting servers are read by this one interface's implementations only.
class MeetProvider {
 public:
  virtual ~MeetProvider() = default;
  // `room` none: the server chooses one.
  virtual boost::asio::awaitable<state::Result<MeetTokenResponse>> meeting_token(
      std::string access_token, std::string issuer, std::optional<std::string> room) const = 0;
};

inline constexpr std::uint64_t kMeetBodyLimit = 65536;

// The body of a token request: {"issuer"} and, when named, "room".
std::string meet_token_body(std::string_view issuer, const std::optional<std::string>& room);

// One request, no retry. A 200 answer's links must both be service URLs: the moderator's link
// carries the moderator's credential and is handed to the page to open.
boost::asio::awaitable<state::Result<MeetTokenResponse>> request_meet_token(
    const net::ServiceUrl& server, net::HttpClient& client, std::string access_token,
    std::string issuer, std::optional<std::string> room);

class MeetClient final : public MeetProvider {
 public:
  MeetClient(net::ServiceUrl server, std::shared_ptr<net::HttpClient> client)
      : server_(std::move(server)), client_(std::move(client)) {}
  const net::ServiceUrl& server() const { return server_; }
  boost::asio::awaitable<state::Result<MeetTokenResponse>> meeting_token(
      std::string access_token, std::string issuer,
      std::optional<std::string> room) const override;

 private:
  net::ServiceUrl server_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace talvenor::features::integrations

namespace talvenor {
template <>
struct codec::RecordTraits<features::integrations::MeetTokenResponse> {
  static constexpr auto spec =
      codec::record_spec("struct MeetTokenResponse", codec::camel_case_keys);
};
}  // namespace talvenor
