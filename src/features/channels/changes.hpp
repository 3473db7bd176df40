#pragma once
// Renaming a channel, setting its topic or visibility, archiving and unarchiving it, leaving and
// joining it. The service is asked first; only once it has accepted does the runtime's copy
// follow (fetched again, dropped, or taken from the service's answer), and the command answers
// after the runtime has applied it.
//
//   ChannelPatch patch = channel_patch(name, topic, is_private).value();   // checked first
//   auto done = co_await update_channel(core, account, channel, std::move(patch));
//
// Thread rules: coroutines on the core's executor; no lock is held while waiting.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

// The body of PATCH /channels/{id}: only the fields given. The service also takes a retention,
// which this client never changes.
struct ChannelPatch {
  std::optional<std::string> name;   // normalized
  std::optional<std::string> topic;  // trimmed, possibly empty
  std::optional<bool> is_private;
  friend bool operator==(const ChannelPatch&, const ChannelPatch&) = default;
};

// Checks and normalizes what was given; nothing given is the empty patch.
Result<ChannelPatch> channel_patch(const std::optional<std::string>& name,
                                   const std::optional<std::string>& topic,
                                   std::optional<bool> is_private);
// Compact JSON, keys in the order name, topic, private; {} when nothing is given.
std::string write_channel_patch(const ChannelPatch& patch);

asio::awaitable<Result<void>> update_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel, ChannelPatch patch);
asio::awaitable<Result<void>> archive_channel(std::shared_ptr<manager::ClientCore> core,
                                              Uuid account, Uuid channel, bool archived);
asio::awaitable<Result<void>> leave_channel(std::shared_ptr<manager::ClientCore> core,
                                            Uuid account, Uuid channel);
asio::awaitable<Result<void>> join_channel(std::shared_ptr<manager::ClientCore> core,
                                           Uuid account, Uuid channel);

}  // namespace talvenor::features::channels
