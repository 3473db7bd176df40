#pragma once
// A channel's details as the details panel shows them: label, topic, counters, the people in it
// with their presence, the user's own settings and role, and what the user may do with it. Built
// from the account's in-memory state only; the avatars it still lacks are asked for afterwards.
//
//   auto details = resolve_channel(core, account, channel);
//   std::string json = write_channel_details_view(*details);
//
// Thread rules: resolve_channel never waits; it takes the account list's lock and the account
// state's read lock (after the guest checks, which take their own) and releases them before it
// returns, so its caller must hold neither.

#include <string>

#include "codec/json_writer.hpp"
#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

using model::rest::ChannelDetailsView;

Result<ChannelDetailsView> resolve_channel(const manager::ClientCore& core, const Uuid& account,
                                           const Uuid& channel);

// The details under the account state's read lock, which the caller holds: the rights, the
// members without the user, and the presence of those with an entry.
std::optional<ChannelDetailsView> channel_details_of(const state::AccountState& state,
                                                     const Uuid& account, const Uuid& channel,
                                                     common::Timestamp now);

std::string write_channel_details_view(const ChannelDetailsView& details);
void write_role_entry(codec::JsonWriter& w, model::ChannelRole role);
void write_people_entry(codec::JsonWriter& w, std::string_view key,
                        std::span<const model::rest::PersonView> people);
void write_presence_list_entry(codec::JsonWriter& w, std::string_view key,
                               std::span<const model::rest::PresenceView> presence);

}  // namespace talvenor::features::channels
