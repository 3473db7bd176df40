#include "engine/connection.hpp"

#include "common/log.hpp"

namespace talvenor::engine {

asio::awaitable<CloseRequest> dispatch_command(Engine& e, EngineCommand command,
                                               OutputRuntime* writer) {
  std::optional<CloseRequest> at_once;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Stop>) {
          // Every waiter is answered when the task has ended, an earlier one included.
          e.stop_replies.push_back(std::move(c.done));
          at_once = CloseRequest{true, kCloseNormal};
        } else if constexpr (std::is_same_v<T, cmd::Reconnect>) {
          e.reconnect_now = true;
          at_once = CloseRequest{true, kCloseAbnormal};
        } else if constexpr (std::is_same_v<T, cmd::NetworkChanged>) {
          e.reconnect_now = true;
        } else if constexpr (std::is_same_v<T, cmd::SetActive>) {
          e.active = c.active;
          if (c.active) e.halted = false;
        } else if constexpr (std::is_same_v<T, cmd::FetchHistory>) {
          request_fetch(e, fetch::Before{c.channel, c.before_seq});
        } else if constexpr (std::is_same_v<T, cmd::FetchThread>) {
          request_fetch(e, fetch::Thread{c.channel, c.root_seq});
        } else if constexpr (std::is_same_v<T, cmd::ChannelUpdated> ||
                             std::is_same_v<T, cmd::LeaveChannel>) {
          c.done.send(std::monostate{});
        } else if constexpr (std::is_same_v<T, cmd::Send>) {
          c.reply.send(std::unexpected(state::CoreError::invalid("sending is not available")));
        } else if constexpr (std::is_same_v<T, cmd::Mutate> || std::is_same_v<T, cmd::Ring>) {
          c.reply.send(std::unexpected(state::CoreError::invalid("sending is not available")));
        }
      },
      command);
  if (at_once) co_return *at_once;
  auto outputs = take_outputs(e);
  if (writer) {
    auto closing = co_await encode_client_frame(std::move(outputs), *writer);
    co_return closing;
  }
  perform_outputs(e, std::move(outputs));
  co_return CloseRequest{};
}

}  // namespace talvenor::engine
