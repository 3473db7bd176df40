// The updater's two heavy steps on a 64 MiB package, each beside the tool a person would use:
// the signature check (streamed BLAKE2b-512, then Ed25519) beside `minisign -V -H`, and the
// download with that check, hashing while writing, beside `curl -o` of the same URL from the
// reference service. Keys and signatures are made by minisign itself. Times are wall-clock
// medians of interleaved repetitions, since the tools run as processes of their own.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"

namespace {

using namespace talvenor;
namespace fs = std::filesystem;

// 64u << 20 is 67,108,864 bytes. It must stay a multiple of 8, because the fixture fills the
// package in 8-byte steps.
constexpr std::size_t kPackageSize = 64u << 20;

// Collects all the shell command's standard output. The exit status is dropped, so a command that
// fails leaves an empty or partial string for the caller to notice. Nothing is trimmed, hence
// `base64 -w0` in the callers, which prints a single line without a newline.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// For set-up steps that nothing can go on without: a non-zero status ends the whole run. With
// stdin at /dev/null, a tool that asks a question reads end of file instead of waiting.
void must(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Fixture {
  fs::path dir;
  fs::path package;
  shell::MinisignKey key;
  std::string signature_file;
  std::string base_url, ca;
  pid_t service = -1;

  Fixture() {
    char tmpl[] = "/tmp/talvenor-bench-update-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The service gets `area` as its updates directory, so the path below it has to match the tail
    // of url().
    fs::create_directories(dir / "area/linux/releases");
    package = dir / "area/linux/releases/package";
    {
      // The fixed seed gives the same package bytes in every run.
      std::mt19937_64 rng(1);
      std::string bytes(kPackageSize, '\0');
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      // The temporary stream closes at the end of this statement, so the file is complete before
      // minisign signs it.
      std::ofstream(package, std::ios::binary) << bytes;
    }
    // -W makes a key without a password, so the signing step below needs no input.
    must("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
    must("minisign -S -s " + (dir / "k.key").string() + " -m " + package.string() + " -x " +
         package.string() + ".minisig");
    key = shell::parse_public_key(capture("base64 -w0 " + (dir / "k.pub").string())).value();
    signature_file = read_file(package.string() + ".minisig");
    start_service();
  }
  // The guard matters: kill() with -1, the value before a fork and after a failed one, would
  // signal every process the user may signal.
  ~Fixture() {
    if (service > 0) ::kill(service, SIGTERM);
    fs::remove_all(dir);
  }

  void start_service() {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    service = ::fork();
    // If node cannot be executed, _exit leaves the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    if (service == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::string main = std::string(TALVENOR_SOURCE_DIR) + "/service/src/main.js";
      std::string area = (dir / "area").string();
      ::execlp("node", "node", main.c_str(), "--seed", "none", "--updates-dir", area.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The service announces itself with one line on its stdout. The parent has closed its own
    // write end, so a child that dies early ends this read with end of file instead of blocking it
    // forever.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    auto field = [&](std::string_view name) {
      auto at = line.find("\"" + std::string(name) + "\":\"");
      if (at == std::string::npos) return std::string();
      // Skips the name, its two quotes, the colon and the value's opening quote: 8 + 4 = 12
      // characters for base_url. The value then runs to the next quote, with no unescaping.
      at += name.size() + 4;
      return line.substr(at, line.find('"', at) - at);
    };
    base_url = field("base_url");
    ca = field("ca");
    // Also catches a failed exec, since no line then arrives and the field comes back empty.
    if (base_url.empty()) {
      std::fprintf(stderr, "the reference service did not start\n");
      std::exit(1);
    }
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  std::string url() const { return base_url + "/talvenor/updates/linux/releases/package"; }
};

// Built on the first call, which main makes before any benchmark runs, so key making and service
// start stay out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void OursVerify(benchmark::State& state) {
  Fixture& f = fixture();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    // The signature is parsed and the package read again on each pass, as a newly started minisign
    // has to do.
    auto sig = shell::parse_signature(read_file(f.package.string() + ".minisig")).value();
    int fd = ::open(f.package.c_str(), O_RDONLY);
    shell::Blake2b512 h;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    ::close(fd);
    if (!shell::verify(f.key, sig, h.final())) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void MinisignVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd = "minisign -V -H -q -p " + (f.dir / "k.pub").string() + " -m " +
                          f.package.string() + " -x " + f.package.string() + ".minisig";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void OursDownloadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  shell::UpdateCandidate c{"1.0.0", std::nullopt, f.url(), ""};
  c.signature = capture("base64 -w0 " + f.package.string() + ".minisig");
  const std::string target = (f.dir / "installed").string();
  for (auto _ : state) {
    // A context whose run() has finished needs a restart before reuse, so each pass takes a new
    // one. The client is new too, as each curl process starts from nothing.
    boost::asio::io_context io;
    auto client = net::build_http_client(net::default_http_options()).value();
    std::expected<void, std::string> result = std::unexpected("not run");
    boost::asio::co_spawn(
        io, shell::install_package(*client, c, f.key, kPackageSize, target),
        [&result](std::exception_ptr, std::expected<void, std::string> r) { result = std::move(r); });
    // Returns once no work is left, so the locals handed to the coroutine outlive it.
    io.run();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void CurlDownload(benchmark::State& state) {
  Fixture& f = fixture();
  // --fail turns an HTTP error status into a non-zero exit; otherwise a saved error page would
  // count as a download.
  const std::string cmd = "curl -s --fail --cacert " + f.ca + " -o " +
                          (f.dir / "curl-out").string() + " " + f.url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

BENCHMARK(OursVerify)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MinisignVerify)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OursDownloadAndVerify)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlDownload)->UseRealTime()->Unit(benchmark::kMillisecond);

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the median under the bare function name, without the suffix UseRealTime adds, so main
  // can look it up by that name.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> median;
};

}  // namespace

int main(int argc, char** argv) {
  fixture();
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  // The defaults go in ahead of the user's own flags, so a flag repeated on the command line is
  // parsed later and wins.
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  // Counted before the closing null is added, as argc leaves it out.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs, double goal) {
    // A benchmark left out by a filter reads as 0 here, and its ratio is not printed. Medians of
    // 130 and 100 ms would print 1.30; a missed goal does not change the exit status.
    double a = reporter.median[ours], b = reporter.median[theirs];
    if (a > 0 && b > 0)
      std::printf("ratio %s / %s = %.2f (goal <= %.1f)\n", ours, theirs, a / b, goal);
  };
  ratio("OursVerify", "MinisignVerify", 1.0);
  ratio("OursDownloadAndVerify", "CurlDownload", 1.2);
  benchmark::Shutdown();
  return 0;
}
