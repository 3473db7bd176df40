#pragma once
// Stand-ins for steps that other parts of the runtime provide (catch-up, read receipts, presence,
// retention and the outbox); the frame handlers call them here until those exist.

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "net/encoding.hpp"
#include "protocol/acks.hpp"
#include "protocol/error_body.hpp"

namespace talvenor::engine::links {

inline void request_gap_repair(Engine&, const Uuid&, Instant) {}
inline void drain_catch_up_queue(Engine&, Instant) {}
inline void send_pending_reads(Engine&, Instant) {}
inline void send_presence_subscription(Engine&, Instant) {}
inline void forget_presence_subscription(Engine&) {}
inline void send_channels_warm(Engine&, Instant) {}
inline void request_directory_if_due(Engine&, common::Timestamp) {}
inline void apply_retention_if_due(Engine&, common::Timestamp) {}
inline void apply_pending_read_to_record(store::ChannelRecord&,
                                         const std::vector<store::PendingRead>&) {}
inline std::string to_data_url(const std::string& mime, const std::vector<std::uint8_t>& bytes) {
  return "data:" + mime + ";base64," + net::base64_encode(bytes, net::kBase64Standard, true);
}
inline void set_catch_up_queue(Engine&, std::vector<Uuid>) {}
inline void send_outbox(Engine&, Instant) {}
inline void release_channel_sending(Engine&, const Uuid&) {}
inline state::Result<void> ack_outbox_row(Engine&, const Uuid&,
                                          const std::optional<protocol::MessageAck>&, Instant) {
  return {};
}
inline state::Result<void> fail_outbox_row_after_error(Engine&, const pending::OutboxSend&,
                                                       const protocol::ErrorBody&, Instant) {
  return {};
}
inline void requeue_for_resend(Engine&, const protocol::Limits&, common::Timestamp) {}

}  // namespace talvenor::engine::links
