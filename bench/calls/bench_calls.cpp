// What a user waits for after pressing "start call" in a public channel: the invoke through the
// dispatcher until its answer (a meeting token from the meeting server, the call card put into the
// outbox), with the identity token already cached. Beside it, in the same run and interleaved, the
// least that work can cost: one POST /api/meet/token over a kept-alive libcurl handle, and one
// insert-and-commit of a 300-byte row into bare SQLite with the store's pragmas.
//
// Both sides talk to one reference service on loopback; the figure is the median of 200 each.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/asio/io_context.hpp>

#include "account/token_state.hpp"
#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;
// One identity on both sides: the fixture registers it with the service and stores it as the
// account's credential, and Floor sends it as its bearer token.
constexpr std::string_view kIdentity = "idp-bench-calls-alice";
constexpr int kSamples = 200;

// Brings up the service, one account on disk and a core running on it. An early return in the
// constructor leaves ok false, so callers must test ok before start_call. The core's event
// callback uses mutex, changed and online through this, so the object must stay in place while the
// core lives.
struct Fixture {
  testing::ReferenceService svc{{"--seed", "small"}};
  std::string general;
  std::filesystem::path dir;
  common::Uuid account;
  std::shared_ptr<manager::ClientCore> core;
  std::unique_ptr<bridge::CoreSlot> slot;
  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable changed;
  bool online = false;
  bool ok = false;

  Fixture() {
    if (!svc.ok()) return;
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    svc.admin("POST", "/idp-tokens",
              fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", kIdentity));
    const codec::JsonValue ws = svc.admin("GET", "/workspace");
    std::string alice;
    for (const auto& u : ws.find("users")->as_array())
      if (u.find("email")->as_string() == "alice@acme.test") alice = u.find("id")->as_string();
    for (const auto& c : ws.find("channels")->as_array()) {
      // The name may be absent or not a string, so its kind is checked before as_string. If no
      // channel matches, general stays empty and ok ends up false.
      const codec::JsonValue* name = c.find("name");
      if (name && name->kind() == codec::JsonValue::Kind::String && name->as_string() == "general")
        general = c.find("id")->as_string();
    }
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/talvenor-bench-calls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    account.bytes[0] = 0xbe;
    account.bytes[15] = 1;
    state::AccountRecord r;
    r.id = account;
    r.email = "alice@acme.test";
    r.display_name = "alice";
    r.company_name = "Acme";
    r.company_color = "#123456";
    // All three service addresses point at the same loopback service.
    r.environment.issuer = *net::validate_service_url(svc.base_url());
    r.environment.talvenor = *net::validate_service_url(svc.base_url());
    r.environment.meet = *net::validate_service_url(svc.base_url());
    r.user_id = *common::parse_uuid(alice);
    r.sub = "alice";
    r.device_id.bytes[0] = 0xde;
    r.managed_guest = true;
    std::vector<state::AccountRecord> records{r};
    // The account reaches the core only through the files under dir and the secret store, so both
    // must be filled before start_core.
    if (!manager::JsonFile::replace_file(dir / "accounts.json", state::format_accounts_json(records)))
      return;
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    if (!secrets->set(manager::session_key(account), "token-alice")) return;
    // The key is built from the record's own issuer, sub and device, so it has to follow any
    // change to those fields.
    if (!secrets->set(account::credential_key(true, r.environment.issuer, r.sub, r.device_id),
                      kIdentity))
      return;
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-bench 1.0";
    config.secret_store = secrets;
    auto started = manager::start_core(config, [this](views::CoreEvent e) {
      std::string text;
      if (!views::core_event_payload(e, text)) return;
      // Matches on raw text, so it depends on the payload being written without spaces after the
      // colons.
      if (text.find(R"("type":"connectionChanged")") == std::string::npos ||
          text.find(R"("state":"online")") == std::string::npos)
        return;
      std::lock_guard lock(mutex);
      online = true;
      changed.notify_all();
    });
    if (!started) return;
    core = *started;
    slot = std::make_unique<bridge::CoreSlot>();
    if (!slot->set(bridge::adapt_client_core(core))) return;
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so an online event that arrived while the
    // constructor was still setting up the slot is not missed. After 30 seconds without one, ok
    // stays false.
    ok = changed.wait_for(lock, std::chrono::seconds(30), [&] { return online; }) &&
         !general.empty();
  }
  // The slot goes first, then the core, and the directory last, so the files are removed after the
  // fixture has let go of both. dir is empty when the constructor returned before creating it.
  ~Fixture() {
    slot.reset();
    core.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One invoke, run to its answer on this thread's context.
  bool start_call() {
    bool answered_ok = false;
    {
      // Only the success flag is kept; the answer's JSON is dropped. The lambda refers to a local
      // of start_call, so it must not be called after this method returns.
      bridge::Resolver r([&answered_ok](bool ok, std::string) { answered_ok = ok; });
      bridge::Bridge b{slot.get(), nullptr, io.get_executor()};
      const std::string payload = fmt::format(
          R"({{"args":{{"accountId":"{}","channelId":"{}"}}}})", account, general);
      if (!bridge::dispatch(b, "core_start_call", payload, r)) return false;
    }
    // An io_context that has run out of work stays stopped, and run() would then return at once;
    // restart() makes the second and later calls work. run() returns when no work is left, and
    // without an answer the flag is still false.
    io.restart();
    io.run();
    return answered_ok;
  }
};

// The floor's two parts: a kept-alive token request and a bare commit.
struct Floor {
  // The handles start null so that the destructor can release just what open() managed to obtain.
  // libcurl holds the address of this object and of body, so a Floor must not be moved or copied
  // after open().
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string answer;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::filesystem::path dir;
  std::string row = std::string(300, 'x');
  std::int64_t next = 0;

  // libcurl may deliver one response in several pieces, hence the append. Returning anything other
  // than the number of bytes received would abort the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* self) {
    static_cast<Floor*>(self)->answer.append(data, size * n);
    return size * n;
  }

  bool open(const testing::ReferenceService& svc) {
    curl = curl_easy_init();
    if (!curl) return false;
    headers = curl_slist_append(headers, fmt::format("Authorization: Bearer {}", kIdentity).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl does not copy CURLOPT_POSTFIELDS, so the body is a member that outlives each
    // request. The URL and the CA path are copied, so url can be a local.
    body = fmt::format(R"({{"issuer":"{}"}})", svc.base_url());
    const std::string url = svc.base_url() + "/api/meet/token";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, svc.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Floor::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    char tmpl[] = "/tmp/talvenor-bench-floor-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (sqlite3_open((dir / "floor.sqlite").c_str(), &db) != SQLITE_OK) return false;
    // With WAL and synchronous NORMAL a commit appends to the log without syncing it each time, so
    // the floor does not pay for a disk flush per row. The negative cache size is in KiB, here 2
    // MiB.
    for (const char* sql :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -2048",
          "PRAGMA temp_store = MEMORY", "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"})
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  }
  ~Floor() {
    // The statement must be finalized before sqlite3_close, which otherwise refuses with
    // SQLITE_BUSY.
    if (insert) sqlite3_finalize(insert);
    if (db) sqlite3_close(db);
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One floor sample. Reusing the same easy handle is what keeps the connection alive between
  // requests, and clearing the answer first stops an earlier body from passing the check for
  // "url".
  bool run() {
    answer.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || answer.find("\"url\"") == std::string::npos) return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, ++next);
    // SQLITE_STATIC tells SQLite not to copy the blob, which holds because row is a member that
    // never changes.
    sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    const bool stepped = sqlite3_step(insert) == SQLITE_DONE;
    // A stepped statement must be reset before it can be bound again in the next run.
    sqlite3_reset(insert);
    return stepped && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

// Takes its own copy to sort. For 200 samples it picks index 100, the upper of the two middle
// values.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StartCallBesideFloor(benchmark::State& state) {
  // Static, so the service and the account start once even if the benchmark function is called
  // again, and outside the timed loop. Floor is rebuilt on each call.
  static Fixture f;
  Floor floor;
  if (!f.ok || !floor.open(f.svc)) {
    state.SkipWithError("the reference service or the account did not start");
    return;
  }
  // Warm both sides: the identity token cache, the TLS connections, the statement.
  if (!f.start_call() || !floor.run()) {
    state.SkipWithError("warm-up failed");
    return;
  }
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      const bool a = f.start_call();
      // t1 ends our sample and starts the floor's, so the two sides alternate and a slow spell of
      // the machine tends to touch both.
      auto t1 = Clock::now();
      const bool b = floor.run();
      auto t2 = Clock::now();
      if (!a || !b) {
        state.SkipWithError("a start or a floor request failed");
        return;
      }
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  const double m_ours = median_us(ours);
  const double m_floor = median_us(bare);
  state.counters["ours_median_us"] = m_ours;
  state.counters["floor_median_us"] = m_floor;
  // A floor of 1,000 us and ours at 1,300 us give 1.3, just at the goal. The goal is only printed
  // beside the ratio; nothing here fails when it is exceeded.
  state.counters["ratio"] = m_floor > 0 ? m_ours / m_floor : 0;
  state.counters["goal_ratio"] = 1.3;
}
// One iteration, because the loop inside already takes the 200 pairs. The time the library prints
// covers both sides together; the counters hold the figures to compare.
BENCHMARK(BM_StartCallBesideFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
