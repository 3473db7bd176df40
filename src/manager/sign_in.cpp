/*
 * Runs the first half of a browser sign-in: it finds the service for an e-mail address, checks
 * where that leads, and builds the authorization address for the browser. Each attempt is a
 * PendingSignIn in a mutex-guarded map, keyed by an identifier that every emitted state carries.
 * Public calls hop onto the core's executor and do their work in the matching private coroutine.
 * An attempt ends by being taken out of the map, and a session it had already obtained is then
 * revoked at the service.
 */
#include "manager/sign_in.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/location.hpp"
#include "codec/codec.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "manager/accounts.hpp"
#include "manager/pkce.hpp"

namespace talvenor::manager {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::sign_in";

using views::sign_in::FailReason;
using AK = net::AccountError::Kind;
using CK = state::CoreError::Kind;

constexpr std::array<std::string_view, 8> kPalette = {"#2563EB", "#127A4E", "#B03D0B", "#7C3AED",
                                                      "#0E7490", "#BE185D", "#4D7C0F", "#A16207"};

// The enum's value is the index, so the names table must keep the order of the enumerators.
std::string_view reason_text(FailReason r) {
  return codec::EnumTraits<FailReason>::names[static_cast<std::size_t>(r)];
}

// Only https on port 443 at a host the web login names, or one of the maker's hosted hosts.
bool is_untrusted_destination(const net::ServiceUrl& url, const account::WebLoginSettings& web) {
  // Scheme and port are tested before any host, so a host named in the web login still fails on
  // port 8443.
  if (!url.https || url.port != 443) return true;
  // A redirect address that does not parse simply matches nothing, and the remaining comparisons
  // still run.
  if (auto redirect = net::validate_service_url(web.redirect_uri);
      redirect && redirect->host == url.host)
    return false;
  for (const auto& issuer : web.issuers) {
    auto parsed = net::validate_service_url(issuer);
    if (parsed && parsed->host == url.host) return false;
  }
  return !net::is_hosted_work_host(url.host);
}

// The issuer is always checked, while the four service addresses are optional and count only when
// present. One failing address is enough to refuse the whole environment.
bool any_untrusted(const state::Environment& env, const account::WebLoginSettings& web) {
  if (is_untrusted_destination(env.issuer, web)) return true;
  for (const auto* url : {&env.talvenor, &env.drive, &env.meet, &env.webmail})
    if (*url && is_untrusted_destination(**url, web)) return true;
  return false;
}

}  // namespace

// Collects what the flows need from the core in one value. The two account callbacks report a
// stopped runtime once the core is gone.
SignInSetup sign_in_setup(const std::shared_ptr<ClientCore>& core, ExternalUrlCheck check,
                          net::DnsSettings dns) {
  SignInSetup setup;
  setup.executor = core->executor();
  setup.http = core->http_client();
  setup.secrets = core->secret_store();
  setup.dns = std::move(dns);
  setup.web_login = core->web_login();
  setup.device = device_info(core->config());
  setup.check_external_url = std::move(check);
  // Weak: the sign-ins already hold the core, and these live inside them.
  std::weak_ptr<ClientCore> weak = core;
  setup.install_account = [weak](state::AccountRecord record, std::optional<model::Me> me)
      -> asio::awaitable<state::Result<void>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(state::CoreError::runtime_stopped());
    co_return install_account(*c, std::move(record), std::move(me));
  };
  setup.restart_account = [weak](common::Uuid id, std::string name, state::SessionCreated session,
                                 std::optional<account::TokenSet> tokens)
      -> asio::awaitable<state::Result<void>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(state::CoreError::runtime_stopped());
    // The locked pointer is moved into the restart, which then keeps the core alive for as long as
    // it needs it.
    co_return co_await restart_account(std::move(c), id, std::move(name), std::move(session),
                                       std::move(tokens));
  };
  return setup;
}

model::rest::DeviceInfo device_info(const CoreConfig& config) {
  model::rest::DeviceInfo info;
  info.name = config.device_name;
  info.platform = model::rest::DevicePlatform::Linux;
  info.client_version = config.client_version;
  return info;
}

// Reduces detailed errors to the few reasons the page can show. An account error without its
// detail, and any kind not listed, becomes Other.
FailReason sign_in_failure_reason(const state::CoreError& e) {
  switch (e.kind) {
    case CK::Account: {
      if (!e.account) return FailReason::Other;
      switch (e.account->kind) {
        case AK::Invalid:
        case AK::NoEnvironment:
          return FailReason::NotFound;
        case AK::DnsRecordMissing:
          return FailReason::DnsMissing;
        case AK::Network:
          return FailReason::Unreachable;
        case AK::OAuth:
          // An OAuth error is told apart by its text: "access_denied" means the sign-in was
          // declined and counts as Cancelled, any other text is Other.
          return e.account->text == "access_denied" ? FailReason::Cancelled : FailReason::Other;
        case AK::LoginStateMismatch:
          return FailReason::Cancelled;
        case AK::DeviceCodeExpired:
          return FailReason::Expired;
        default:
          return FailReason::Other;
      }
    }
    case CK::Server:
      return e.code == protocol::ErrorCode::TalvenorNotEnabled ? FailReason::NotEnabled
                                                               : FailReason::Other;
    case CK::Network:
      return FailReason::Unreachable;
    default:
      return FailReason::Other;
  }
}

// Colours repeat after eight accounts: with 8 accounts before it, a new one gets index 0 again,
// and with 9 index 1.
std::string_view palette_colour(std::size_t accounts_before) {
  // A count beyond 32 bits counts as the largest 32-bit value.
  const std::uint64_t n = std::min<std::uint64_t>(accounts_before, 0xFFFFFFFFu);
  return kPalette[n % kPalette.size()];
}

SignIns::SignIns(std::shared_ptr<ClientCore> core, SignInSetup setup)
    : core_(std::move(core)), setup_(std::move(setup)) {}

namespace {
// The flows share the core's HTTP client, whose pooled connections stay on one executor.
template <class T>
asio::awaitable<T> run_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  // The awaiting caller may live on another executor. The task's body starts only once it is
  // spawned here, so all of it runs on the given executor.
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}
}  // namespace

asio::awaitable<state::Result<views::SignInState>> SignIns::begin_sign_in(std::string email) {
  // The inner coroutine uses this object through a plain pointer, so the local copy of the shared
  // pointer must live until the awaited work is done. The other public calls hold one for the same
  // reason.
  auto self = shared_from_this();
  co_return co_await run_on(setup_.executor, begin_here(std::move(email)));
}
asio::awaitable<views::SignInState> SignIns::complete_authorization_code(std::string link) {
  auto self = shared_from_this();
  co_return co_await run_on(setup_.executor, complete_here(std::move(link)));
}
asio::awaitable<views::SignInState> SignIns::finish_sign_in(common::Uuid id,
                                                            account::TokenSet tokens) {
  auto self = shared_from_this();
  co_return co_await run_on(setup_.executor, finish_here(id, std::move(tokens)));
}
asio::awaitable<state::Result<views::SignInState>> SignIns::device_sign_in(common::Uuid id) {
  auto self = shared_from_this();
  co_return co_await run_on(setup_.executor, device_here(id));
}
asio::awaitable<state::Result<common::Uuid>> SignIns::confirm_sign_in(common::Uuid id) {
  auto self = shared_from_this();
  co_return co_await run_on(setup_.executor, confirm_here(id));
}

void SignIns::emit(views::SignInState state) const {
  views::CoreEvent event{views::event::SignIn{std::move(state)}};
  // The sink may be unset, and calling an empty function would throw.
  if (core_->sink()) core_->sink()(std::move(event));
}

// Finding and erasing happen under one lock, so when a cancel and a failure race for the same
// attempt only one gets the entry and its session is revoked once.
std::optional<PendingSignIn> SignIns::take(const common::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingSignIn out = std::move(it->second);
  pending_.erase(it);
  return out;
}

std::optional<PendingSignIn> SignIns::pending(const common::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock while the attempt stays pending.
  return it->second;
}

std::size_t SignIns::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Returns at once and sends the request in the background. Without a session or a service address
// there is nothing to revoke.
void SignIns::revoke_session(const std::optional<state::Environment>& env,
                             std::optional<state::SessionCreated> session) {
  if (!session || !env || !env->talvenor) return;
  engine::ApiClient api{*env->talvenor, std::move(session->session), setup_.http};
  asio::co_spawn(
      setup_.executor,
      [api = std::move(api)]() -> asio::awaitable<void> {
        auto done = co_await engine::send_json_request(api, net::http::verb::delete_,
                                                       "/auth/session");
        if (!done)
          common::log_event(common::LogLevel::Warn, kLogTarget,
                            "unused sign-in session not revoked",
                            {{"error", state::fmt_core_error(done.error())}});
      },
      asio::detached);
}

// An unknown identifier, or an attempt already finished, is ignored. No state is emitted here.
void SignIns::cancel_sign_in(const common::Uuid& id) {
  auto entry = take(id);
  if (entry) revoke_session(entry->environment, std::move(entry->session));
}

// Also works for an attempt not stored yet, as in the early steps of begin_here: nothing is
// revoked, but the failure is still logged, emitted and returned.
views::SignInState SignIns::fail_sign_in(const common::Uuid& id, const state::CoreError& error) {
  if (auto entry = take(id)) revoke_session(entry->environment, std::move(entry->session));
  const FailReason reason = sign_in_failure_reason(error);
  common::log_event(common::LogLevel::Info, kLogTarget, "sign-in failed",
                    {{"error", state::fmt_core_error(error)}, {"reason", reason_text(reason)}});
  views::SignInState state{views::sign_in::Failed{id, reason}};
  emit(state);
  return state;
}

asio::awaitable<state::Result<views::SignInState>> SignIns::begin_here(std::string typed) {
  std::string email(common::trim_white_space(typed));
  // The identifier exists before any request is made, so even a failure to locate the service
  // reaches the page under the identifier it saw in Locating.
  const common::Uuid id = common::new_uuid_v7();
  emit(views::SignInState{views::sign_in::Locating{id, email}});

  const auto& service = core_->config().default_service;
  if (!service) {
    co_return fail_sign_in(
        id, state::CoreError::from_account(net::account_error(AK::NoEnvironment)));
  }
  auto locate = account::make_locate_context(setup_.dns, *service, setup_.http);
  auto located = co_await account::locate_service(locate, email);
  if (!located) co_return fail_sign_in(id, state::CoreError::from_account(located.error()));
  state::Environment env = std::move(*located);
  // A located environment may still lack the service's own address, and it fails like an address
  // for which nothing was found.
  if (!env.talvenor) {
    co_return fail_sign_in(
        id, state::CoreError::from_account(net::account_error(AK::NoEnvironment)));
  }
  // Comes before the first use of the located issuer, so nothing is asked of a host that did not
  // pass. The check applies only when web login settings exist.
  if (setup_.web_login && any_untrusted(env, *setup_.web_login))
    co_return fail_sign_in(id, state::CoreError::invalid("untrusted web service destination"));

  auto client = co_await account::oauth_client_for_issuer(setup_.web_login, setup_.http,
                                                          env.issuer);
  if (!client) co_return fail_sign_in(id, client.error());
  // The random values are made anew for each attempt. If the random source fails, the sign-in ends
  // rather than going on without them.
  auto values = make_pkce_values(*setup_.random);
  if (!values) co_return fail_sign_in(id, state::CoreError::invalid("random source failed"));

  PendingSignIn entry;
  entry.email = email;
  entry.environment = std::move(env);
  // The address is built while the client and the random values are still whole; both are partly
  // or fully moved into the entry right after.
  entry.url = authorization_url(*client, *values, email);
  entry.state = values->state;
  entry.code_verifier = std::move(values->code_verifier);
  entry.redirect_uri = client->redirect_uri;
  entry.client = std::move(*client);
  // Copied out because the entry moves into the map, where another call may take it at any time.
  const std::string url = entry.url;
  {
    // The entry is stored before Browser is emitted, so a quick cancel or returning link finds it.
    // The lock ends before the emit, so a listener may call back into this object.
    std::lock_guard lock(mutex_);
    pending_.emplace(id, std::move(entry));
  }
  views::SignInState browser{views::sign_in::Browser{id, url}};
  emit(browser);
  if (setup_.check_external_url) {
    auto allowed = setup_.check_external_url(url);
    if (!allowed) co_return std::unexpected(std::move(allowed).error());
  }
  co_return browser;
}

}  // namespace talvenor::manager
