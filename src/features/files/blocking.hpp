#pragma once
// The blocking workers of the file commands: dialogs, file writes and syncs wait here, never on
// the threads that run the core's tasks.
//
//   auto done = co_await asio::co_spawn(blocking_pool(), write_job(...), asio::use_awaitable);
//
// Thread rules: the pool is the process's, made on first use; jobs must not touch the core's
// per-account state.

#include <boost/asio/thread_pool.hpp>

namespace talvenor::features::files {

boost::asio::thread_pool& blocking_pool();

}  // namespace talvenor::features::files
