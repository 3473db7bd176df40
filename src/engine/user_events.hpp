#pragma once
// The user's own event stream (memberships, read positions, mentions, preferences, saved messages,
// profile) applied in user_seq order, and the small record operations the event paths share:
// confirming a read receipt, a presence as shown, calendar months.
//
// Thread rules: the engine's strand only; the account state's write lock is held while an event
// changes it and released before the store call.

#include <cstdint>

#include "engine/engine.hpp"
#include "protocol/presence.hpp"
#include "protocol/user_events.hpp"
#include "state/core_error.hpp"
#include "views/core_event.hpp"

namespace talvenor::engine {

// One event: true to go on with the page, false when events are missing (the connection is then
// closed with 1000 and the next hello asks again from the stored user_seq). Errors are the
// store's; what changed in memory stays.
state::Result<bool> apply_user_events(Engine& engine, protocol::UserEvent event);

// Drops every pending read with that id and stores the meta.
state::Result<void> confirm_pending_read(Engine& engine, const Uuid& read_id);

// The same time of day `months` calendar months earlier (day clamped to the month's length),
// within the timestamp range.
common::Timestamp subtract_months(common::Timestamp t, std::uint8_t months);


views::PresenceView presence_view_of(const protocol::Presence& presence, common::Timestamp now);

}  // namespace talvenor::engine
