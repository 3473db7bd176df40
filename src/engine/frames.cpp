#include "engine/connection.hpp"

#include "common/log.hpp"

namespace talvenor::engine {

using state::ConnectionState;

std::vector<EngineOutput> process_server_frame(Engine& e, protocol::ServerFrame& frame,
                                               std::uint32_t request_id, Instant now) {
  using K = protocol::ServerFrameKind;
  if (request_id != 0) e.pending_requests.erase(request_id);
  switch (frame.kind()) {
    case K::Welcome: {
      const auto& welcome = *frame.get<K::Welcome>();
      e.phase = 2;
      e.last_ping_at = now;
      e.user_seq_now = welcome.user_seq_now;
      e.limits = welcome.limits;
      set_connection_state(e, ConnectionState::Syncing);
      break;
    }
    case K::ChannelsState:
      if (!frame.get<K::ChannelsState>().more && e.phase == 2) {
        e.phase = 3;
        set_connection_state(e, ConnectionState::Online);
      }
      break;
    case K::Ping:
      e.last_ping_at = now;
      e.outputs.emplace_back(out::Send{protocol::client::Pong{}, request_id});
      break;
    case K::Pong:
      e.ping_outstanding = 0;
      break;
    case K::SessionExpired:
      e.outputs.emplace_back(out::End{SessionExpired{}});
      break;
    case K::SessionRevoked:
      e.outputs.emplace_back(out::End{SessionRevoked{frame.get<K::SessionRevoked>().wipe}});
      break;
    default:
      break;
  }
  return take_outputs(e);
}

}  // namespace talvenor::engine
