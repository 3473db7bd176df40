#pragma once
// The inline view commands around the conversation: the sidebar and the active account, a
// channel's details from memory, the quick switcher, saved and planned messages, drafts, a
// message's own markdown, and message links. Each answers its JSON text from the account state
// and the local store only; nothing waits for the network.
//
//   auto json = quick_switch_view_json(*core, "#gen");   // {"query":"#gen","items":[…]}
//
// Thread rules: run on the invoking thread. The account-list lock is held only to copy an
// account's handles (state, store, runtime sender); store reads run after it is released and
// outside the account state's read lock, which is held only while what the view needs is copied.
// Runtime commands are offered without waiting, after every lock is released.

#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "manager/client_core.hpp"
#include "state/core_error.hpp"

namespace talvenor::bridge {

state::Result<std::string> sidebar_view_json(const manager::ClientCore& core,
                                             const common::Uuid& account);
// Makes the account the active one, marks it used now, tells its runtime (automatic activation
// on) and reorders the active runtimes; answers the sidebar built before any of it.
state::Result<std::string> set_active_account(manager::ClientCore& core,
                                              const common::Uuid& account);
state::Result<std::string> channel_details_json(const manager::ClientCore& core,
                                                const ChannelArgs& args);
state::Result<std::string> quick_switch_view_json(const manager::ClientCore& core,
                                                  std::string_view query);
state::Result<std::string> saved_items_json(const manager::ClientCore& core,
                                            const common::Uuid& account);
state::Result<std::string> scheduled_messages_json(const manager::ClientCore& core,
                                                   const common::Uuid& account);
// A JSON string: the draft, or "" when the channel, thread or draft is missing.
state::Result<std::string> draft_json(const manager::ClientCore& core, const DraftKeyArgs& args);
// A JSON string: the stored body by seq, else the outbox's new message by key.
state::Result<std::string> message_source_json(const manager::ClientCore& core,
                                               const SourceArgs& args);
// A JSON string: the link; Invalid "environment without talvenor" without a chat service.
state::Result<std::string> message_link_json(const manager::ClientCore& core, const SeqArgs& args);
// The target of the first account whose link the text is, or "null".
std::string resolve_link_json(const manager::ClientCore& core, std::string_view url);

}  // namespace talvenor::bridge
