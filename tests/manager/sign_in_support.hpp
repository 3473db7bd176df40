#pragma once
// The peers of a sign-in test and a client core beside them: the OpenID provider, the reference
// service (trusting the provider, asking it who a bearer is), dnsmasq naming both for the mail
// domain example.test, and the sign-in flows over a core in a temporary data directory. The
// flows run on the core's io thread; the test waits for events, never for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/idp_peer.hpp"
#include "codec/json_value.hpp"
#include "manager/client_core.hpp"
#include "manager/sign_in.hpp"
#include "manager/temp_dir.hpp"
#include "support/dns_peers.hpp"
#include "support/fakes.hpp"
#include "support/reference_service.hpp"

namespace talvenor::manager::testing {

namespace asio = boost::asio;
using views::SignInState;
namespace si = views::sign_in;

// A fake clock that also tells the test each wait it is asked for, in order.
class WaitingClock final : public common::Clock {
 public:
  talvenor::testing::FakeClock fake{1'800'000'000'000'000};

  common::SystemTime wall() const override { return fake.wall(); }
  std::chrono::steady_clock::time_point monotonic() const override { return fake.monotonic(); }
  common::TimerHandle call_at(std::chrono::steady_clock::time_point deadline,
                              std::move_only_function<void()> fire) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - monotonic()));
    }
    changed_.notify_all();
    return fake.call_at(deadline, std::move(fire));
  }
  // The next wait asked for; nothing when none comes within a generous bound.
  std::optional<std::chrono::seconds> next_wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !asked_.empty(); }))
      return std::nullopt;
    auto d = asked_.front();
    asked_.pop_front();
    return d;
  }
  void advance(std::chrono::seconds d) { fake.advance(d); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::deque<std::chrono::seconds> asked_;
};

inline std::string admin_call(const std::string& url, net::http::verb verb,
                              const std::string& body) {
  auto http = net::build_http_client(net::default_http_options()).value();
  return talvenor::testing::run_task([&]() -> asio::awaitable<std::string> {
    net::HttpRequest req{verb, url};
    req.set_header("Content-Type", "application/json");
    req.body = body;
    auto resp = co_await http->send(req);
    if (!resp) co_return std::string("send failed");
    auto text = co_await net::read_body_limited(*resp, 1 << 20);
    co_return text ? *text : std::string("read failed");
  }());
}

class SignInPeers {
 public:
  SignInPeers()
      : svc_({"--seed", "small", "--settings",
              R"({"askIssuer":true,"trustedIssuers":[")" + idp.issuer_text() + R"("]})"}) {
    if (!svc_.ok()) throw std::runtime_error(svc_.failure());
    setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);  // for clients built after this
    // The provider's users are the service's seeded people.
    idp.knobs(R"({"claims":{"alice":{"email":"alice@acme.test","name":"Alice Doe"},)"
              R"("bob":{"email":"bob@acme.test","name":null,"preferred_username":"bobby"},)"
              R"("carol":{"email":"carol@acme.test"}}})");
    dns_ = std::make_unique<talvenor::testing::Dnsmasq>(
        "txt-record=_morquel.example.test,\"v=morquel1 issuer=" + idp.issuer_text() +
        " talvenor=" + svc_.base_url() + "\"\n" +
        // A deployment whose chat service does not answer.
        "txt-record=_morquel.down.test,\"v=morquel1 issuer=" + idp.issuer_text() +
        " talvenor=https://127.0.0.1:" +
        std::to_string(talvenor::testing::free_port(SOCK_STREAM)) + "\"\n" +
        // One without a chat service.
        "txt-record=_morquel.nochat.test,\"v=morquel1 issuer=" + idp.issuer_text() + "\"");
  }
  ~SignInPeers() { unsetenv("SSL_CERT_FILE"); }

  const std::string& service_url() const { return svc_.base_url(); }
  const talvenor::testing::ReferenceService& service() const { return svc_; }
  net::DnsSettings dns() const {
    net::DnsSettings s;
    s.servers = {dns_->endpoint()};
    return s;
  }
  std::string settings(const std::string& json) {
    return admin_call(svc_.admin_url() + "/settings", net::http::verb::patch, json);
  }
  std::string script(const std::string& json) {
    return admin_call(svc_.admin_url() + "/script", net::http::verb::post, json);
  }

  talvenor::testing::IdpPeer idp;

 private:
  talvenor::testing::ReferenceService svc_;
  std::unique_ptr<talvenor::testing::Dnsmasq> dns_;
};

// What the test's install and restart routines were handed.
struct Installed {
  state::AccountRecord record;
  std::optional<model::Me> profile;
};
struct Restarted {
  common::Uuid account;
  std::string display_name;
  state::SessionCreated session;
  std::optional<account::TokenSet> tokens;
};

// A client core over the temporary directory with the sign-ins of sign_in_setup. With
// `real_accounts` a confirmed sign-in is installed (or restarted) by the manager; otherwise the
// test's routines only record what they were handed.
class SignInCore {
 public:
  SignInCore(SignInPeers& peers, bool real_accounts = false,
             std::shared_ptr<TempDir> dir = std::make_shared<TempDir>(),
             std::shared_ptr<GuestHooks> guest_hooks = nullptr)
      : peers_(peers), dir_(std::move(dir)) {
    CoreConfig config;
    config.guest_hooks = std::move(guest_hooks);
    config.data_dir = dir_->path();
    config.device_name = "morquel Talvenor (Linux, tester)";
    config.client_version = "0.1.11";
    config.default_service = *net::validate_service_url(peers.service_url());
    secrets = std::make_shared<net::FileSecretStore>(dir_->path() / "secrets");
    config.secret_store = secrets;
    core = start_core(config, [this, hold = in_use_](views::CoreEvent e) {
             on_event(std::move(e));
           }).value();
    http = core->http_client();
    auto check = [this, hold = in_use_](std::string_view url) -> state::Result<void> {
      std::lock_guard lock(mutex_);
      checked_urls.emplace_back(url);
      if (refuse_urls) return std::unexpected(state::CoreError::invalid("refused"));
      return {};
    };
    SignInSetup setup = sign_in_setup(core, check, peers.dns());
    if (!real_accounts) {
      setup.install_account = [this, hold = in_use_](state::AccountRecord record,
                                                      std::optional<model::Me> me)
          -> asio::awaitable<state::Result<void>> {
        std::lock_guard lock(mutex_);
        installed.push_back({std::move(record), std::move(me)});
        co_return state::Result<void>{};
      };
      setup.restart_account = [this, hold = in_use_](common::Uuid id, std::string name,
                                     state::SessionCreated session,
                                     std::optional<account::TokenSet> tokens)
          -> asio::awaitable<state::Result<void>> {
        std::lock_guard lock(mutex_);
        restarted.push_back({id, std::move(name), std::move(session), std::move(tokens)});
        co_return state::Result<void>{};
      };
    }
    setup.clock = &clock;
    flows = std::make_shared<SignIns>(core, std::move(setup));
  }
  // Releasing the core does not end it at once: a task of its own may hold it a while longer and
  // still report events on its thread. This object (and the data directory) stay until the last
  // routine that points back here is gone.
  ~SignInCore() {
    auto released = released_.get_future();
    in_use_.reset();
    flows.reset();
    http.reset();
    core.reset();
    if (released.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the client core still runs two minutes after its release";
      std::abort();  // its thread would write into this object once it is gone
    }
  }

  std::shared_ptr<TempDir> dir() const { return dir_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(core->executor(), std::move(task), asio::use_future).get();
  }

  // Waits until the events satisfy `done`; false when they never do.
  bool wait_events(const std::function<bool(const std::vector<SignInState>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(states_); });
  }
  // Waits until `profileChanged` was emitted for the account; false when it never is.
  bool wait_profile_changed(const common::Uuid& account) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(profiles_changed_.begin(), profiles_changed_.end(), account) !=
             profiles_changed_.end();
    });
  }
  std::vector<SignInState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // The first state of the given kind for the sign-in, once emitted.
  template <class S>
  std::optional<S> wait_state(const common::Uuid& id) {
    std::optional<S> found;
    wait_events([&](const std::vector<SignInState>& all) {
      for (const auto& s : all)
        if (auto* v = std::get_if<S>(&s.value); v && v->sign_in_id == id) {
          found = *v;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until the rail shows the account in that connection state, looking again after each
  // event and each turn of the core's io thread.
  bool wait_connection(const common::Uuid& account, views::ConnectionState want) {
    for (int turn = 0; turn < 200000; ++turn) {
      for (const auto& row : core->build_accounts_view().accounts)
        if (row.id == account && row.connection == want) return true;
      run([]() -> asio::awaitable<int> { co_return 0; }());
    }
    return false;
  }

  // Begins a sign-in and returns its identifier and the browser URL.
  std::pair<common::Uuid, std::string> begin(const std::string& email = "ann@example.test") {
    auto state = run(flows->begin_sign_in(email));
    EXPECT_TRUE(state.has_value());
    auto* browser = state ? std::get_if<si::Browser>(&state->value) : nullptr;
    if (!browser) return {};
    return {browser->sign_in_id, browser->url};
  }
  // Through the provider's login as `login`, up to the confirm state.
  std::optional<si::Confirm> browser_sign_in(const std::string& login, common::Uuid* id_out) {
    auto [id, url] = begin();
    if (id_out) *id_out = id;
    auto link = peers_.idp.sign_in(url, login);
    auto final_state = run(flows->complete_authorization_code(link));
    if (auto* c = std::get_if<si::Confirm>(&final_state.value)) return *c;
    return std::nullopt;
  }

  WaitingClock clock;
  std::shared_ptr<net::FileSecretStore> secrets;
  std::shared_ptr<ClientCore> core;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<SignIns> flows;
  bool refuse_urls = false;
  std::vector<std::string> checked_urls;
  std::vector<Installed> installed;
  std::vector<Restarted> restarted;

 private:
  void on_event(views::CoreEvent e) {
    {
      std::lock_guard lock(mutex_);
      if (auto* s = std::get_if<views::event::SignIn>(&e.value)) states_.push_back(s->step);
      if (auto* a = std::get_if<views::event::AccountsChanged>(&e.value))
        rails_.push_back(a->accounts);
      if (auto* p = std::get_if<views::event::ProfileChanged>(&e.value))
        profiles_changed_.push_back(p->account_id);
    }
    changed_.notify_all();
  }

  SignInPeers& peers_;
  std::shared_ptr<TempDir> dir_;
  // Copied into every routine handed to the core; its deleter runs when the last copy goes.
  std::promise<void> released_;
  std::shared_ptr<void> in_use_{nullptr, [this](void*) { released_.set_value(); }};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SignInState> states_;
  std::vector<views::AccountsView> rails_;
  std::vector<common::Uuid> profiles_changed_;
};

}  // namespace talvenor::manager::testing
