/*
 * Grants a token through TokenState and converts its expiry to the engine's microsecond timestamp;
 * a failed grant passes its error on unchanged.
 */
#include "account/runtime_tokens.hpp"

#include <algorithm>
#include <limits>

namespace talvenor::account {

common::Timestamp deadline_of(const WallTime& expires_at) {
  // The spare second leaves room for the nanosecond part: 9223372036854 s plus 999999 µs would
  // overflow int64.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
  const std::int64_t secs = std::clamp(expires_at.secs, -kMaxSecs, kMaxSecs);
  const std::int64_t micros = secs * 1'000'000 + expires_at.nanos / 1'000;
  return common::Timestamp{std::clamp(micros, common::kTimestampMin, common::kTimestampMax)};
}

boost::asio::awaitable<state::Result<engine::AccessToken>> RuntimeTokenSource::token() {
  auto fetched = co_await state_->fetch_runtime_token();
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return engine::AccessToken{std::move(fetched->access_token), deadline_of(fetched->expires_at)};
}

}  // namespace talvenor::account
