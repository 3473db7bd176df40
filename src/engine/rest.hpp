#pragma once
// The REST request layer: every request the core makes to an account's service under "/api/v1"
// goes through here, which builds the URL, adds the fixed headers and the token, retries rate
// limited answers, bounds the answer's size and turns failures into CoreError.
//
//   ApiClient api{service, token, http};
//   auto me = co_await get_json<model::Me>(api, "/me");
//
// Every operation is a coroutine on the caller's executor; dropping it cancels the request. The
// client is a plain value: a task works on its own copy, so a request carries the token its copy
// held. No token ever reaches a log line or an error text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::engine {

namespace asio = boost::asio;
using state::CoreError;
template <class T>
using Result = state::Result<T>;

struct ApiClient {
  net::ServiceUrl service;
  std::optional<std::string> access_token;
  std::shared_ptr<net::HttpClient> http_client;
};

inline constexpr std::uint32_t kSendLimit = 4;
inline constexpr std::uint64_t kRetryAfterMaxMs = 5000;
inline constexpr std::uint64_t kSendJsonErrorLimit = 65536;
inline constexpr std::uint64_t kSendWithRetryLimit = 1048576;
inline constexpr std::uint64_t kGetJsonLimit = 16777216;

// base + "/api/v1" + path; the path already carries its query and is not escaped here.
std::string api_url(std::string_view base, std::string_view path);
std::string api_url(const ApiClient& client, std::string_view path);
// "x-talvenor-guest-support: 1" and, with a token, "Authorization: Bearer …" marked sensitive.
void apply_auth_headers(const ApiClient& client, net::HttpRequest& request);
void bearer_auth(net::HttpRequest& request, std::string_view token);

// One send; a 2xx answer is success and its body is not read.
asio::awaitable<Result<void>> send_json_request(const ApiClient& client, net::http::verb method,
                                                std::string path,
                                                std::optional<std::string> body = std::nullopt);

// What the retrying operations wait with and name their requests by; tests give their own.
struct RestSeams {
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<common::Uuid()> new_id;
  // Of each send of send_with_retry.
  std::chrono::milliseconds request_timeout{30000};
};
const RestSeams& default_rest_seams();

namespace detail {

struct Answer {
  unsigned status = 0;
  std::string body;
};

// Sends `prepared` at most four times, waiting out 429 answers whose envelope asks for at most
// 5 s; a 2xx answer gives its body. With `no_content_is_null`, 204 ends without reading a body.
asio::awaitable<Result<Answer>> send_retrying(const ApiClient& client,
                                              const net::HttpRequest& prepared, std::uint64_t limit,
                                              bool no_content_is_null, const RestSeams& seams);

// A GET under "/api/v1" with "Accept: application/json" and the auth headers.
net::HttpRequest json_get_request(const ApiClient& client, std::string_view path);

asio::awaitable<Result<codec::JsonValue>> send_with_retry(const ApiClient& client,
                                                          std::string_view method, std::string path,
                                                          std::optional<codec::JsonValue> body,
                                                          const RestSeams& seams);

template <class T>
asio::awaitable<Result<T>> get_json(const ApiClient& client, std::string path,
                                    const RestSeams& seams) {
  net::HttpRequest req = json_get_request(client, path);
  auto answer = co_await send_retrying(client, req, kGetJsonLimit, false, seams);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto value = codec::parse_json_record<T>(answer->body);
  if (!value) {
    co_return std::unexpected(
        CoreError::protocol("REST body: " + codec::fmt_decode_error(value.error())));
  }
  co_return std::move(*value);
}

}  // namespace detail

template <class T>
asio::awaitable<Result<T>> get_json(const ApiClient& client, std::string path) {
  co_return co_await detail::get_json<T>(client, std::move(path), default_rest_seams());
}

// get_json of a user list on a path its caller builds ("/users?limit=200&cursor=…").
asio::awaitable<Result<model::rest::UserList>> get_users(const ApiClient& client, std::string path);

// Any method given as text, a JSON value as the body and as the answer (null for 204), one
// idempotency key for all sends of the call.
asio::awaitable<Result<codec::JsonValue>> send_with_retry(
    const ApiClient& client, std::string_view method, std::string path,
    std::optional<codec::JsonValue> body = std::nullopt);

// "/channels/{channel}/messages?limit=n" with "&before=" or else "&after=".
std::string messages_path(const common::Uuid& channel, std::uint32_t limit,
                          std::optional<std::uint64_t> before, std::optional<std::uint64_t> after);
asio::awaitable<Result<model::rest::MessagePage>> fetch_messages(
    const ApiClient& client, common::Uuid channel, std::uint32_t limit,
    std::optional<std::uint64_t> before, std::optional<std::uint64_t> after);

struct Image {
  std::string mime;  // lower case, one of the accepted image types
  std::string bytes;
};
// A path beginning with "/" goes to the service with the auth headers; any other URL must be an
// https service URL and gets neither the token nor the guest-support header.
asio::awaitable<Result<Image>> fetch_image(const ApiClient& client, std::string url,
                                           std::uint64_t limit);
// The accepted image type of a content-type header value, or the refusal
// "image of type <lower-cased type>".
Result<std::string> image_mime_type(std::optional<std::string_view> content_type);

}  // namespace talvenor::engine
