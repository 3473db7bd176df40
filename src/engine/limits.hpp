#pragma once
// The service limits in force before the first Welcome frame brings the service's own.

#include "protocol/welcome.hpp"

namespace talvenor::engine {

inline protocol::Limits default_limits() {
  protocol::Limits l;
  l.message_max_bytes = 40960;
  l.attachments_max = 10;
  l.frame_max_bytes = 65536;
  l.warm_max = 20;
  l.presence_sub_max = 500;
  l.typing_interval_ms = 3000;
  l.typing_max_members = 500;
  l.read_interval_ms = 2000;
  l.send_per_sec = 5;
  l.send_burst = 20;
  l.mutate_per_sec = 10;
  l.mutate_burst = 30;
  l.events_page_max = 500;
  l.full_event_max_members = 1000;
  l.heartbeat_ms = 30000;
  l.resend_window_ms = 900000;
  l.dedup_window_ms = 604800000;
  return l;
}

}  // namespace talvenor::engine
