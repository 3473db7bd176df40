#pragma once
// What the readers need to know of an enumeration of plain values: its name for error texts, its
// wire texts in declaration order, and whether unknown texts fall into a catch-all value.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::codec {

struct EnumSpec {
  std::string_view name;                    // "ErrorCode", for "enum ErrorCode"
  std::span<const std::string_view> names;  // wire texts, in declaration order
  bool catch_all = false;
  // In a buffered value's one-entry map form the unit value may be {} as well as nil, whatever the
  // form's rules say.
  bool empty_map_unit = false;
};

// What an enumeration reader found: a listed value, or (catch-all enumerations only) another text
// or index, kept in `other` (empty for an index).
struct EnumPick {
  std::size_t index = 0;  // == names.size() for the catch-all
  std::string other;
};

}  // namespace talvenor::codec
