// The wait a guest sees after typing the mailed code: verifyLogin through the dispatcher until its
// answer, when the new guest account is online and knows its entry project (the code's check, the
// installation of the account, its runtime's websocket up to the snapshot, the linked sync).
// Beside it, interleaved address by address, the floor: a bare Node client (verify_floor.mjs, with
// the service's own `ws`) making the same requests over kept-alive connections (POST /guest/verify,
// then at once POST /guests/linked, the runtime's first reads GET /me, /channels, /user-groups,
// /saved and /threads, and the guest's websocket hello up to the welcome and the project's
// snapshot row); the first sample prints the requests our side made, for comparison. Each side signs in 20 invited addresses of its own against one reference service
// on loopback; the invitations and challenges are made before the clock starts. The figure is the
// median of each side; the goal is ours <= 1.5 x the floor.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "features/guests/leases.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;
using codec::JsonValue;
constexpr int kAddresses = 20;

std::string compact(const JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}
std::string text_at(const JsonValue& v, std::string_view key) {
  const JsonValue* f = v.kind() == JsonValue::Kind::Object ? v.find(key) : nullptr;
  return f && f->kind() == JsonValue::Kind::String ? f->as_string() : std::string();
}

// The floor's Node process, spoken to a line at a time.
class FloorProcess {
 public:
  FloorProcess(const std::string& base, const std::string& ca) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{"node", TALVENOR_SOURCE_DIR "/bench/guests/verify_floor.mjs",
                                  base, ca, TALVENOR_SOURCE_DIR "/service"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~FloorProcess() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  // The answer line to one command; empty when the process is gone.
  std::string ask(const std::string& line) {
    if (!to_ || !from_) return {};
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    char* got = nullptr;
    std::size_t cap = 0;
    std::string out;
    if (::getline(&got, &cap, from_) > 0) out = got;
    std::free(got);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Fixture {
  // Forty invitations from one admin: without the service's per-minute limit.
  testing::ReferenceService svc{
      {"--seed", "small", "--settings",
       R"({"guests":{"invitationPrefix":"tvinv_","timezone":"UTC","maxAccessDays":30,)"
       R"("invitationDays":14,"invitesPerMinute":0}})"}};
  std::filesystem::path dir;
  common::Uuid carol;
  std::string partners;
  std::shared_ptr<manager::ClientCore> core;
  std::unique_ptr<bridge::CoreSlot> slot;
  boost::asio::io_context io;
  bool ok = false;

  Fixture() {
    if (!svc.ok()) return;
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    const JsonValue ws = svc.admin("GET", "/workspace");
    std::string carol_user;
    for (const auto& u : ws.find("users")->as_array())
      if (u.find("email")->as_string() == "carol@acme.test") carol_user = u.find("id")->as_string();
    for (const auto& c : ws.find("channels")->as_array())
      if (text_at(c, "name") == "partners") partners = c.find("id")->as_string();
    char tmpl[] = "/tmp/talvenor-bench-guests-XXXXXX";
    dir = ::mkdtemp(tmpl);
    carol.bytes[0] = 0xca;
    carol.bytes[15] = 1;
    state::AccountRecord r;
    r.id = carol;
    r.email = "carol@acme.test";
    r.display_name = "carol";
    r.company_name = "Acme";
    r.company_color = "#123456";
    r.environment.issuer = *net::validate_service_url(svc.base_url());
    r.environment.talvenor = *net::validate_service_url(svc.base_url());
    r.user_id = *common::parse_uuid(carol_user);
    r.sub = "carol";
    std::vector<state::AccountRecord> records{r};
    if (!manager::JsonFile::replace_file(dir / "accounts.json", state::format_accounts_json(records)))
      return;
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    if (!secrets->set(manager::session_key(carol), "token-carol")) return;
    manager::CoreConfig config;
    config.data_dir = dir;
    config.device_name = "bench desk";
    config.client_version = "talvenor-desktop-bench 1.0";
    config.secret_store = secrets;
    config.guest_hooks = std::make_shared<features::guests::CoreGuestHooks>();
    auto started = manager::start_core(config, [](views::CoreEvent) {});
    if (!started) return;
    core = *started;
    slot = std::make_unique<bridge::CoreSlot>();
    if (!slot->set(bridge::adapt_client_core(core))) return;
    ok = !partners.empty();
  }
  ~Fixture() {
    slot.reset();
    core.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One guest operation run to its answer on this thread's context.
  std::pair<bool, std::string> guest(std::optional<common::Uuid> account, const std::string& action,
                                     const JsonValue& request) {
    std::pair<bool, std::string> answer{false, {}};
    {
      bridge::Resolver r([&answer](bool ok, std::string json) { answer = {ok, std::move(json)}; });
      bridge::Bridge b{slot.get(), nullptr, io.get_executor()};
      JsonValue::Object args;
      args.emplace_back("accountId", account ? JsonValue(common::to_string(*account)) : JsonValue());
      args.emplace_back("action", JsonValue(action));
      args.emplace_back("request", JsonValue(compact(request)));
      const std::string payload =
          R"({"args":)" + compact(JsonValue::object(std::move(args))) + "}";
      if (!bridge::dispatch(b, "core_guest_operation", payload, r)) return answer;
    }
    io.restart();
    io.run();
    return answer;
  }
  // Carol invites the address to partners (retrying while her account is still connecting);
  // the invitation token from the mail.
  std::string invite(const std::string& email) {
    const JsonValue request = *codec::parse_json_value(fmt::format(
        R"({{"request":{{"email":"{}","display_name":"Bench Guest","grants":[{{"channel_id":"{}","expires_at":null,"full_history":false}}]}}}})",
        email, partners));
    for (int i = 0; i < 2000 && !guest(carol, "invite", request).first; ++i)
      ::usleep(10'000);
    return text_at(last_mail(email), "token");
  }
  JsonValue last_mail(const std::string& to) {
    auto box = svc.admin("GET", "/mail?to=" + to);
    const auto* list = box.find("mails");
    return list && !list->as_array().empty() ? list->as_array().back() : JsonValue();
  }
  JsonValue sign_in_request(JsonValue body) {
    return JsonValue::object({{"server", JsonValue(svc.base_url())}, {"request", std::move(body)}});
  }
  // Invites and starts the sign-in of the address; the verifyLogin request to time.
  std::optional<JsonValue> prepare_ours(const std::string& email) {
    const std::string token = invite(email);
    auto started = guest(std::nullopt, "startLogin",
                         sign_in_request(JsonValue::object(
                             {{"email", JsonValue(email)}, {"invitation", JsonValue(token)}})));
    if (!started.first) return std::nullopt;
    const std::string challenge = text_at(*codec::parse_json_value(started.second), "challenge_id");
    return sign_in_request(JsonValue::object(
        {{"challenge_id", JsonValue(challenge)},
         {"code", JsonValue(text_at(last_mail(email), "code"))}}));
  }
  // The answer names the account and the entry project, which the account then knows.
  bool verify_ours(const JsonValue& request) {
    auto verified = guest(std::nullopt, "verifyLogin", request);
    return verified.first && text_at(*codec::parse_json_value(verified.second), "channel_id") == partners;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_VerifyLoginBesideFloor(benchmark::State& state) {
  static Fixture f;
  if (!f.ok) {
    state.SkipWithError("the reference service or the core did not start");
    return;
  }
  FloorProcess floor(f.svc.base_url(), f.svc.ca_file());
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int i = 0; i < kAddresses; ++i) {
      auto request = f.prepare_ours(fmt::format("ours{}@bench.test", i));
      const std::string floor_email = fmt::format("floor{}@bench.test", i);
      const std::string challenged =
          floor.ask(fmt::format("challenge {} {}", floor_email, f.invite(floor_email)));
      if (!request || !challenged.starts_with("challenged ")) {
        state.SkipWithError(("a sign-in could not start: " + challenged).c_str());
        return;
      }
      if (i == 0) f.svc.admin("DELETE", "/log");
      const auto t0 = Clock::now();
      const bool verified = f.verify_ours(*request);
      const auto t1 = Clock::now();
      if (i == 0) {
        // What our side asked of the service for one sign-in, for the floor's list.
        for (const JsonValue& e : f.svc.log_of("http"))
          std::fprintf(stderr, "ours: %s %s\n", e.find("method")->as_string().c_str(),
                       e.find("path")->as_string().c_str());
      }
      const std::string took = floor.ask(fmt::format(
          "verify {} {}", challenged.substr(11), text_at(f.last_mail(floor_email), "code")));
      if (!verified || !took.starts_with("took ")) {
        state.SkipWithError(("a verification failed: " + took).c_str());
        return;
      }
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::stod(took.substr(5)));
    }
  }
  const double m_ours = median(ours), m_floor = median(bare);
  state.counters["ours_median_us"] = m_ours;
  state.counters["floor_median_us"] = m_floor;
  state.counters["ratio"] = m_floor > 0 ? m_ours / m_floor : 0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_VerifyLoginBesideFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
