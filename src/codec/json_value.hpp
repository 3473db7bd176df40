#pragma once
// The JSON value tree: null, booleans, numbers (non-negative integers as u64, negative ones as i64,
// the rest as doubles), strings, arrays, and objects whose keys are unique and kept in ascending
// byte order (and so written in that order).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"

namespace talvenor::codec {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  explicit JsonValue(bool b) : kind_(Kind::Bool), b_(b) {}
  explicit JsonValue(std::uint64_t u) : kind_(Kind::UInt), u_(u) {}
  explicit JsonValue(std::int64_t i) : kind_(i >= 0 ? Kind::UInt : Kind::Int), u_(0), i_(i) {
    if (i >= 0) u_ = static_cast<std::uint64_t>(i);
  }
  explicit JsonValue(double d) : kind_(Kind::Double), d_(d) {}
  explicit JsonValue(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  explicit JsonValue(const char* s) : kind_(Kind::String), s_(s) {}
  explicit JsonValue(Array a) : kind_(Kind::Array), a_(std::move(a)) {}
  // Sorts the entries by key; of repeated keys the last one stays.
  static JsonValue object(Object entries);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  std::int64_t as_i64() const { return i_; }
  double as_double() const { return d_; }
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }
  // The value under key, or nullptr.
  const JsonValue* find(std::string_view key) const;
  // Inserts or replaces, keeping the order.
  void set(std::string key, JsonValue v);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Array a_;
  Object o_;
};

// The whole text as one value, nothing but whitespace after it; nesting up to 127 levels.
Result<JsonValue> parse_json_value(std::string_view text);
// Compact text, or the pretty form with an indent of two spaces.
void write_json_value_tree(const JsonValue& v, std::string& out, int indent = 0);
std::string describe(const JsonValue& v);
class JsonWriter;
void write_json_tree(JsonWriter& w, const JsonValue& v);
// A buffered value as JSON: bins as arrays of their bytes, map keys as their text.
void write_decoded_json(JsonWriter& w, const DecodedValue& v);
// A JSON value as a buffered value.
DecodedValue to_decoded(JsonValue&& v);

}  // namespace talvenor::codec
