#include "engine/connection.hpp"

#include "common/log.hpp"
#include "common/time.hpp"
#include "engine/outbox.hpp"
#include "engine/sequence.hpp"

namespace talvenor::engine {

using state::ConnectionState;

std::vector<EngineOutput> process_server_frame(Engine& e, protocol::ServerFrame& frame,
                                               std::uint32_t request_id, Instant now) {
  using K = protocol::ServerFrameKind;
  std::optional<PendingRequest> pending;
  if (request_id != 0) {
    if (auto it = e.pending_requests.find(request_id); it != e.pending_requests.end()) {
      pending = std::move(it->second.request);
      e.pending_requests.erase(it);
    }
  }
  const pending::OutboxSend* outbox_send =
      pending ? std::get_if<pending::OutboxSend>(&*pending) : nullptr;
  CoreResult<void> handled;
  switch (frame.kind()) {
    case K::Welcome: {
      const auto& welcome = *frame.get<K::Welcome>();
      if (e.meta.cell_epoch != 0 && e.meta.cell_epoch != welcome.cell_epoch && e.store) {
        requeue_for_resend(e, e.limits, wall_now(e));
      }
      if (e.meta.cell_epoch != welcome.cell_epoch && e.store) {
        e.meta.cell_epoch = welcome.cell_epoch;
        std::vector<store::StoreWrite> batch;
        batch.push_back(store::put_account_meta(e.meta));
        if (auto done = e.store->apply_writes(std::move(batch)); !done) {
          handled = std::unexpected(core_error_of(done.error()));
        }
      }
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
        send_outbox(e, now);
      }
      break;
    case K::ChannelEvent: {
      auto& event = *frame.get<K::ChannelEvent>();
      Uuid channel = event.channel;
      std::vector<protocol::ChannelEvent> events;
      events.push_back(std::move(event));
      handled = apply_channel_seqs(e, channel, std::move(events), true, now);
      break;
    }
    case K::MsgAck:
      if (outbox_send) handled = ack_outbox_row(e, outbox_send->row, frame.get<K::MsgAck>(), now);
      break;
    case K::Ack:
      if (outbox_send) handled = ack_outbox_row(e, outbox_send->row, std::nullopt, now);
      break;
    case K::Error:
      if (outbox_send) {
        handled = fail_outbox_row_after_error(e, *outbox_send, *frame.get<K::Error>(), now);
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
  if (!handled) {
    common::log_event(common::LogLevel::Warn, "engine", "frame handling failed",
                      {{"account", account_text(e)},
                       {"error", state::fmt_core_error(handled.error())}});
    if (handled.error().kind == CoreError::Kind::Store) {
      e.outputs.emplace_back(out::Close{kCloseNormal});
    }
  }
  return take_outputs(e);
}

}  // namespace talvenor::engine
