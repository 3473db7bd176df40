#pragma once
// The end of a session that moved to another service address, and the reminders of saved
// messages shown as notifications, each once.
//
// Thread rules: the engine's strand only.

#include <string_view>

#include "engine/engine.hpp"

namespace talvenor::engine {

// A valid address becomes the engine's service; an invalid one is logged and the old one kept.
// Either way the runtime reconnects at once.
void follow_move(Engine& engine, std::string_view url);

// Notifications for saved messages whose reminder is due and not shown yet; the shown ones are
// kept in the meta (a failed write only means they may show again after a restart).
void show_due_reminders(Engine& engine, common::Timestamp now);

}  // namespace talvenor::engine
