#pragma once
// The store's own failure: a store error (SQLite, the schema version, a row that does not decode)
// or a protocol error (a record that cannot be encoded). Layers above convert it.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace talvenor::store {

struct StoreError {
  enum class Kind { Store, Protocol };
  Kind kind = Kind::Store;
  std::string text;

  static StoreError store(std::string_view text) { return {Kind::Store, std::string(text)}; }
  static StoreError protocol(std::string_view text) { return {Kind::Protocol, std::string(text)}; }
  // "corrupt row: " around the codec's text.
  static StoreError corrupt_row(std::string_view codec_text) {
    return {Kind::Store, fmt::format("corrupt row: {}", codec_text)};
  }
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

inline constexpr std::string_view kUnknownSchemaVersionText = "unknown schema version";

// "store: {}" or "protocol: {}".
std::string store_error_text(const StoreError& e);

}  // namespace talvenor::store

template <>
struct fmt::formatter<talvenor::store::StoreError> : fmt::formatter<std::string_view> {
  auto format(const talvenor::store::StoreError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(talvenor::store::store_error_text(e), ctx);
  }
};
