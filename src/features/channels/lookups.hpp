#pragma once
// What the channel commands and their neighbours share: lookups in an account's in-memory state
// (a channel's kind, people records, the user's own id, an existing direct conversation), the
// avatar requests the views need, the rules for channel names and topics, and the two ways a
// channel changed at the service reaches the account's runtime (fetched again, or handed over as
// the service answered it).
//
//   auto name = normalize_channel_name(" #General ");           // "general"
//   auto kind = find_channel(core, account, channel);           // Invalid "unknown channel"
//   auto done = co_await reload_channel(core, account, channel);
//
// Thread rules: the synchronous lookups may run on any thread; each takes the account list's lock
// and then the account state's read lock and releases both before it returns, so a caller must
// hold neither. The coroutines run on the core's executor (the runtime's queue is used only
// there) and hold no lock while a request or the runtime's answer is on its way.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/oneshot.hpp"
#include "common/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/rest.hpp"
#include "manager/client_core.hpp"
#include "model/channel.hpp"
#include "model/rest/channels.hpp"
#include "model/rest/ui.hpp"
#include "model/user.hpp"
#include "state/account_state.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::channels {

namespace asio = boost::asio;
using common::Uuid;
template <class T>
using Result = state::Result<T>;

// The kind of a channel the account's runtime holds; Invalid "unknown channel" otherwise.
Result<model::ChannelKind> find_channel(const manager::ClientCore& core, const Uuid& account,
                                        const Uuid& channel);

// One people record a given user, in order, duplicates kept; the given records win over the
// account's directory.
Result<std::vector<model::rest::PersonView>> resolve_people(const manager::ClientCore& core,
                                                            const Uuid& account,
                                                            std::span<const model::User> users);

// The signed-in user's id, none before the profile is known.
Result<std::optional<Uuid>> account_own_user_id(const manager::ClientCore& core,
                                                const Uuid& account);

// A direct conversation with the user that belongs to no guest project, as the runtime knows it.
Result<std::optional<Uuid>> find_dm_channel_with(const manager::ClientCore& core,
                                                 const Uuid& account, const Uuid& user);

// Asks the runtime, without waiting, for the avatars of those users that have one not yet
// cached from the same URL; any problem means nothing is asked.
void request_user_avatars(const manager::ClientCore& core, const Uuid& account,
                          std::span<const Uuid> users);

// Trimmed, without leading "#", lower-cased; Invalid "must not be empty", "longer than 80" (bytes)
// or "has an invalid format".
Result<std::string> normalize_channel_name(std::string_view text);
// Trimmed, at most 250 characters without control characters; an empty topic is fine.
Result<std::string> validate_channel_topic(std::string_view text);

// "/channels/{id}".
std::string channel_path(const Uuid& channel);

// GET /channels/{id}; when the answer carries the user's membership, the runtime applies it
// before this returns.
asio::awaitable<Result<void>> reload_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel);

// ChannelUpdated with the channel, then the runtime's answer, which comes once it holds it.
asio::awaitable<Result<void>> send_channel_to_engine(engine::RuntimeHandle handle,
                                                     model::rest::MyChannel channel);

// One send of a request whose answer is a channel with the user's membership; "Content-Type"
// only with a body.
asio::awaitable<Result<model::rest::MyChannel>> request_my_channel(
    engine::ApiClient client, net::http::verb method, std::string path,
    std::optional<std::string> body);

namespace detail {

// The account test of every lookup: `visit` runs under the account list's lock and the account
// state's read lock; UnknownAccount when the account does not count.
Result<void> with_account_state(
    const manager::ClientCore& core, const Uuid& account,
    const std::function<void(const manager::AccountEntry&, const state::AccountState&)>& visit);

// Sends a command that carries the sending end of `done`, waiting for room, then waits for the
// runtime's signal; a closed queue or a dropped signal is RuntimeStopped.
asio::awaitable<Result<void>> send_and_wait(engine::CommandSender commands,
                                            engine::EngineCommand command,
                                            common::OneshotReceiver<std::monostate> done);

}  // namespace detail

}  // namespace talvenor::features::channels
