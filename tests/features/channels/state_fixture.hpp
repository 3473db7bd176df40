#pragma once
// In-memory account states for the builders: numbered users and channels, a signed-in user.

#include <optional>
#include <string>
#include <vector>

#include "state/account_state.hpp"

namespace talvenor::features::channels::testing {

inline const common::Timestamp kNow{1'800'000'000'000'000};

inline common::Uuid id(int n) {
  common::Uuid u;
  u.bytes[0] = 0x10;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// User n is named `name`; the profile, when set, is user 1's.
struct StateBuilder {
  state::AccountState s;

  StateBuilder& me(model::Role role = model::Role::Member, std::string company = "Acme") {
    model::Me m;
    m.user.id = id(1);
    m.user.display_name = "Me";
    m.user.role = role;
    m.company.name = std::move(company);
    s.me = m;
    s.users[id(1)] = m.user;
    return *this;
  }
  StateBuilder& user(int n, std::string name, model::Role role = model::Role::Member) {
    model::User u;
    u.id = id(n);
    u.display_name = std::move(name);
    u.role = role;
    s.users[u.id] = u;
    return *this;
  }
  StateBuilder& presence(int n, model::PresenceState state) {
    protocol::Presence p;
    p.user = id(n);
    p.state = state;
    s.presence[p.user] = p;
    return *this;
  }
  // A known channel numbered n (ids from 100 on, apart from the users').
  store::ChannelRecord& channel(int n, model::ChannelKind kind,
                                std::optional<std::string> name = std::nullopt,
                                std::vector<int> members = {}) {
    store::ChannelRecord r;
    r.id = id(100 + n);
    r.kind = kind;
    r.name = std::move(name);
    for (int m : members) r.members.push_back(id(m));
    r.member_count = static_cast<std::uint32_t>(r.members.size());
    r.known = true;
    return s.channels[r.id] = r;
  }
};

}  // namespace talvenor::features::channels::testing
