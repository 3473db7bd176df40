// What a 1 GiB file costs to save: the Drive download path (session exchange, the content streamed
// into the temporary file and fsynced, the end of the session) in a process of its own, beside
// `curl` fetching the same content route with a session token into a file, five runs each,
// interleaved. Both talk TLS 1.3 with one pinned cipher to the reference service's Drive on
// loopback, which generates the body. The figures are CPU seconds (user + system of the child,
// from wait4) per MB (10^6 bytes), and the resident growth of our process over the download.
//
// The binary runs itself as the child: `bench_files_download --download-child <base> <issuer>
// <token> <dir> <size>` saves one download to <dir>/ours.bin and writes its memory figures to
// <dir>/ours.mem.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/json_value.hpp"
#include "features/files/download.hpp"
#include "features/files/temp_file.hpp"
#include "files/process_figures.hpp"
#include "net/http_client.hpp"
#include "support/reference_service.hpp"

extern char** environ;

namespace {

using namespace talvenor;
using bench::status_kib;
constexpr std::string_view kIdentity = "idp-bench-files-alice";
constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRuns = 5;

int download_child(char** argv) {
  const std::string base = argv[0], issuer = argv[1], token = argv[2];
  const std::filesystem::path dir = argv[3];
  model::DriveFile file;
  file.drive = base;
  file.node_id.bytes[0] = 1;
  file.version.bytes[0] = 2;
  file.name = "big.bin";
  file.size = std::stoull(argv[4]);
  boost::asio::io_context io;
  auto http = net::build_http_client(net::default_http_options());
  auto tmp = features::files::TempFile::create(dir);
  if (!http || !tmp) return 2;
  features::files::Progress progress({}, common::Uuid{}, common::Uuid{}, "download", file.node_id,
                                     file.size);
  const long before = status_kib("VmRSS:");
  auto done = boost::asio::co_spawn(
      io,
      features::files::fetch_from_drive(**http, base, *net::validate_service_url(issuer), token,
                                        file, *tmp, progress),
      boost::asio::use_future);
  io.run();
  auto got = done.get();
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", state::fmt_core_error(got.error()).c_str());
    return 3;
  }
  if (!tmp->commit(dir / "ours.bin")) return 4;
  std::ofstream(dir / "ours.mem") << before << " " << status_kib("VmHWM:") << "\n";
  return 0;
}

struct Run {
  double cpu_s = 0;
  double user_s = 0;
  double sys_s = 0;
  bool ok = false;
};

Run spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  const double user = bench::seconds(usage.ru_utime), sys = bench::seconds(usage.ru_stime);
  return {user + sys, user, sys, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The service pinned to TLS 1.3 with one cipher, generating the body of every content request.
struct Fixture {
  testing::ReferenceService svc = [] {
    ::setenv("NODE_OPTIONS", "--tls-min-v1.3 --tls-cipher-list=TLS_AES_128_GCM_SHA256", 1);
    return testing::ReferenceService({"--seed", "small"});
  }();
  std::filesystem::path dir;
  bool ok = false;
  Fixture() {
    ::unsetenv("NODE_OPTIONS");
    if (!svc.ok()) return;
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    svc.admin("POST", "/idp-tokens",
              fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", kIdentity));
    svc.admin("PATCH", "/settings", fmt::format(R"({{"drive":{{"generate":{}}}}})", kSize));
    char tmpl[] = "/tmp/talvenor-bench-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ok = true;
  }
  ~Fixture() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string api() const { return svc.base_url() + "/drive/api/v1"; }

  // A Drive session for curl, bought the way the client buys one.
  std::string session() const {
    const std::string cmd = fmt::format(
        "curl -sS --cacert '{}' -X POST -H 'Authorization: Bearer {}' -H 'Content-Type: "
        "application/json' -d '{{\"client\":\"morquel-talvenor\",\"device_name\":\"bench\","
        "\"issuer\":\"{}\",\"platform\":\"linux\"}}' '{}/auth/exchange'",
        svc.ca_file(), kIdentity, svc.base_url(), api());
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    auto v = codec::parse_json_value(out);
    const codec::JsonValue* token = v ? v->find("token") : nullptr;
    return token ? token->as_string() : std::string();
  }
};

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void BM_DownloadOneGiBBesideCurl(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("the reference service did not start");
    return;
  }
  const std::string content =
      fmt::format("{}/nodes/{}/content?version_id={}&download=1", f.api(),
                  "01000000-0000-0000-0000-000000000000", "02000000-0000-0000-0000-000000000000");
  std::vector<double> ours, theirs;
  // The split of each figure, shown beside it: user time, system time.
  std::vector<double> ours_user, ours_sys, theirs_user, theirs_sys;
  long growth_kib = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      Run a = spawn_and_wait({self_path(), "--download-child", f.api(), f.svc.base_url(),
                              std::string(kIdentity), f.dir.string(), std::to_string(kSize)});
      const bool whole = a.ok && std::filesystem::file_size(f.dir / "ours.bin") == kSize;
      long before = 0, peak = 0;
      std::ifstream(f.dir / "ours.mem") >> before >> peak;
      growth_kib = std::max(growth_kib, peak - before);
      std::filesystem::remove(f.dir / "ours.bin");
      const std::string token = f.session();
      Run b = spawn_and_wait({"curl", "-sS", "--cacert", f.svc.ca_file(), "-H",
                              "Authorization: Bearer " + token, "-o",
                              (f.dir / "curl.bin").string(), content});
      const bool whole_b = b.ok && std::filesystem::file_size(f.dir / "curl.bin") == kSize;
      std::filesystem::remove(f.dir / "curl.bin");
      if (!whole || !whole_b) {
        state.SkipWithError("a download failed or was not whole");
        return;
      }
      ours.push_back(a.cpu_s);
      theirs.push_back(b.cpu_s);
      ours_user.push_back(a.user_s);
      ours_sys.push_back(a.sys_s);
      theirs_user.push_back(b.user_s);
      theirs_sys.push_back(b.sys_s);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mb = kSize / 1e6;
  const double o = median(ours) / mb, t = median(theirs) / mb;
  state.counters["ours_cpu_ms_per_MB"] = o * 1e3;
  state.counters["curl_cpu_ms_per_MB"] = t * 1e3;
  state.counters["ratio"] = t > 0 ? o / t : 0;
  state.counters["goal_ratio"] = 1.0;
  state.counters["ours_user_ms_per_MB"] = median(ours_user) / mb * 1e3;
  state.counters["ours_sys_ms_per_MB"] = median(ours_sys) / mb * 1e3;
  state.counters["curl_user_ms_per_MB"] = median(theirs_user) / mb * 1e3;
  state.counters["curl_sys_ms_per_MB"] = median(theirs_sys) / mb * 1e3;
  state.counters["ours_rss_growth_MB"] = growth_kib / 1024.0;
  state.counters["goal_rss_growth_MB"] = 16;
}
BENCHMARK(BM_DownloadOneGiBBesideCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--download-child") return download_child(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
