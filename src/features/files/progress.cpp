/*
 * Counts a transfer's progress and passes it to a sink as events, with a steady clock limiting how
 * often.
 */
#include "features/files/progress.hpp"

namespace talvenor::features::files {

ProgressSink emit_to(std::shared_ptr<manager::ClientCore> core) {
  if (!core) return {};
  // The sink shares ownership, so the core lives as long as the sink does.
  return [core = std::move(core)](views::CoreEvent e) { core->emit(std::move(e)); };
}

Progress::Progress(ProgressSink sink, common::Uuid account, common::Uuid channel,
                   std::string kind, std::optional<common::Uuid> node,
                   std::optional<std::uint64_t> total)
    : sink_(std::move(sink)),
      account_(account),
      channel_(channel),
      kind_(std::move(kind)),
      node_(node),
      total_(total),
      start_(Clock::now()) {}

void Progress::advance(std::uint64_t by) {
  done_ += by;
  const auto now = Clock::now();
  // Calls at 300, 500, 700 and 750 ms report at 500 and 750.
  if (last_ ? now - *last_ < kProgressEvery : now - start_ < kProgressFirst) return;
  last_ = now;
  report();
}

void Progress::finish() {
  // Skips the report when the last one already carried the final count.
  if (last_ && reported_ != done_) report();
}

void Progress::report() {
  reported_ = done_;
  if (!sink_) return;
  sink_(views::CoreEvent{
      views::event::TransferProgress{account_, channel_, kind_, node_, done_, total_}});
}

}  // namespace talvenor::features::files
