/*
 * Runs the client side of OpenID Connect sign-in. oauth_client_for_issuer picks native or web
 * settings and calls discover_oidc, which yields an OAuthClient holding the endpoints and the HTTP
 * client that later calls share. A browser redirect is read by parse_oauth_callback; its code goes
 * into authorization_code_grant, and request_token sends that form or a refresh_grant form and
 * returns tokens with an expiry time. Failures travel as result values, with network trouble kept
 * apart from malformed or refused answers.
 */
#include "account/oauth.hpp"

#include <fmt/format.h>

#include "account/oauth_records.hpp"
#include "codec/codec.hpp"
#include "common/expected.hpp"
#include "net/encoding.hpp"

namespace talvenor::account {
namespace {

using net::HttpRequest;
namespace http = boost::beast::http;

// Splits statuses by who is at fault: 503 becomes a network error, 404 a protocol error.
AccountError http_status_error(unsigned status) {
  auto text = fmt::format("HTTP {}", status);
  return status >= 500 ? net::network_text_error(text) : net::protocol_error(text);
}

// The area goes in front of the parser's message, so an error text shows which exchange failed, as
// in "token: ...".
template <class T>
Result<T> read_record(std::string_view body, std::string_view area) {
  auto r = codec::parse_json_record<T>(body);
  if (!r)
    return std::unexpected(net::protocol_error(fmt::format("{}: {}", area, r.error().message)));
  return std::move(*r);
}

HttpRequest form_post(const std::string& url, const FormPairs& form) {
  HttpRequest req{http::verb::post, url};
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  req.set_header("Accept", "application/json");
  req.body = net::form_encode(form);
  return req;
}

}  // namespace

std::string native_redirect_uri() {
  // The macro must expand to a string literal, since it is joined with the next literal at compile
  // time.
  return TALVENOR_OAUTH_REDIRECT_SCHEME ":/oauth";
}

// The clock gives times before the epoch as a distance backwards, while WallTime needs nanoseconds
// that count forward, so that its member-wise comparison follows time order.
WallTime wall_now(const common::Clock& clock) {
  auto t = clock.wall();
  if (!t.before_epoch) return {static_cast<std::int64_t>(t.secs), t.nanos};
  // Before the epoch: whole seconds rounded down, nanoseconds counted forward from them.
  auto secs = -static_cast<std::int64_t>(t.secs);
  if (t.nanos == 0) return {secs, 0};
  // For 1.25 s before the epoch, secs is -1 and nanos 250,000,000, which gives {-2, 750,000,000}:
  // -2 + 0.75 = -1.25.
  return {secs - 1, 1000000000u - t.nanos};
}

WallTime add_seconds(WallTime t, std::int64_t secs) { return {t.secs + secs, t.nanos}; }

std::int64_t granted_lifetime(std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return kDefaultTokenLifetime;
  // The cap is applied while the value is still unsigned; casting first could turn a huge value
  // into a negative lifetime. 7,200 stays as it is, 100,000 becomes 86,400, and 0 stays 0, so such
  // a token expires at once.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*expires_in, kMaxTokenLifetime));
}

// The named issuer goes through the same validation as the one asked for before the parts are
// compared. This ties the document to its issuer: one that names another issuer is refused before
// its endpoints are used.
Result<void> check_discovered_issuer(const net::ServiceUrl& asked, std::string_view named_text) {
  auto named = net::validate_service_url(named_text);
  if (!named) return std::unexpected(net::protocol_error("discovery: bad issuer"));
  if (named->url != asked.url || named->host != asked.host ||
      named->path_start != asked.path_start || named->port != asked.port ||
      named->https != asked.https)
    return std::unexpected(net::protocol_error("discovery: issuer mismatch"));
  return {};
}

asio::awaitable<Result<OAuthClient>> discover_oidc(std::shared_ptr<net::HttpClient> http_client,
                                                   const net::ServiceUrl& issuer,
                                                   std::string client_id) {
  // The path is appended to the full issuer URL, so an issuer with a path keeps it in the request.
  HttpRequest req{http::verb::get, net::concat_strs(issuer.url, kDiscoveryPath)};
  req.set_header("Accept", "application/json");
  auto resp = co_await http_client->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  if (resp->status() != 200) {
    auto e = http_status_error(resp->status());
    e.text = "discovery: " + e.text;
    co_return std::unexpected(std::move(e));
  }
  auto body = co_await net::read_body_limited(*resp, kOAuthBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto doc = read_record<DiscoveryDoc>(*body, "discovery");
  if (!doc) co_return std::unexpected(std::move(doc).error());
  if (auto same = check_discovered_issuer(issuer, doc->issuer); !same)
    co_return std::unexpected(std::move(same).error());
  // These pointers refer to strings inside doc, so the checks have to finish before the strings
  // are moved into the client below. A single endpoint that fails the check rejects the whole
  // document.
  std::vector<const std::string*> endpoints{&doc->authorization_endpoint, &doc->token_endpoint,
                                            &doc->userinfo_endpoint};
  if (doc->device_authorization_endpoint) endpoints.push_back(&*doc->device_authorization_endpoint);
  for (const auto* e : endpoints)
    if (!net::check_service_url(*e))
      co_return std::unexpected(net::protocol_error("discovery: insecure endpoint"));
  OAuthClient c;
  c.issuer = issuer;
  c.authorization_endpoint = std::move(doc->authorization_endpoint);
  c.token_endpoint = std::move(doc->token_endpoint);
  c.userinfo_endpoint = std::move(doc->userinfo_endpoint);
  // This endpoint is built from the issuer URL and is not read from the discovery document.
  c.introspection_endpoint = net::concat_strs(issuer.url, kIntrospectionPath);
  c.device_authorization_endpoint = std::move(doc->device_authorization_endpoint);
  c.client_id = std::move(client_id);
  c.redirect_uri = native_redirect_uri();
  c.http_client = std::move(http_client);
  co_return c;
}

// Turns a discovered native client into a web client by replacing the redirect URI and adding the
// secret. The client is taken by value, so on failure no half-changed client reaches the caller.
Result<OAuthClient> apply_web_oauth_settings(OAuthClient client, std::string_view redirect_uri,
                                             std::string_view client_secret) {
  TV_TRY(net::check_service_url(redirect_uri));
  // A query or fragment is refused because parse_oauth_callback expects the answer's "?" directly
  // after the redirect URI.
  if (redirect_uri.find_first_of("?#") != std::string_view::npos || client_secret.empty())
    return std::unexpected(net::invalid_error("invalid web OAuth configuration"));
  client.redirect_uri = std::string(redirect_uri);
  client.client_secret = std::string(client_secret);
  return client;
}

asio::awaitable<std::expected<OAuthClient, state::CoreError>> oauth_client_for_issuer(
    const std::optional<WebLoginSettings>& web_login, std::shared_ptr<net::HttpClient> http,
    const net::ServiceUrl& issuer) {
  using state::CoreError;
  // Without web settings the client is a native one: it has the fixed client identifier and no
  // secret.
  if (!web_login) {
    auto c = co_await discover_oidc(std::move(http), issuer, std::string(kNativeClientId));
    if (!c) co_return std::unexpected(CoreError::from_account(std::move(c).error()));
    co_return std::move(*c);
  }
  bool listed = false;
  // The comparison is exact text against the validated URL, so a configured issuer must be spelled
  // the same way. An empty list admits no issuer.
  for (const auto& i : web_login->issuers) listed = listed || i == issuer.url;
  if (!listed)
    co_return std::unexpected(CoreError::invalid("issuer is not configured for web login"));
  // Discovery comes after the list check, so no request goes to an issuer that is not configured.
  auto c = co_await discover_oidc(std::move(http), issuer, web_login->client_id);
  if (!c) co_return std::unexpected(CoreError::from_account(std::move(c).error()));
  auto applied =
      apply_web_oauth_settings(std::move(*c), web_login->redirect_uri, web_login->client_secret);
  if (!applied) co_return std::unexpected(CoreError::from_account(std::move(applied).error()));
  co_return std::move(*applied);
}

// The redirect URI must equal the one sent in the authorization request, and the verifier must
// belong to that request's code challenge; otherwise the provider refuses the code. The client
// secret is left to request_token.
FormPairs authorization_code_grant(const OAuthClient& client, std::string code,
                                   std::string code_verifier) {
  return {{"grant_type", "authorization_code"},
          {"code", std::move(code)},
          {"redirect_uri", client.redirect_uri},
          {"client_id", client.client_id},
          {"code_verifier", std::move(code_verifier)}};
}

FormPairs refresh_grant(const OAuthClient& client, std::string refresh_token) {
  return {{"grant_type", "refresh_token"},
          {"refresh_token", std::move(refresh_token)},
          {"client_id", client.client_id}};
}

asio::awaitable<Result<std::string>> map_token_status(net::HttpResponse& response) {
  auto status = response.status();
  if (status >= 500)
    co_return std::unexpected(net::network_text_error(fmt::format("HTTP {}", status)));
  auto body = co_await net::read_body_limited(response, kOAuthBodyLimit);
  // A read failure is returned as it is, whatever the status. For other statuses the body must
  // parse as an OAuth error: a 400 with a valid error record gives an OAuth error, a 400 with an
  // HTML page gives "HTTP 400".
  if (!body || status == 200) co_return body;
  auto err = codec::parse_json_record<OAuthErrorBody>(*body);
  if (!err) co_return std::unexpected(net::protocol_error(fmt::format("HTTP {}", status)));
  co_return std::unexpected(
      net::oauth_error(std::move(err->error), std::move(err->error_description)));
}

asio::awaitable<Result<TokenSet>> request_token(const OAuthClient& client, FormPairs form,
                                                const common::Clock& clock) {
  // The secret is added here, for both grants, so the functions that build the forms need not
  // handle it. A native client sends none.
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
  auto req = form_post(client.token_endpoint, form);
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  auto body = co_await map_token_status(*resp);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto tokens = read_record<TokenResponse>(*body, "token");
  if (!tokens) co_return std::unexpected(std::move(tokens).error());
  if (tokens->access_token.empty())
    co_return std::unexpected(net::protocol_error("token: empty access token"));
  TokenSet out;
  out.access_token = std::move(tokens->access_token);
  // An empty refresh token is treated like a missing one, so a caller that finds a value has a
  // non-empty token.
  if (tokens->refresh_token && !tokens->refresh_token->empty())
    out.refresh_token = std::move(tokens->refresh_token);
  // The lifetime counts from the local clock after the answer has arrived, not from a time given
  // by the server: an answer read at second 1,000 without expires_in expires at 4,600.
  out.expires_at = add_seconds(wall_now(clock), granted_lifetime(tokens->expires_in));
  co_return out;
}

asio::awaitable<Result<void>> introspect_token(const OAuthClient& client,
                                               std::string_view access_token) {
  // The same token is sent twice: in the form as the subject of the question and in the header as
  // the bearer credential.
  auto req = form_post(client.introspection_endpoint, {{"token", std::string(access_token)}});
  req.set_header("Authorization", fmt::format("Bearer {}", access_token), true);
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  if (resp->status() != 200) {
    // The call carries no client authentication, so a refusal says nothing about the account.
    co_return std::unexpected(http_status_error(resp->status()));
  }
  auto body = co_await net::read_body_limited(*resp, kOAuthBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto answer = read_record<Introspection>(*body, "introspect");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Reached only after a well-formed 200 answer, so connection trouble or an unreadable body can't
  // be reported as an inactive account.
  if (!answer->active)
    co_return std::unexpected(net::account_error(AccountError::Kind::AccountNotActive));
  co_return Result<void>{};
}

Result<OAuthCallback> parse_oauth_callback(std::string_view callback,
                                           std::string_view redirect_uri) {
  if (!callback.starts_with(redirect_uri))
    return std::unexpected(net::invalid_error("callback is not the morquel redirect URI"));
  auto rest = callback.substr(redirect_uri.size());
  // The prefix test alone would also accept a longer path: with a redirect URI ending in "/oauth",
  // a callback to "/oauth2?code=x" leaves "2?code=x" and is refused here.
  if (!rest.empty() && rest.front() != '?')
    return std::unexpected(net::invalid_error("callback is not the morquel redirect URI"));
  OAuthCallback out;
  // A bare redirect URI is no error; every field stays unset, and judging that is left to the
  // caller.
  if (rest.empty()) return out;
  // Takes the text between "?" and "#". In "?code=a#x" the "#" is at index 7, so 6 characters from
  // index 1 give "code=a".
  auto query = rest.substr(
      1, rest.find('#') == std::string_view::npos ? std::string_view::npos : rest.find('#') - 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Pieces are split before decoding, so an encoded "&" or "=" stays part of its value. A name
    // without "=" gives a present but empty value, unknown names are ignored, and a repeated name
    // keeps its last value.
    auto name = net::form_decode_component(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string{}
                                              : net::form_decode_component(piece.substr(eq + 1));
    if (name == "code")
      out.code = std::move(value);
    else if (name == "state")
      out.state = std::move(value);
    else if (name == "error")
      out.error = std::move(value);
    else if (name == "error_description")
      out.error_description = std::move(value);
    else if (name == "iss")
      out.iss = std::move(value);
  }
  return out;
}

}  // namespace talvenor::account
