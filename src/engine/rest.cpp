/*
 * Turns a path and the account's ApiClient into one HTTP exchange and its answer into a value or a
 * CoreError. JSON reads and send_with_retry prepare a complete request and hand it to
 * send_retrying, which sends copies of it and waits between them; send_json_request and
 * fetch_image send once and report a 429 like other failures. A transport failure, a non-2xx
 * status and an unusable body each end the call with an error. Nothing is kept between calls, but
 * the coroutines hold the client by reference, so it must outlive them.
 */
#include "engine/rest.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/rest_error.hpp"

namespace talvenor::engine {

namespace http = net::http;

// The 7 in the reservation is the length of "/api/v1". Both parts are joined as they stand, so the
// base must not end with a slash and the path must begin with one.
std::string api_url(std::string_view base, std::string_view path) {
  std::string out;
  out.reserve(base.size() + 7 + path.size());
  out += base;
  out += "/api/v1";
  out += path;
  return out;
}

std::string api_url(const ApiClient& client, std::string_view path) {
  return api_url(client.service.url, path);
}

void bearer_auth(net::HttpRequest& request, std::string_view token) {
  request.set_header("Authorization", fmt::format("Bearer {}", token), true);
}

// Without a token the request still goes out, just with no Authorization header.
void apply_auth_headers(const ApiClient& client, net::HttpRequest& request) {
  request.set_header("x-talvenor-guest-support", "1");
  if (client.access_token) bearer_auth(request, *client.access_token);
}

// One instance lives for the rest of the program, so the retrying coroutines may hold this
// reference across their waits.
const RestSeams& default_rest_seams() {
  static const RestSeams seams{
      [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        // as_tuple delivers the timer's error as a value, which is dropped here, instead of
        // throwing it.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      [] { return common::new_uuid_v7(); },
  };
  return seams;
}

asio::awaitable<Result<void>> send_json_request(const ApiClient& client, http::verb method,
                                                std::string path, std::optional<std::string> body) {
  net::HttpRequest req{method, api_url(client, path)};
  apply_auth_headers(client, req);
  // An empty string still counts as a body and gets the content type; only an absent one sends
  // neither.
  if (body) {
    req.set_header("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  const unsigned status = resp->status();
  if (status >= 200 && status <= 299) co_return Result<void>();
  // The body is read only to build the error. If that read fails, for instance beyond 65536 bytes,
  // the read error is returned and the status is lost.
  auto text = co_await net::read_body_limited(*resp, kSendJsonErrorLimit);
  if (!text) co_return std::unexpected(CoreError::from_account(std::move(text).error()));
  co_return std::unexpected(error_from_response(static_cast<std::uint16_t>(status), *text));
}

namespace detail {

// Nothing comes back when the body is no error envelope, has no details or names no wait;
// send_retrying then treats the 429 as final.
static std::optional<std::uint64_t> retry_after_ms(std::string_view body) {
  auto env = parse_error_envelope(body);
  if (!env || !env->error.details) return std::nullopt;
  return env->error.details->retry_after_ms;
}

asio::awaitable<Result<Answer>> send_retrying(const ApiClient& client,
                                              const net::HttpRequest& prepared, std::uint64_t limit,
                                              bool no_content_is_null, const RestSeams& seams) {
  std::uint32_t sends = 0;
  for (;;) {
    if (sends >= kSendLimit) co_return std::unexpected(CoreError::invalid("request retry limit"));
    const std::uint32_t attempt_index = sends++;
    // Each round sends a fresh copy, so every attempt carries the same headers and body, including
    // an idempotency key set by the caller.
    std::optional<net::HttpRequest> copy = prepared.try_clone();
    if (!copy) co_return std::unexpected(CoreError::invalid("request cannot be retried"));
    auto resp = co_await client.http_client->send(*copy);
    // A transport failure ends the call at once; only a 429 answer leads to another send.
    if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
    const unsigned status = resp->status();
    if (no_content_is_null && status == 204) co_return Answer{status, {}};
    // The body is read before the status is judged because a 429 carries its wait there. The limit
    // therefore applies to error answers as well.
    auto body = co_await net::read_body_limited(*resp, limit);
    if (!body) co_return std::unexpected(CoreError::from_account(std::move(body).error()));
    // Indexes 0, 1 and 2 may wait, so a 429 on the fourth send (index 3) falls through and becomes
    // the error. A wait of 5000 ms is accepted, while 5001 ms returns the error immediately. With
    // three waits, the requested delays add up to at most 15 seconds.
    if (status == 429 && attempt_index <= 2) {
      if (auto wait = retry_after_ms(*body); wait && *wait <= kRetryAfterMaxMs) {
        // A requested wait of 0 becomes 1 ms, so the loop does not resend without a pause.
        const std::chrono::milliseconds delay(std::max<std::uint64_t>(*wait, 1));
        co_await seams.sleep(delay);
        continue;
      }
    }
    if (status < 200 || status > 299) {
      co_return std::unexpected(error_from_response(static_cast<std::uint16_t>(status), *body));
    }
    co_return Answer{status, std::move(*body)};
  }
}

net::HttpRequest json_get_request(const ApiClient& client, std::string_view path) {
  net::HttpRequest req{http::verb::get, api_url(client, path)};
  req.set_header("Accept", "application/json");
  apply_auth_headers(client, req);
  return req;
}

asio::awaitable<Result<codec::JsonValue>> send_with_retry(const ApiClient& client,
                                                          std::string_view method, std::string path,
                                                          std::optional<codec::JsonValue> body,
                                                          const RestSeams& seams) {
  const http::verb verb = http::string_to_verb(method);
  // An unknown method text is refused before anything is sent.
  if (verb == http::verb::unknown) co_return std::unexpected(CoreError::invalid("method"));
  net::HttpRequest req{verb, api_url(client, path)};
  apply_auth_headers(client, req);
  req.set_header("accept", "application/json");
  // The key is drawn once, before the retry loop. Drawing it per send would make a repeated
  // request look like a new one to the service.
  req.set_header("idempotency-key", common::to_string(seams.new_id()));
  req.timeout = seams.request_timeout;
  if (body) {
    req.set_header("Content-Type", "application/json");
    std::string text;
    codec::write_json_value_tree(*body, text);
    req.body = std::move(text);
  }
  auto answer = co_await send_retrying(client, req, kSendWithRetryLimit, true, seams);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // A 204 has no text to parse, so it must be answered before the parser sees the empty body.
  if (answer->status == 204) co_return codec::JsonValue();
  auto value = codec::parse_json_value(answer->body);
  if (!value)
    co_return std::unexpected(CoreError::protocol(codec::fmt_decode_error(value.error())));
  co_return std::move(*value);
}

}  // namespace detail

asio::awaitable<Result<codec::JsonValue>> send_with_retry(const ApiClient& client,
                                                          std::string_view method, std::string path,
                                                          std::optional<codec::JsonValue> body) {
  co_return co_await detail::send_with_retry(client, method, std::move(path), std::move(body),
                                             default_rest_seams());
}

asio::awaitable<Result<model::rest::UserList>> get_users(const ApiClient& client,
                                                         std::string path) {
  co_return co_await get_json<model::rest::UserList>(client, std::move(path));
}

std::string messages_path(const common::Uuid& channel, std::uint32_t limit,
                          std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  // The limit is clamped to 1 through 200: 0 asks for 1 message and 500 asks for 200.
  const std::uint32_t n = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 200);
  std::string path = fmt::format("/channels/{}/messages?limit={}", common::to_string(channel), n);
  // When both bounds are given, `before` wins and `after` is ignored.
  if (before) {
    path += fmt::format("&before={}", *before);
  } else if (after) {
    path += fmt::format("&after={}", *after);
  }
  return path;
}

asio::awaitable<Result<model::rest::MessagePage>> fetch_messages(
    const ApiClient& client, common::Uuid channel, std::uint32_t limit,
    std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  co_return co_await get_json<model::rest::MessagePage>(
      client, messages_path(channel, limit, before, after));
}

// "Image/PNG; q=1" is cut at the semicolon, trimmed and lowered to "image/png", which is accepted.
// A missing header or one with control or non-ASCII bytes leaves the type empty, so it is refused
// with no type named.
Result<std::string> image_mime_type(std::optional<std::string_view> content_type) {
  std::string mime;
  if (content_type) {
    const bool visible = std::all_of(content_type->begin(), content_type->end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    if (visible) {
      // Without a semicolon, find gives npos and substr keeps the whole value.
      std::string_view v = content_type->substr(0, content_type->find(';'));
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      mime.assign(v);
      for (char& c : mime)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (std::string_view ok :
       {"image/png", "image/gif", "image/jpeg", "image/webp", "image/svg+xml"}) {
    if (mime == ok) return mime;
  }
  return std::unexpected(CoreError::protocol("image of type " + mime));
}

asio::awaitable<Result<Image>> fetch_image(const ApiClient& client, std::string url,
                                           std::uint64_t limit) {
  net::HttpRequest req{http::verb::get, {}};
  // The path is appended to the service URL without "/api/v1". A value such as "//other/a.png"
  // also takes this branch, so it stays a path on the service and does not name another host.
  if (!url.empty() && url.front() == '/') {
    req.url = net::concat_strs(client.service.url, url);
    apply_auth_headers(client, req);
  } else {
    auto checked = net::check_service_url(url);
    if (!checked) co_return std::unexpected(CoreError::invalid(checked.error().text));
    // A URL the service hands out must not turn the client against plain services on its own
    // machine, which the loopback rule for base URLs would let through.
    auto base = net::validate_service_url(std::string_view(url).substr(0, url.find('?')));
    // The query is cut off only for this check; the request below uses the checked URL of the full
    // text.
    if (!base || !base->https) co_return std::unexpected(CoreError::invalid(net::kUrlMustBeHttps));
    req.url = std::move(*checked);
  }
  req.set_header("Accept", "image/*");
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  const unsigned status = resp->status();
  if (status < 200 || status > 299) {
    // The error rests on the status alone, as the body of a failed image request is not read.
    co_return std::unexpected(error_from_response(static_cast<std::uint16_t>(status), {}));
  }
  // The type is checked before the body is read, so a refused type costs no download of the image.
  auto mime = image_mime_type(resp->header("content-type"));
  if (!mime) co_return std::unexpected(std::move(mime).error());
  auto bytes = co_await net::read_body_limited(*resp, limit);
  // Failed reads, such as an image over the limit, become protocol errors here, whereas the JSON
  // calls convert them with from_account.
  if (!bytes) co_return std::unexpected(CoreError::protocol(bytes.error().text));
  co_return Image{std::move(*mime), std::move(*bytes)};
}

}  // namespace talvenor::engine
