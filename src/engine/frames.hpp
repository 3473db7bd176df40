#pragma once
// What each server frame does to the engine, the account state and the store, and the typing
// event that the frame and the tick both send. process_server_frame (connection.hpp) is the entry.
//
// Thread rules: the engine's strand only.

#include <cstdint>
#include <optional>

#include "engine/engine.hpp"
#include "protocol/server_frames.hpp"
#include "state/core_error.hpp"

namespace talvenor::engine {

inline constexpr auto kTypingFor = std::chrono::seconds(5);
inline constexpr auto kRingFor = std::chrono::seconds(45);
inline constexpr std::uint64_t kDefaultRetryAfterMs = 1000;

// Frames that answer a request and so end its pending entry; the service also puts request
// ids on frames of its own (pings), which must leave a waiting entry alone.
bool answers_request(protocol::ServerFrameKind kind);

state::Result<void> handle_server_frame(Engine& engine, protocol::ServerFrame& frame,
                                        std::optional<PendingRequest> pending,
                                        std::uint32_t request_id, Instant now);

// typing with who types in that channel (and thread) now; an empty list when nobody is left.
void emit_typing(Engine& engine, const Uuid& channel, std::optional<std::uint64_t> thread_root);

}  // namespace talvenor::engine
