#pragma once
// The step of the connection task that performs one list of engine outputs in order: frames go
// out one whole binary message at a time, Close and End items become the connection's close
// request, and events, notifications and fetches go to the runtime. The connection task lends it
// three operations.

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/error.hpp"
#include "common/log.hpp"
#include "engine/output.hpp"
#include "protocol/client_frames.hpp"

namespace talvenor::engine {

namespace asio = boost::asio;

struct CloseRequest {
  bool close = false;
  std::uint16_t code = 0;
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kCloseUndecodable = 1008;
inline constexpr std::uint16_t kCloseMoved = 4004;
inline constexpr std::uint16_t kCloseTimeout = 4009;

// What the connection task provides. write_binary writes one whole websocket message and answers
// false when the socket failed.
class OutputRuntime {
 public:
  virtual ~OutputRuntime() = default;
  virtual asio::awaitable<bool> write_binary(std::span<const std::uint8_t> payload) = 0;
  virtual void handle_moved_frame(const SessionEnd& reason) = 0;
  // Event, Notify and Fetch items.
  virtual void perform_output(EngineOutput output) = 0;
};

// Drains the list in order. A frame that cannot be encoded is logged and dropped; after a failed
// write or a close request no further frame is written, while the other items are still
// performed. A later close request replaces the code of an earlier one.
inline asio::awaitable<CloseRequest> encode_client_frame(std::vector<EngineOutput> outputs,
                                                         OutputRuntime& runtime) {
  CloseRequest result;
  for (auto& output : outputs) {
    if (auto* send = std::get_if<out::Send>(&output)) {
      if (result.close) continue;
      auto bytes = protocol::encode_client_frame_bytes(send->frame, send->request_id);
      if (!bytes) {
        common::log_event(common::LogLevel::Warn, "engine", "frame not encodable",
                          {{"error", codec::fmt_codec_error(bytes.error())}});
        continue;
      }
      bool written = co_await runtime.write_binary(
          {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
      if (!written) result = {true, kCloseAbnormal};
    } else if (auto* close = std::get_if<out::Close>(&output)) {
      result = {true, close->code};
    } else if (auto* end = std::get_if<out::End>(&output)) {
      runtime.handle_moved_frame(end->reason);
      result = {true, std::holds_alternative<SessionMoved>(end->reason) ? kCloseMoved : kCloseNormal};
    } else {
      runtime.perform_output(std::move(output));
    }
  }
  co_return result;
}

}  // namespace talvenor::engine
