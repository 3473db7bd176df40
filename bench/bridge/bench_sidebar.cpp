// The sidebar's JSON as the page reads it after every applied message: the view of an account
// with 2,000 channels and 500 direct and group conversations (presence for every partner, 100
// channels in custom sections, 300 unread, one draft, one active) written by our writer, beside
// boost::json::serialize of the same records held as a boost::json::value built beforehand. The
// goal: at most twice Boost's time and at most 2 ms. The whole command (build and write) is shown
// beside them.

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bridge/view_commands_lists.hpp"
#include "codec/bench_common.hpp"
#include "codec/codec.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/client_core.hpp"

namespace {

using namespace talvenor;

constexpr int kChannels = 2000;
constexpr int kConversations = 500;

common::Uuid numbered(std::uint8_t tag, int n) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

const char* const kWords[] = {"deploy", "Design", "ops", "Release", "lunch",  "Metrics",
                              "infra",  "Sales",  "web", "Mobile",  "budget", "Travel"};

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
    state::AccountState& s = shared->value;
    model::Me me;
    me.user.id = numbered(0x05, 0);
    me.user.display_name = "Me";
    me.company.name = "Acme";
    s.me = me;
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
        if (i % 20 == 1) r.section = std::string("Team ") + kWords[i % 7];  // 100 filed
      } else {
        const int partner = 1 + (i - kChannels);
        model::User u;
        u.id = numbered(0x05, partner);
        u.display_name = std::string(kWords[partner % 12]) + " Person " + std::to_string(partner);
        s.users.emplace(u.id, u);
        if (i % 4 == 0) {
          r.kind = model::ChannelKind::Group;
          r.members = {me.user.id, u.id, numbered(0x05, partner + 1000)};
        } else {
          r.kind = model::ChannelKind::Dm;
          r.members = {me.user.id, u.id};
        }
        protocol::Presence p;
        p.user = u.id;
        p.state = partner % 3 == 0 ? model::PresenceState::Active : model::PresenceState::Away;
        if (partner % 10 == 0) p.status = model::UserStatus{"travelling", "\xe2\x9c\x88", {}};
        s.presence.emplace(p.user, p);
      }
      if (i == 7) r.draft = "unsent";
      if (i == 1234) r.mention_count = 2;
      s.channels.emplace(r.id, std::move(r));
    }
    s.active_channel = numbered(0xc4, 42);
    s.connection = state::ConnectionState::Online;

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
