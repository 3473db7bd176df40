// Linked guest sync, discovery, profile installation and the guest sync task against the
// reference service: guest profiles are made through its test controls, their sessions are the
// service's own, its log witnesses every request, and its scripts give the broken pages. The
// secret store and one account's store can be made to fail; the sync task runs on fake clocks.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/json_value.hpp"
#include "features/guests/discovery.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/profiles.hpp"
#include "features/guests/requests.hpp"
#include "features/guests/sync_task.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"
#include "net/secret_store.hpp"
#include "support/fakes.hpp"
#include "support/sink_gate.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::guests {
namespace {

using namespace std::chrono_literals;
using state::CoreError;
namespace asio = boost::asio;

// The file store, whose removals fail while `fail_remove` is set.
class FlakySecrets final : public net::SecretStore {
 public:
  explicit FlakySecrets(std::filesystem::path dir) : files_(std::move(dir)) {}
  net::Result<std::optional<std::string>> get(std::string_view key) override { return files_.get(key); }
  net::Result<void> set(std::string_view key, std::string_view value) override {
    return files_.set(key, value);
  }
  net::Result<void> remove(std::string_view key) override {
    // The failure comes before the file store is touched, so a refused removal leaves the secret
    // readable. The purge checks in the sync task test rest on that.
    if (fail_remove) return std::unexpected(net::secret_store_text_error("locked"));
    return files_.remove(key);
  }
  // Atomic because the test thread flips it while work on the core's executor may be reading it.
  std::atomic<bool> fail_remove{false};

 private:
  net::FileSecretStore files_;
};

// An account's store whose writes fail while `fail` is set, counting the channels deleted.
class FlakyStore final : public store::Store {
 public:
  // Wraps the store the account already uses, so rows written earlier stay readable through it.
  explicit FlakyStore(std::shared_ptr<store::Store> inner) : s_(std::move(inner)) {}
  std::atomic<bool> fail{false};
  // Hands out a copy taken under the lock, so a test can compare it while the core goes on
  // writing.
  std::map<common::Uuid, int> deleted() {
    std::lock_guard lock(mutex_);
    return deleted_;
  }
  store::Result<store::AccountMeta> load_account_meta() override { return s_->load_account_meta(); }
  store::Result<std::vector<store::ChannelRecord>> load_channels() override { return s_->load_channels(); }
  store::Result<std::optional<store::ChannelRecord>> load_channel(const common::Uuid& id) override {
    return s_->load_channel(id);
  }
  store::Result<void> apply_writes(std::vector<store::StoreWrite> writes) override {
    // Refused before counting, so a failed batch adds nothing to `deleted_` and never reaches the
    // inner store.
    if (fail) return std::unexpected(store::StoreError::store("disk full"));
    {
      // The lock covers the counting alone and is released before the batch goes to the inner
      // store. The count is per DeleteChannel write: two for the same channel in one batch make 2.
      std::lock_guard lock(mutex_);
      for (const store::StoreWrite& w : writes)
        if (const auto* d = std::get_if<store::DeleteChannel>(&w)) ++deleted_[d->id];
    }
    return s_->apply_writes(std::move(writes));
  }
  store::Result<std::vector<model::User>> load_users(std::span<const common::Uuid> ids) override {
    return s_->load_users(ids);
  }
  store::Result<std::vector<model::User>> search_users(std::string_view q, std::uint64_t limit) override {
    return s_->search_users(q, limit);
  }
  store::Result<std::optional<model::Message>> load_message(const common::Uuid& c,
                                                            std::uint64_t seq) override {
    return s_->load_message(c, seq);
  }
  store::Result<std::vector<model::Message>> load_message_window(const common::Uuid& c,
                                                                 store::WindowAnchor a,
                                                                 std::uint64_t limit) override {
    return s_->load_message_window(c, a, limit);
  }
  store::Result<std::vector<model::Message>> load_thread_replies(const common::Uuid& c,
                                                                 std::uint64_t root,
                                                                 std::uint64_t limit) override {
    return s_->load_thread_replies(c, root, limit);
  }
  store::Result<std::optional<model::Message>> load_latest_message(const common::Uuid& c) override {
    return s_->load_latest_message(c);
  }
  store::Result<std::vector<model::Message>> search_messages(std::string_view q,
                                                             std::uint64_t limit) override {
    return s_->search_messages(q, limit);
  }
  store::Result<std::vector<store::OutboxRow>> load_outbox() override { return s_->load_outbox(); }
  store::Result<std::uint64_t> prune_store(common::Timestamp outbox, common::Timestamp messages) override {
    return s_->prune_store(outbox, messages);
  }
  store::Result<std::uint64_t> apply_retention(common::Timestamp cutoff) override {
    return s_->apply_retention(cutoff);
  }
  store::Result<std::optional<store::CachedImage>> load_image(std::string_view key) override {
    return s_->load_image(key);
  }
  store::Result<void> store_image(std::string_view key, std::string_view mime,
                                  std::span<const std::uint8_t> bytes, std::uint64_t budget) override {
    return s_->store_image(key, mime, bytes, budget);
  }

 private:
  std::shared_ptr<store::Store> s_;
  std::mutex mutex_;
  std::map<common::Uuid, int> deleted_;
};

// What the whole suite shares: one service process, one core and the events that core has sent.
// The constructor can't return an error, so it stops at the first problem and leaves its text in
// `failure`, with `core` still null.
struct World {
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  std::filesystem::path dir;
  std::shared_ptr<FlakySecrets> secrets;
  std::shared_ptr<manager::ClientCore> core;
  ::talvenor::testing::SinkGate gate;
  net::ServiceUrl service;
  std::string partners;
  // Empty means the setup worked. SetUp checks it before anything touches `core`.
  std::string failure;
  // Guards `events`, which the core's sink appends to while the test thread reads or clears it.
  std::mutex events_mutex;
  std::vector<views::CoreEvent> events;

  World() {
    if (!svc.ok()) {
      failure = svc.failure();
      return;
    }
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    const codec::JsonValue workspace = svc.admin("GET", "/workspace");
    // Looks up the id of the seeded channel named "partners", the default grant for new guest
    // profiles. The name is tested for missing and null first, as a channel in the listing may
    // have none.
    for (const auto& c : workspace.find("channels")->as_array()) {
      const auto* name = c.find("name");
      if (name && !name->is_null() && name->as_string() == "partners")
        partners = c.find("id")->as_string();
    }
    service = *net::validate_service_url(svc.base_url());
    // The process id keeps test processes running side by side out of each other's data. Removing
    // the directory first clears what an earlier process with the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("talvenor-guest-sync-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // World keeps its own pointer to the store the core is given, so a test can set `fail_remove`
    // on the very object the core uses.
    secrets = std::make_shared<FlakySecrets>(dir / "secrets");
    manager::CoreConfig config;
    config.data_dir = dir;
    config.device_name = "test-laptop";
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    config.guest_hooks = std::make_shared<CoreGuestHooks>();
    // The sink captures `this` and writes into World's own vector, which is why it goes through
    // the gate that the destructor shuts first.
    auto started = manager::start_core(config, gate.sink([this](views::CoreEvent e) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(e));
    }));
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
  }
  // The order matters: the gate is shut so that no event lands in a World being torn down, then
  // this reference to the core is dropped, and the data directory under it goes last.
  ~World() {
    gate.shut();
    core.reset();
    std::filesystem::remove_all(dir);
  }
};

World* world = nullptr;

// Polls until the condition holds and returns false if it gives up, so callers wrap it in
// ASSERT_TRUE.
template <class F>
bool wait_for(F done) {
  return talvenor::testing::eventually(std::move(done));
}

// Gives each test a clean view of the shared World: SetUp empties the service's log and scripts
// and the recorded events, TearDown removes the accounts and resets the preferences. The helpers
// make guests through the service and read back what the core did with them.
class GuestSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // A failed start leaves `core` null, so the assertion has to come first. Clearing the log lets a
  // test count its requests from zero, and clearing the scripts stops an unused answer from
  // reaching the next test.
  void SetUp() override {
    ASSERT_TRUE(world->failure.empty()) << world->failure;
    world->svc.admin("DELETE", "/log");
    world->svc.admin("DELETE", "/script");
    std::lock_guard lock(world->events_mutex);
    world->events.clear();
  }
  void TearDown() override {
    // Every test starts from an empty account list.
    for (const auto& r : core().account_records()) (void)on_core(manager::remove_account(world->core, r.id, false));
    // Guest leases live in these preferences, so they must be reset as well as the accounts, or
    // the next test would begin with leases for guests that are gone.
    core().change_prefs([](manager::LocalPrefs& p) { p = {}; });
  }

  manager::ClientCore& core() { return *world->core; }
  // Runs the task on the core's executor and blocks the calling thread for its result; an
  // exception in the task is rethrown here. Call it from the test thread, since blocking an
  // executor thread could hold up the task it waits for.
  template <class T>
  T on_core(asio::awaitable<T> task) {
    return asio::co_spawn(world->core->executor(), std::move(task), asio::use_future).get();
  }
  // Starts the task without waiting, for tests that must act while a sync is held at the service
  // or is waiting on a fake clock.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(world->core->executor(), std::move(task), asio::use_future);
  }

  // `count` guest profiles of the address, each in a company of its own and granted `channel`
  // (partners when empty); their user ids by company.
  std::vector<std::string> profiles(const std::string& email, int count, std::string channel = {}) {
    if (channel.empty()) channel = world->partners;
    std::vector<std::string> users;
    for (int i = 0; i < count; ++i) {
      users.push_back(world->svc
                          .admin("POST", "/guest-profiles",
                                 fmt::format(R"({{"email":"{}","channel":"{}"}})", email, channel))
                          .find("user_id")
                          ->as_string());
    }
    return users;
  }
  // The first page the service gives a fresh installation of the address, as the guest itself.
  codec::JsonValue raw_first_page(const std::string& email, const std::string& user) {
    const std::string token = "tok-" + email;
    world->svc.admin("POST", "/tokens", fmt::format(R"({{"token":"{}","user":"{}"}})", token, user));
    engine::ApiClient api{world->service, token, core().http_client()};
    auto answer = on_core(engine::send_with_retry(api, "POST", "/guests/linked",
                                                  *codec::parse_json_value(R"({"known_users":[]})")));
    EXPECT_TRUE(answer) << state::fmt_core_error(answer.error());
    return answer ? *answer : codec::JsonValue();
  }
  model::rest::GuestLinkedAccounts first_page(const std::string& email, const std::string& user) {
    auto page = model::rest::linked_accounts_from_value(raw_first_page(email, user));
    EXPECT_TRUE(page);
    return page ? *page : model::rest::GuestLinkedAccounts{};
  }
  // A local guest account for a fresh profile of the address.
  common::Uuid installed(const std::string& email, std::string channel = {}) {
    const auto users = profiles(email, 1, std::move(channel));
    auto page = first_page(email, users[0]);
    auto id = on_core(install_guest_session(world->core, page.sessions.at(0), world->service));
    EXPECT_TRUE(id) << state::fmt_core_error(id.error());
    return *id;
  }
  // Returns a copy, so it stays usable after the account is changed or removed. For an id that is
  // not listed it is a default record.
  state::AccountRecord record(const common::Uuid& id) {
    state::AccountRecord out;
    core().visit_entry(id, [&](const manager::AccountEntry& e) { out = e.record; });
    return out;
  }
  // The bodies of the linked sync requests in log order. The log holds each body as text, so it is
  // parsed a second time here.
  std::vector<codec::JsonValue> linked_bodies() {
    std::vector<codec::JsonValue> out;
    for (const codec::JsonValue& e : world->svc.log_of("http"))
      if (e.find("path")->as_string() == "/api/v1/guests/linked")
        out.push_back(*codec::parse_json_value(e.find("body")->as_string()));
    return out;
  }
  // The channels removed for the account, in event order; with `sidebar`, each one's name ends in
  // "+" when a sidebarChanged of the account follows it before the next removal.
  std::vector<std::string> removals(const common::Uuid& account, bool sidebar = false) {
    std::vector<std::string> out;
    std::lock_guard lock(world->events_mutex);
    for (const auto& e : world->events) {
      // For example, the events removed(dm), removed(project), sidebarChanged give {"dm",
      // "project+"}. The `ends_with` test keeps a second sidebarChanged from adding another "+".
      if (const auto* r = std::get_if<views::event::ChannelRemoved>(&e.value); r && r->account_id == account)
        out.push_back(common::to_string(r->channel_id));
      if (const auto* c = std::get_if<views::event::SidebarChanged>(&e.value);
          sidebar && c && c->account_id == account && !out.empty() && !out.back().ends_with("+"))
        out.back() += "+";
    }
    return out;
  }
  // Tells two states apart: nullopt means the account has no lease at all, while a lease with
  // empty `projects` is a guest still installed but without access to any project.
  std::optional<manager::GuestLease> lease_of(const common::Uuid& id) {
    auto prefs = core().local_prefs();
    auto it = prefs.guest_leases.find(id);
    if (it == prefs.guest_leases.end()) return std::nullopt;
    return it->second;
  }
  common::Uuid partners() { return *common::parse_uuid(world->partners); }
  // The welcomed websocket sessions the service holds for the user.
  std::vector<std::string> sessions_of(const common::Uuid& user) {
    std::vector<std::string> out;
    const codec::JsonValue list = world->svc.admin("GET", "/sessions");
    for (const auto& s : list.find("sessions")->as_array()) {
      if (s.find("user")->as_string() != common::to_string(user) || !s.find("welcomed")->as_bool())
        continue;
      std::string id;
      // Written out as JSON text so that the id can be put straight into the path of the expire
      // control.
      codec::write_json_value_tree(*s.find("id"), id);
      out.push_back(std::move(id));
    }
    return out;
  }
};

TEST_F(GuestSync, ProfilesTakeTheirPlaceColourAndIssuer) {
  struct Case {
    std::size_t before;
    std::string_view colour;
  };
  // Place 8 expects the same colour as place 0, so the colours have come round again by then;
  // place 3 shows that they differ in between.
  for (const Case& c : {Case{0, "#2563EB"}, Case{3, "#7C3AED"}, Case{8, "#2563EB"}}) {
    std::vector<common::Uuid> fillers;
    // Fillers have only an id and are appended straight to the list. They exist to push the guest
    // to place `before` without involving the service.
    for (std::size_t i = 0; i < c.before; ++i) {
      manager::AccountEntry filler;
      filler.record.id = common::new_uuid_v7();
      fillers.push_back(filler.record.id);
      core().append_entry(std::move(filler));
    }
    const std::string email = fmt::format("pos{}@partner.test", c.before);
    const common::Uuid id = installed(email);
    const state::AccountRecord r = record(id);
    EXPECT_EQ(r.position, c.before);
    EXPECT_EQ(r.company_color, c.colour) << c.before;
    EXPECT_TRUE(r.managed_guest);
    EXPECT_EQ(r.environment.issuer.url,
              world->svc.base_url() + "/guest/identity/" + common::to_string(r.company_id));
    EXPECT_EQ(r.environment.talvenor->url, world->svc.base_url());
    // Both the fillers and the guest must go before the next case, or its `before` would no longer
    // match the length of the list.
    for (const auto& f : fillers) (void)core().take_entry(f);
    ASSERT_TRUE(on_core(manager::remove_account(world->core, id, false)));
  }

  // The same guest user again: the same account at its place, restarted on the new session.
  const auto users = profiles("again@partner.test", 1);
  const auto first = first_page("again@partner.test", users[0]).sessions.at(0);
  const common::Uuid id = *on_core(install_guest_session(world->core, first, world->service));
  const auto before = core().account_records().size();
  const auto runtime = core().current_runtime_id(id);
  const auto second = first_page("again@partner.test", users[0]).sessions.at(0);
  // The two sessions must differ, or the check of the stored secret at the end could not tell a
  // replaced session from one left alone.
  ASSERT_NE(second.created.session, first.created.session);
  auto again = on_core(install_guest_session(world->core, second, world->service));
  ASSERT_TRUE(again) << state::fmt_core_error(again.error());
  EXPECT_EQ(*again, id);
  EXPECT_EQ(core().account_records().size(), before);
  // The list holds just this one account here, so `before` is 1 and the expected place is 0: a
  // second install neither appends nor moves it.
  EXPECT_EQ(record(id).position, before - 1);
  // A new runtime id shows that the account was restarted, and the stored session key shows that
  // it now uses the second session.
  EXPECT_NE(core().current_runtime_id(id), runtime);
  EXPECT_EQ(*core().secrets().get(manager::session_key(id)), second.created.session);
}

TEST_F(GuestSync, LinkedSyncPagesInstallsUpdatesAndPurges) {
  const std::string email = "quinn@partner.test";
  const common::Uuid mine = installed(email);
  const auto more = profiles(email, 6);  // seven companies: two pages of five
  // `installed` sent a linked request of its own, which would otherwise be counted among the two
  // expected below.
  world->svc.admin("DELETE", "/log");
  ASSERT_TRUE(on_core(sync_linked_guests(world->core, mine, true)));

  auto bodies = linked_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find("page_size")->as_u64(), 5u);
  // The first page has no cursor and the second must carry one. The guest proves itself with its
  // refresh token, so no identity token is sent.
  EXPECT_FALSE(bodies[0].find("after_company"));
  EXPECT_FALSE(bodies[0].find("identity_token"));
  EXPECT_TRUE(bodies[0].find("refresh_token"));
  EXPECT_EQ(bodies[0].find("device")->find("name")->as_string(), "test-laptop");
  // One account is installed at this point, so the service learns of one known user and answers
  // with sessions for the other six.
  ASSERT_EQ(bodies[0].find("known_users")->as_array().size(), 1u);
  EXPECT_EQ(bodies[0].find("known_users")->as_array()[0].as_string(),
            common::to_string(record(mine).user_id));
  ASSERT_TRUE(bodies[1].find("after_company"));
  // The sync keeps its installation id in the secret store. The second sync below must send the
  // same id again.
  const std::string installation = bodies[0].find("installation_id")->as_string();
  EXPECT_EQ(*core().secrets().get(kInstallationKey), installation);

  auto guests = core().account_records();
  // One guest installed by hand and six brought in by the sync, each with a lease that covers the
  // shared project.
  ASSERT_EQ(guests.size(), 7u);
  for (const auto& r : guests) {
    EXPECT_TRUE(r.managed_guest);
    ASSERT_TRUE(lease_of(r.id));
    EXPECT_TRUE(lease_of(r.id)->projects.contains(partners()));
  }

  // Known now: leases only, the same installation; a guest signed out here is not installed
  // again, and one whose access ended is purged.
  const common::Uuid gone = guests[3].id;
  ASSERT_TRUE(manager::sign_out_guest_locally(core(), guests[2].id));
  ASSERT_TRUE(on_core(manager::remove_account(world->core, guests[2].id, false)));
  // Carol is a member of the workspace with the right to remove guests. "partners" is the one
  // project this guest was granted, so taking it away ends its access altogether.
  engine::ApiClient carol{world->service, "token-carol", core().http_client()};
  ASSERT_TRUE(on_core(engine::send_with_retry(
      carol, "DELETE",
      "/channels/" + world->partners + "/guests/" + common::to_string(record(gone).user_id))));
  world->svc.admin("DELETE", "/log");
  ASSERT_TRUE(on_core(sync_linked_guests(world->core, mine, true)));
  bodies = linked_bodies();
  // Six of the seven companies still grant access, more than fit on one page of five, so the sync
  // still takes two requests.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].find("installation_id")->as_string(), installation);
  // Seven, less the one signed out here and the one whose access ended, makes five.
  EXPECT_EQ(core().account_records().size(), 5u);
  EXPECT_FALSE(core().lists_account(gone));
  EXPECT_FALSE(lease_of(gone));
  EXPECT_FALSE(core().lists_account(guests[2].id));
}

TEST_F(GuestSync, FaultyPagesApplyNothing) {
  const common::Uuid mine = installed("rae@partner.test");
  // A session as the service writes it.
  const auto raw = raw_first_page("rae@partner.test", common::to_string(record(mine).user_id));
  std::string one_session;
  codec::write_json_value_tree(raw.find("sessions")->as_array().at(0), one_session);
  // A valid lease for the installed guest that names no projects. If any part of a faulty page
  // were applied, this lease would revoke "partners", and the comparisons below would show it.
  const std::string lease = fmt::format(
      R"({{"user_id":"{}","identity_id":"{}","access_until":null,"projects":[]}})",
      common::to_string(record(mine).user_id), record(mine).sub);
  // Builds a page from ready-made JSON fragments; `next_company` is left out when `next` is empty,
  // which marks the last page.
  auto body = [](const std::string& leases, const std::string& sessions, const std::string& ids,
                 const std::string& next) {
    return fmt::format(R"({{"identity_ids":[{}],"active_users":[],"leases":[{}],"sessions":[{}]{}}})",
                       ids, leases, sessions, next.empty() ? "" : R"(,"next_company":")" + next + "\"");
  };
  auto script = [](const std::string& page_body) {
    return R"({"route":"POST /api/v1/guests/linked","status":200,"body":)" + page_body + "}";
  };
  const std::string three = lease + "," + lease + "," + lease;
  const std::string three_sessions = one_session + "," + one_session + "," + one_session;
  std::string many_ids;
  // 201 ids on one page, which must be refused for its size even though every id is the guest's
  // own.
  for (int i = 0; i < 201; ++i) many_ids += (i ? "," : "") + fmt::format(R"("{}")", record(mine).sub);
  // 41 pages, each with a higher cursor than the one before: page 1 ends in 000000000001, page 10
  // in 00000000000a. Rising cursors keep the "did not advance" check quiet. One page more than the
  // 40 requests expected shows that the sync stops by its own limit and not because the script ran
  // out.
  std::string forty_one = "[";
  for (int i = 1; i <= 41; ++i)
    forty_one += (i > 1 ? "," : "") +
                 script(body("", "", "", fmt::format("01890f3e-7a5b-7c3d-8e9f-{:012x}", i)));
  forty_one += "]";
  // Used on two pages in a row, so the second answer points to where the sync already is. That
  // second page also carries the empty lease, which must not be applied.
  const std::string cursor = "01890f3e-7a5b-7c3d-8e9f-0123456789ab";

  struct Case {
    std::string scripts;
    std::string error;
    // The number of linked requests made before the sync gives up; it also shows that a faulty
    // page is not asked for again.
    std::size_t requests;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {script(body(three, three_sessions, "", "")),          "protocol: guest discovery page exceeds bounds",     1},
      {script(body("", "", many_ids, "")),                    "protocol: guest discovery page exceeds bounds",     1},
      {"[" + script(body("", "", "", cursor)) + "," + script(body(lease, "", "", cursor)) + "]",
                                                              "protocol: guest discovery cursor did not advance",  2},
      {forty_one,                                             "protocol: guest discovery exceeded company limit",  40},
      {script(R"({"identity_ids":"none"})"),                                  "protocol: invalid guest profiles",                  1},
  };
  // clang-format on
  const auto accounts = core().account_records();
  // Snapshots taken before the first case. Each case must leave accounts and leases equal to them,
  // so nothing may be applied until the whole set of pages has been accepted.
  const auto leases = core().local_prefs().guest_leases;
  for (const Case& c : cases) {
    // Removes answers the previous case left unused, such as the 41st page, before scripting new
    // ones.
    world->svc.admin("DELETE", "/script");
    world->svc.admin("DELETE", "/log");
    world->svc.admin("POST", "/script", c.scripts);
    auto done = on_core(sync_linked_guests(world->core, mine, true));
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(state::fmt_core_error(done.error()), c.error);
    EXPECT_EQ(linked_bodies().size(), c.requests) << c.error;
    EXPECT_EQ(core().account_records(), accounts) << c.error;
    EXPECT_EQ(core().local_prefs().guest_leases, leases) << c.error;
  }
  EXPECT_TRUE(removals(mine).empty());

  // A lease that no longer names the project revokes it and the conversations held through it.
  const common::Uuid conversation = common::new_uuid_v7();
  // Puts a conversation held through "partners" straight into the runtime state. The state's lock
  // must be held for writing, since the running account shares this map.
  core().visit_entry(mine, [&](const manager::AccountEntry& e) {
    std::unique_lock lock(e.runtime_state->lock);
    store::ChannelRecord r;
    r.id = conversation;
    r.guest_project = partners();
    e.runtime_state->value.channels[conversation] = r;
  });
  // The same empty lease as before, now on a well-formed last page, so this time it takes effect.
  world->svc.admin("POST", "/script", script(body(lease, "", "", "")));
  ASSERT_TRUE(on_core(sync_linked_guests(world->core, mine, true)));
  // The conversation goes before the project it was held through.
  EXPECT_EQ(removals(mine),
            (std::vector<std::string>{common::to_string(conversation), world->partners}));
  // The lease itself stays with no projects left: the guest loses the channel but the account is
  // kept.
  EXPECT_TRUE(lease_of(mine)->projects.empty());
  EXPECT_FALSE(manager::ensure_guest_channel_access(core(), mine, partners()));
}

// Each refresh answers with a new device, whose secret the next refresh and the linked sync read.
TEST_F(GuestSync, AGuestSessionIsRenewedEachTimeTheServiceExpiresIt) {
  const common::Uuid id = installed("renew@partner.test");
  const common::Uuid user = record(id).user_id;
  // Three rounds, because each renewal depends on the secret that the one before it stored; a
  // single round would not show a new secret being lost.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> open;
    // Waiting for exactly one session makes `open[0]` the one in use. Both it and the token are
    // read before the expiry, to compare against afterwards.
    ASSERT_TRUE(wait_for([&] { return (open = sessions_of(user)).size() == 1; }));
    const std::string token = core().secrets().get(manager::session_key(id)).value().value();
    world->svc.admin("POST", "/sessions/" + open[0] + "/expire");
    // Needs both a changed secret and a single new session id. Either alone could be seen halfway
    // through, with the secret stored but the old session still listed.
    ASSERT_TRUE(wait_for([&] {
      auto stored = core().secrets().get(manager::session_key(id));
      auto now = sessions_of(user);
      return stored && *stored && **stored != token && now.size() == 1 && now[0] != open[0];
    }));
    EXPECT_FALSE(core().upkeep().is_expired(id));
    // The device id is read from the record anew in each round, since a renewal changes it and the
    // secret is filed under the current one.
    EXPECT_TRUE(core().secrets().get(guest_device_key(record(id).device_id)).value());
  }
}

TEST_F(GuestSync, OneSyncPerServiceAndAttemptsEndOnChangedState) {
  const std::string email = "sol@partner.test";
  const common::Uuid a = installed(email);
  const common::Uuid b = installed(email);
  world->svc.admin("DELETE", "/log");
  // The service holds the next linked request until it is released, which keeps the first sync
  // running for as long as the test needs.
  world->svc.admin("POST", "/script", R"({"route":"POST /api/v1/guests/linked","hold":"first"})");
  auto held = spawn(sync_linked_guests(world->core, a, true));
  // Goes on only once the request is held, so that the calls below surely meet a sync in progress.
  ASSERT_TRUE(wait_for([&] { return !world->svc.log_of("held").empty(); }));

  // With `false` the call does not queue behind the running sync; it reports success without
  // sending a request.
  EXPECT_TRUE(on_core(sync_linked_guests(world->core, b, false)));  // yields at once
  talvenor::testing::FakeClock clock;
  auto busy = spawn(sync_linked_guests(world->core, b, true, clock));
  // The clock may be advanced only after the task has begun its wait, or the step would pass
  // before there was a timer to fire.
  ASSERT_TRUE(wait_for([&] { return clock.pending_waits() == 1; }));
  // The limit is tested from both sides: after 9 s the call is still waiting, and with one more
  // second, 10 s in all, it ends as busy.
  clock.advance(9s);
  EXPECT_EQ(busy.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(busy.get().error(), CoreError::invalid("guest_sync_busy"));

  // This clock is never advanced, so the waiting sync can't time out and must end because the
  // first one is released.
  talvenor::testing::FakeClock later;
  auto waiting = spawn(sync_linked_guests(world->core, b, true, later));
  ASSERT_TRUE(wait_for([&] { return later.pending_waits() == 1; }));
  world->svc.admin("POST", "/release/first");
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(waiting.get());
  // One request from the held sync and one from the sync that waited. The call that yielded and
  // the one that timed out sent none.
  EXPECT_EQ(linked_bodies().size(), 2u);

  // A profile installed while each attempt's page is on its way: three attempts, then the end.
  world->svc.admin("DELETE", "/log");
  for (const char* name : {"g1", "g2", "g3"})
    world->svc.admin("POST", "/script",
                     fmt::format(R"({{"route":"POST /api/v1/guests/linked","hold":"{}"}})", name));
  auto stopped = spawn(sync_linked_guests(world->core, a, true));
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wait_for([&] { return world->svc.log_of("held").size() == i; }));
    // Changing the generation while the page is held makes the attempt find a different state when
    // its answer arrives, so it drops the page and starts over.
    core().guest_state().generation.fetch_add(1);
    world->svc.admin("POST", fmt::format("/release/g{}", i));
  }
  EXPECT_EQ(stopped.get().error(), CoreError::runtime_stopped());
  EXPECT_EQ(linked_bodies().size(), 3u);
}

TEST_F(GuestSync, SyncTaskEndsGrantsAndLeasesOnItsClock) {
  const common::Uuid g = installed("tao@partner.test");
  const state::AccountRecord r = record(g);
  ASSERT_TRUE(wait_for([&] { return manager::ensure_account_usable(core(), g).has_value(); }));
  // Two clocks are in play: `wall` is the time the core compares grants with, and the fake clock
  // below wakes the sync task. They are advanced together in `pass`.
  std::atomic<std::int64_t> wall{1'800'000'000'000'000};
  core().set_clock([&wall] { return common::Timestamp{wall.load()}; });
  const common::Uuid other = common::new_uuid_v7();
  core().change_prefs([&](manager::LocalPrefs& p) {
    // The first grant ends 1.5 s from now, between two passes: it still holds after the first, at
    // 1 s, and is over by the second, at 2 s. The other has no end and must outlast both.
    p.guest_leases[g].projects = {{partners(), common::Timestamp{wall + 1'500'000}},
                                  {other, std::nullopt}};
  });

  talvenor::testing::FakeClock clock;
  std::atomic<int> bootstraps{0};
  auto seams = std::make_shared<GuestSyncSeams>();
  seams->clock = &clock;
  // Counts the call instead of running a bootstrap. It clears `bootstrap_running` itself, since
  // there is no real bootstrap here to do so when it finishes.
  seams->start_bootstrap = [&bootstraps](std::shared_ptr<manager::ClientCore> c) {
    ++bootstraps;
    c->guest_state().bootstrap_running = false;
  };
  start_guest_sync_task(world->core, seams);
  int ticks = 0;
  // One tick of the task. `wall` moves first so that the woken task sees the new time, and the
  // wait at the end returns once the task is asleep again, with its work for the tick done.
  auto pass = [&] {
    wall += 1'000'000;
    clock.advance(1s);
    ++ticks;
    ASSERT_TRUE(wait_for([&] { return clock.pending_waits() == 1; }));
  };
  ASSERT_TRUE(wait_for([&] { return clock.pending_waits() == 1; }));  // tick 0 done
  EXPECT_EQ(bootstraps, 1);
  pass();
  EXPECT_TRUE(removals(g).empty());
  pass();
  // The "+" shows that a sidebar update followed the removal.
  EXPECT_EQ(removals(g, true), (std::vector<std::string>{world->partners + "+"}));
  EXPECT_FALSE(lease_of(g)->projects.contains(partners()));
  EXPECT_TRUE(lease_of(g)->projects.contains(other));

  // A revocation that fails keeps the grant, and access stays refused, until one succeeds.
  std::shared_ptr<FlakyStore> flaky;
  // Swaps in a store that can fail, wrapped round the account's own, so that the revocation can be
  // made to fail at its write.
  core().with_list([&](std::span<manager::AccountEntry> list) {
    for (auto& e : list)
      if (e.record.id == g) e.store = flaky = std::make_shared<FlakyStore>(e.store);
  });
  ASSERT_TRUE(flaky);
  flaky->fail = true;
  core().change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[g].projects[other] = common::Timestamp{wall.load()};
  });
  {
    std::lock_guard lock(world->events_mutex);
    world->events.clear();
  }
  // Two passes with the store failing: the grant is tried again each time, and no removal is
  // announced for a revocation that was not stored.
  pass();
  pass();
  EXPECT_TRUE(removals(g).empty());
  EXPECT_TRUE(lease_of(g)->projects.contains(other));
  // Access is refused by the end time itself, so it does not depend on the revocation having
  // succeeded.
  EXPECT_EQ(manager::ensure_guest_channel_access(core(), g, other).error(),
            CoreError::invalid("guest_access_ended"));
  flaky->fail = false;
  pass();
  EXPECT_EQ(removals(g, true), (std::vector<std::string>{common::to_string(other) + "+"}));
  EXPECT_FALSE(lease_of(g)->projects.contains(other));

  // A passed `until`: the account goes with its secrets; a failed purge keeps the lease.
  const std::string refresh_key = guest_device_key(r.device_id);
  ASSERT_TRUE(*core().secrets().get(refresh_key));
  world->secrets->fail_remove = true;
  core().change_prefs([&](manager::LocalPrefs& p) { p.guest_leases[g].until = common::Timestamp{wall.load()}; });
  pass();
  // The account leaves the list even though its secrets could not be removed. The lease that stays
  // behind is what lets later passes try the purge again.
  EXPECT_FALSE(core().lists_account(g));
  EXPECT_TRUE(lease_of(g));
  EXPECT_TRUE(*core().secrets().get(manager::session_key(g)));
  pass();
  EXPECT_TRUE(lease_of(g));
  world->secrets->fail_remove = false;
  // With removals working again the next pass completes the purge: the lease, both secrets and the
  // removal marker are gone.
  pass();
  EXPECT_FALSE(lease_of(g));
  EXPECT_FALSE(*core().secrets().get(manager::session_key(g)));
  EXPECT_FALSE(*core().secrets().get(refresh_key));
  EXPECT_FALSE(std::filesystem::exists(manager::removal_marker_path(world->dir, g)));

  // The bootstrap at tick 0, then at tick 60.
  while (ticks < 59) pass();
  EXPECT_EQ(bootstraps, 1);
  pass();
  EXPECT_EQ(bootstraps, 2);
  // The clock set above refers to the local `wall`, so the real one must be back before this test
  // returns.
  core().set_clock([] { return common::now_micros(); });
}

// A project's grant ends while the guest holds a direct conversation through it. The service's
// lease lists the conversation beside the project, with the project's end; a project made today
// sorts before its conversation, so a walk of the lease meets the project first and the
// conversation's own grant after it. The conversation goes once, with the project: one event and
// one revocation of its rows each, whether the end passes or the service takes the grant back.
TEST_F(GuestSync, AnEndedProjectTakesItsConversationOnce) {
  engine::ApiClient carol{world->service, "token-carol", core().http_client()};
  std::string carol_id;
  const codec::JsonValue workspace = world->svc.admin("GET", "/workspace");
  for (const auto& u : workspace.find("users")->as_array())
    if (u.find("email")->as_string() == "carol@acme.test") carol_id = u.find("id")->as_string();
  ASSERT_FALSE(carol_id.empty());
  // Makes a request as Carol; an empty body means the request is sent without one. A failure is
  // recorded and gives a null value.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto answer = body.empty() ? on_core(engine::send_with_retry(carol, method, path))
                               : on_core(engine::send_with_retry(carol, method, path,
                                                                 *codec::parse_json_value(body)));
    EXPECT_TRUE(answer) << method << " " << path << ": " << state::fmt_core_error(answer.error());
    return answer ? *answer : codec::JsonValue();
  };

  struct Case {
    std::string name;
    bool withdrawn;  // the grant taken back, which the linked sync notices; else its end passes
  };
  for (const Case& c : {Case{"ends", false}, Case{"withdrawn", true}}) {
    SCOPED_TRACE(c.name);
    const std::string project =
        send("POST", "/channels",
             fmt::format(R"({{"kind":"private","name":"vendors-{}","members":[]}})", c.name))
            .find("channel")->find("id")->as_string();
    // The project is opened to guests before `installed` creates a profile granted to it.
    send("PUT", "/channels/" + project + "/guest-policy", R"({"expected_revision":1})");
    const common::Uuid g = installed(c.name + "@vendor.test", project);
    const std::string user = common::to_string(record(g).user_id);
    ASSERT_TRUE(wait_for([&] { return manager::ensure_account_usable(core(), g).has_value(); }));
    auto direct = on_core(run_guest_operation(
        world->core, g, "startGuestDm",
        fmt::format(R"({{"project_id":"{}","user_id":"{}"}})", project, carol_id)));
    ASSERT_TRUE(direct) << state::fmt_core_error(direct.error());
    const common::Uuid p = *common::parse_uuid(project);
    const common::Uuid dm =
        *common::parse_uuid(codec::parse_json_value(*direct)->find("channel_id")->as_string());
    // The test relies on this order: the lease is walked by id, so the project has to sort before
    // its conversation for the walk to meet it first.
    ASSERT_LT(p, dm);
    ASSERT_TRUE(lease_of(g)->projects.contains(dm));

    // Put in place after the conversation exists and left with `fail` off; here it serves to count
    // the channel deletions from now on.
    std::shared_ptr<FlakyStore> counting;
    core().with_list([&](std::span<manager::AccountEntry> list) {
      for (auto& e : list)
        if (e.record.id == g) e.store = counting = std::make_shared<FlakyStore>(e.store);
    });
    ASSERT_TRUE(counting);
    if (c.withdrawn) {
      // A second project keeps the guest's access, so the account stays and only these go.
      send("PUT", "/channels/" + world->partners + "/guests/" + user,
           R"({"expected_revision":0,"expires_at":null,"full_history":false})");
      send("DELETE", "/channels/" + project + "/guests/" + user, "");
      {
        // Drops the events caused by the setup, so that what `removals` returns comes from the
        // sync that follows.
        std::lock_guard lock(world->events_mutex);
        world->events.clear();
      }
      ASSERT_TRUE(on_core(sync_linked_guests(world->core, g, true)));
      EXPECT_EQ(removals(g), (std::vector<std::string>{common::to_string(dm), project}));
      // Both the project and the conversation have left the lease; the second project, granted
      // above, is the one that remains.
      EXPECT_EQ(lease_of(g)->projects.size(), 1u);
      EXPECT_TRUE(lease_of(g)->projects.contains(partners()));
    } else {
      // 86,400,000,000 microseconds is 24 hours, far enough away that the grant can't run out in
      // real time before the test moves the core's clock.
      const common::Timestamp end{common::now_micros().micros + 86'400'000'000};
      send("PUT", "/channels/" + project + "/guests/" + user,
           fmt::format(R"({{"expected_revision":1,"expires_at":"{}","full_history":false}})",
                       common::to_string(end)));
      // Brings the new end into the local lease, where the conversation must get the same end as
      // its project.
      ASSERT_TRUE(on_core(sync_linked_guests(world->core, g, true)));
      ASSERT_TRUE(lease_of(g)->projects.at(dm));
      EXPECT_EQ(lease_of(g)->projects.at(dm), lease_of(g)->projects.at(p));
      {
        std::lock_guard lock(world->events_mutex);
        world->events.clear();
      }
      // Set to exactly the end, not past it: a grant is already over at its end time.
      core().set_clock([end] { return end; });
      on_core(enforce_guest_leases(world->core));
      core().set_clock([] { return common::now_micros(); });
      EXPECT_EQ(removals(g, true), (std::vector<std::string>{common::to_string(dm), project + "+"}));
      EXPECT_TRUE(lease_of(g)->projects.empty());
    }
    // Comparing the whole map shows that each of the two was deleted once and that no other
    // channel was deleted.
    EXPECT_EQ(counting->deleted(), (std::map<common::Uuid, int>{{p, 1}, {dm, 1}}));
    // Both ids must be refused afterwards, whichever way the grant ended.
    for (const common::Uuid& channel : {p, dm})
      EXPECT_EQ(manager::ensure_guest_channel_access(core(), g, channel).error(),
                CoreError::invalid("guest_access_ended"));
  }
}

}  // namespace
}  // namespace talvenor::features::guests
