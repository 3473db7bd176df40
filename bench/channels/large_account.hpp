/*
 * Builds one fixed account in memory, so that repeated runs measure the same data. numbered()
 * turns a tag and an index into an id, and large_account_state() uses it for users (tag 0x05) and
 * channels (0xc4), so later steps can name a record by its index without a lookup. One loop makes
 * the channels first and the conversations after them, and can hand out each record as a store
 * write too, so that memory and file hold the same account.
 */
#pragma once
// The large account the sidebar benchmarks share: 2,000 channels and 500 direct and group
// conversations, 5,000 users in the directory, presence for the 500 partners, 100 channels in
// custom sections, 300 unread, one draft, one with mentions, one active.

#include <cstdint>
#include <string>
#include <vector>

#include "state/account_state.hpp"
#include "store/store.hpp"

namespace talvenor::bench {

inline constexpr int kSidebarChannels = 2000;
inline constexpr int kSidebarConversations = 500;
inline constexpr int kSidebarUsers = 5000;

// Spreads n big-endian over the last four bytes, so distinct indexes under one tag give distinct
// ids: 1234 is 0x04d2 and puts 0x04 in byte 14 and 0xd2 in byte 15.
inline common::Uuid numbered(std::uint8_t tag, int n) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// The state; with `writes`, the channel records also as store writes.
inline state::AccountState large_account_state(std::vector<store::StoreWrite>* writes = nullptr) {
  static const char* const kWords[] = {"deploy", "Design", "ops", "Release", "lunch",  "Metrics",
                                       "infra",  "Sales",  "web", "Mobile",  "budget", "Travel"};
  state::AccountState s;
  model::Me me;
  me.user.id = numbered(0x05, 0);
  me.user.display_name = "Me";
  me.company.name = "Acme";
  s.me = me;
  for (int i = 0; i < kSidebarUsers; ++i) {
    model::User u;
    u.id = numbered(0x05, i);
    u.display_name = std::string(kWords[i % 12]) + " Person " + std::to_string(i);
    s.users.emplace(u.id, u);
  }
  for (int i = 0; i < kSidebarChannels + kSidebarConversations; ++i) {
    store::ChannelRecord r;
    r.id = numbered(0xc4, i);
    r.known = true;
    r.last_seq = 100;
    r.last_read_seq = i % 8 == 0 && i < 2400 ? 90 : 100;  // 300 unread
    // One microsecond apart, so no two records tie and a higher index is more recent.
    r.last_activity = common::Timestamp{1'700'000'000'000'000 + i};
    if (i < kSidebarChannels) {
      r.kind = i % 5 == 0 ? model::ChannelKind::Private : model::ChannelKind::Public;
      r.name = std::string(kWords[i % 12]) + "-" + std::to_string(i);
      r.topic = "What the " + *r.name + " channel is about";
      r.member_count = 40;
      if (i % 20 == 1) r.section = std::string("Team ") + kWords[i % 7];  // 100 filed
    } else {
      // Partners run from 1 to 500, because user 0 has the id of Me. The third member of a group
      // lies 1000 further on, still inside the directory.
      const int partner = 1 + (i - kSidebarChannels);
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
    // Has to come before the next line, which moves r away.
    if (writes) writes->push_back(store::put_channel(r));
    s.channels.emplace(r.id, std::move(r));
  }
  s.active_channel = numbered(0xc4, 42);
  s.connection = state::ConnectionState::Online;
  return s;
}

}  // namespace talvenor::bench
