#include "engine/connection.hpp"

#include "common/log.hpp"

namespace talvenor::engine {

std::vector<EngineOutput> apply_fetch_result(Engine& e, FetchOutcome item) {
  std::lock_guard lock(e.fetch_generation->mutex);
  if (item.generation != e.fetch_generation->value) {
    common::log_event(common::LogLevel::Debug, "engine", "discarded stale guest fetch",
                      {{"account", account_text(e)}, {"fetch", fetch_kind_name(item.request)}});
    return {};
  }
  std::erase(e.fetches_in_flight, item.request);
  return take_outputs(e);
}

}  // namespace talvenor::engine
