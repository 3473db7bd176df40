// The two checks every view, send and upload makes before it touches an account and a channel
// (ensure_account_usable, then ensure_guest_channel_access) for a managed guest among 20 accounts
// with 100 leases, beside a floor in the same run: one uncontended std::mutex and one std::map
// find. The goal: the pair costs at most twice the floor (the printed floor / pair ratio at least 0.5).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "codec/bench_common.hpp"
#include "manager/client_core.hpp"

namespace {

using namespace talvenor;

common::Uuid numbered(std::uint8_t tag, int n) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  common::Uuid guest = numbered(0xac, 19);  // the last of the list
  common::Uuid channel = numbered(0xc4, 7);

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-guest-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    manager::CoreConfig config;
    config.data_dir = dir;
    manager::LocalPrefs prefs;
    for (int i = 0; i < 100; ++i) {
      manager::GuestLease lease;
      lease.identity_id = numbered(0x1d, i);
      for (int c = 0; c < 10; ++c) lease.projects[numbered(0xc4, c)] = std::nullopt;
      prefs.guest_leases[i == 99 ? guest : numbered(0x1e, i)] = lease;
    }
    core = manager::make_core(config, {}, std::move(prefs)).value();
    for (int i = 0; i < 20; ++i) {
      manager::AccountEntry entry;
      entry.record.id = numbered(0xac, i);
      entry.record.managed_guest = entry.record.id == guest;
      entry.record.user_id = numbered(0x05, i);
      auto& s = entry.runtime_state->value;
      s.connection = state::ConnectionState::Online;
      model::Me me;
      me.user.id = entry.record.user_id;
      me.user.role = model::Role::Guest;
      s.me = me;
      entry.runtime = engine::RuntimeHandle{};
      core->append_entry(std::move(entry));
    }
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

void BM_GuestChecks(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto usable = manager::ensure_account_usable(*f.core, f.guest);
    auto granted = manager::ensure_guest_channel_access(*f.core, f.guest, f.channel);
    if (!usable || !granted) state.SkipWithError("a check failed");
    benchmark::DoNotOptimize(usable);
    benchmark::DoNotOptimize(granted);
  }
}
BENCHMARK(BM_GuestChecks);

void BM_MutexAndMapFind(benchmark::State& state) {
  std::mutex mutex;
  std::map<common::Uuid, int> leases;
  for (int i = 0; i < 100; ++i) leases[numbered(0x1e, i)] = i;
  const common::Uuid key = numbered(0x1e, 57);
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    auto it = leases.find(key);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MutexAndMapFind);

}  // namespace

int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(argc, argv,
                                          {{"BM_GuestChecks", {"BM_MutexAndMapFind", 0.5}}});
}
