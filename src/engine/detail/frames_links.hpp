#pragma once
// Stand-ins for steps that other parts of the runtime provide (catch-up, read receipts, presence,
// retention and the outbox); the frame handlers call them here until those exist.

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/outbox.hpp"
#include "protocol/acks.hpp"
#include "protocol/error_body.hpp"

namespace talvenor::engine::links {

inline void request_gap_repair(Engine&, const Uuid&, Instant) {}
inline void drain_catch_up_queue(Engine&, Instant) {}
inline void send_pending_reads(Engine&, Instant) {}
inline void send_presence_subscription(Engine&, Instant) {}
inline void send_channels_warm(Engine&, Instant) {}
inline void request_directory_if_due(Engine&, common::Timestamp) {}
inline void apply_retention_if_due(Engine&, common::Timestamp) {}
inline void apply_pending_read_to_record(store::ChannelRecord&,
                                         const std::vector<store::PendingRead>&) {}
inline std::string to_data_url(const std::string&, const std::vector<std::uint8_t>&) { return {}; }
using engine::ack_outbox_row;
using engine::fail_outbox_row_after_error;
using engine::release_channel_sending;
using engine::requeue_for_resend;
using engine::send_outbox;

}  // namespace talvenor::engine::links
