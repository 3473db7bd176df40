/*
 * Turns an enumeration's wire text or index into an EnumPick, with positions in EnumSpec::names as
 * the index space. Listed names win, then the catch-all, and only then is an error built.
 */
#include "codec/enum_pick.hpp"

#include "codec/detail/fast.hpp"
#include "common/unicode.hpp"

namespace talvenor::codec {
namespace {

// An unknown text is quoted in the error as valid UTF-8, each ill-formed sequence as U+FFFD.
std::string lossy(std::string_view text) {
  if (detail::valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) common::append_utf8(out, common::utf8_decode(text, pos).cp);
  return out;
}

}  // namespace

Status pick_enum_text(const EnumSpec& spec, std::string_view text, EnumPick& out) {
  for (std::size_t k = 0; k < spec.names.size(); ++k) {
    if (detail::same_key(spec.names[k], text)) {
      // other is left as it was, so it has meaning only when index equals names.size().
      out.index = k;
      return {};
    }
  }
  if (spec.catch_all) {
    out.index = spec.names.size();
    out.other.assign(text.data(), text.size());
    return {};
  }
  return std::unexpected(unknown_variant(lossy(text), spec.names));
}

Status pick_enum_index(const EnumSpec& spec, std::uint64_t index, EnumPick& out) {
  // Compared in 64 bits before the cast, so a huge index cannot wrap into range.
  if (index < spec.names.size()) {
    out.index = static_cast<std::size_t>(index);
    return {};
  }
  if (spec.catch_all) {
    out.index = spec.names.size();
    // Drops text left from an earlier pick into the same object.
    out.other.clear();
    return {};
  }
  return std::unexpected(
      invalid_value(describe_unsigned(index), variant_index_text(spec.names.size())));
}

}  // namespace talvenor::codec
