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

#include "codec/bench_common.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/client_core.hpp"
#include "store/store.hpp"

namespace {

using namespace talvenor;

constexpr int kChannels = 2000;
constexpr int kConversations = 500;
constexpr int kUsers = 5000;

common::Uuid numbered(std::uint8_t tag, int n) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

const char* const kWords[] = {"deploy", "Design", "ops",   "Release", "lunch",  "Metrics",
                              "infra",  "Sales",  "web",   "Mobile",  "budget", "Travel"};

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
    state::AccountState& s = shared->value;
    model::Me me;
    me.user.id = numbered(0x05, 0);
    me.user.display_name = "Me";
    me.company.name = "Acme";
    s.me = me;
    for (int i = 0; i < kUsers; ++i) {
      model::User u;
      u.id = numbered(0x05, i);
      u.display_name = std::string(kWords[i % 12]) + " Person " + std::to_string(i);
      s.users.emplace(u.id, u);
    }
    std::vector<store::StoreWrite> writes;
    for (int i = 0; i < kChannels + kConversations; ++i) {
      store::ChannelRecord r;
      r.id = numbered(0xc4, i);
      r.known = true;
      r.last_seq = 100;
      r.last_read_seq = i % 8 == 0 && i < 2400 ? 90 : 100;  // 300 unread
      r.last_activity = common::Timestamp{1'700'000'000'000'000 + i};
      if (i < kChannels) {
        r.kind = i % 5 == 0 ? model::ChannelKind::Private : model::ChannelKind::Public;
        r.name = std::string(kWords[i % 12]) + "-" + std::to_string(i);
        r.topic = "What the " + *r.name + " channel is about";
        r.member_count = 40;
        if (i % 20 == 1) r.section = std::string("Team ") + kWords[i % 7];  // 100 filed
      } else {
        const int partner = 1 + (i - kChannels);
        if (i % 4 == 0) {
          r.kind = model::ChannelKind::Group;
          r.members = {me.user.id, numbered(0x05, partner), numbered(0x05, partner + 1000)};
        } else {
          r.kind = model::ChannelKind::Dm;
          r.members = {me.user.id, numbered(0x05, partner)};
        }
        r.member_count = static_cast<std::uint32_t>(r.members.size());
        protocol::Presence p;
        p.user = numbered(0x05, partner);
        p.state = partner % 3 == 0 ? model::PresenceState::Active : model::PresenceState::Away;
        s.presence.emplace(p.user, p);
      }
      if (i == 7) r.draft = "unsent";
      if (i == 1234) r.mention_count = 2;
      writes.push_back(store::put_channel(r));
      s.channels.emplace(r.id, std::move(r));
    }
    s.active_channel = numbered(0xc4, 42);
    s.connection = state::ConnectionState::Online;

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
