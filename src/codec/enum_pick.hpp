#pragma once
// The enumeration rules every source shares: a wire text or an index picks a listed value, the
// catch-all, or fails with the unknown-variant or invalid-value error.

#include <cstdint>
#include <string_view>

#include "codec/enum_spec.hpp"
#include "codec/error.hpp"

namespace talvenor::codec {

Status pick_enum_text(const EnumSpec& spec, std::string_view text, EnumPick& out);
Status pick_enum_index(const EnumSpec& spec, std::uint64_t index, EnumPick& out);

}  // namespace talvenor::codec
