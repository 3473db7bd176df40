/*
 * Lets file tests drive a client from command to service and back. World::get() starts the service
 * once per process and looks up the seeded users; a Client then writes an account and its secrets
 * to a temporary folder, starts a core on it and waits until it is online. Commands go in through
 * invoke, and their effects are seen in the service's request log and in the recorded core events.
 * The service is shared, so its settings and log carry over between tests, and a test marks its
 * place in the log first.
 */
#pragma once
// The reference service of this program (small seeded workspace, team Drive on, Alice's and
// Gina's identity tokens known to its Drive) and one user's client over it: a core with one
// account online, the IPC dispatcher with a shell whose save dialog answers what the test says,
// and the core events as JSON.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "account/token_state.hpp"
#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "support/reference_service.hpp"
#include "support/sink_gate.hpp"

namespace talvenor::features::files::testing {

using namespace std::chrono_literals;
using codec::JsonValue;

class World {
 public:
  // The constructor registers these texts with the service; a Client has to be given the same text
  // for its Drive to know the user.
  static constexpr std::string_view kAliceIdentity = "idp-files-alice";
  static constexpr std::string_view kGinaIdentity = "idp-files-gina";

  // The local static is built on the first call, so the cost of starting the service falls on the
  // first test that needs it.
  static World& get() {
    static World w;
    return w;
  }
  // Check this before using the ids: they stay empty when the service did not start.
  bool ok() const { return svc.ok() && !alice.empty(); }

  // Take the mark before the action under test and pass it to requests_since, so that requests of
  // earlier tests are not counted.
  std::uint64_t mark() const { return svc.admin("GET", "/log?kind=none").find("seq")->as_u64(); }
  // The method must match exactly while the path need only contain the given text, so "/nodes"
  // also matches "/api/v1/nodes/5". An empty argument matches everything.
  std::vector<JsonValue> requests_since(std::uint64_t mark, std::string_view method = {},
                                        std::string_view path = {}) const {
    std::vector<JsonValue> out;
    auto log = svc.admin("GET", fmt::format("/log?kind=http&since={}", mark));
    for (const JsonValue& e : log.find("entries")->as_array())
      if ((method.empty() || e.find("method")->as_string() == method) &&
          (path.empty() || e.find("path")->as_string().find(path) != std::string::npos))
        out.push_back(e);
    return out;
  }
  void settings(const std::string& json) const { svc.admin("PATCH", "/settings", json); }
  // The name may be absent or not a string, so both are checked before it is read. The first match
  // wins; an empty result means there is none.
  std::string channel_named(std::string_view wanted) const {
    auto ws = svc.admin("GET", "/workspace");
    for (const auto& c : ws.find("channels")->as_array()) {
      const JsonValue* name = c.find("name");
      if (name && name->kind() == JsonValue::Kind::String && name->as_string() == wanted)
        return c.find("id")->as_string();
    }
    return {};
  }

  // Declared as a member with its own initialiser, so it is up before the constructor's body talks
  // to it.
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  std::string alice, gina, dave;

 private:
  // SSL_CERT_FILE has to be set before a client opens a TLS connection, or the service's
  // certificate would not be accepted. That order holds because Client's constructor calls
  // World::get() before it starts its core. Dave's id is looked up, but no identity token is
  // registered for him.
  World() {
    if (!svc.ok()) return;
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    svc.admin("POST", "/idp-tokens",
              fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", kAliceIdentity));
    svc.admin("POST", "/idp-tokens",
              fmt::format(R"({{"token":"{}","email":"gina@acme.test"}})", kGinaIdentity));
    const auto ws = svc.admin("GET", "/workspace");
    for (const auto& u : ws.find("users")->as_array()) {
      const auto& email = u.find("email")->as_string();
      if (email == "alice@acme.test") alice = u.find("id")->as_string();
      if (email == "gina@acme.test") gina = u.find("id")->as_string();
      if (email == "dave@acme.test") dave = u.find("id")->as_string();
    }
  }
};

// The outcome of one command: json holds the text passed along with either result. The default,
// not ok and empty, is what invoke returns when no answer came.
struct Answer {
  bool ok = false;
  std::string json;
};

// One user's client: a core over its own folder with one account online. Its identity credential
// is taken as issued by `issuer` (the service itself unless named: then the credential is only
// a token its Drive knows, and the commands that refresh it cannot). `http_timeout` stands in for
// the HTTP client's own time limit on a request.
class Client {
 public:
  // The folder is filled before the core starts, since the core is to find its account and secrets
  // there. key gives the address, the display name and the session token ("alice" gives
  // "token-alice"); n is the last byte of both the account id and the device id, so clients meant
  // to differ need different numbers.
  Client(std::string_view key, std::string_view user, std::string_view identity, std::uint8_t n,
         std::string_view issuer = {},
         std::optional<std::chrono::milliseconds> http_timeout = std::nullopt) {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/talvenor-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
    account.bytes[0] = 0xf1;
    account.bytes[15] = n;
    const std::string base = World::get().svc.base_url();
    state::AccountRecord r;
    r.id = account;
    r.email = fmt::format("{}@acme.test", key);
    r.display_name = std::string(key);
    r.company_name = "Acme";
    r.company_color = "#123456";
    r.environment.issuer = *net::validate_service_url(issuer.empty() ? base : issuer);
    r.environment.talvenor = *net::validate_service_url(base);
    r.environment.drive = *net::validate_service_url(base + "/drive");
    r.user_id = *common::parse_uuid(user);
    r.sub = r.display_name;
    r.device_id.bytes[0] = 0xde;
    r.device_id.bytes[15] = n;
    std::vector<state::AccountRecord> records{r};
    EXPECT_TRUE(manager::JsonFile::replace_file(dir / "accounts.json",
                                                state::format_accounts_json(records)));
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    EXPECT_TRUE(secrets->set(manager::session_key(account), fmt::format("token-{}", key)));
    // The key is built from the fields of the record saved above; with another issuer, sub or
    // device the credential would be stored under a key that does not belong to this account.
    EXPECT_TRUE(secrets->set(
        account::credential_key(false, r.environment.issuer, r.sub, r.device_id), identity));
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    if (http_timeout) config.http_options.timeout = *http_timeout;
    // The lambda captures this, so it must not run once the Client is gone; that is why it goes
    // through gate_. Events without a JSON payload are dropped, and the text is made before
    // locking, so the lock covers just the append.
    auto core = manager::start_core(config, gate_.sink([this](views::CoreEvent e) {
      std::string text;
      if (!views::core_event_payload(e, text)) return;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(text));
      changed_.notify_all();
    }));
    EXPECT_TRUE(core) << state::fmt_core_error(core.error());
    // EXPECT does not leave the constructor, and ASSERT cannot be used in one, so this return
    // keeps the failed result from being dereferenced.
    if (!core) return;
    core_ = *core;
    slot_ = std::make_unique<bridge::CoreSlot>();
    EXPECT_TRUE(slot_->set(bridge::adapt_client_core(core_)));
    EXPECT_TRUE(wait_for(R"("type":"connectionChanged")", R"("state":"online")"));
  }
  // The order matters. The gate is shut first because the members the sink uses, mutex_ and
  // events_, are declared after gate_ and would be destroyed before it. The slot goes before the
  // core it adapts, and the folder last, when this object no longer holds the core. A test that
  // keeps a copy of core_ keeps the core alive beyond this.
  ~Client() {
    gate_.shut();
    slot_.reset();
    core_.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs one command to its end on the calling thread. args is the JSON of the arguments alone:
  // {"id":1} is sent as {"args":{"id":1}}. Answers are gathered in a list so that a second one
  // fails the count instead of replacing the first, and the list is shared so that a callback may
  // outlive this call.
  Answer invoke(std::string_view cmd, const std::string& args) {
    auto answers = std::make_shared<std::vector<Answer>>();
    {
      bridge::Resolver r([answers](bool ok, std::string json) {
        answers->push_back({ok, std::move(json)});
      });
      bridge::Bridge b{slot_.get(), &shell, io_.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, cmd, R"({"args":)" + args + "}", r));
    }
    // A context whose run() has finished stays stopped; without the restart the next command's
    // run() would return at once.
    io_.restart();
    io_.run();
    EXPECT_EQ(answers->size(), 1u) << cmd;
    return answers->empty() ? Answer{} : answers->front();
  }

  // Searches the events from the very first, so one that arrived before the call counts, and so
  // does an old one of the same kind. Both texts must be in the same event; an empty b is found in
  // any. Gives up with false after 20 seconds.
  bool wait_for(std::string_view a, std::string_view b = {}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_)
        if (e.find(a) != std::string::npos && e.find(b) != std::string::npos) return true;
      return false;
    });
  }
  // Returns copies, in order of arrival, because the sink may append as soon as the lock is
  // released.
  std::vector<std::string> events(std::string_view with) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.find(with) != std::string::npos) out.push_back(e);
    return out;
  }

  common::Uuid account;
  std::filesystem::path dir;
  bridge::testing::FakeShell shell;
  std::shared_ptr<manager::ClientCore> core_;

 private:
  ::talvenor::testing::SinkGate gate_;
  std::unique_ptr<bridge::CoreSlot> slot_;
  // Run only inside invoke; between commands nothing drives it.
  boost::asio::io_context io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A missing file also reads as empty, so a test for an empty file should check that it exists.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// The mask removes the file type, so 0100600 becomes 0600. Zero means the file could not be
// examined, and stat follows links.
inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace talvenor::features::files::testing
