// The sidebar's JSON as the page reads it after every applied message: the view of the sidebar
// benchmark's large account (2,000 channels, 500 direct and group conversations with presence for
// every partner) written by our writer, beside boost::json::serialize of the same records held as
// a boost::json::value built beforehand. The goal: at most twice Boost's time and at most 2 ms.
// The whole command (build and write) is shown beside them.

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bridge/view_commands_lists.hpp"
#include "channels/large_account.hpp"
#include "codec/bench_common.hpp"
#include "codec/codec.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/client_core.hpp"

namespace {

using namespace talvenor;

using bench::numbered;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  common::Uuid account = numbered(0xac, 1);
  features::channels::SidebarView view;
  boost::json::value tree;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-sidebar-json-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    manager::CoreConfig config;
    config.data_dir = dir;
    core = manager::make_core(config, {}, {}).value();

    auto shared = std::make_shared<state::SharedAccountState>();
    shared->value = bench::large_account_state();

    manager::AccountEntry entry;
    entry.record.id = account;
    entry.runtime_state = shared;
    core->append_entry(std::move(entry));

    view = features::channels::build_sidebar(*core, account).value();
    std::string json;
    codec::write_json_record(view, json);
    tree = boost::json::parse(json);
  }
  ~Fixture() {
    core.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SidebarJson(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    codec::write_json_record(f.view, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SidebarJson)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string out = boost::json::serialize(f.tree);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMicrosecond);

void BM_CoreSidebar(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto json = bridge::sidebar_view_json(*f.core, f.account);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_CoreSidebar)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(argc, argv,
                                          {{"BM_SidebarJson", {"BM_BoostJsonSerialize", 0.5}}});
}
