#pragma once
// Keeping a connected account caught up: channels with missing events get a websocket catch-up
// (at most four at a time) or, when far behind or never synced, one fresh REST page; read
// receipts go out paced per channel and thread; the presence subscription and the warm channel
// list follow what the user looks at; local retention runs once a day. Also two small helpers
// the engine shares: data URLs of images, taking a channel's record out of the map, and dropping
// the people a guest's revoked channel showed.
//
//   request_gap_repair(engine, channel, engine.now());  // after a batch that left gaps
//
// Thread rules: the engine's strand only; the account state's lock is taken for short lookups
// and never across a store call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.hpp"

namespace talvenor::engine {

inline constexpr std::size_t kCatchUpsInFlight = 4;
// More missing events than this are fetched as the latest page instead.
inline constexpr std::uint64_t kWebsocketCatchUpMax = 999;
inline constexpr std::size_t kPresenceSubUsers = 500;
inline constexpr auto kPresenceSubInterval = std::chrono::seconds(1);
inline constexpr std::int64_t kDirectoryMaxAgeSeconds = 21600;
inline constexpr auto kRetentionInterval = std::chrono::seconds(86400);

void request_gap_repair(Engine& engine, const Uuid& channel, Instant now);
// Starts queued catch-ups while fewer than four are outstanding.
void drain_catch_up_queue(Engine& engine, Instant now);
void send_pending_reads(Engine& engine, Instant now);
void send_presence_subscription(Engine& engine, Instant now);
void send_channels_warm(Engine& engine, Instant now);
void request_directory_if_due(Engine& engine, common::Timestamp wall_now);
// A read the service has not confirmed yet, so that a fetched record does not undo it.
void apply_pending_read_to_record(store::ChannelRecord& record,
                                  const std::vector<store::PendingRead>& pending_reads);
// Deletes local messages older than the account's retention setting, at most once a day; a
// failing pass is tried again at the next call.
void apply_retention_if_due(Engine& engine, common::Timestamp wall_now);

// "data:<mime>;base64,<standard base64 with padding>".
std::string to_data_url(std::string_view mime, std::span<const std::uint8_t> bytes);
std::optional<store::ChannelRecord> remove_channel_record(
    std::unordered_map<Uuid, store::ChannelRecord>& channels, const Uuid& id);
// Forgets every user, avatar, presence and user group (a guest may have seen them only through
// the channel it lost) and adds the writes that do the same in the store. Me stays, in memory
// and in the store: the account's own user is no one the channel showed. Under the account
// state's write lock.
void forget_people(state::AccountState& state, std::vector<store::StoreWrite>& writes);

}  // namespace talvenor::engine
