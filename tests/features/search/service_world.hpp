#pragma once
// The server search and mention completion through the dispatcher, over a core whose accounts
// are read from seeded account files and signed in at the reference service: what is asked of
// the service (read from its log), what is written into the store, and the answers' JSON. One
// service and one core serve the whole program.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "manager/sample_record.hpp"
#include "manager/temp_dir.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"

namespace talvenor::features::messages::testing {

using namespace std::chrono_literals;

constexpr std::string_view kAlice = "000000a0-0000-7000-8000-000000000001";
constexpr std::string_view kBob = "000000a0-0000-7000-8000-000000000002";
constexpr std::string_view kCarol = "000000a0-0000-7000-8000-000000000003";
constexpr std::string_view kDave = "000000a0-0000-7000-8000-000000000004";
constexpr std::string_view kGina = "000000a0-0000-7000-8000-000000000005";
constexpr std::string_view kGeneral = "000000b0-0000-7000-8000-000000000001";
constexpr std::string_view kRandom = "000000b0-0000-7000-8000-000000000002";
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

struct Answer {
  bool ok = false;
  std::string json;
};

// One service and one core for the whole program: Alice's account (signed in), Gina's (a guest,
// signed in) and an account without a session token.
class World {
 public:
  static World& get() {
    static World w;
    return w;
  }
  bool ok() const { return failure.empty(); }

  talvenor::testing::ReferenceService svc{
      {"--seed", "small", "--settings", R"({"listMembers":"all"})"}};
  manager::testing::TempDir dir;
  std::shared_ptr<manager::ClientCore> core;
  bridge::CoreSlot slot;
  state::AccountRecord alice, gina, signed_out;
  std::string failure;

  Answer invoke(std::string_view name, const std::string& payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    bridge::Resolver resolver([promise](bool ok, std::string json) {
      promise->set_value({ok, std::move(json)});
    });
    bridge::Bridge b{&slot, nullptr, core->executor()};
    EXPECT_TRUE(bridge::dispatch(b, name, payload, resolver)) << name;
    if (answered.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
    return answered.get();
  }

  // The requests of a route since the log was last emptied, as "path?query".
  std::vector<std::string> requests(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : svc.log_of("http")) {
      const auto* path = e.find("path");
      const auto* query = e.find("query");
      if (!path || !(path->kind() == codec::JsonValue::Kind::String) || !path->as_string().starts_with(prefix)) continue;
      out.push_back(path->as_string() + (query && query->kind() == codec::JsonValue::Kind::String ? query->as_string() : ""));
    }
    return out;
  }
  // The directory's searches since the log was last emptied. The runtime's own lookups of single
  // users (GET /users/{id}) may still trail the world's start, so they do not count here.
  std::vector<std::string> directory_requests() const {
    std::vector<std::string> out;
    for (auto& r : requests("/api/v1/users")) {
      if (r == "/api/v1/users" || r.starts_with("/api/v1/users?")) out.push_back(std::move(r));
    }
    return out;
  }
  void clear_log() const { svc.admin("DELETE", "/log"); }
  void script(const std::string& json) const { svc.admin("POST", "/script", json); }

  std::shared_ptr<store::Store> store_of(const common::Uuid& id) const {
    std::shared_ptr<store::Store> s;
    core->visit_entry(id, [&](const manager::AccountEntry& e) { s = e.store; });
    return s;
  }

 private:
  World() {
    if (!svc.ok()) {
      failure = svc.failure();
      return;
    }
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    auto secrets = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
    auto account = [&](int n, std::string_view user, std::string token) {
      state::AccountRecord r = manager::testing::record(n, 1'700'000'000'000'000 + n);
      r.environment.issuer = *net::validate_service_url(svc.base_url());
      r.environment.talvenor = *net::validate_service_url(svc.base_url());
      r.user_id = *common::parse_uuid(user);
      if (!token.empty()) {
        svc.admin("POST", "/tokens",
                  fmt::format(R"({{"token":"{}","user":"{}"}})", token, user));
        (void)secrets->set(manager::session_key(r.id), token);
      }
      return r;
    };
    alice = account(1, kAlice, "search-alice");
    gina = account(2, kGina, "search-gina");
    signed_out = account(3, kBob, "");
    if (!manager::JsonFile::replace_file(
            dir.path() / "accounts.json",
            state::format_accounts_json(std::vector{alice, gina, signed_out}))) {
      failure = "accounts file";
      return;
    }
    manager::CoreConfig config;
    config.data_dir = dir.path();
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    auto started = manager::start_core(config, [](views::CoreEvent) {});
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
    slot.set(bridge::adapt_client_core(core));
    // Both signed-in accounts online with their channels and profile.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      bool ready = true;
      for (const auto& id : {alice.id, gina.id}) {
        bool online = false;
        core->visit_entry(id, [&](const manager::AccountEntry& e) {
          std::shared_lock lock(e.runtime_state->lock);
          online = e.runtime_state->value.connection == state::ConnectionState::Online &&
                   e.runtime_state->value.me && !e.runtime_state->value.user_groups.empty();
        });
        ready = ready && online;
      }
      // The runtime's own fetch of the directory has reached the store.
      const std::vector<common::Uuid> seeded = {*common::parse_uuid(kAlice),
                                                *common::parse_uuid(kBob),
                                                *common::parse_uuid(kCarol),
                                                *common::parse_uuid(kDave)};
      auto stored = ready ? store_of(alice.id)->load_users(seeded) : store::Result<std::vector<model::User>>{};
      ready = ready && stored && stored->size() == seeded.size();
      if (ready) break;
      if (std::chrono::steady_clock::now() > deadline) {
        failure = "the accounts did not come online";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

class OverService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ok()) << w.failure;
    ASSERT_TRUE(w.invoke("core_set_utc_offset", R"({"args":{"minutes":0}})").ok);
    w.clear_log();
    w.svc.admin("DELETE", "/script");
  }
  Answer search(const common::Uuid& account, std::string_view query) {
    return w.invoke("core_search_server",
                    fmt::format(R"({{"args":{{"accountId":"{}","query":{}}}}})",
                                common::to_string(account), codec::json_string(query)));
  }
  Answer complete(const common::Uuid& account, std::string_view channel, std::string_view prefix) {
    return w.invoke("core_complete", fmt::format(R"({{"args":["{}","{}",{}]}})",
                                                 common::to_string(account), channel,
                                                 codec::json_string(prefix)));
  }
  std::string empty_answer(std::string_view query) {
    return fmt::format(R"({{"query":{},"source":"server","hits":[],"hasMore":false}})",
                       codec::json_string(query));
  }
  // The labels of a completion answer, in order.
  static std::vector<std::string> labels(const Answer& a) {
    std::vector<std::string> out;
    auto v = codec::parse_json_value(a.json);
    if (!v || v->kind() != codec::JsonValue::Kind::Array) return {"not an array: " + a.json};
    for (const auto& item : v->as_array()) out.push_back(item.find("label")->as_string());
    return out;
  }
  World& w = World::get();
};

}  // namespace talvenor::features::messages::testing
