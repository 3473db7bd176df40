#pragma once
// The single keeper of one account's identity-provider access token. The runtime asks for a fresh
// token before each "auth.refresh" (fetch_runtime_token, never cached); manager code and linked
// services ask through valid_access_token, which reuses a token valid for more than 120 s. All
// askers of one account queue on one asynchronous lock, so at most one refresh runs at a time.
//
//   auto state = std::make_shared<TokenState>(io.get_executor(), std::move(config));
//   auto token = co_await state->fetch_runtime_token();
//
// The rotated refresh token is stored right after the grant: a provider that rotates has already
// invalidated the old one, so the new one is the account's only credential. When that write fails
// the new token is kept here and written again by the next refresh, never the old one used.
// Once the account is removed (retire), nothing is written any more: a grant still on its way
// must not put the removed account's credential back into the store.
//
// Thread rules: shared by reference counting between the runtime and the core; every operation may
// be called from any task.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/detail/async_lock.hpp"
#include "account/oauth.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "net/secret_store.hpp"
#include "state/core_error.hpp"

namespace talvenor::account {

inline constexpr std::int64_t kTokenReuseMargin = 120;
inline constexpr std::int64_t kGuestTokenLifetime = 3600;

struct AccessToken {
  std::string access_token;
  WallTime expires_at;
};

template <class T>
using CoreResult = std::expected<T, state::CoreError>;

// The secret-store key of an account's long-lived credential: a managed guest's device secret
// ("guest-device:" and the device identifier), else the refresh token stored at sign-in.
std::string credential_key(bool managed_guest, const net::ServiceUrl& issuer, std::string_view sub,
                           const common::Uuid& device_id);

struct TokenStateConfig {
  net::ServiceUrl issuer;
  std::string refresh_key;
  // A managed guest's stored credential is its bearer token itself; no request is made.
  bool managed_guest = false;
  std::optional<WebLoginSettings> web_login;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<net::SecretStore> secrets;
  const common::Clock* clock = &common::system_clock();
  common::Uuid runtime_id;
};

class TokenState {
 public:
  TokenState(const asio::any_io_executor& ex, TokenStateConfig config);

  const common::Uuid& runtime_id() const { return config_.runtime_id; }
  const net::ServiceUrl& issuer() const { return config_.issuer; }

  // Always refreshes; the result replaces the cached token.
  asio::awaitable<CoreResult<AccessToken>> fetch_runtime_token();
  // The cached token while it stays valid for more than 120 s, else a refresh.
  asio::awaitable<CoreResult<std::string>> valid_access_token();
  // The account is gone: its credential is never written again, and refreshes that have not yet
  // presented one give SignInRequired. Called before the removal deletes the stored one.
  void retire();

 private:
  // Called with the token lock held.
  asio::awaitable<CoreResult<AccessToken>> refresh_access_token();
  asio::awaitable<CoreResult<OAuthClient>> oauth_client();
  CoreResult<std::string> current_refresh_token();
  void keep_refresh_token(const std::string& used, std::optional<std::string> granted);

  TokenStateConfig config_;
  std::mutex client_mutex_;
  std::optional<OAuthClient> client_;
  detail::AsyncLock token_lock_;
  std::optional<AccessToken> cached_;           // under token_lock_
  std::optional<std::string> unsaved_refresh_;  // under token_lock_
  // Held across each write of the credential, so that none lands after retire() returned.
  std::mutex retire_mutex_;
  bool retired_ = false;  // under retire_mutex_
};

}  // namespace talvenor::account
