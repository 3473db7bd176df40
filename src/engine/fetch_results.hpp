#pragma once
// Applying what the fetch tasks bring back: profiles, channels, message pages, threads, users,
// saved items, followed threads, groups, the directory and images go into the account state and
// the store, one batch per result, and the view events follow once the batch is written.
//
//   auto outputs = apply_fetch_result(engine, std::move(outcome));  // connection.hpp
//
// Thread rules: the engine's strand only, with the fetch generation's mutex held (by
// apply_fetch_result); the account state's lock is never held across a store call except for the
// followed threads, which read stored replies under it.

#include <optional>

#include "engine/engine.hpp"
#include "views/core_event.hpp"

namespace talvenor::engine {

// The engine's outputs after applying one result to its request; the request leaves the set of
// fetches in flight whatever the result.
std::vector<EngineOutput> handle_fetch_result(Engine& engine, FetchKind request, FetchResult result,
                                              Instant now);

// A page of a channel's history: its messages stored, and the channel's bookkeeping moved (a
// latest page takes every event up to the channel's last seq as applied; the floor only moves
// down). Only the store's error comes back.
state::Result<void> apply_message_page(Engine& engine, const Uuid& channel,
                                       model::rest::MessagePage page, bool latest);

// The active channel when its record lists the user among its members.
std::optional<Uuid> active_channel_has_member(const std::optional<Uuid>& active,
                                              const state::AccountState& state, const Uuid& user);

// The account's badge: mentions summed (saturating) and whether anything unmuted is unread;
// hidden channels without mentions count for nothing.
views::BadgeCounts badge_totals(const state::AccountState& state);

}  // namespace talvenor::engine
