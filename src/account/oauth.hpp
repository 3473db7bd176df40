#pragma once
// The OpenID Connect client of the account component: a per-issuer client built from the issuer's
// discovery document, the token-endpoint grants, the introspection of a refreshed access token,
// and the parser of the browser redirect back to the application. ID tokens are never validated:
// the user's identity comes from the userinfo endpoint.
//
//   auto client = co_await discover_oidc(http, issuer, kNativeClientId);
//   auto tokens = co_await request_token(*client, refresh_grant(*client, refresh_token), clock);
//   auto ok = co_await introspect_token(*client, tokens->access_token);
//
// Thread rules: an OAuthClient is plain data sharing the HTTP client; copies may go anywhere.
// No token, code or verifier is ever logged or put into an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "net/account_error.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::account {

namespace asio = boost::asio;
using net::AccountError;
template <class T>
using Result = net::Result<T>;

inline constexpr std::string_view kNativeClientId = "morquel-desktop";
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::string_view kIntrospectionPath = "/auth/introspect";
inline constexpr std::uint64_t kOAuthBodyLimit = 65536;
inline constexpr std::int64_t kDefaultTokenLifetime = 3600;
inline constexpr std::int64_t kMaxTokenLifetime = 86400;

// The native redirect URI: the app-link scheme of the desktop followed by ":/oauth".
std::string native_redirect_uri();

// A wall-clock instant: seconds (signed) and nanoseconds since the Unix epoch.
struct WallTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};
WallTime wall_now(const common::Clock& clock);
WallTime add_seconds(WallTime t, std::int64_t secs);

struct OAuthClient {
  net::ServiceUrl issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string introspection_endpoint;
  std::optional<std::string> device_authorization_endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> client_secret;
  std::shared_ptr<net::HttpClient> http_client;
};

struct WebLoginSettings {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  std::vector<std::string> issuers;
};

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  WallTime expires_at;
};

struct OAuthCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  // The issuer that answered (RFC 9207), when the provider names it.
  std::optional<std::string> iss;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The granted lifetime in seconds: expires_in capped at 86,400 s, 3,600 s when absent.
std::int64_t granted_lifetime(std::optional<std::uint64_t> expires_in);

// The discovery document's issuer against the one asked for: both normalised, so host case, a
// default port and a trailing "/" make no difference.
Result<void> check_discovered_issuer(const net::ServiceUrl& asked, std::string_view named);

asio::awaitable<Result<OAuthClient>> discover_oidc(std::shared_ptr<net::HttpClient> http,
                                                   const net::ServiceUrl& issuer,
                                                   std::string client_id);
Result<OAuthClient> apply_web_oauth_settings(OAuthClient client, std::string_view redirect_uri,
                                             std::string_view client_secret);
asio::awaitable<std::expected<OAuthClient, state::CoreError>> oauth_client_for_issuer(
    const std::optional<WebLoginSettings>& web_login, std::shared_ptr<net::HttpClient> http,
    const net::ServiceUrl& issuer);

FormPairs authorization_code_grant(const OAuthClient& client, std::string code,
                                   std::string code_verifier);
FormPairs refresh_grant(const OAuthClient& client, std::string refresh_token);

asio::awaitable<Result<TokenSet>> request_token(const OAuthClient& client, FormPairs form,
                                                const common::Clock& clock);
// 200: the body. 5xx: Network "HTTP n" without reading; another status: OAuth from an error body,
// else Protocol "HTTP n".
asio::awaitable<Result<std::string>> map_token_status(net::HttpResponse& response);
// Success only for `active` true; `active` false is AccountNotActive. A refused call (401, 403)
// or a server error is a failure to retry, never a verdict on the account.
asio::awaitable<Result<void>> introspect_token(const OAuthClient& client,
                                               std::string_view access_token);

Result<OAuthCallback> parse_oauth_callback(std::string_view callback,
                                           std::string_view redirect_uri);

}  // namespace talvenor::account
