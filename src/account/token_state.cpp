/*
 * Hands out one account's access tokens, either cached or from a new grant. Both public fetches
 * work under token_lock_; a new grant goes through refresh_access_token, which for an ordinary
 * account gets the OAuth client, picks the refresh token, requests the grant, keeps a rotated
 * refresh token and introspects the new access token. Two mutexes guard the rest: client_mutex_
 * the OAuth client, retire_mutex_ the retired flag and the credential writes.
 */
#include "account/token_state.hpp"

#include "common/log.hpp"

namespace talvenor::account {
namespace {

using state::CoreError;

CoreError from_account(AccountError e) { return CoreError::from_account(std::move(e)); }

}  // namespace

std::string credential_key(bool managed_guest, const net::ServiceUrl& issuer, std::string_view sub,
                           const common::Uuid& device_id) {
  if (managed_guest) return "guest-device:" + common::to_string(device_id);
  return net::refresh_token_key(issuer.url, sub);
}

TokenState::TokenState(const asio::any_io_executor& ex, TokenStateConfig config)
    : config_(std::move(config)), token_lock_(ex) {}

asio::awaitable<CoreResult<OAuthClient>> TokenState::oauth_client() {
  {
    // The lock ends before the co_await below, since a std::mutex must be released by the thread
    // that took it and a coroutine may resume on another. A failed attempt leaves client_ empty,
    // so the next call tries again.
    std::lock_guard lock(client_mutex_);
    if (client_) co_return *client_;
  }
  auto made = co_await oauth_client_for_issuer(config_.web_login, config_.http, config_.issuer);
  if (!made) co_return std::unexpected(std::move(made).error());
  std::lock_guard lock(client_mutex_);
  client_ = *made;
  co_return std::move(*made);
}

// The credential to present: one that could not be stored yet wins over the stored one, which the
// provider has already invalidated. Its write is tried again first.
CoreResult<std::string> TokenState::current_refresh_token() {
  std::lock_guard lock(retire_mutex_);
  if (retired_) return std::unexpected(CoreError::sign_in_required());
  if (unsaved_refresh_) {
    if (config_.secrets->set(config_.refresh_key, *unsaved_refresh_)) {
      auto token = std::move(*unsaved_refresh_);
      unsaved_refresh_.reset();
      return token;
    }
    return *unsaved_refresh_;
  }
  auto stored = config_.secrets->get(config_.refresh_key);
  if (!stored) return std::unexpected(from_account(std::move(stored).error()));
  if (!*stored) return std::unexpected(CoreError::sign_in_required());
  return std::move(**stored);
}

void TokenState::keep_refresh_token(const std::string& used, std::optional<std::string> granted) {
  // Without a new token nothing changes, so one still waiting in unsaved_refresh_ stays there.
  if (!granted || *granted == used) return;
  std::lock_guard lock(retire_mutex_);
  if (retired_) return;
  auto saved = config_.secrets->set(config_.refresh_key, *granted);
  if (saved) {
    unsaved_refresh_.reset();
    return;
  }
  common::log_event(common::LogLevel::Warn, "account",
                    "rotated refresh token not stored; kept in memory",
                    {{"error", net::fmt_account_error(saved.error())}});
  unsaved_refresh_ = std::move(granted);
}

asio::awaitable<CoreResult<AccessToken>> TokenState::refresh_access_token() {
  const auto& clock = *config_.clock;
  if (config_.managed_guest) {
    auto stored = config_.secrets->get(config_.refresh_key);
    if (!stored) co_return std::unexpected(from_account(std::move(stored).error()));
    if (!*stored) co_return std::unexpected(CoreError::sign_in_required());
    // No expiry is stored with the secret, so each read gives it 3600 s from now; with the 120 s
    // margin the cache serves it for just under 3480 s.
    co_return AccessToken{std::move(**stored), add_seconds(wall_now(clock), kGuestTokenLifetime)};
  }
  auto client = co_await oauth_client();
  if (!client) co_return std::unexpected(std::move(client).error());
  auto refresh_token = current_refresh_token();
  if (!refresh_token) co_return std::unexpected(std::move(refresh_token).error());
  auto tokens = co_await request_token(*client, refresh_grant(*client, *refresh_token), clock);
  if (!tokens) co_return std::unexpected(from_account(std::move(tokens).error()));
  // Kept before introspection, so an error there cannot lose a token that has already replaced the
  // old one.
  keep_refresh_token(*refresh_token, std::move(tokens->refresh_token));
  auto active = co_await introspect_token(*client, tokens->access_token);
  if (!active) co_return std::unexpected(from_account(std::move(active).error()));
  co_return AccessToken{std::move(tokens->access_token), tokens->expires_at};
}

void TokenState::retire() {
  // Waits for a write in progress; a later one sees the flag and stops.
  std::lock_guard lock(retire_mutex_);
  retired_ = true;
}

asio::awaitable<CoreResult<AccessToken>> TokenState::fetch_runtime_token() {
  auto guard = co_await token_lock_.lock();
  auto token = co_await refresh_access_token();
  if (token) cached_ = *token;
  co_return token;
}

asio::awaitable<CoreResult<std::string>> TokenState::valid_access_token() {
  auto guard = co_await token_lock_.lock();
  // Read after the lock is won, so a caller that waited finds the token the previous holder just
  // fetched.
  auto margin = add_seconds(wall_now(*config_.clock), kTokenReuseMargin);
  if (cached_ && cached_->expires_at > margin) co_return cached_->access_token;
  auto token = co_await refresh_access_token();
  if (!token) co_return std::unexpected(std::move(token).error());
  cached_ = *token;
  co_return std::move(token->access_token);
}

}  // namespace talvenor::account
