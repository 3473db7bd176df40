#pragma once
// Long uploads, downloads and exports tell the page how far they are: a transfer that has run
// 500 ms reports, then at most every 250 ms, and once more at its end; a short one reports
// nothing. Reporting never waits: the event goes to the core's sink like every other event.
//
//   Progress p(emit_to(core), account, channel, "download", node, size);
//   p.advance(chunk.size());   // per chunk
//   p.finish();                // the last count, when anything was reported
//
// Thread rules: one task owns a Progress; the sink may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <functional>

#include "common/uuid.hpp"
#include "manager/client_core.hpp"
#include "views/core_event.hpp"

namespace talvenor::features::files {

inline constexpr std::chrono::milliseconds kProgressFirst{500};
inline constexpr std::chrono::milliseconds kProgressEvery{250};

using ProgressSink = std::function<void(views::CoreEvent)>;
// The core's event sink; nothing for no core.
ProgressSink emit_to(std::shared_ptr<manager::ClientCore> core);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  Progress(ProgressSink sink, common::Uuid account, common::Uuid channel, std::string kind,
           std::optional<common::Uuid> node, std::optional<std::uint64_t> total);

  void advance(std::uint64_t by);
  // Reports the final count when the transfer reported anything before.
  void finish();

 private:
  void report();
  ProgressSink sink_;
  common::Uuid account_;
  common::Uuid channel_;
  std::string kind_;
  std::optional<common::Uuid> node_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
  Clock::time_point start_;
  std::optional<Clock::time_point> last_;
};

}  // namespace talvenor::features::files
