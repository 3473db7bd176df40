#pragma once
// The step of the connection task that drains the engine's outgoing actions: frames go out one
// whole binary message at a time, close and moved requests become the connection's close request,
// and fetch requests go to the REST fetch task. The connection task lends it three operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/error.hpp"
#include "common/log.hpp"
#include "protocol/client_frames.hpp"

namespace talvenor::protocol {

struct SendAction {
  ClientFrame frame;
  std::uint32_t request_id = 0;  // 0: none
};

struct CloseAction {
  std::uint16_t code = 1000;
};

// Why the account cannot go on without a new address: what the connection state becomes.
enum class MovedReason : std::uint8_t { SignInRequired, UpdateRequired };

struct MovedAction {
  std::optional<std::string> url;
  MovedReason reason = MovedReason::SignInRequired;  // acted on only without a URL
};

// The engine's fetch requests are its own type; the drain step only hands them on.
template <class Fetch>
using EngineAction = std::variant<SendAction, CloseAction, MovedAction, Fetch>;

struct CloseRequest {
  bool close = false;
  std::uint16_t code = 0;
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

inline constexpr std::uint8_t kWsOpcodeBinary = 2;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseMoved = 4004;

// What the connection task provides. write_ws_frame writes one whole websocket message and
// completes when every byte is accepted; an error code means the socket failed.
template <class Fetch>
class ActionRuntime {
 public:
  virtual ~ActionRuntime() = default;
  virtual boost::asio::awaitable<std::error_code> write_ws_frame(std::uint8_t opcode,
                                                                 std::string_view payload) = 0;
  virtual void handle_moved_frame(const MovedAction& moved) = 0;
  virtual void spawn_sync_fetch(Fetch request) = 0;
};

// Drains the list in order. A frame that cannot be encoded is logged and dropped; after a failed
// write or a close request no further frame is written, while fetch requests still start.
template <class Fetch>
boost::asio::awaitable<CloseRequest> encode_client_frame(std::vector<EngineAction<Fetch>> actions,
                                                         ActionRuntime<Fetch>& runtime) {
  CloseRequest result;
  for (auto& action : actions) {
    if (auto* send = std::get_if<SendAction>(&action)) {
      if (result.close) continue;
      auto bytes = encode_client_frame_bytes(send->frame, send->request_id);
      if (!bytes) {
        common::log_event(common::LogLevel::Warn, "protocol", "frame not encodable",
                          {{"error", codec::fmt_codec_error(bytes.error())}});
        continue;
      }
      std::error_code failed = co_await runtime.write_ws_frame(kWsOpcodeBinary, *bytes);
      if (failed) result = {true, kCloseAbnormal};
    } else if (auto* close = std::get_if<CloseAction>(&action)) {
      result = {true, close->code};
    } else if (auto* moved = std::get_if<MovedAction>(&action)) {
      runtime.handle_moved_frame(*moved);
      result = {true, moved->url ? kCloseMoved : kCloseNormal};
    } else {
      runtime.spawn_sync_fetch(std::move(std::get<Fetch>(action)));
    }
  }
  co_return result;
}

}  // namespace talvenor::protocol
