// The sidebar of a large account built from memory (2,000 channels, 500 direct and group
// conversations, 5,000 users in the directory, presence for the 500 partners, 100 channels in
// custom sections, 300 unread, one active) beside a floor in the same run: the store's own
// load_channels() of the same 2,500 records from the account's file, page cache warm. The goal:
// building the whole view costs no more than loading its records once, and at most 1 ms.

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "channels/large_account.hpp"
#include "codec/bench_common.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/client_core.hpp"
#include "store/store.hpp"

namespace {

using namespace talvenor;

using bench::numbered;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  std::optional<store::SqliteStore> db;
  common::Uuid account = numbered(0xac, 1);

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-sidebar-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    manager::CoreConfig config;
    config.data_dir = dir;
    core = manager::make_core(config, {}, {}).value();

    auto shared = std::make_shared<state::SharedAccountState>();
    std::vector<store::StoreWrite> writes;
    shared->value = bench::large_account_state(&writes);

    const auto path = store::account_store_path(dir, account);
    db.emplace(store::open_store_file(path).value());
    (void)db->apply_writes(std::move(writes));

    manager::AccountEntry entry;
    entry.record.id = account;
    entry.runtime_state = shared;
    core->append_entry(std::move(entry));
  }
  ~Fixture() {
    core.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildSidebar(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto view = features::channels::build_sidebar(*f.core, f.account);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_BuildSidebar)->Unit(benchmark::kMicrosecond);

void BM_StoreLoadChannels(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto records = f.db->load_channels();
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_StoreLoadChannels)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(argc, argv,
                                          {{"BM_BuildSidebar", {"BM_StoreLoadChannels", 1.0}}});
}
