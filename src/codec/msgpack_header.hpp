#pragma once
// One MessagePack value header: the marker byte and what immediately follows it (a scalar's value,
// or the length of a text, bin, extension, array or map), without the payload.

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

Kind kind_of(Family f);
// The marker's name as the reader's errors show it: "FixStr(3)", "U16", "Reserved".
std::string marker_name(const Header& h);

}  // namespace talvenor::codec
