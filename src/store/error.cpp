#include "store/error.hpp"

namespace talvenor::store {

std::string store_error_text(const StoreError& e) {
  return fmt::format("{}: {}", e.kind == StoreError::Kind::Store ? "store" : "protocol", e.text);
}

}  // namespace talvenor::store
