#pragma once
// A MessagePack (or JSON) value held whole, for readers that look at a value more than once or meet
// a payload before its tag. Integers keep the width they were decoded with; maps keep their
// entries in arrival order, with keys of any kind.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::codec {

struct DecodedValue {
  enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Ext, Array, Map };

  Kind kind = Kind::Nil;
  std::uint8_t width = 0;  // UInt and Int: 8, 16, 32 or 64
  // The header form it came in, so it is written back byte for byte: 1 for the one-byte forms
  // (fixint, fixstr, fixarray, fixmap, fixext), else the bits of the length (8, 16, 32); 0 for a
  // value built in memory, which is written in its shortest form.
  std::uint8_t header = 0;
  std::int8_t ext_type = 0;  // Ext
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string bytes;                // Str, Bin, Ext payload
  std::vector<DecodedValue> items;  // Array elements; Map keys and values, alternating

  static DecodedValue nil() { return {}; }
  static DecodedValue boolean(bool v);
  static DecodedValue uint(std::uint64_t v, std::uint8_t width = 64);
  static DecodedValue sint(std::int64_t v, std::uint8_t width = 64);
  static DecodedValue f64(double v);
  static DecodedValue f32(float v);
  static DecodedValue str(std::string v);
  static DecodedValue bin(std::string v);
  static DecodedValue ext(std::int8_t type, std::string data);
  static DecodedValue array(std::vector<DecodedValue> items);
  // Keys and values alternating.
  static DecodedValue map(std::vector<DecodedValue> keys_and_values);

  bool is_nil() const { return kind == Kind::Nil; }
  std::size_t map_size() const { return items.size() / 2; }
  const DecodedValue& key(std::size_t i) const { return items[2 * i]; }
  const DecodedValue& value(std::size_t i) const { return items[2 * i + 1]; }

  // Structural equality, widths included.
  friend bool operator==(const DecodedValue&, const DecodedValue&) = default;
};

// The `found` part of an invalid-type error for this value.
[[gnu::cold]] std::string describe(const DecodedValue& v);

}  // namespace talvenor::codec
