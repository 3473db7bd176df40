#pragma once
// Pieces for the {kind, data} bodies read from a buffered value (user and channel event bodies,
// attachments): splitting the tagged form, and the catch-all record that keeps an unknown kind.
//
//   auto parts = split_tagged(value, kKindTexts);
//   if (parts) { switch (parts->kind) { case 0: ... from_decoded<ReadData>(*parts->data) ... } }
//   if (!body) if (auto u = read_unknown_kind(value)) body = Unknown{u->kind};
//   else return std::unexpected(no_variant_matched("UserEventBody"));

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/record.hpp"

namespace talvenor::codec {

struct TaggedParts {
  std::size_t kind = 0;                // index into the kind texts
  const DecodedValue* data = nullptr;  // the payload; nullptr when the body had none
  bool data_first = false;             // in a map, the data entry came before the kind entry
};

// The tagged form: [kind, data] (exactly two elements), or a map with a kind entry ("kind" or
// index 0) and a data entry ("data" or index 1), other string, bin and index keys skipped. The
// kind is a text, a bin holding it, or (in the array form) its index; in the map form a one-entry
// map {kind: nil} stands for it too. Indexes count only in 8- and 64-bit unsigned encodings.
// A kind without data fails unless `data_optional`.
Result<TaggedParts> split_tagged(const DecodedValue& v, std::span<const std::string_view> kinds,
                                 bool data_optional = false);

// The catch-all of tagged bodies: the kind text as received.
struct UnknownKind {
  std::string kind;
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};
BOOST_DESCRIBE_STRUCT(UnknownKind, (), (kind))

template <>
struct RecordTraits<UnknownKind> {
  static constexpr auto spec = record_spec("UnknownKind", required("kind"));
};

// Reads the body as an UnknownKind: from a map, its one kind entry (a text); from an array of
// exactly one element, that text.
Result<UnknownKind> read_unknown_kind(const DecodedValue& v);

}  // namespace talvenor::codec
