#pragma once
// The shared state of one account: what the runtime knows of channels, users, presence and the
// connection, read by the user interface's view commands and written by the runtime.
//
// Thread rules: behind the std::shared_mutex of `SharedAccountState`; read under the shared lock,
// written under the exclusive one, never held across a suspension point or a store call.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "common/shared_text.hpp"
#include "common/uuid.hpp"
#include "model/rest/apps.hpp"
#include "model/rest/me.hpp"
#include "model/rest/people.hpp"
#include "model/user.hpp"
#include "protocol/presence.hpp"
#include "store/records.hpp"

namespace talvenor::state {

enum class ConnectionState : std::uint8_t {
  Idle,
  Connecting,
  Syncing,
  Online,
  Offline,
  SignInRequired,
  UpdateRequired,
};

// "idle", "connecting", … as the user interface names them (the names of its EnumTraits).
const char* connection_state_text(ConnectionState s);

struct TypingEntry {
  std::optional<std::uint64_t> thread_root_seq;
  std::chrono::steady_clock::time_point expiry;
  common::Uuid channel;
  common::Uuid user;
};

struct ThreadKey {
  common::Uuid channel;
  std::uint64_t root_seq = 0;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
};

struct ThreadKeyHash {
  std::size_t operator()(const ThreadKey& k) const {
    return std::hash<common::Uuid>{}(k.channel) ^ (std::hash<std::uint64_t>{}(k.root_seq) * 31);
  }
};

struct AccountState {
  std::optional<model::Me> me;
  std::vector<TypingEntry> typing;
  std::vector<store::SavedEntry> saved;
  std::vector<model::rest::UserGroup> user_groups;
  std::optional<std::pair<std::string, std::string>> company_logo;  // logo URL, data URL
  std::optional<std::uint32_t> edit_window_seconds;
  std::unordered_map<common::Uuid, store::ChannelRecord> channels;
  std::unordered_map<common::Uuid, model::User> users;
  std::unordered_map<common::Uuid, protocol::Presence> presence;
  std::unordered_map<ThreadKey, store::ThreadState, ThreadKeyHash> threads;
  // User id → (avatar URL, the picture as a "data:" URL); the data URL is shared with every
  // snapshot that shows it.
  std::unordered_map<common::Uuid, std::pair<std::string, common::SharedText>> avatars;
  // The known bots of a channel, by channel id: mentions of them are labelled as bots.
  std::unordered_map<common::Uuid, std::vector<model::rest::ChannelBot>> channel_bots;
  std::unordered_set<std::string> pictures;
  std::optional<std::uint8_t> retention_months;
  bool team_drive = false;
  std::optional<common::Uuid> active_channel;
  ConnectionState connection = ConnectionState::Idle;
};

// The state with its lock, in shared ownership between the runtime, its handle and the views.
struct SharedAccountState {
  mutable std::shared_mutex lock;
  AccountState value;
};

// A deep copy taken under the read lock, for view commands that walk many channels.
AccountState clone_account_state(const SharedAccountState& state);

}  // namespace talvenor::state

template <>
struct talvenor::codec::EnumTraits<talvenor::state::ConnectionState> {
  static constexpr std::string_view name = "ConnectionState";
  static constexpr std::array<std::string_view, 7> names = {
      "idle", "connecting", "syncing", "online", "offline", "signInRequired", "updateRequired"};
};
