/*
 * Builds the store's own error values and their display text; the fmt formatter for StoreError
 * prints through store_error_text.
 */
#include "store/error.hpp"

namespace talvenor::store {

StoreError column_type_error(int index, std::string_view type) {
  return StoreError::store(fmt::format("column {} has the type {}", index, type));
}

std::string store_error_text(const StoreError& e) {
  return fmt::format("{}: {}", e.kind == StoreError::Kind::Store ? "store" : "protocol", e.text);
}

}  // namespace talvenor::store
