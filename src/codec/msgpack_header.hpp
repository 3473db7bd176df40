#pragma once
// One MessagePack value header: the marker byte and what immediately follows it (a scalar's value,
// or the length of a text, bin, extension, array or map), without the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::codec {

enum class Family : std::uint8_t {
  FixPos,
  FixNeg,
  Null,
  True,
  False,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  FixStr,
  Str8,
  Str16,
  Str32,
  Bin8,
  Bin16,
  Bin32,
  FixArray,
  Array16,
  Array32,
  FixMap,
  Map16,
  Map32,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Ext8,
  Ext16,
  Ext32,
  Reserved,
};

enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map };

struct Header {
  Family family = Family::Null;
  Kind kind = Kind::Nil;
  std::uint8_t width = 0;  // integers and floats: 8, 16, 32 or 64 bits (fixints count as 8)
  std::int8_t ext_type = 0;
  std::uint32_t len = 0;  // text, bin and ext payload bytes; array elements; map entries
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } v{.u = 0};
};

// What a marker byte says of the value it opens. The bytes that follow it, before the payload,
// hold a scalar's value, or a length (and then an extension's type byte).
struct Marker {
  Family family = Family::Reserved;
  Kind kind = Kind::Ext;
  std::uint8_t follow = 0;  // bytes after the marker before the payload; kNoHeader: no value
  std::uint8_t width = 0;   // integers and floats: 8, 16, 32 or 64 bits (fixints count as 8)
  std::uint8_t form = 0;    // the header a held value records (DecodedValue::header)
  std::uint8_t len = 0;     // fix forms: the length; fixext: the payload bytes
  std::int8_t value = 0;    // fixints and booleans: the value
};
inline constexpr std::uint8_t kNoHeader = 0xff;

// The 256 markers.
inline constexpr std::array<Marker, 256> kMarkers = [] {
  using F = Family;
  using K = Kind;
  std::array<Marker, 256> t{};
  auto rows = [&](int first, int last, F f, K k, int follow, int width, int form, int len_mask,
                  bool value) {
    for (int m = first; m <= last; ++m) {
      Marker& e = t[static_cast<std::size_t>(m)];
      e = {f,
           k,
           static_cast<std::uint8_t>(follow),
           static_cast<std::uint8_t>(width),
           static_cast<std::uint8_t>(form),
           static_cast<std::uint8_t>(m & len_mask),
           static_cast<std::int8_t>(value ? static_cast<std::int8_t>(m) : 0)};
    }
  };
  auto row = [&](int m, F f, K k, int follow, int width, int form, int len = 0, int value = 0) {
    t[static_cast<std::size_t>(m)] = {f,
                                      k,
                                      static_cast<std::uint8_t>(follow),
                                      static_cast<std::uint8_t>(width),
                                      static_cast<std::uint8_t>(form),
                                      static_cast<std::uint8_t>(len),
                                      static_cast<std::int8_t>(value)};
  };
  // clang-format off
  //    markers      family        kind     follow width form len   value
  rows(0x00, 0x7f,   F::FixPos,    K::UInt,  0,     8,    1,   0,    true);
  rows(0x80, 0x8f,   F::FixMap,    K::Map,   0,     0,    1,   0x0f, false);
  rows(0x90, 0x9f,   F::FixArray,  K::Array, 0,     0,    1,   0x0f, false);
  rows(0xa0, 0xbf,   F::FixStr,    K::Str,   0,     0,    1,   0x1f, false);
  row(0xc0,          F::Null,      K::Nil,   0,     0,    0);
  row(0xc1,          F::Reserved,  K::Ext,   kNoHeader, 0, 0);
  row(0xc2,          F::False,     K::Bool,  0,     0,    0);
  row(0xc3,          F::True,      K::Bool,  0,     0,    0,   0,    1);
  row(0xc4,          F::Bin8,      K::Bin,   1,     0,    8);
  row(0xc5,          F::Bin16,     K::Bin,   2,     0,    16);
  row(0xc6,          F::Bin32,     K::Bin,   4,     0,    32);
  row(0xc7,          F::Ext8,      K::Ext,   2,     0,    8);
  row(0xc8,          F::Ext16,     K::Ext,   3,     0,    16);
  row(0xc9,          F::Ext32,     K::Ext,   5,     0,    32);
  row(0xca,          F::F32,       K::Float, 4,     32,   0);
  row(0xcb,          F::F64,       K::Float, 8,     64,   0);
  row(0xcc,          F::U8,        K::UInt,  1,     8,    8);
  row(0xcd,          F::U16,       K::UInt,  2,     16,   0);
  row(0xce,          F::U32,       K::UInt,  4,     32,   0);
  row(0xcf,          F::U64,       K::UInt,  8,     64,   0);
  row(0xd0,          F::I8,        K::Int,   1,     8,    8);
  row(0xd1,          F::I16,       K::Int,   2,     16,   0);
  row(0xd2,          F::I32,       K::Int,   4,     32,   0);
  row(0xd3,          F::I64,       K::Int,   8,     64,   0);
  row(0xd4,          F::FixExt1,   K::Ext,   1,     0,    1,   1);
  row(0xd5,          F::FixExt2,   K::Ext,   1,     0,    1,   2);
  row(0xd6,          F::FixExt4,   K::Ext,   1,     0,    1,   4);
  row(0xd7,          F::FixExt8,   K::Ext,   1,     0,    1,   8);
  row(0xd8,          F::FixExt16,  K::Ext,   1,     0,    1,   16);
  row(0xd9,          F::Str8,      K::Str,   1,     0,    8);
  row(0xda,          F::Str16,     K::Str,   2,     0,    16);
  row(0xdb,          F::Str32,     K::Str,   4,     0,    32);
  row(0xdc,          F::Array16,   K::Array, 2,     0,    16);
  row(0xdd,          F::Array32,   K::Array, 4,     0,    32);
  row(0xde,          F::Map16,     K::Map,   2,     0,    16);
  row(0xdf,          F::Map32,     K::Map,   4,     0,    32);
  rows(0xe0, 0xff,   F::FixNeg,    K::Int,   0,     8,    1,   0,    true);
  // clang-format on
  return t;
}();

// The marker's name as the reader's errors show it: "FixStr(3)", "U16", "Reserved".
std::string marker_name(const Header& h);

}  // namespace talvenor::codec
