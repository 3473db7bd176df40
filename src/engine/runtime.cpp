#include "engine/runtime.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/catch_up.hpp"
#include "engine/connection.hpp"
#include "engine/fetch.hpp"
#include "engine/sequence.hpp"

namespace talvenor::engine {

namespace {

// Once the task has ended, fetches still waiting for a permit end too: nobody takes outcomes.
asio::awaitable<void> run_then_close(Engine engine, std::shared_ptr<FetchPermits> permits) {
  co_await run_connection(std::move(engine));
  permits->close();
}

}  // namespace

RuntimeHandle start_engine(EngineParts parts, ApiClient api) {
  auto executor = parts.env.executor;
  auto permits = std::make_shared<FetchPermits>(executor, kFetchPermits);
  if (!parts.env.spawn_fetch) parts.env.spawn_fetch = fetch_spawner(executor, permits);
  auto made = make_engine(std::move(parts));
  made.first.api = std::move(api);
  made.first.fetch_permits = permits;
  // Before any connection: an account that cannot reach its service keeps no more than the
  // company's retention allows either.
  apply_retention_if_due(made.first, wall_now(made.first));
  asio::co_spawn(executor, run_then_close(std::move(made.first), std::move(permits)),
                 asio::detached);
  return std::move(made.second);
}

}  // namespace talvenor::engine
