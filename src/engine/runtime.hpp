#pragma once
// Starting an account's runtime: the engine is built around the loaded account, its fetch tasks
// get the account's REST client and four permits, local retention runs once, and the connection
// task is spawned, detached, on the runtime's executor. The account manager keeps the handle.
//
//   auto handle = engine::start_engine(std::move(parts), engine::ApiClient{service, token, http});
//
// Thread rules: call it from any thread; everything it starts runs on parts.env.executor.

#include "engine/engine.hpp"
#include "engine/rest.hpp"

namespace talvenor::engine {

// Fills parts.env.spawn_fetch unless the caller gave one of its own (tests do).
RuntimeHandle start_engine(EngineParts parts, ApiClient api);

}  // namespace talvenor::engine
