// The device authorization grant (RFC 8628) as the other way to finish a pending sign-in: the
// page shows a user code, and a background task polls the token endpoint until the user has
// approved or refused it elsewhere, or the code has expired.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "engine/doorbell.hpp"
#include "manager/pkce.hpp"
#include "manager/sign_in.hpp"
#include "net/encoding.hpp"

namespace talvenor::manager {

struct DeviceResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  // In seconds. With 0 the polling task finds the code expired at once and ends before sending a
  // single request.
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};
// The codec reads the record through this description, so a new field has to be listed here as
// well as in the struct.
BOOST_DESCRIBE_STRUCT(DeviceResponse, (),
                      (device_code, user_code, verification_uri, verification_uri_complete,
                       expires_in, interval))

}  // namespace talvenor::manager

// A specialization has to stand outside the manager namespace and ahead of the first
// parse_json_record<DeviceResponse>, which is why that namespace is closed and reopened around it.
template <>
struct talvenor::codec::RecordTraits<talvenor::manager::DeviceResponse> {
  static constexpr auto spec = record_spec("DeviceResponse");
};

namespace talvenor::manager {
namespace {

using AK = net::AccountError::Kind;
using std::chrono::seconds;

inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Waits on the given clock, so that a test's clock decides when the wait ends.
asio::awaitable<void> wait_for(const common::Clock& clock, std::chrono::steady_clock::duration d) {
  // The deadline is on the monotonic clock, so setting the system time doesn't stretch or cut a
  // wait. The code's expiry, in contrast, is judged by wall time.
  co_await engine::clock_wait(clock, clock.monotonic() + d);
}

asio::awaitable<net::Result<DeviceResponse>> request_device_code(
    const account::OAuthClient& client) {
  // The endpoint is optional in the client's metadata, and without it the device flow ends here
  // before any request.
  if (!client.device_authorization_endpoint)
    co_return std::unexpected(net::invalid_error("the issuer offers no device flow"));
  net::HttpRequest req{net::http::verb::post, *client.device_authorization_endpoint};
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  req.set_header("Accept", "application/json");
  req.body = net::form_encode({{"client_id", client.client_id}, {"scope", std::string(kSignInScope)}});
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  auto body = co_await account::map_token_status(*resp);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto answer = codec::parse_json_record<DeviceResponse>(*body);
  if (!answer) co_return std::unexpected(net::protocol_error("device: " + answer.error().message));
  co_return std::move(*answer);
}

// Converts to microseconds: 1700000000 s and 250000000 ns give 1700000000250000. Seconds out of
// range are caught before the multiplication, which could otherwise overflow; the final clamp
// handles the fraction that may push the last allowed second over the limit.
common::Timestamp wall_timestamp(account::WallTime t) {
  constexpr std::int64_t kMaxSecs = common::kTimestampMax / 1000000;
  constexpr std::int64_t kMinSecs = common::kTimestampMin / 1000000;
  if (t.secs > kMaxSecs) return {common::kTimestampMax};
  if (t.secs < kMinSecs) return {common::kTimestampMin};
  return {std::clamp(t.secs * 1000000 + t.nanos / 1000, common::kTimestampMin,
                     common::kTimestampMax)};
}

}  // namespace

// The bounds turn 0 into 1 s, so the loop can't poll without a pause, and 900 into 60 s; 20 stays
// 20.
std::chrono::seconds device_poll_interval(std::optional<std::uint64_t> interval) {
  if (!interval) return seconds(5);
  return seconds(std::clamp<std::uint64_t>(*interval, 1, 60));
}

struct SignIns::DevicePoll {
  account::OAuthClient client;
  common::Uuid id;
  std::string device_code;
  account::WallTime expires_at;
  seconds interval{5};
};

// Continues a sign-in that is already pending: it asks for a device code with that entry's client,
// shows it and hands the rest to device_poll_task. The answer returns while the polling goes on,
// and the outcome reaches the page later as an event.
asio::awaitable<state::Result<views::SignInState>> SignIns::device_here(common::Uuid id) {
  std::optional<account::OAuthClient> client;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(id); it != pending_.end()) client = it->second.client;
  }
  if (!client) co_return fail_sign_in(id, state::CoreError::invalid("unknown sign-in"));

  auto answer = co_await request_device_code(*client);
  if (!answer) co_return fail_sign_in(id, state::CoreError::from_account(answer.error()));
  // The plain address is required, so a bad one ends the sign-in. The complete address is only a
  // convenience: a bad one is dropped and the plain one is shown instead.
  auto checked = net::check_service_url(answer->verification_uri);
  if (!checked) co_return fail_sign_in(id, state::CoreError::from_account(checked.error()));
  std::optional<std::string> complete = answer->verification_uri_complete;
  if (complete && !net::check_service_url(*complete)) complete.reset();

  // Past the range of the wall-clock type the code simply never expires by the clock; the
  // provider's "expired_token" still ends the polling.
  const auto lifetime = static_cast<std::int64_t>(
      std::min<std::uint64_t>(answer->expires_in, std::numeric_limits<std::int64_t>::max() / 2));
  // The client and the device code are moved into the poll, while `answer` keeps the user code and
  // address that the state below still reads.
  DevicePoll poll{std::move(*client), id, std::move(answer->device_code),
                  account::add_seconds(account::wall_now(*setup_.clock), lifetime),
                  device_poll_interval(answer->interval)};
  views::SignInState shown{views::sign_in::DeviceCode{
      id, answer->user_code, complete ? *complete : answer->verification_uri,
      wall_timestamp(poll.expires_at)}};
  // Emitted before the task is spawned, so the page has the code before the polling can report a
  // result. The poll's expiry was also read before the move below.
  emit(shown);
  asio::co_spawn(setup_.executor, device_poll_task(std::move(poll)), asio::detached);

  // A refusal changes only what the caller gets: the code has been shown and the polling is under
  // way by then.
  if (setup_.check_external_url) {
    const auto& url = std::get<views::sign_in::DeviceCode>(shown.value).verification_url;
    auto allowed = setup_.check_external_url(url);
    if (!allowed) co_return std::unexpected(std::move(allowed).error());
  }
  co_return shown;
}

// Polls until tokens arrive, the code expires or an error other than "authorization_pending" or
// "slow_down" comes back. Success leaves through finish_here, which reports its own outcome; the
// other exits break out with `error` set and meet in the one fail_sign_in at the end.
asio::awaitable<void> SignIns::device_poll_task(DevicePoll poll) {
  // The task keeps the flows alive until it ends.
  auto self = shared_from_this();
  net::AccountError error;
  for (;;) {
    // Checked before the wait, so the last request may go out up to one interval after the expiry.
    if (account::wall_now(*setup_.clock) >= poll.expires_at) {
      error = net::account_error(AK::DeviceCodeExpired);
      break;
    }
    // The wait precedes the first request too, as the user has had no time to approve yet.
    co_await wait_for(*setup_.clock, poll.interval);
    account::FormPairs grant = {{"grant_type", std::string(kDeviceCodeGrant)},
                                {"device_code", poll.device_code},
                                {"client_id", poll.client.client_id}};
    auto tokens = co_await account::request_token(poll.client, std::move(grant), *setup_.clock);
    if (tokens) {
      co_await finish_here(poll.id, std::move(*tokens));
      co_return;
    }
    error = std::move(tokens).error();
    // Only OAuth errors can mean "try again"; a failure of another kind, such as a network error,
    // ends the sign-in.
    if (error.kind != AK::OAuth) break;
    if (error.text == "authorization_pending") continue;
    if (error.text == "slow_down") {
      // The longer interval stays for all later polls: 5 s becomes 10 s, and a second "slow_down"
      // makes it 15 s. The upper bound of device_poll_interval doesn't apply here.
      poll.interval += seconds(5);
      continue;
    }
    // Mapped to the same error as the local expiry, so the failure is the same whichever side
    // notices first.
    if (error.text == "expired_token") error = net::account_error(AK::DeviceCodeExpired);
    break;
  }
  fail_sign_in(poll.id, state::CoreError::from_account(std::move(error)));
}

}  // namespace talvenor::manager
