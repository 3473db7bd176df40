#pragma once
// New places to talk: a direct conversation with one person (an existing one is reused), a group
// conversation with two to eight, or a named public or private channel. The service makes it
// with POST /channels; the answer reaches the runtime before the channel's id is answered, so
// the user interface can open it at once.
//
//   auto id = co_await open_conversation(core, account, {bob});          // reused when it exists
//   auto id = co_await create_channel(core, account, {" #Ops ", false}, std::nullopt);
//
// Thread rules: coroutines on the core's executor; the lookups take their locks for a moment,
// none is held while the request is on its way.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

inline constexpr std::size_t kMaxConversationPeople = 8;

struct NewChannel {
  std::string name;  // as typed
  bool is_private = false;
  std::optional<std::string> topic;
  std::vector<Uuid> members;  // sent as given
};

// The body of POST /channels for a channel: the name normalized, the topic trimmed and left out
// when empty, the members left out when there are none. Fails on a refused name or topic.
Result<std::string> new_channel_body(const NewChannel& input, std::optional<Uuid> source_group);

// The people other than the user, each once, in first-seen order.
std::vector<Uuid> conversation_others(std::span<const Uuid> people, std::optional<Uuid> own);

asio::awaitable<Result<Uuid>> open_conversation(std::shared_ptr<manager::ClientCore> core,
                                                Uuid account, std::vector<Uuid> people);
asio::awaitable<Result<Uuid>> create_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, NewChannel input,
                                             std::optional<Uuid> source_group);

}  // namespace talvenor::features::channels
