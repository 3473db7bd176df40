#pragma once
// The store's own failure: a store error (SQLite, the schema version, a row that does not decode)
// or a protocol error (a record that cannot be encoded). Layers above convert it.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/expected.hpp"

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

// The store's own texts; SQLite's and the system's come as they are.
inline constexpr std::string_view kUnknownSchemaVersionText = "unknown schema version";
// A path SQLite cannot be given: C strings end at the first NUL.
inline constexpr std::string_view kNulPathText = "the database path contains a NUL byte";
inline constexpr std::string_view kNoRidText = "the message insert returned no rid";
inline constexpr std::string_view kNoImageTotalText = "the image total gave no row";
inline constexpr std::string_view kNoTokenizerText = "the index's tokenizer is not available";
inline constexpr std::string_view kMimeNotUtf8Text = "column 0 is not valid UTF-8";
// Why a row is not written (inside the protocol's encode text).
inline constexpr std::string_view kRowNotReadBackText = "the row would not read back as written";

// A column read as the wrong type: "column {index} has the type {type}".
StoreError column_type_error(int index, std::string_view type);

// Every fallible store operation's result: a dropped one fails the build.
template <class T>
using Result = common::Expected<T, StoreError>;

// "store: {}" or "protocol: {}".
std::string store_error_text(const StoreError& e);

}  // namespace talvenor::store

template <>
struct fmt::formatter<talvenor::store::StoreError> : fmt::formatter<std::string_view> {
  auto format(const talvenor::store::StoreError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(talvenor::store::store_error_text(e), ctx);
  }
};
