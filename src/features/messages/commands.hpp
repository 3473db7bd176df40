#pragma once
// The message commands of the user interface: sending and planning drafts, editing, deleting and
// reacting, the outbox and composer drafts, read state, saved messages and pins. Everything the
// user typed is checked here before the account is looked up; a new message's body and
// attachments are checked by the runtime, which owns the outbox. Commands that change something
// at the service (saving, pinning) send their request first and hand the runtime its copy only
// after the service has accepted; a later failure is still the command's answer.
//
//   auto key = co_await core_send(core, account, channel, Draft{.body = "lunch @here"});
//   // the runtime holds the message in its outbox under `key` and sends it in its turn
//
// Thread rules: coroutines on the core's executor (the runtimes' command queues are used only
// there). No lock is held across a suspension: the guest wait takes the core's locks for one try
// at a time and sleeps without them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "state/core_error.hpp"
#include "store/records.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::messages {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<state::Result<T>>;

// A message to send: its text, Drive files and cards (in that order as attachments), a thread
// root for a reply and a time for a planned send.
struct Draft {
  std::string body;
  std::optional<std::uint64_t> thread_root_seq;
  std::vector<engine::FileRef> files;
  std::vector<engine::DraftCard> cards;
  std::optional<common::Timestamp> send_at;
};

// ---- hand-over steps, shared with other features ----

// Sends the draft to the runtime and waits for its answer: the new outbox key, or the runtime's
// refusal ("invalid: …", "store: …"). A closed queue or a dropped reply: RuntimeStopped.
Task<common::Uuid> submit_draft(engine::RuntimeHandle handle, common::Uuid channel, Draft draft);
// The same for an Edit, Delete or Reaction row of the outbox.
Task<void> submit_mutation(engine::RuntimeHandle handle, common::Uuid channel,
                           store::OutboxPayload payload);

// ---- the guest wait of a send ----

inline constexpr std::chrono::seconds kGuestWait{10};
inline constexpr std::chrono::milliseconds kGuestRetry{50};

// What a look at the account finds after it was not usable.
enum class NotUsable { Wait, UnknownAccount, SignInRequired };

struct UsableSeams {
  // Whether the account can be used now.
  std::function<state::Result<void>()> usable;
  // Asked after `usable` gave SignInRequired: whether a guest connection is still coming up.
  std::function<NotUsable()> recheck;
};

// Tries until the account is usable, for at most kGuestWait on the clock's monotonic time,
// sleeping kGuestRetry between tries on the clock's timers; "invalid: guest_connection_pending"
// when the time passes first.
Task<void> wait_until_usable(const UsableSeams& seams, const common::Clock& clock);

// ---- the commands ----

Task<common::Uuid> core_send(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                             common::Uuid channel, Draft draft,
                             const common::Clock& clock = common::system_clock());

Task<void> core_edit(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                     common::Uuid channel, std::uint64_t seq, std::string body);
Task<void> core_delete(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                       common::Uuid channel, std::uint64_t seq);
Task<void> core_react(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                      common::Uuid channel, std::uint64_t seq, std::string emoji, bool add);

Task<void> core_retry(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                      common::Uuid key);
Task<void> core_discard(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                        common::Uuid key);
Task<void> core_send_now(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                         common::Uuid key);
// A blank text clears the draft; with a thread root the draft is that thread's.
Task<void> core_set_draft(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                          common::Uuid channel, std::string text,
                          std::optional<std::uint64_t> thread_root);

Task<void> core_mark_read(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                          common::Uuid channel, std::uint64_t seq);
Task<void> core_mark_unread(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                            common::Uuid channel, std::uint64_t seq);
Task<void> core_mark_thread_read(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 common::Uuid channel, std::uint64_t root_seq, std::uint64_t seq);

Task<void> core_save(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                     common::Uuid channel, std::uint64_t seq,
                     std::optional<common::Timestamp> remind_at);
Task<void> core_unsave(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                       common::Uuid channel, std::uint64_t seq);
Task<void> core_pin(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                    common::Uuid channel, std::uint64_t seq, bool pinned);

// The body of a save: {} without a reminder, {"remind_at":"…Z"} with one.
std::string save_body(std::optional<common::Timestamp> remind_at);

}  // namespace talvenor::features::messages
