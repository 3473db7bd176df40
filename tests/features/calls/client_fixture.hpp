/*
 * Sets up an account on disk, starts a real core on it, and lets a test act as the page. The
 * constructor writes the account record and both secrets first, since the core is handed only the
 * folder and the secret store, and returns after the connection is online. Commands go through
 * invoke, which runs the dispatcher's work on the calling thread until the answer is in. Events
 * come the other way, through the gated sink into a list of JSON texts that a mutex guards, where
 * the wait and find methods search by substring.
 */
#pragma once
// One user's client for the tests of this program: a core over its own data folder with one
// account online at the reference service, as a company guest whose stored identity credential
// is a token the service's meeting server knows, or as a member whose credential is a refresh
// token the OpenID provider issued (support/provider_peer.hpp). The page side: dispatcher
// invocations and the core events as JSON.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "account/token_state.hpp"
#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "support/sink_gate.hpp"
#include "service_fixture.hpp"

namespace talvenor::features::calls::testing {

using namespace std::chrono_literals;
using codec::JsonValue;

struct Answer {
  bool ok = false;
  std::string json;
};

// One user's client: a core over its own folder with one account online.
class Client {
 public:
  Client(std::string_view email, std::string_view user, std::string_view session,
         std::string_view identity, std::uint8_t n, bool meet = true,
         std::function<void(manager::CoreConfig&)> adjust = {}, std::string_view issuer = {},
         bool member = false) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/talvenor-calls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The last byte is the caller's n, here and in the device id below, so clients with different
    // n have different accounts and devices.
    account.bytes[0] = 0xca;
    account.bytes[15] = n;
    const std::string base = Service::get().svc().base_url();
    state::AccountRecord r;
    r.id = account;
    r.email = std::string(email);
    r.display_name = std::string(email.substr(0, email.find('@')));
    r.company_name = "Acme";
    r.company_color = "#123456";
    r.environment.issuer = *net::validate_service_url(issuer.empty() ? base : issuer);
    r.environment.talvenor = *net::validate_service_url(base);
    // Without this the account has no meeting server and core_start_call is refused with a
    // validation error.
    if (meet) r.environment.meet = *net::validate_service_url(base);
    r.user_id = *common::parse_uuid(user);
    r.sub = r.display_name;
    r.device_id.bytes[0] = 0xde;
    r.device_id.bytes[15] = n;
    r.managed_guest = !member;
    std::vector<state::AccountRecord> records{r};
    EXPECT_TRUE(manager::JsonFile::replace_file(dir_ / "accounts.json",
                                                state::format_accounts_json(records)));
    auto secrets = std::make_shared<net::FileSecretStore>(dir_ / "secrets");
    // The session goes under the account's id, but the identity credential below goes under guest
    // flag, issuer, sub and device. Those four must match the record written above, or the
    // credential is stored where that record does not lead.
    EXPECT_TRUE(secrets->set(manager::session_key(account), session));
    EXPECT_TRUE(secrets->set(
        account::credential_key(!member, r.environment.issuer, r.sub, r.device_id), identity));
    manager::CoreConfig config;
    config.data_dir = dir_;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    // Runs last, so a test can override any setting made above.
    if (adjust) adjust(config);
    auto core = manager::start_core(config, gate_.sink([this](views::CoreEvent e) {
      std::string text;
      if (!views::core_event_payload(e, text)) return;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(text));
      changed_.notify_all();
    }));
    EXPECT_TRUE(core) << state::fmt_core_error(core.error());
    // EXPECT does not leave the constructor, so this return keeps the error case from being
    // dereferenced.
    if (!core) return;
    core_ = *core;
    slot_ = std::make_unique<bridge::CoreSlot>();
    EXPECT_TRUE(slot_->set(bridge::adapt_client_core(core_)));
    EXPECT_TRUE(wait_for(R"("type":"connectionChanged")", R"("state":"online")"));
  }
  // Shuts the gate before the core is released, because the sink uses this object's mutex and
  // list. The folder goes last, after the client has let go of the core that works in it.
  ~Client() {
    gate_.shut();
    slot_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  Answer invoke(std::string_view cmd, const std::string& args) {
    // The callback holds its own share of the list, and a list rather than one value shows a
    // command that answers twice or not at all.
    auto answers = std::make_shared<std::vector<Answer>>();
    {
      bridge::Resolver r([answers](bool ok, std::string json) {
        answers->push_back({ok, std::move(json)});
      });
      bridge::Bridge b{slot_.get(), nullptr, io_.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, cmd, R"({"args":)" + args + "}", r));
    }
    // An io_context that has run out of work stays stopped, so without the restart a second invoke
    // would return before its handlers ran.
    io_.restart();
    io_.run();
    EXPECT_EQ(answers->size(), 1u) << cmd;
    return answers->empty() ? Answer{} : answers->front();
  }
  JsonValue start_call(const std::string& channel) {
    Answer a = invoke("core_start_call",
                      fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", account, channel));
    EXPECT_TRUE(a.ok) << a.json;
    return codec::parse_json_value(a.json).value_or(JsonValue{});
  }
  // Builds the positional arguments as a JSON array. reply_json is raw JSON, so a text reply must
  // come with its quotes; an empty one becomes null, giving ["account","channel","call",null].
  Answer signal(std::string_view cmd, const std::string& channel, std::string_view call,
                std::string_view reply_json = {}) {
    std::string args = fmt::format(R"(["{}","{}","{}")", account, channel, call);
    args += fmt::format(",{}", reply_json.empty() ? std::string_view("null") : reply_json);
    return invoke(cmd, args + "]");
  }

  // True once a single event holds all three texts; an empty text matches everything. Events
  // already in the list count too, so call clear_events first when only a new one will do. Gives
  // up after 20 s.
  bool wait_for(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_)
        if (e.find(a) != std::string::npos && e.find(b) != std::string::npos &&
            e.find(c) != std::string::npos)
          return true;
      return false;
    });
  }
  // Does not wait: gives the oldest match, or an empty string when there is none yet.
  std::string find_event(std::string_view a, std::string_view b = {}) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (e.find(a) != std::string::npos && e.find(b) != std::string::npos) return e;
    return {};
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  common::Uuid account;
  std::shared_ptr<manager::ClientCore> core_;

 private:
  ::talvenor::testing::SinkGate gate_;
  std::filesystem::path dir_;
  std::unique_ptr<bridge::CoreSlot> slot_;
  boost::asio::io_context io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace talvenor::features::calls::testing
