// The core with real runtimes against the reference service: which accounts connect at start and
// after installs, restarts, and sign-out with the service up and down. Each account has its own
// session token at the service, and every store is a real SQLite file.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/json_value.hpp"
#include "manager/accounts.hpp"
#include "manager/active_channel.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"
#include "sample_record.hpp"
#include "support/reference_service.hpp"
#include "support/sink_gate.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

using state::ConnectionState;
using namespace std::chrono_literals;

// The one service of this program; every TLS configuration of the program trusts its CA.
class Service {
 public:
  static Service& get() {
    static Service s;
    return s;
  }
  bool ok() const { return svc_.ok() && !alice_.empty(); }
  const std::string& base_url() const { return svc_.base_url(); }
  const talvenor::testing::ReferenceService& controls() const { return svc_; }

  // A fresh session token of Alice's at the service, on a device of its own.
  std::string new_token() {
    const std::string token = "mgr-token-" + std::to_string(++tokens_);
    svc_.admin("POST", "/tokens", R"({"token":")" + token + R"(","user":")" + alice_ + R"("})");
    return token;
  }
  bool token_known(const std::string& token) const {
    auto ws = svc_.admin("GET", "/workspace");
    for (const auto& t : ws.find("tokens")->as_array())
      if (t.find("token")->as_string() == token) return true;
    return false;
  }
  const std::string& alice() const { return alice_; }

 private:
  Service() : svc_({"--seed", "small"}) {
    if (!svc_.ok()) return;
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    auto ws = svc_.admin("GET", "/workspace");
    if (const auto* users = ws.find("users"))
      for (const auto& u : users->as_array())
        if (u.find("email")->as_string().starts_with("alice")) alice_ = u.find("id")->as_string();
  }

  talvenor::testing::ReferenceService svc_;
  std::string alice_;
  int tokens_ = 0;
};

// What the runtimes and the core report, for the test thread to wait on.
class Reports {
 public:
  class Hooks final : public engine::RuntimeHooks {
   public:
    Hooks(std::function<void(common::Uuid, ConnectionState)> report, common::Uuid id)
        : report_(std::move(report)), id_(id) {}
    void handle(engine::HookMessage m) override {
      if (auto* e = std::get_if<engine::CoreEvent>(&m))
        if (auto* c = std::get_if<engine::event::ConnectionChanged>(&e->value)) report_(id_, c->state);
    }

   private:
    std::function<void(common::Uuid, ConnectionState)> report_;
    common::Uuid id_;
  };

  // Both go through the gate: a core released after its test may still report while the test's
  // reports are taken down.
  RuntimeHooksFactory factory() {
    return [this](std::weak_ptr<ClientCore>, common::Uuid account, common::Uuid) {
      return std::make_shared<Hooks>(
          gate_.gated([this](common::Uuid id, ConnectionState s) { state(id, s); }), account);
    };
  }
  EventSink sink() {
    return gate_.sink([this](views::CoreEvent e) {
      if (std::holds_alternative<views::event::AccountsChanged>(e.value)) {
        std::lock_guard lock(mutex_);
        ++accounts_changed_;
      }
      if (auto* c = std::get_if<views::event::ConnectionChanged>(&e.value)) {
        std::lock_guard lock(mutex_);
        sunk_[c->account_id].push_back(c->state);
        changed_.notify_all();
      }
    });
  }
  void state(const common::Uuid& id, ConnectionState s) {
    std::lock_guard lock(mutex_);
    states_[id].push_back(s);
    changed_.notify_all();
  }
  // The last state reported, none before the first report.
  std::optional<ConnectionState> last(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(id);
    if (it == states_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  bool ever(const common::Uuid& id, ConnectionState s) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(id);
    return it != states_.end() && std::find(it->second.begin(), it->second.end(), s) != it->second.end();
  }
  // The states the sink received for the account.
  std::vector<ConnectionState> sunk(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    return sunk_[id];
  }
  int accounts_changed() {
    std::lock_guard lock(mutex_);
    return accounts_changed_;
  }
  // Waits for a report that makes `done` hold; the bound only stops a broken test from hanging.
  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      lock.unlock();
      bool d = done();
      lock.lock();
      return d;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<common::Uuid, std::vector<ConnectionState>> states_;
  std::map<common::Uuid, std::vector<ConnectionState>> sunk_;
  int accounts_changed_ = 0;
  // Last, so it is shut before anything the reports hold goes.
  talvenor::testing::SinkGate gate_;
};

class CoreWithService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Service::get().ok()); }

  CoreConfig config() {
    CoreConfig c;
    c.data_dir = dir.path();
    c.client_version = "talvenor-desktop-test 1.0";
    c.secret_store = secrets;
    c.make_hooks = reports.factory();
    return c;
  }

  // Account n of Alice's at the service, its session token stored.
  state::AccountRecord account(int n, std::optional<std::int64_t> last_used = std::nullopt,
                               std::string service = {}) {
    state::AccountRecord r = testing::record(n, last_used);
    const std::string base = service.empty() ? Service::get().base_url() : service;
    // The issuer is the service too: token refreshes stay on this machine (and fail there).
    r.environment.issuer = *net::validate_service_url(base);
    r.environment.talvenor = *net::validate_service_url(base);
    r.user_id = *common::parse_uuid(Service::get().alice());
    const std::string token = Service::get().new_token();
    tokens[r.id] = token;
    EXPECT_TRUE(secrets->set(session_key(r.id), token));
    return r;
  }

  template <class T>
  T run(std::shared_ptr<ClientCore>& core, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(core->executor(), std::move(task), boost::asio::use_future).get();
  }

  // Every command sent before has been served once this returns.
  void served(std::shared_ptr<ClientCore>& core, const common::Uuid& id) {
    auto handle = core->lookup_account(id);
    ASSERT_TRUE(handle);
    auto answer = run(core, engine::request_done(handle->commands, [](engine::Done done) {
      return engine::cmd::ChannelUpdated{{}, std::move(done)};
    }));
    ASSERT_TRUE(answer);
  }

  bool online(const common::Uuid& id) { return reports.last(id) == ConnectionState::Online; }
  // Not connected nor about to be.
  bool resting(const common::Uuid& id) {
    auto s = reports.last(id);
    return !s || *s == ConnectionState::Idle;
  }

  testing::TempDir dir;
  std::shared_ptr<net::SecretStore> secrets =
      std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  std::map<common::Uuid, std::string> tokens;
  Reports reports;
};

TEST_F(CoreWithService, TheTwentyMostRecentlyUsedConnectAtStart) {
  // In the file the oldest comes first; one more account has no session (nor a last use, so it
  // ranks last) and one a guest profile.
  std::vector<state::AccountRecord> records;
  for (int n = 1; n <= 21; ++n) records.push_back(account(n, 1'700'000'000'000'000 + n));
  state::AccountRecord signed_out = testing::record(30);
  signed_out.environment.talvenor = *net::validate_service_url(Service::get().base_url());
  records.push_back(signed_out);
  const common::Uuid guest_profile = records[5].id;
  common::Uuid stale_channel;
  stale_channel.bytes[0] = 0x42;
  {
    auto db = store::open_store_file(store::account_store_path(dir.path(), guest_profile));
    ASSERT_TRUE(db);
    store::AccountMeta meta;
    meta.me.emplace();
    meta.me->user.role = model::Role::Guest;
    store::ChannelRecord channel;
    channel.id = stale_channel;
    std::vector<store::StoreWrite> writes;
    writes.push_back(store::put_account_meta(meta));
    writes.push_back(store::put_channel(channel));
    ASSERT_TRUE(db->apply_writes(std::move(writes)));
  }
  ASSERT_TRUE(JsonFile::replace_file(dir.path() / "accounts.json",
                                     state::format_accounts_json(records)));

  auto core = start_core(config(), reports.sink());
  ASSERT_TRUE(core) << state::fmt_core_error(core.error());
  // The newest 20 of the 21 with a session.
  ASSERT_TRUE(reports.wait([&] {
    for (int i = 1; i < 21; ++i)
      if (!online(records[i].id)) return false;
    return true;
  }));
  EXPECT_TRUE(resting(records[0].id));
  EXPECT_FALSE(reports.ever(records[0].id, ConnectionState::Connecting));
  EXPECT_EQ((*core)->lookup_account(signed_out.id).error(), state::CoreError::sign_in_required());
  EXPECT_TRUE((*core)->lookup_account(records[0].id));
  EXPECT_EQ((*core)->current_account(), records[0].id);
  auto view = (*core)->build_accounts_view();
  ASSERT_EQ(view.accounts.size(), records.size());
  EXPECT_EQ(view.accounts.back().connection, ConnectionState::SignInRequired);

  // The guest's store was emptied before its runtime started.
  auto db = store::open_store_file(store::account_store_path(dir.path(), guest_profile));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->load_channel(stale_channel).value(), std::nullopt);
  EXPECT_EQ(reports.accounts_changed(), 0);  // the start itself tells nobody
}

TEST_F(CoreWithService, InstallingTwentyFiveLeavesTwentyActive) {
  auto made = make_core(config(), reports.sink(), {});
  ASSERT_TRUE(made);
  auto core = *made;
  std::vector<state::AccountRecord> records;
  for (int n = 1; n <= 25; ++n) {
    records.push_back(account(n, 1'700'000'000'000'000 + n));
    ASSERT_TRUE(install_account(*core, records.back(), std::nullopt));
  }
  EXPECT_EQ(reports.accounts_changed(), 25);
  EXPECT_EQ(core->current_account(), records[0].id);  // the first installed
  for (const auto& r : records) served(core, r.id);
  ASSERT_TRUE(reports.wait([&] {
    for (int i = 0; i < 25; ++i)
      if (i < 5 ? !resting(records[i].id) : !online(records[i].id)) return false;
    return true;
  }));
  EXPECT_EQ(state::parse_accounts_json(*read_whole_file(dir.path() / "accounts.json").value()),
            records);
}

TEST_F(CoreWithService, ARestartWithoutNewTokensNeedsAnExpiredSession) {
  auto made = make_core(config(), reports.sink(), {});
  ASSERT_TRUE(made);
  auto core = *made;
  auto first = account(1);
  auto second = account(2);
  ASSERT_TRUE(install_account(*core, first, std::nullopt));
  ASSERT_TRUE(install_account(*core, second, std::nullopt));
  ASSERT_TRUE(reports.wait([&] { return online(first.id) && online(second.id); }));

  state::SessionCreated session;
  session.session = Service::get().new_token();
  session.user_id = first.user_id;
  session.company.id = first.company_id;
  session.company.name = "Acme Renamed";
  session.device_id.bytes[3] = 7;
  // Not expired: refused, and the running runtime is left alone.
  auto refused = run(core, restart_account(core, first.id, "New Name", session, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), state::CoreError::runtime_stopped());
  served(core, first.id);
  EXPECT_TRUE(online(first.id));

  state::SessionCreated other = session;
  other.user_id.bytes[0] ^= 1;
  auto another = run(core, restart_account(core, first.id, "New Name", other, std::nullopt));
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error(), state::CoreError::invalid("another account"));

  core->mark_session_expired(first.id);
  const int changed = reports.accounts_changed();
  auto restarted = run(core, restart_account(core, first.id, "New Name", session, std::nullopt));
  ASSERT_TRUE(restarted) << state::fmt_core_error(restarted.error());
  EXPECT_EQ(reports.accounts_changed(), changed + 1);
  auto records = core->account_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, first.id);  // its place kept
  EXPECT_EQ(records[0].display_name, "New Name");
  EXPECT_EQ(records[0].company_name, "Acme Renamed");
  EXPECT_EQ(records[0].device_id, session.device_id);
  EXPECT_EQ(records[0].position, first.position);
  EXPECT_EQ(records[0].company_color, first.company_color);
  EXPECT_TRUE(records[0].last_used);
  EXPECT_EQ(secrets->get(session_key(first.id)).value(), session.session);
  ASSERT_TRUE(reports.wait([&] { return online(first.id); }));
}

TEST_F(CoreWithService, ARestartFetchesTheBotsOfTheOpenChannelAgain) {
  const common::Uuid general = *common::parse_uuid("000000b0-0000-7000-8000-000000000001");
  const common::Uuid ci_bot = *common::parse_uuid("000000f0-0000-7000-8000-000000000001");
  // Shared with the sink: the core may still emit after the test's locals are gone.
  auto resets = std::make_shared<std::atomic<int>>(0);
  EventSink sink = [resets, general](views::CoreEvent e) {
    auto* reset = std::get_if<views::event::TimelineReset>(&e.value);
    if (reset && reset->channel_id == general) ++*resets;
  };
  auto core = make_core(config(), std::move(sink), {}).value();
  auto r = account(1);
  ASSERT_TRUE(install_account(*core, r, std::nullopt));
  ASSERT_TRUE(reports.wait([&] { return online(r.id); }));
  ASSERT_TRUE(run(core, set_active_channel(core, r.id, general)));
  auto kept_bots = [&] {
    std::vector<common::Uuid> ids;
    core->visit_entry(r.id, [&](const AccountEntry& e) {
      std::shared_lock lock(e.runtime_state->lock);
      if (auto it = e.runtime_state->value.channel_bots.find(general);
          it != e.runtime_state->value.channel_bots.end())
        for (const auto& bot : it->second) ids.push_back(bot.id);
    });
    return ids;
  };
  ASSERT_EQ(kept_bots(), std::vector<common::Uuid>{ci_bot});

  // The new runtime starts from the store, which keeps no bots: the open channel's are fetched
  // again, or its bot mentions show as bare identifiers.
  state::SessionCreated session;
  session.session = Service::get().new_token();
  session.user_id = r.user_id;
  session.company.id = r.company_id;
  core->mark_session_expired(r.id);
  auto restarted = run(core, restart_account(core, r.id, r.display_name, session, std::nullopt));
  ASSERT_TRUE(restarted) << state::fmt_core_error(restarted.error());
  EXPECT_EQ(kept_bots(), std::vector<common::Uuid>{ci_bot});
  EXPECT_EQ(resets->load(), 2);  // the first fetch and the one after the restart
}

TEST_F(CoreWithService, TheCoresOwnHooksBringTheRuntimesEventsToTheSink) {
  CoreConfig c = config();
  c.make_hooks = nullptr;
  auto core = make_core(std::move(c), reports.sink(), {}).value();
  auto r = account(1);
  ASSERT_TRUE(install_account(*core, r, std::nullopt));
  ASSERT_TRUE(reports.wait([&] {
    auto states = reports.sunk(r.id);
    return !states.empty() && states.back() == ConnectionState::Online;
  }));
  EXPECT_EQ(core->build_accounts_view().accounts.at(0).connection, ConnectionState::Online);
}

// Both outcomes of the service: it ends the session, or it cannot be reached at all.
class SignOut : public CoreWithService, public ::testing::WithParamInterface<bool> {};

TEST_P(SignOut, RemovesEverythingTheAccountLeftOnThisMachine) {
  const bool service_up = GetParam();
  auto core = make_core(config(), reports.sink(), {}).value();
  // Port 9 on this machine: nothing listens there.
  auto gone = account(1, std::nullopt, service_up ? std::string() : "https://127.0.0.1:9");
  auto kept = account(2);
  ASSERT_TRUE(install_account(*core, gone, std::nullopt));
  ASSERT_TRUE(install_account(*core, kept, std::nullopt));
  ASSERT_TRUE(core->update_prefs([&](LocalPrefs& p) {
    p.notifications.push_back({gone.id});
    p.notifications.push_back({kept.id});
  }));
  if (service_up) {
    ASSERT_TRUE(reports.wait([&] { return online(gone.id); }));
  } else {
    ASSERT_TRUE(reports.wait([&] { return reports.ever(gone.id, ConnectionState::Offline); }));
  }
  const auto db = store::account_store_path(dir.path(), gone.id);
  for (const char* suffix : {"-wal", "-shm"})
    std::ofstream(db.string() + suffix, std::ios::app);  // present whether SQLite made them or not
  ASSERT_TRUE(secrets->set(net::refresh_token_key(gone.environment.issuer.url, gone.sub), "r"));
  Service::get().controls().admin("DELETE", "/log");
  const int changed = reports.accounts_changed();

  auto r = run(core, core_sign_out(core, gone.id));
  ASSERT_TRUE(r) << state::fmt_core_error(r.error());

  if (service_up) {
    int deletes = 0;
    for (const auto& e : Service::get().controls().log_of("http")) {
      if (e.find("method")->as_string() != "DELETE" ||
          e.find("path")->as_string() != "/api/v1/auth/session")
        continue;
      ++deletes;
      EXPECT_EQ(e.find("headers")->find("authorization")->as_string(), "Bearer (set)");
      EXPECT_EQ(e.find("status")->as_u64(), 204u);
    }
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(Service::get().token_known(tokens[gone.id]));
  }
  EXPECT_EQ(reports.accounts_changed(), changed + 1);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(db.string() + suffix)) << suffix;
  EXPECT_EQ(secrets->get(session_key(gone.id)).value(), std::nullopt);
  EXPECT_EQ(secrets->get(net::refresh_token_key(gone.environment.issuer.url, gone.sub)).value(),
            std::nullopt);
  EXPECT_TRUE(secrets->get(session_key(kept.id)).value());
  EXPECT_EQ(core->lookup_account(gone.id).error(), state::CoreError::unknown_account());
  EXPECT_EQ(core->current_account(), kept.id);
  EXPECT_EQ(*read_whole_file(dir.path() / "accounts.json").value(),
            state::format_accounts_json(std::vector{kept}));
  LocalPrefs expected;
  expected.notifications.push_back({kept.id});
  EXPECT_EQ(*read_whole_file(dir.path() / "prefs.json").value(), format_prefs_json(expected));
  EXPECT_FALSE(std::filesystem::exists(removal_marker_path(dir.path(), gone.id)));

  // Signing out again finds nothing to sign out.
  auto again = run(core, core_sign_out(core, gone.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), state::CoreError::unknown_account());
}

INSTANTIATE_TEST_SUITE_P(ServiceUpAndDown, SignOut, ::testing::Bool());

}  // namespace
}  // namespace talvenor::manager
