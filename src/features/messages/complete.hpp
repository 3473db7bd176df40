#pragma once
// Mention completion for the composer: the trigger character, "@" or "#", with what the user
// typed after it gives broadcasts, user groups, people (the channel's members first), channels
// and the channel's apps, each with the token that stands for it in a message body. People come
// from the local store; for "@" the service's directory is asked as well when few are known
// locally, and those it finds are written into the store for the next time.
//
//   auto json = co_await core_complete(core, account, channel, "@an");
//   // [{"target":{"type":"user","id":"…"},"label":"Anna","detail":"anna@x.org","insert":"<@…>"}]
//
// Thread rules: complete_mentions copies what it needs under the account list's lock and the
// state's read lock, and queries the store after releasing both. core_complete is a coroutine on
// the core's executor; no lock is held while it waits for the service.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "model/rest/ui.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::messages {

inline constexpr std::size_t kChannelCandidates = 20;
inline constexpr std::size_t kGroupCandidates = 5;
inline constexpr std::size_t kPersonCandidates = 20;
inline constexpr std::size_t kBotCandidates = 20;
inline constexpr std::size_t kDirectoryLimit = 20;
// With this many people found locally the directory is not asked.
inline constexpr std::size_t kEnoughLocalPeople = 8;
inline constexpr std::chrono::milliseconds kDirectoryTimeLimit{2000};

// A person as a mention candidate: the name, the address as detail, "<@id>" to insert.
model::rest::CompletionItem person_item(const model::User& user);

// The local candidates: UnknownAccount, or the store's error.
state::Result<std::vector<model::rest::CompletionItem>> complete_mentions(
    const manager::ClientCore& core, const common::Uuid& account, const common::Uuid& channel,
    std::string_view prefix);

// The JSON array of the local (or, after asking the directory, the refreshed) candidates
// followed by the channel's apps. Directory and app failures only leave their candidates out.
boost::asio::awaitable<state::Result<std::string>> core_complete(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::string prefix);

}  // namespace talvenor::features::messages
