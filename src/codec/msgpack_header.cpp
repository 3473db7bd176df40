#include "codec/msgpack_header.hpp"

#include <fmt/format.h>

namespace talvenor::codec {

Kind kind_of(Family f) {
  switch (f) {
    case Family::Null:
      return Kind::Nil;
    case Family::True:
    case Family::False:
      return Kind::Bool;
    case Family::FixPos:
    case Family::U8:
    case Family::U16:
    case Family::U32:
    case Family::U64:
      return Kind::UInt;
    case Family::FixNeg:
    case Family::I8:
    case Family::I16:
    case Family::I32:
    case Family::I64:
      return Kind::Int;
    case Family::F32:
    case Family::F64:
      return Kind::Float;
    case Family::FixStr:
    case Family::Str8:
    case Family::Str16:
    case Family::Str32:
      return Kind::Str;
    case Family::Bin8:
    case Family::Bin16:
    case Family::Bin32:
      return Kind::Bin;
    case Family::FixArray:
    case Family::Array16:
    case Family::Array32:
      return Kind::Array;
    case Family::FixMap:
    case Family::Map16:
    case Family::Map32:
      return Kind::Map;
    default:
      return Kind::Ext;
  }
}

std::string marker_name(const Header& h) {
  static constexpr const char* kNames[] = {
      "FixPos",   "FixNeg", "Null",  "True",  "False",   "U8",      "U16",      "U32",
      "U64",      "I8",     "I16",   "I32",   "I64",     "F32",     "F64",      "FixStr",
      "Str8",     "Str16",  "Str32", "Bin8",  "Bin16",   "Bin32",   "FixArray", "Array16",
      "Array32",  "FixMap", "Map16", "Map32", "FixExt1", "FixExt2", "FixExt4",  "FixExt8",
      "FixExt16", "Ext8",   "Ext16", "Ext32", "Reserved"};
  const char* name = kNames[static_cast<int>(h.family)];
  switch (h.family) {
    case Family::FixPos:
      return fmt::format("{}({})", name, h.v.u);
    case Family::FixNeg:
      return fmt::format("{}({})", name, h.v.i);
    case Family::FixStr:
    case Family::FixArray:
    case Family::FixMap:
      return fmt::format("{}({})", name, h.len);
    default:
      return name;
  }
}

}  // namespace talvenor::codec
