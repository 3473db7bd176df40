#include "features/files/progress.hpp"

namespace talvenor::features::files {

Progress::Progress(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                   common::Uuid channel, std::string kind, std::optional<common::Uuid> node,
                   std::optional<std::uint64_t> total)
    : core_(std::move(core)),
      account_(account),
      channel_(channel),
      kind_(std::move(kind)),
      node_(node),
      total_(total),
      start_(Clock::now()) {}

void Progress::advance(std::uint64_t by) {
  done_ += by;
  const auto now = Clock::now();
  if (last_ ? now - *last_ < kProgressEvery : now - start_ < kProgressFirst) return;
  last_ = now;
  report();
}

void Progress::finish() {
  if (last_) report();
}

void Progress::report() {
  // The page's event for it is not part of this build yet.
}

}  // namespace talvenor::features::files
