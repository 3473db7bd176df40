/*
 * Builds DecodedValue nodes, one factory per kind with a payload, and words a node's kind for
 * invalid-type errors. Each factory starts from a default node and fills only the members its kind
 * uses, so header stays 0. Defaulted equality compares header too: a node read with header 1
 * differs from one built here with the same content.
 */
#include "codec/decoded_value.hpp"

#include "codec/error.hpp"

namespace talvenor::codec {

DecodedValue DecodedValue::boolean(bool v) {
  DecodedValue d;
  d.kind = Kind::Bool;
  d.b = v;
  return d;
}
// The width is stored as passed, with no check against v, and counts in equality: uint(5, 8) and
// uint(5) differ.
DecodedValue DecodedValue::uint(std::uint64_t v, std::uint8_t width) {
  DecodedValue d;
  d.kind = Kind::UInt;
  d.u = v;
  d.width = width;
  return d;
}
DecodedValue DecodedValue::sint(std::int64_t v, std::uint8_t width) {
  DecodedValue d;
  d.kind = Kind::Int;
  d.i = v;
  d.width = width;
  return d;
}
DecodedValue DecodedValue::f64(double v) {
  DecodedValue d;
  d.kind = Kind::F64;
  d.f = v;
  return d;
}
// Widening to double is exact, so describe() shows the float's true value: 0.1f prints as
// 0.10000000149011612.
DecodedValue DecodedValue::f32(float v) {
  DecodedValue d;
  d.kind = Kind::F32;
  d.f = v;
  return d;
}
DecodedValue DecodedValue::str(std::string v) {
  DecodedValue d;
  d.kind = Kind::Str;
  d.bytes = std::move(v);
  return d;
}
DecodedValue DecodedValue::bin(std::string v) {
  DecodedValue d;
  d.kind = Kind::Bin;
  d.bytes = std::move(v);
  return d;
}
DecodedValue DecodedValue::ext(std::int8_t type, std::string data) {
  DecodedValue d;
  d.kind = Kind::Ext;
  d.ext_type = type;
  d.bytes = std::move(data);
  return d;
}
DecodedValue DecodedValue::array(std::vector<DecodedValue> items) {
  DecodedValue d;
  d.kind = Kind::Array;
  d.items = std::move(items);
  return d;
}
// The list needs an even length: for {k0, v0, k1, v1}, map_size() is 2 and value(1) reads
// items[3].
DecodedValue DecodedValue::map(std::vector<DecodedValue> kv) {
  DecodedValue d;
  d.kind = Kind::Map;
  d.items = std::move(kv);
  return d;
}

std::string describe(const DecodedValue& v) {
  using K = DecodedValue::Kind;
  switch (v.kind) {
    case K::Nil:
      return std::string(kFoundNil);
    case K::Bool:
      return describe_bool(v.b);
    case K::UInt:
      return describe_unsigned(v.u);
    case K::Int:
      return describe_signed(v.i);
    case K::F32:
    case K::F64:
      return describe_float(v.f);
    case K::Str:
      return describe_string(v.bytes);
    case K::Bin:
      return std::string(kFoundBytes);
    case K::Ext:
      return std::string(kFoundExt);
    case K::Array:
      return std::string(kFoundSeq);
    case K::Map:
      return std::string(kFoundMap);
  }
  // Reached only if kind holds no listed enumerator.
  return {};
}

}  // namespace talvenor::codec
