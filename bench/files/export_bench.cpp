// What exporting a long conversation costs: core_export_channel through the dispatcher for a
// channel of 100,000 messages (90,000 top-level, the first 1,000 with 10 replies each), the save
// dialog answered at once, until the document is on disk. Beside it, in the same run, the
// least that work can cost: the same page requests (history pages going back, each thread's
// replies going forward, 200 a page) over one kept-alive TLS connection with libcurl, each body
// parsed with simdjson reading every seq, and the same document bytes written to a temporary
// file, fsynced and renamed.
//
// Figures: process CPU (user + system, getrusage) and wall time of each side, and our peak
// resident growth over the export against the document's size. One reference service on
// loopback serves both.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/io_context.hpp>

#include "account/token_state.hpp"
#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "files/process_figures.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"

namespace {

using namespace talvenor;
using bench::cpu_seconds;
using bench::status_kib;
using Clock = std::chrono::steady_clock;
// Registered with the service for alice's email and stored below as the account's credential, so
// both uses must keep the same text.
constexpr std::string_view kIdentity = "idp-bench-export-alice";
// 90,000 top-level messages, the first 1,000 with 10 replies each: 100,000 in all.
constexpr std::string_view kFill = R"("messages":90000,"threads":1000,"replies":10)";
// Lower bound checked twice: the fill must report at least this many posted, and the floor must
// read at least this many seqs.
constexpr std::uint64_t kMessages = 100000;

// Resets the peak resident figure to the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Owns the service, the filled channel and a connected core, built in that order. The destructor
// drops the slot and the core by hand: mutex, changed and online are declared after core, so
// default destruction would end them first, while the event callback may still use them. The
// service is declared first and therefore outlives everything that talks to it.
struct Fixture {
  testing::ReferenceService svc{{"--seed", "small"}};
  std::string channel;
  std::filesystem::path dir;
  common::Uuid account;
  std::shared_ptr<manager::ClientCore> core;
  std::unique_ptr<bridge::CoreSlot> slot;
  bridge::testing::FakeShell shell;
  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex; set by the core's event callback and read by the wait at the end of the
  // constructor.
  bool online = false;
  // Stays false on every early return of the constructor, so a half-built fixture is reported by
  // the benchmark instead of used.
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
      const codec::JsonValue* name = c.find("name");
      if (name && name->kind() == codec::JsonValue::Kind::String && name->as_string() == "random")
        channel = c.find("id")->as_string();
    }
    // "random" holds no seeded message: the fill makes it exactly 100,000. Filled before the core
    // connects, so the history is not also pushed to it live.
    const codec::JsonValue filled =
        svc.admin("POST", "/fill", fmt::format(R"({{"channel":"{}",{}}})", channel, kFill));
    // A reply without "posted" counts as failure, as does a smaller number: measuring a shorter
    // channel would make the figures incomparable.
    if (!filled.find("posted") || filled.find("posted")->as_u64() < kMessages) return;
    char tmpl[] = "/tmp/talvenor-bench-export-XXXXXX";
    dir = ::mkdtemp(tmpl);
    account.bytes[0] = 0xbe;
    account.bytes[15] = 2;
    state::AccountRecord r;
    r.id = account;
    r.email = "alice@acme.test";
    r.display_name = "alice";
    r.company_name = "Acme";
    r.company_color = "#123456";
    r.environment.issuer = *net::validate_service_url(svc.base_url());
    r.environment.talvenor = *net::validate_service_url(svc.base_url());
    r.user_id = *common::parse_uuid(alice);
    r.sub = "alice";
    r.device_id.bytes[0] = 0xde;
    std::vector<state::AccountRecord> records{r};
    // The core is handed only the data directory and the secret store, so the account record and
    // both secrets have to be in place before start_core.
    if (!manager::JsonFile::replace_file(dir / "accounts.json", state::format_accounts_json(records)))
      return;
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    // The same session token the floor sends in its Authorization header, so both sides read the
    // channel as the same user.
    if (!secrets->set(manager::session_key(account), "token-alice")) return;
    // The key is derived from the record's own issuer, sub and device_id; changing one of them in
    // the record alone would not break this line, but a literal here would.
    if (!secrets->set(account::credential_key(false, r.environment.issuer, r.sub, r.device_id),
                      kIdentity))
      return;
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-bench 1.0";
    config.secret_store = secrets;
    // Events are matched on their serialized text, and both fragments must occur in one event: a
    // connectionChanged with another state does not release the wait below.
    auto started = manager::start_core(config, [this](views::CoreEvent e) {
      std::string text;
      if (!views::core_event_payload(e, text)) return;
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
    // The predicate covers an event that arrived before this wait began: online is already true
    // and the wait returns at once. After 30 seconds without it, ok becomes false.
    ok = changed.wait_for(lock, std::chrono::seconds(30), [&] { return online; });
  }
  ~Fixture() {
    slot.reset();
    core.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Runs one export to completion on the calling thread. The fake shell gets its answer to the
  // save dialog beforehand, dispatch starts the command, and io.run() carries out what was posted
  // to the executor. Returns true only if the command resolved to the JSON text true.
  bool export_to(const std::filesystem::path& target) {
    shell.chosen = std::optional<std::string>(target.string());
    std::string answer;
    {
      // The callback holds answer by reference, so answer is declared outside this block: the
      // resolution may come during io.run(), after r and b are gone.
      bridge::Resolver r([&answer](bool, std::string json) { answer = std::move(json); });
      bridge::Bridge b{slot.get(), &shell, io.get_executor()};
      const std::string payload = fmt::format(
          R"({{"args":{{"accountId":"{}","channelId":"{}"}}}})", account, channel);
      if (!bridge::dispatch(b, "core_export_channel", payload, r)) return false;
    }
    // An io_context that has run out of work stays stopped, and run() would then return
    // immediately; restart() makes a repeated export possible.
    io.restart();
    io.run();
    // If the resolver was never called, answer is still empty and the export counts as failed.
    return answer == "true";
  }
};

// The floor: the export's page walk and its write, with nothing else.
struct Floor {
  // One handle serves every request, which lets libcurl reuse the connection and its TLS session
  // instead of paying a handshake per page.
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string base;
  std::string body;
  simdjson::ondemand::parser parser;
  // Counts top-level messages and replies together over all pages of one run.
  std::uint64_t seqs = 0;

  // libcurl may deliver a body in several pieces, hence the append. Returning anything other than
  // size * n would make it abort the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* self) {
    static_cast<Floor*>(self)->body.append(data, size * n);
    return size * n;
  }

  bool open(const testing::ReferenceService& svc, const std::string& channel) {
    curl = curl_easy_init();
    if (!curl) return false;
    headers = curl_slist_append(headers, "x-talvenor-guest-support: 1");
    headers = curl_slist_append(headers, "Authorization: Bearer token-alice");
    base = fmt::format("{}/api/v1/channels/{}", svc.base_url(), channel);
    curl_easy_setopt(curl, CURLOPT_CAINFO, svc.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Floor::collect);
    // libcurl keeps this raw pointer, so the Floor must stay at the same address from here on. The
    // header list is not copied either and is freed only in the destructor.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    return true;
  }
  ~Floor() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }

  bool get(const std::string& url) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

  // Every seq of the page's `key` array with its reply count; the page's "more" flag.
  bool page(std::string_view key, std::string_view more_key, std::vector<std::uint64_t>& roots,
            std::optional<std::uint64_t>& first, std::optional<std::uint64_t>& last, bool& more) {
    // simdjson reads past the end of its input, so the body is copied into a buffer with the
    // padding it requires.
    simdjson::padded_string padded(body);
    auto doc = parser.iterate(padded);
    if (doc.error()) return false;
    first.reset();
    last.reset();
    more = false;
    // On-demand parsing moves forward only: each key is read before its value, and walking the
    // fields accepts them in whatever order the service sends.
    for (auto field : doc.get_object()) {
      std::string_view name = field.unescaped_key();
      if (name == key) {
        for (auto m : field.value().get_array()) {
          std::uint64_t seq = 0;
          std::uint64_t replies = 0;
          for (auto f : m.get_object()) {
            std::string_view k = f.unescaped_key();
            if (k == "seq") {
              if (f.value().get_uint64().get(seq) != simdjson::SUCCESS) return false;
            } else if (k == "reply_count") {
              // Null or absent for a message without replies.
              if (f.value().get_uint64().get(replies) != simdjson::SUCCESS) replies = 0;
            }
          }
          ++seqs;
          // First and last follow array order, not size. For seqs 5, 6, 9 they are 5 and 9: the
          // history walk continues with before=5, a thread walk with after=9.
          if (!first) first = seq;
          last = seq;
          if (replies) roots.push_back(seq);
        }
      } else if (name == more_key) {
        bool flag = false;
        // A missing or non-boolean flag reads as false and ends the paging.
        more = field.value().get_bool().get(flag) == simdjson::SUCCESS && flag;
      }
    }
    return true;
  }

  // Walks the history, finishing the threads of each page before asking for the next, then writes
  // the document. With full pages, 90,000 messages take 450 history requests, and 1,000 threads of
  // 10 replies take one request each.
  bool run(const std::string& document, const std::filesystem::path& target) {
    seqs = 0;
    std::optional<std::uint64_t> before;
    for (;;) {
      std::string url = base + "/messages?limit=200";
      if (before) url += fmt::format("&before={}", *before);
      if (!get(url)) return false;
      std::vector<std::uint64_t> roots;
      std::optional<std::uint64_t> first, last;
      bool more = false;
      if (!page("messages", "has_more_before", roots, first, last, more)) return false;
      for (std::uint64_t root : roots) {
        std::optional<std::uint64_t> after;
        for (;;) {
          std::string t = fmt::format("{}/threads/{}?limit=200", base, root);
          if (after) t += fmt::format("&after={}", *after);
          if (!get(t)) return false;
          std::vector<std::uint64_t> none;
          std::optional<std::uint64_t> f, l;
          bool more_replies = false;
          if (!page("replies", "has_more", none, f, l, more_replies)) return false;
          if (!more_replies) break;
          after = l;
        }
      }
      if (!more) break;
      before = first;
    }
    // Placed beside the target so that rename stays within one filesystem and replaces the target
    // in one step.
    const auto tmp = target.parent_path() / ".floor.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t at = 0;
    // write may accept only part of the buffer, so it continues from at. An error leaves at short
    // of the size, which makes written false.
    while (at < document.size()) {
      const ssize_t n = ::write(fd, document.data() + at, document.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    const bool written = at == document.size() && ::fsync(fd) == 0;
    ::close(fd);
    return written && ::rename(tmp.c_str(), target.c_str()) == 0;
  }
};

void BM_ExportBesideFloor(benchmark::State& state) {
  // Static, so the costly fill and connection happen once even if the function is entered again.
  static Fixture f;
  Floor floor;
  if (!f.ok || !floor.open(f.svc, f.channel)) {
    state.SkipWithError("the reference service or the account did not start");
    return;
  }
  const auto ours_path = f.dir / "export.json";
  const auto floor_path = f.dir / "floor.json";
  double ours_cpu = 0, ours_wall = 0, floor_cpu = 0, floor_wall = 0;
  long growth_kib = 0;
  std::uintmax_t doc_size = 0;
  for (auto _ : state) {
    // Read before the peak is reset, as the baseline that the later VmHWM is compared with.
    const long rss_before = status_kib("VmRSS:");
    reset_peak();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (!f.export_to(ours_path)) {
      state.SkipWithError("the export failed");
      return;
    }
    const auto t1 = Clock::now();
    const double c1 = cpu_seconds();
    // Taken before the document is loaded and the floor runs, since their memory would otherwise
    // raise the peak.
    growth_kib = status_kib("VmHWM:") - rss_before;
    // Reading the export back falls between the two timed spans and is charged to neither side.
    std::ifstream in(ours_path, std::ios::binary);
    const std::string document((std::istreambuf_iterator<char>(in)), {});
    doc_size = document.size();
    const double c2 = cpu_seconds();
    const auto t2 = Clock::now();
    if (!floor.run(document, floor_path) || floor.seqs < kMessages) {
      state.SkipWithError("the floor failed or did not see every message");
      return;
    }
    const auto t3 = Clock::now();
    const double c3 = cpu_seconds();
    // CPU time is that of the whole process, so work on the core's own threads is included.
    ours_cpu = c1 - c0;
    floor_cpu = c3 - c2;
    ours_wall = std::chrono::duration<double>(t1 - t0).count();
    floor_wall = std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["ours_cpu_s"] = ours_cpu;
  state.counters["floor_cpu_s"] = floor_cpu;
  state.counters["cpu_ratio"] = floor_cpu > 0 ? ours_cpu / floor_cpu : 0;
  state.counters["goal_cpu_ratio"] = 2.0;
  state.counters["ours_wall_s"] = ours_wall;
  state.counters["floor_wall_s"] = floor_wall;
  state.counters["wall_ratio"] = floor_wall > 0 ? ours_wall / floor_wall : 0;
  state.counters["goal_wall_ratio"] = 1.3;
  state.counters["document_MB"] = doc_size / 1e6;
  state.counters["ours_rss_growth_MB"] = growth_kib / 1024.0;
  // KiB to bytes, then per document byte: a growth of 30,000 KiB over a document of 30,720,000
  // bytes gives 1.0.
  state.counters["rss_growth_per_document"] = doc_size ? growth_kib * 1024.0 / doc_size : 0;
  state.counters["goal_rss_per_document"] = 3.0;
}
BENCHMARK(BM_ExportBesideFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
