/*
 * Finds which kind of an internally tagged enum a JSON object holds by comparing its "type" string
 * with a list of tags.
 */
#include "bridge/args.hpp"

#include <fmt/format.h>

namespace talvenor::bridge {

codec::Status read_tag(codec::JsonValue& v, std::string_view type_name,
                       std::span<const std::string_view> tags, std::size_t& index) {
  using K = codec::JsonValue::Kind;
  if (v.kind() != K::Object)
    return std::unexpected(codec::invalid_type(
        codec::describe(v), fmt::format("internally tagged enum {}", type_name)));
  const codec::JsonValue* tag = v.find("type");
  if (!tag) return std::unexpected(codec::missing_field("type"));
  if (tag->kind() != K::String)
    return std::unexpected(
        codec::invalid_type(codec::describe(*tag), codec::kExpectVariantIdentifier));
  // The match is exact and case-sensitive; index means something only on success, as an unknown
  // tag leaves it at tags.size().
  for (index = 0; index < tags.size(); ++index)
    if (tags[index] == tag->as_string()) return {};
  return std::unexpected(codec::unknown_variant(tag->as_string(), tags));
}

}  // namespace talvenor::bridge
