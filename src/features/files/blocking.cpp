/*
 * Two worker threads serve the whole process, so a third blocking job queues behind them.
 */
#include "features/files/blocking.hpp"

namespace talvenor::features::files {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace talvenor::features::files
