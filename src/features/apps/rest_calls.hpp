#pragma once
// The three ways the app, webhook and command features talk to the service, so that each command
// differs from the others only in its path, its body and the record it reads:
// - a listing goes through the retry loop (a 429 is waited out) and reads its record;
// - a change with a body is sent exactly once, optionally under a fresh idempotency key, and
//   reads its record;
// - a plain change is sent once and any 2xx answer is success, its body unread.
//
//   auto list = co_await list_call<model::rest::WebhookList>(api, "/channels/…/webhooks");
//   auto made = co_await body_call<model::rest::WebhookCreated>(api, http::verb::post, path,
//                                                              R"({"name":"ci"})", true);
//
// Thread rules: coroutines on the caller's executor; the client is the caller's own copy. What
// the answers carry (keys, secrets, URLs) is handed back and never logged here.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"
#include "engine/rest.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::apps {

namespace asio = boost::asio;
namespace http = net::http;
template <class T>
using Task = asio::awaitable<state::Result<T>>;

// The answer body of a listing and of a change with a body.
inline constexpr std::uint64_t kAnswerLimit = engine::kGetJsonLimit;

// "protocol: REST body: …" for a 2xx body that is not the expected record.
template <class T>
state::Result<T> read_answer(std::string_view body) {
  auto value = codec::parse_json_record<T>(body);
  if (!value) {
    return std::unexpected(
        state::CoreError::protocol("REST body: " + codec::fmt_decode_error(value.error())));
  }
  return std::move(*value);
}

template <class T>
Task<T> list_call(const engine::ApiClient& api, std::string path,
                  const engine::RestSeams& seams = engine::default_rest_seams()) {
  co_return co_await engine::detail::get_json<T>(api, std::move(path), seams);
}

// Sends once: a send or read failure is a network error, a status outside 2xx the service's
// error; the 2xx body is returned as it came.
Task<std::string> send_body_once(const engine::ApiClient& api, http::verb method, std::string path,
                                 std::string body, bool idempotency_key,
                                 const engine::RestSeams& seams = engine::default_rest_seams());

template <class T>
Task<T> body_call(const engine::ApiClient& api, http::verb method, std::string path,
                  std::string body, bool idempotency_key,
                  const engine::RestSeams& seams = engine::default_rest_seams()) {
  auto answer = co_await send_body_once(api, method, std::move(path), std::move(body),
                                        idempotency_key, seams);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return read_answer<T>(*answer);
}

inline Task<void> plain_call(const engine::ApiClient& api, http::verb method, std::string path,
                             std::optional<std::string> body = std::nullopt) {
  co_return co_await engine::send_json_request(api, method, std::move(path), std::move(body));
}

}  // namespace talvenor::features::apps
