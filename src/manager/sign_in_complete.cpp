// The browser redirect back to the application, and the steps both flows share once they hold
// tokens: who signed in, a session at the chat service, the profile, then "confirm".

#include <fmt/format.h>

#include "account/oauth_records.hpp"
#include "codec/codec.hpp"
#include "common/log.hpp"
#include "engine/rest_error.hpp"
#include "manager/renewal.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::manager {
namespace {

using AK = net::AccountError::Kind;

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::sign_in";

state::CoreError account_failure(net::AccountError e) {
  return state::CoreError::from_account(std::move(e));
}

// Compares the parsed parts as well as the text, so two service URLs count as the same issuer only
// when URL, host, path start, port and scheme all agree.
bool same_service_url(const net::ServiceUrl& a, const net::ServiceUrl& b) {
  return a.url == b.url && a.host == b.host && a.path_start == b.path_start && a.port == b.port &&
         a.https == b.https;
}

// The redirect's own checks, in order: state, the provider's error, the code, and the issuer the
// redirect names. All sign-ins share one redirect URI, so a code another provider issued can come
// back under this sign-in's state (a provider that sent the browser on to another one); sent with
// this sign-in's verifier to this sign-in's token endpoint, it could be redeemed by whoever runs
// that endpoint. Providers that name no issuer are taken at their word.
net::Result<std::string> redirect_code(std::string_view link, std::string_view redirect_uri,
                                       std::string_view expected_state,
                                       const net::ServiceUrl& issuer) {
  auto parsed = account::parse_oauth_callback(link, redirect_uri);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The state is compared before anything else in the redirect is believed, so a link with a
  // missing or foreign state can't put its own error text into this sign-in.
  if (!parsed->state || *parsed->state != expected_state)
    return std::unexpected(net::account_error(AK::LoginStateMismatch));
  // An error wins over a code: a redirect that carries both is treated as refused, and the code is
  // not used.
  if (parsed->error)
    return std::unexpected(net::oauth_error(*parsed->error, parsed->error_description));
  if (!parsed->code) return std::unexpected(net::protocol_error("callback without code"));
  if (parsed->iss) {
    auto named = net::validate_service_url(*parsed->iss);
    // An issuer that doesn't parse as a service URL is refused just like one that differs; only a
    // redirect with no issuer at all skips this check.
    if (!named || !same_service_url(*named, issuer))
      return std::unexpected(net::protocol_error("callback from another issuer"));
  }
  return std::move(*parsed->code);
}

asio::awaitable<net::Result<account::UserInfo>> fetch_user_info(
    const account::OAuthClient& client, const std::string& access_token) {
  net::HttpRequest req{net::http::verb::get, client.userinfo_endpoint};
  req.set_header("Authorization", "Bearer " + access_token, true);
  req.set_header("Accept", "application/json");
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  auto body = co_await net::map_http_status(*resp);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto info = codec::parse_json_record<account::UserInfo>(*body);
  if (!info) co_return std::unexpected(net::protocol_error("userinfo: " + info.error().message));
  // The subject, together with the issuer, is the key by which listed_account recognises a user,
  // so an empty one would make different users look alike.
  if (info->sub.empty()) co_return std::unexpected(net::protocol_error("userinfo without sub"));
  co_return std::move(*info);
}

}  // namespace

// Yields one of three answers: an id in `renew` (listed, session ended), `added` (listed in any
// other condition), or neither, which means a new account. The first record with the same issuer
// and subject decides.
SignIns::Listed SignIns::listed_account(const net::ServiceUrl& issuer,
                                        const std::string& sub) const {
  for (const auto& record : core_->account_records()) {
    if (!same_service_url(record.environment.issuer, issuer) || record.sub != sub) continue;
    // The stored record doesn't tell whether the session has ended; that is read from the
    // connection state in the accounts view. A record without a row there counts as added.
    const auto view = core_->build_accounts_view();
    auto row = std::find_if(view.accounts.begin(), view.accounts.end(),
                            [&](const views::AccountView& a) { return a.id == record.id; });
    if (row != view.accounts.end() && row->connection == views::ConnectionState::SignInRequired)
      return {record.id, false};
    return {std::nullopt, true};
  }
  return {};
}

// Finds the pending sign-in whose state the link carries, claims it and copies out what the
// exchange needs, all under one lock, then works on the copies alone. The lock can't be held
// across the co_await below, and the entry may be gone by the time the provider answers.
asio::awaitable<views::SignInState> SignIns::complete_here(std::string link) {
  std::optional<common::Uuid> id;
  std::string redirect_uri, expected_state, verifier;
  std::optional<account::OAuthClient> client;
  bool repeated = false;
  std::string browser_url;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : pending_) {
      // Parsed anew for each entry because the parser checks the link against that entry's own
      // redirect URI. A link that doesn't parse for one entry simply moves on to the next.
      auto parsed = account::parse_oauth_callback(link, entry.redirect_uri);
      if (!parsed || !parsed->state || *parsed->state != entry.state) continue;
      id = key;
      // Tested and set under the same lock, so of two threads delivering the same link exactly one
      // goes on to redeem the code.
      if (entry.redeeming) {
        repeated = true;
        browser_url = entry.url;
        break;
      }
      entry.redeeming = true;
      redirect_uri = entry.redirect_uri;
      expected_state = entry.state;
      verifier = entry.code_verifier;
      client = entry.client;
      break;
    }
  }
  if (repeated) {
    common::log_event(common::LogLevel::Info, kLogTarget, "repeated sign-in redirect dropped",
                      {{"signInId", common::to_string(*id)}});
    co_return views::SignInState{views::sign_in::Browser{*id, std::move(browser_url)}};
  }
  // No pending sign-in owns this state, so the failure is reported under a default-constructed id
  // and the real entries stay as they are.
  if (!id) co_return fail_sign_in(common::Uuid{}, account_failure(net::account_error(
                                                      AK::LoginStateMismatch)));

  // The entry is already marked as redeeming here, so a redirect that fails these checks ends the
  // sign-in instead of leaving it open to a second try.
  auto code = redirect_code(link, redirect_uri, expected_state, client->issuer);
  if (!code) co_return fail_sign_in(*id, account_failure(std::move(code).error()));
  // The redirect URI and the verifier must be the ones this sign-in began with: the provider
  // compares them with the authorization request and refuses the code otherwise.
  account::FormPairs grant = {{"grant_type", "authorization_code"},
                              {"code", std::move(*code)},
                              {"redirect_uri", redirect_uri},
                              {"client_id", client->client_id},
                              {"code_verifier", std::move(verifier)}};
  auto tokens = co_await account::request_token(*client, std::move(grant), *setup_.clock);
  if (!tokens) co_return fail_sign_in(*id, account_failure(std::move(tokens).error()));
  co_return co_await finish_here(*id, std::move(*tokens));
}

// Requires env.talvenor to be set, as it is dereferenced unchecked; finish_here tests it before
// calling.
asio::awaitable<state::Result<state::SessionCreated>> SignIns::create_session(
    const state::Environment& env, const std::string& access_token) {
  co_return co_await manager::create_session(*setup_.http, *env.talvenor, env.issuer.url,
                                             setup_.device, access_token);
}

// Works from a snapshot of the entry and looks it up again by id after each wait, since a cancel
// may remove it meanwhile. The user is identified before a session is requested, so a sign-in for
// an account already added ends without leaving a session to revoke.
asio::awaitable<views::SignInState> SignIns::finish_here(common::Uuid id,
                                                         account::TokenSet tokens) {
  std::optional<account::OAuthClient> client;
  std::optional<state::Environment> env;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      client = it->second.client;
      env = it->second.environment;
    }
  }
  if (!client) co_return fail_sign_in(id, state::CoreError::invalid("unknown sign-in"));

  auto info = co_await fetch_user_info(*client, tokens.access_token);
  if (!info) co_return fail_sign_in(id, account_failure(std::move(info).error()));

  // Same issuer and subject: the account already exists. Only one whose session ended is
  // signed in again; any other is already added.
  const Listed listed = listed_account(env->issuer, info->sub);
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(id); it != pending_.end())
      it->second.existing_account = listed.renew;
  }
  // The entry is taken out before the event goes to the page, so the id is no longer pending when
  // the page hears of the failure.
  if (listed.added) {
    (void)take(id);
    views::SignInState failed{views::sign_in::Failed{id, views::sign_in::FailReason::AlreadyAdded}};
    emit(failed);
    co_return failed;
  }
  if (!env->talvenor)
    co_return fail_sign_in(id, account_failure(net::account_error(AK::NoEnvironment)));

  auto session = co_await create_session(*env, tokens.access_token);
  if (!session) co_return fail_sign_in(id, session.error());

  // From here on the requests carry the new service session, not the provider's access token.
  engine::ApiClient api{*env->talvenor, session->session, setup_.http};
  auto me = co_await engine::detail::get_json<model::Me>(api, "/me", *setup_.rest_seams);
  std::optional<model::Me> profile;
  // The profile is optional: when /me fails the sign-in still goes on, and the account is
  // installed without one.
  if (me) profile = std::move(*me);

  std::string email = info->email.value_or("");
  // The first value present wins, even an empty one: with no name and a preferred_username of
  // "ann" the result is "ann"; with neither it is the e-mail address, or "" when that is missing
  // too.
  std::string display_name = info->name ? *info->name
                             : info->preferred_username ? *info->preferred_username
                                                        : email;
  // Copied now because the session may be moved into revoke_session before the confirm state is
  // built.
  const std::string company = session->company.name;
  bool kept = false;
  {
    // Results are stored in one locked step, so confirm_sign_in finds either both tokens and
    // session or neither.
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      PendingSignIn& p = it->second;
      p.tokens = std::move(tokens);
      // Copied rather than moved, as with p.email and p.display_name, because the originals are
      // still read after this block.
      p.session = *session;
      p.sub = info->sub;
      p.display_name = display_name;
      p.profile = std::move(profile);
      p.email = email;
      kept = true;
    }
  }
  // Cancelled or ended while the service made the session: nobody will use it.
  if (!kept) revoke_session(env, std::move(*session));
  views::SignInState confirm{
      views::sign_in::Confirm{id, std::move(email), std::move(display_name), company}};
  emit(confirm);
  co_return confirm;
}

}  // namespace talvenor::manager
