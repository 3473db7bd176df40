#pragma once
// Pieces for the {kind, data} bodies (user and channel event bodies, attachments): reading the
// usual shape straight from a stream, splitting the tagged form of a buffered value, and the
// catch-all record that keeps an unknown kind.
//
//   std::variant<ReadData, ThreadReadData, UnknownKind> body;   // a kind each, then the catch-all
//   bool unknown = TV_TRY(read_tagged_body(value, kKindTexts, "UserEventBody", kHeld, body));

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/json_reader.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "codec/value_sources.hpp"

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

// The usual shape of a {kind, data} body, read straight from a MessagePack stream without holding
// it: a map of two entries, the fixstr key "kind" with a fixstr value among `kinds`, then the key
// "data", whose value is read as the variant's alternative of that index by the buffered-value
// rules. Every body it takes, split_tagged and the buffered readers take too and read the same, so
// a caller that holds the value only when this returns false gives the same answers, faster. On
// false the reader has not moved: the value is held and read by the general path, which also
// gives the errors. The variant's last alternative is the catch-all and is never read here.
template <class Variant, std::size_t N>
bool read_tagged_in_place(MsgpackReader& r, const std::array<std::string_view, N>& kinds,
                          Variant& out) {
  static_assert(std::variant_size_v<Variant> == N + 1,
                "a kind per alternative, then the catch-all");
  // Holding a value counts every container in it against the nesting budget, and extensions where
  // the reader's rules say so; read in place, the same containers must count.
  static_assert(kBufferedValue.skipped_count_depth);
  MsgpackReader::Mark start;
  if (r.rules().ext_counts_depth != kBufferedValue.ext_counts_depth || !r.mark(start)) return false;
  const FormRules& outer = r.rules();
  r.set_rules(kBufferedValue);
  const bool read = [&] {
    Open o;
    std::string_view key;
    std::string_view kind;
    if (!r.try_open_map(o) || o.count != 2) return false;
    if (!r.try_text_key(o, key) || !detail::same_key(key, "kind") || !r.try_fixstr(kind))
      return false;
    const std::size_t index = detail::find_key(kinds, kind);
    if (index == N) return false;
    if (!r.try_text_key(o, key) || !detail::same_key(key, "data")) return false;
    return boost::mp11::mp_with_index<N>(index, [&](auto I) {
      // Readers fill values as made by their default constructor, so a fresh body that already
      // holds this alternative (the first) is read as it is, without making a second one.
      auto& alt = out.index() == I ? std::get<I>(out) : out.template emplace<I>();
      return read_value(r, alt) && r.close(o);
    });
  }();
  r.set_rules(outer);
  if (!read) r.rewind(start);
  return read;
}

// The same usual shape read straight from a JSON text: an object of exactly the key "kind" with a
// text among `kinds`, then the key "data", whose value is read as that alternative. On trial
// (JsonReader::begin_trial) the reader takes only what holding the body as a buffered value and
// reading it takes too, with the same result; on false it has not moved, and the caller holds the
// value and reads it the general way, which also gives the errors.
template <class Variant, std::size_t N>
bool read_tagged_in_place(JsonReader& r, const std::array<std::string_view, N>& kinds,
                          Variant& out) {
  static_assert(std::variant_size_v<Variant> == N + 1,
                "a kind per alternative, then the catch-all");
  // Well within both the JSON nesting limit and a buffered value's.
  constexpr std::uint32_t kLevels = 16;
  const JsonReader::Trial trial = r.begin_trial(kLevels);
  const bool read = [&] {
    auto o = r.open_record("tagged body");
    if (!o || !o->is_map) return false;
    Key key;
    std::string_view kind;
    auto more = r.next_key(*o, key);
    if (!more || !*more || !detail::same_key(key.text, "kind") || !r.read_str(kind)) return false;
    const std::size_t index = detail::find_key(kinds, kind);
    if (index == N) return false;
    more = r.next_key(*o, key);
    if (!more || !*more || !detail::same_key(key.text, "data")) return false;
    const bool data = boost::mp11::mp_with_index<N>(
        index, [&](auto I) { return read_value(r, out.template emplace<I>()).has_value(); });
    if (!data) return false;
    more = r.next_key(*o, key);
    return more && !*more && r.close(*o);
  }();
  r.end_trial(trial, read);
  return read;
}

// True when `v` is a map whose first entry is the text key "kind" with a text that is none of
// `kinds`: split_tagged fails on it whatever follows, so a reader may go straight to its catch-all
// without wording an error that nobody reads.
bool names_other_kind(const DecodedValue& v, std::span<const std::string_view> kinds);

// The catch-all of tagged bodies: the kind text as received.
struct UnknownKind {
  std::string kind;
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};
BOOST_DESCRIBE_STRUCT(UnknownKind, (), (kind))

template <>
struct RecordTraits<UnknownKind> {
  static constexpr auto spec = record_spec("UnknownKind");
};

// Reads the body as an UnknownKind: from a map, its one kind entry (a text); from an array of
// exactly one element, that text.
Result<UnknownKind> read_unknown_kind(const DecodedValue& v);

// The usual shape of a body of a kind this client does not know, read straight from a MessagePack
// stream: a map of two entries, the fixstr key "kind" with a fixstr text that is none of `kinds`,
// then the key "data" with any value of at most `data_levels` nested containers. `encoded` is the
// whole body as it came, a view into the input. Holding such a body and reading it gives the same
// kind, after the same bytes; on false the reader has not moved, and the general path holds it.
bool read_unknown_in_place(MsgpackReader& r, std::span<const std::string_view> kinds,
                           std::uint32_t data_levels, UnknownKind& out, std::string_view& encoded);

// The payload of the kind with index `kind` read from its buffered `data` by `rules` into the
// variant's alternative of that index; a std::unique_ptr alternative holds the record it points to.
template <class Variant>
Status read_tagged_payload(std::size_t kind, const DecodedValue& data, const FormRules& rules,
                           Variant& out) {
  constexpr std::size_t N = std::variant_size_v<Variant> - 1;
  return boost::mp11::mp_with_index<N>(kind, [&](auto I) -> Status {
    using Alt = std::variant_alternative_t<I, Variant>;
    DecodedSource src(data, rules);
    if constexpr (is_unique_ptr<Alt>::value) {
      auto record = std::make_unique<typename Alt::element_type>();
      TV_TRY(read_value(src, *record));
      out.template emplace<I>(std::move(record));
      return {};
    } else {
      Alt payload{};
      TV_TRY(read_value(src, payload));
      out.template emplace<I>(std::move(payload));
      return {};
    }
  });
}

// One of the known kinds of a {kind, data} body held as `v` (split_tagged), with its payload. Data
// that came before its kind is read by `held_rules`, other data by the buffered-value rules.
template <class Variant, std::size_t N>
Status read_known_tagged(const DecodedValue& v, const std::array<std::string_view, N>& kinds,
                         const FormRules& held_rules, Variant& out) {
  static_assert(std::variant_size_v<Variant> == N + 1,
                "a kind per alternative, then the catch-all");
  const TaggedParts parts = TV_TRY(split_tagged(v, kinds));
  return read_tagged_payload(parts.kind, *parts.data,
                             parts.data_first ? held_rules : kBufferedValue, out);
}

// A {kind, data} body held as `v`: one of the known kinds first, then the catch-all (the variant's
// last alternative, read_unknown_kind); otherwise "data did not match any variant of untagged enum
// {name}". True when the body is the catch-all.
template <class Variant, std::size_t N>
Result<bool> read_tagged_body(const DecodedValue& v, const std::array<std::string_view, N>& kinds,
                              std::string_view name, const FormRules& held_rules, Variant& out) {
  if (!names_other_kind(v, kinds) && read_known_tagged(v, kinds, held_rules, out)) return false;
  auto unknown = read_unknown_kind(v);
  if (!unknown) return std::unexpected(no_variant_matched(name));
  out.template emplace<N>(std::move(*unknown));
  return true;
}

}  // namespace talvenor::codec
