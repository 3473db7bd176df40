/*
 * Builds the short text that error messages show for a header, adding the value for fixints and
 * the length for fix strings, arrays and maps.
 */
#include "codec/msgpack_header.hpp"

#include <fmt/format.h>

namespace talvenor::codec {

std::string marker_name(const Header& h) {
  // Indexed by the numeric value of Family, so the entries must keep the enum's order: FixPos is
  // 0, Reserved is 36.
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
