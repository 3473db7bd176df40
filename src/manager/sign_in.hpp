#pragma once
// Adding an account: the sign-in flows from an e-mail address to a running account.
//
//   begin_sign_in("Ann@Example.test")   locating, then browser {url}: the page opens the URL
//   complete_authorization_code(link)   the redirect's code -> tokens, user, session -> confirm
//   device_sign_in(id)                  or: a device code to show, polled in the background
//   confirm_sign_in(id)                 store the secrets, install (or renew) the account -> done
//
// Every step reports to the page as a signIn event; a step that goes wrong ends the sign-in
// through fail_sign_in, which gives the page only a reason ("notFound", "cancelled", …) and puts
// the full error into the log. Tokens, codes, verifiers and session tokens are never logged.
//
// Thread rules: every operation may be called from any thread or task. The map of pending
// sign-ins has its own mutex, held for one insert, take or update and never across a request;
// nothing else is shared between sign-ins.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/oauth.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "manager/client_core.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/me.hpp"
#include "net/dns_resolver.hpp"
#include "net/http_client.hpp"
#include "net/secret_store.hpp"
#include "state/account_record.hpp"
#include "state/core_error.hpp"
#include "state/environment.hpp"
#include "state/session.hpp"
#include "views/core_event.hpp"

namespace talvenor::manager {

namespace asio = boost::asio;

// The shell's policy for addresses handed to the system browser: success, or the refusal the
// command answers with.
using ExternalUrlCheck = std::function<state::Result<void>(std::string_view url)>;

// The manager's routines that turn a confirmed sign-in into a running account.
using InstallAccount = std::function<asio::awaitable<state::Result<void>>(
    state::AccountRecord record, std::optional<model::Me> profile)>;
using RestartAccount = std::function<asio::awaitable<state::Result<void>>(
    common::Uuid account, std::string display_name, state::SessionCreated session,
    std::optional<account::TokenSet> tokens)>;

// One sign-in in progress.
struct PendingSignIn {
  // As typed (trimmed) until the user info replaces it.
  std::string email;
  state::Environment environment;
  account::OAuthClient client;
  // The browser request.
  std::string url;
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  // Set when a redirect's code goes to the provider. A code is good for one exchange: the
  // provider answers a second one by revoking the tokens of the first, so a repeated redirect
  // (a browser opening the link twice) must not be redeemed again.
  bool redeeming = false;
  // Filled once the provider has answered.
  std::optional<account::TokenSet> tokens;
  std::string sub;
  std::string display_name;
  std::optional<state::SessionCreated> session;
  std::optional<model::Me> profile;
  // The account this sign-in renews, when its user's session had ended.
  std::optional<common::Uuid> existing_account;
};

// What the flows use besides the core's account list and event sink.
struct SignInSetup {
  // Runs the background work: device polling and the revocation of unused sessions.
  asio::any_io_executor executor;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<net::SecretStore> secrets;
  net::DnsSettings dns;
  std::optional<account::WebLoginSettings> web_login;
  model::rest::DeviceInfo device;
  ExternalUrlCheck check_external_url;
  InstallAccount install_account;
  RestartAccount restart_account;
  const common::Clock* clock = &common::system_clock();
  common::RandomSource* random = &common::system_random();
  const engine::RestSeams* rest_seams = &engine::default_rest_seams();
};

// The sign-ins of a core: its executor, HTTP client, secret store, web login and device
// description, the manager's install and restart, and the shell's URL check. Service location
// asks `dns` (by default the system's resolver configuration).
SignInSetup sign_in_setup(const std::shared_ptr<ClientCore>& core, ExternalUrlCheck check,
                          net::DnsSettings dns = {});

// This installation's description from the core's configuration (no push keys on the desktop).
model::rest::DeviceInfo device_info(const CoreConfig& config);

// The failure reason the page is shown for an error that ended a sign-in.
views::sign_in::FailReason sign_in_failure_reason(const state::CoreError& e);

// The first wait between device-code polls: the provider's interval, 5 s when it names none,
// kept within 1 to 60 s.
std::chrono::seconds device_poll_interval(std::optional<std::uint64_t> interval);

// The account colour for a new account, by the number of accounts before it.
std::string_view palette_colour(std::size_t accounts_before);

class SignIns : public std::enable_shared_from_this<SignIns> {
 public:
  SignIns(std::shared_ptr<ClientCore> core, SignInSetup setup);
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // Each flow runs on the setup's executor, whichever executor awaits it.

  // "browser" or "failed"; an error only when the shell refuses the URL.
  asio::awaitable<state::Result<views::SignInState>> begin_sign_in(std::string email);
  // The redirect as the app link brought it; the final state goes to the page as an event. A
  // repeat of a redirect whose code is already being redeemed is dropped: no event, nothing
  // changed, and the answer is the sign-in's "browser" state.
  asio::awaitable<views::SignInState> complete_authorization_code(std::string link);
  // Shared by the browser and the device flow once they hold tokens: "confirm" or "failed".
  asio::awaitable<views::SignInState> finish_sign_in(common::Uuid id, account::TokenSet tokens);
  // "deviceCode" or "failed"; an error only when the shell refuses the verification address.
  asio::awaitable<state::Result<views::SignInState>> device_sign_in(common::Uuid id);
  // The new (or renewed) account's identifier. When another sign-in added the same user since
  // this one was finished, this one ends "alreadyAdded" and its session is revoked.
  asio::awaitable<state::Result<common::Uuid>> confirm_sign_in(common::Uuid id);
  // Drops the pending sign-in, if any; a service session it already holds is revoked.
  void cancel_sign_in(const common::Uuid& id);
  // Ends the sign-in with the error's reason: takes the entry out, logs, emits "failed".
  views::SignInState fail_sign_in(const common::Uuid& id, const state::CoreError& error);

  // A copy of a pending sign-in, for inspection.
  std::optional<PendingSignIn> pending(const common::Uuid& id) const;
  std::size_t pending_count() const;

 private:
  struct DevicePoll;
  asio::awaitable<state::Result<views::SignInState>> begin_here(std::string email);
  asio::awaitable<views::SignInState> complete_here(std::string link);
  asio::awaitable<views::SignInState> finish_here(common::Uuid id, account::TokenSet tokens);
  asio::awaitable<state::Result<views::SignInState>> device_here(common::Uuid id);
  asio::awaitable<state::Result<common::Uuid>> confirm_here(common::Uuid id);
  asio::awaitable<void> device_poll_task(DevicePoll poll);
  asio::awaitable<state::Result<state::SessionCreated>> create_session(
      const state::Environment& env, const std::string& access_token);
  // The listed account of the issuer and subject: one whose session ended is to be renewed;
  // any other means the user is already added.
  struct Listed {
    std::optional<common::Uuid> renew;
    bool added = false;
  };
  Listed listed_account(const net::ServiceUrl& issuer, const std::string& sub) const;
  std::optional<PendingSignIn> take(const common::Uuid& id);
  // A session the service made for a sign-in that will never use it.
  void revoke_session(const std::optional<state::Environment>& env,
                      std::optional<state::SessionCreated> session);
  void emit(views::SignInState state) const;

  std::shared_ptr<ClientCore> core_;
  SignInSetup setup_;
  mutable std::mutex mutex_;
  std::unordered_map<common::Uuid, PendingSignIn> pending_;
};

}  // namespace talvenor::manager
