#pragma once
// The record engine: a record is declared once, and generic readers and writers handle it in every
// form (frame stream, buffered value, stored row, JSON bytes, JSON tree).
//
// Declaring a record: a plain struct described with Boost.Describe, and its name for error texts.
// Keys are the member names; a std::optional member is defaulted (absent when missing) and left
// out when absent, every other member is required. A record that follows that rule has nothing
// more to say:
//
//   struct Read {
//     common::Uuid channel;
//     std::uint64_t seq = 0;
//     std::optional<std::uint64_t> thread_root_seq;
//     bool unread = false;  // a defaulted field's default is its initializer
//   };
//   BOOST_DESCRIBE_STRUCT(Read, (), (channel, seq, thread_root_seq, unread))
//
//   template <>
//   struct codec::RecordTraits<Read> {
//     static constexpr auto spec = codec::record_spec(
//         "Read", codec::defaulted(&Read::unread).omit_when_false());
//   };
//
// The spec names only the exceptions, by member pointer: another presence (required, optional,
// defaulted), another omission (omit_when_absent/false/empty, always_written), the array form's
// rules (may_be_missing_at_end, required_in_array) or another key (`codec::field(&R::m).key("k")`
// keeps the default presence). A pointer to a member of another record, or one that is not
// described, does not compile. `codec::record_spec("Name", codec::camel_case_keys, ...)` keys
// snake_case members by their camelCase names (`thread_root_seq` is "threadRootSeq").
//
// Reading and writing:
//
//   codec::MsgpackReader r(bytes);                       // frame stream rules
//   Read read;
//   codec::Status s = codec::read_value(r, read);        // map or array form, all texts
//   auto row = codec::decode_row<Read>(blob);            // stored row: whole blob, trailing bytes
//   auto ev = codec::from_decoded<Read>(decoded_value);  // buffered value
//   auto body = codec::parse_json_record<Read>(json);    // JSON bytes, errors with line/column
//   auto tree = codec::record_from_json_value<Read>(std::move(json_value));
//
//   std::string out;
//   codec::MsgpackWriter w(out);
//   codec::write_value(w, read);                          // map, keys in declaration order
//   codec::write_json_record(read, out);                  // compact JSON
//
// Enumerations: an enum class whose values run 0..n-1, with its wire texts:
//
//   enum class PresenceState { Active, Away, Offline };
//   template <>
//   struct codec::EnumTraits<PresenceState> {
//     static constexpr std::string_view name = "PresenceState";
//     static constexpr std::array<std::string_view, 3> names = {"active", "away", "offline"};
//   };
//
// With `static constexpr bool catch_all = true;` the enum's last value (after the named ones)
// takes every unknown text; read it as codec::OpenEnum<E> to keep the text.
//
// Types without a generic rule (tagged bodies, unions) specialize codec::ValueCodec<T> with
// `template <class Src> static Status read(Src&, T&)` and writers `write_msgpack` /
// `write_json`; the engine then uses them wherever T appears. A reader places its own errors
// with `s.after_value(error)` (JSON bytes give them a line and column).
//
// Field types: bool, unsigned and signed integers (range-checked, "u64"/"u32"/... in errors),
// std::string, common::Uuid, common::Timestamp, std::optional<T> (nil/null is absent),
// std::vector<T>, std::unique_ptr<T> (an owned payload, read like T), enumerations, OpenEnum<E>,
// DecodedValue (the value kept whole, re-encoded as it came), and records.
//
// The source's FormRules (forms.hpp) carry the rules that differ between the forms. A payload
// that takes text UUIDs inside a frame is read under with_rules(reader, kEventStream, read);
// tuple structs with read_tuple_struct (tuple.hpp); tagged bodies use split_tagged /
// read_unknown_kind (tagged.hpp).
//
// Traits must be declared before the first read or write of the record.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/integer_sequence.hpp>

#include "codec/decoded_value.hpp"
#include "codec/enum_spec.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "common/expected.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
enum class Omit : std::uint8_t {
  FormDefault,  // MessagePack writes an absent optional as nil; JSON leaves it out
  Never,        // always written (JSON writes null for an absent optional)
  WhenAbsent,
  WhenFalse,
  WhenEmpty,
};

// How one field is keyed and when it is present, as the engine reads and writes it.
struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::Required;
  Omit omit = Omit::FormDefault;
  bool trailing = false;        // may be missing at the end of the array form
  bool array_required = false;  // an optional field that the array form must still hold (as nil)
  friend constexpr bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

// The default rule: a std::optional member is defaulted (absent when its key is missing, may be
// missing at the end of the array form) and left out when absent; every other member is required.
template <class V>
constexpr FieldSpec default_field() {
  if constexpr (is_optional<V>::value) {
    return {{}, Presence::Defaulted, Omit::WhenAbsent, true};
  } else {
    return {{}, Presence::Required};
  }
}

template <class P>
struct member_pointer_traits;
template <class V, class C>
struct member_pointer_traits<V C::*> {
  using record = C;
  using value = V;
};

// One exception to the default rule, naming its member by pointer.
template <class P>
struct FieldRule {
  P member;
  FieldSpec spec;
  bool renamed = false;

  constexpr FieldRule key(std::string_view k) const {
    FieldRule r = *this;
    r.spec.key = k;
    r.renamed = true;
    return r;
  }
  constexpr FieldRule omit_when_absent() const { return with_omit(Omit::WhenAbsent); }
  constexpr FieldRule omit_when_false() const { return with_omit(Omit::WhenFalse); }
  constexpr FieldRule omit_when_empty() const { return with_omit(Omit::WhenEmpty); }
  constexpr FieldRule always_written() const { return with_omit(Omit::Never); }
  constexpr FieldRule may_be_missing_at_end() const {
    FieldRule r = *this;
    r.spec.trailing = true;
    return r;
  }
  constexpr FieldRule required_in_array() const {
    FieldRule r = *this;
    r.spec.array_required = true;
    return r;
  }

 private:
  constexpr FieldRule with_omit(Omit o) const {
    FieldRule r = *this;
    r.spec.omit = o;
    return r;
  }
};

// The member as the default rule has it (to give it another key).
template <class V, class C>
constexpr FieldRule<V C::*> field(V C::*m) {
  return {m, default_field<V>()};
}
template <class V, class C>
constexpr FieldRule<V C::*> required(V C::*m) {
  return {m, {{}, Presence::Required}};
}
// An optional value: a missing key or nil is absent. In the array form it must be present (as
// nil) where the form counts only trailing fields.
template <class V, class C>
constexpr FieldRule<V C::*> optional(V C::*m) {
  return {m, {{}, Presence::Optional}};
}
// A missing key (or a missing trailing array element) takes the field's initializer.
template <class V, class C>
constexpr FieldRule<V C::*> defaulted(V C::*m) {
  return {m, {{}, Presence::Defaulted, Omit::FormDefault, true}};
}

enum class KeyRule : std::uint8_t { MemberNames, CamelCase };
// The record-level key rule of the UI and IPC records: snake_case members, camelCase keys.
struct CamelCaseKeys {};
inline constexpr CamelCaseKeys camel_case_keys{};
// The record-level rule of a record that refuses every key it does not have.
struct ClosedKeys {};
inline constexpr ClosedKeys closed_keys{};

template <class T>
struct is_field_rule : std::false_type {};
template <class P>
struct is_field_rule<FieldRule<P>> : std::true_type {};

// A record's declaration: its name in error texts, its key rule and the fields that differ from
// the default rule.
template <class... R>
struct RecordDecl {
  std::string_view name;
  KeyRule keys = KeyRule::MemberNames;
  std::tuple<R...> exceptions;
  bool closed = false;
};

template <class... R>
requires(is_field_rule<R>::value&&...) constexpr RecordDecl<R...> record_spec(std::string_view name,
                                                                              R... exceptions) {
  return {name, KeyRule::MemberNames, {exceptions...}};
}
template <class... R>
requires(is_field_rule<R>::value&&...) constexpr RecordDecl<R...> record_spec(std::string_view name,
                                                                              CamelCaseKeys,
                                                                              R... exceptions) {
  return {name, KeyRule::CamelCase, {exceptions...}};
}
template <class... R>
requires(is_field_rule<R>::value&&...) constexpr RecordDecl<R...> record_spec(std::string_view name,
                                                                              ClosedKeys,
                                                                              R... exceptions) {
  return {name, KeyRule::MemberNames, {exceptions...}, true};
}

// The resolved fields of a record, one per described member in declaration order.
template <std::size_t N>
struct RecordSpec {
  std::string_view name;
  std::array<FieldSpec, N> fields;
  bool closed = false;  // an unknown key fails the read
};

class JsonReader;
class DecodedSource;
class JsonTreeSource;

template <class T>
struct RecordTraits;  // specialized per record

template <class E>
struct EnumTraits;  // specialized per enumeration

template <class T>
struct ValueCodec;  // specialized for types with their own rules

// A catch-all enumeration value that keeps the unknown text.
template <class E>
struct OpenEnum {
  E value{};
  std::string other;  // the text of an unknown value
  friend bool operator==(const OpenEnum&, const OpenEnum&) = default;
};

// ---- traits lookup ----

template <class T>
concept Record = requires {
  RecordTraits<T>::spec;
};
template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  EnumTraits<T>::names;
};
template <class T>
concept CustomValue = requires {
  sizeof(ValueCodec<T>);
};

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

namespace detail {

// Reached only while resolving a declaration at compile time: naming them fails the build.
void exception_names_no_described_member();
void member_has_two_exceptions();

// A member's snake_case name as a camelCase key, kept for the program's life.
template <class D>
struct CamelKey {
  static constexpr std::string_view member = D::name;
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (char c : member) n += c != '_';
    return n;
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t n = 0;
    bool upper = false;
    for (char c : member) {
      if (c == '_') {
        upper = n != 0;
        continue;
      }
      out[n++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
    return out;
  }();
};

template <class T>
constexpr auto resolve_spec() {
  constexpr const auto& decl = RecordTraits<T>::spec;
  using M = members_of<T>;
  constexpr std::size_t N = boost::mp11::mp_size<M>::value;
  RecordSpec<N> out{decl.name, {}, decl.closed};
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
    using D = boost::mp11::mp_at_c<M, I>;
    using V = typename member_pointer_traits<std::remove_cv_t<decltype(D::pointer)>>::value;
    FieldSpec& f = out.fields[I];
    f = default_field<V>();
    if (decl.keys == KeyRule::CamelCase) {
      f.key = std::string_view(CamelKey<D>::text.data(), CamelKey<D>::size);
    } else {
      f.key = D::name;
    }
  });
  std::array<bool, N == 0 ? 1 : N> taken{};
  std::apply(
      [&](const auto&... rule) {
        (
            [&](const auto& r) {
              using P = decltype(r.member);
              static_assert(std::is_same_v<typename member_pointer_traits<P>::record, T>,
                            "an exception names a member of another record");
              std::size_t at = N;
              boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
                using D = boost::mp11::mp_at_c<M, I>;
                if constexpr (std::is_same_v<std::remove_cv_t<decltype(D::pointer)>, P>) {
                  if (D::pointer == r.member) at = I;
                }
              });
              if (at == N) exception_names_no_described_member();
              if (taken[at]) member_has_two_exceptions();
              taken[at] = true;
              const std::string_view key = out.fields[at].key;
              out.fields[at] = r.spec;
              if (!r.renamed) out.fields[at].key = key;
            }(rule),
            ...);
      },
      decl.exceptions);
  return out;
}

template <class T>
inline constexpr auto resolved_spec = resolve_spec<T>();

}  // namespace detail

// The fields of a record as the engine reads and writes them.
template <class T>
constexpr const auto& spec_of() {
  return detail::resolved_spec<T>;
}

namespace detail {

template <class T>
inline constexpr auto field_keys = [] {
  std::array<std::string_view, spec_of<T>().fields.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = spec_of<T>().fields[i].key;
  return out;
}();

}  // namespace detail

// The fields' keys as the JSON writer takes them, in the order of the spec.
template <class T>
inline constexpr const auto& json_field_keys = json_keys<detail::field_keys<T>>;

template <class E>
constexpr bool enum_catch_all() {
  if constexpr (requires { EnumTraits<E>::catch_all; }) {
    return EnumTraits<E>::catch_all;
  } else {
    return false;
  }
}

template <class E>
constexpr bool enum_empty_map_unit() {
  if constexpr (requires { EnumTraits<E>::empty_map_unit; }) {
    return EnumTraits<E>::empty_map_unit;
  } else {
    return false;
  }
}

template <class E>
constexpr EnumSpec enum_spec_of() {
  return EnumSpec{
      EnumTraits<E>::name,
      std::span<const std::string_view>(EnumTraits<E>::names.data(), EnumTraits<E>::names.size()),
      enum_catch_all<E>(), enum_empty_map_unit<E>()};
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_unique_ptr : std::false_type {};
template <class T>
struct is_unique_ptr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct is_open_enum : std::false_type {};
template <class E>
struct is_open_enum<OpenEnum<E>> : std::true_type {};

template <class T>
constexpr std::string_view unsigned_expected() {
  if constexpr (sizeof(T) == 8)
    return "u64";
  else if constexpr (sizeof(T) == 4)
    return "u32";
  else if constexpr (sizeof(T) == 2)
    return "u16";
  else
    return "u8";
}
template <class T>
constexpr std::string_view signed_expected() {
  if constexpr (sizeof(T) == 8)
    return "i64";
  else if constexpr (sizeof(T) == 4)
    return "i32";
  else if constexpr (sizeof(T) == 2)
    return "i16";
  else
    return "i8";
}

// A list never reserves more than 1 MiB of elements up front, nor more elements than there are
// bytes left: a length header alone cannot make it allocate.
template <class T>
constexpr std::size_t kListReserveCap = std::max<std::size_t>(1, (1u << 20) / sizeof(T));

// ---- reading ----

template <class Src, class T>
Status read_value(Src& s, T& out);

template <class Src, class T>
Status read_record(Src& s, T& out);

namespace detail {

// Keys mostly come in declaration order, some left out: look from the field after the last one
// found, then from the start.
template <std::size_t N>
std::size_t match_key(const RecordSpec<N>& spec, std::string_view key, std::size_t hint) {
  for (std::size_t i = hint; i < N; ++i)
    if (same_key(spec.fields[i].key, key)) return i;
  for (std::size_t i = 0; i < hint && i < N; ++i)
    if (same_key(spec.fields[i].key, key)) return i;
  return N;
}

inline bool may_be_missing(const FieldSpec& f, ShortArrays rule) {
  if (f.array_required) return false;
  // An optional field the record marks as may-be-missing can be left off even where every other
  // field counts; a defaulted field (trailing by its kind, not by a mark) still counts there.
  if (rule == ShortArrays::None) return f.trailing && f.presence == Presence::Optional;
  if (f.trailing || f.presence == Presence::Defaulted) return true;
  return rule == ShortArrays::AnyNonRequired && f.presence == Presence::Optional;
}

// A value read_plain_msgpack may read.
template <class T>
concept PlainValue =
    !CustomValue<T> &&
    (std::is_same_v<T, bool> || std::is_unsigned_v<T> || std::is_same_v<T, std::string> ||
     std::is_same_v<T, common::Uuid> || std::is_same_v<T, common::Timestamp>);

// A plain value in one of its common MessagePack encodings, read with plain flags; false leaves
// the position untouched for read_value, which takes every encoding and words the errors.
template <class T>
[[gnu::always_inline]] inline bool read_plain_msgpack(MsgpackCursor& c, T& out) {
  if constexpr (CustomValue<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return c.boolean(out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (!c.uint(v, std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return c.text(out);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    return c.uuid(out);
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    return c.timestamp(out);
  } else if constexpr (is_optional<T>::value) {
    using V = typename T::value_type;
    if constexpr (PlainValue<V>) {
      if (c.nil()) {
        out.reset();
        return true;
      }
      // Read in place: the general reader takes the field over after a failed plain read.
      if (!read_plain_msgpack(c, out.emplace())) {
        out.reset();
        return false;
      }
      return true;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

template <class T>
[[gnu::always_inline]] inline bool read_plain_msgpack(MsgpackReader& r, T& out) {
  if constexpr (CustomValue<T>) {
    return false;
  } else {
    return r.plain([&](MsgpackCursor& c) { return read_plain_msgpack(c, out); });
  }
}

// The array form's leading elements, as long as each is a plain value in a common encoding, in
// field order without a dispatch per element; returns how many it read, at most `count`.
template <class T>
std::size_t read_plain_fields(MsgpackReader& r, T& out, std::size_t count) {
  using M = members_of<T>;
  MsgpackCursor c;
  if (!r.cursor(c)) return 0;
  std::size_t done = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I < count && read_plain_msgpack(c, out.*boost::mp11::mp_at_c<M, I>::pointer) &&
            ++done) &&
           ...);
  }
  (std::make_index_sequence<boost::mp11::mp_size<M>::value>{});
  r.commit(c);
  return done;
}

template <class Src, class T>
Status read_field(Src& s, T& out, std::size_t index) {
  using M = members_of<T>;
  // Each case returns its reader's result in place: assigning results would move error values.
  // The plain-value run is not tried here: it makes a record's dispatch too large for the compiler
  // to inline into the record's reader, which costs more than it saves.
  return boost::mp11::mp_with_index<boost::mp11::mp_size<M>::value>(index, [&](auto I) -> Status {
    using D = boost::mp11::mp_at_c<M, I>;
    return read_value(s, out.*D::pointer);
  });
}

}  // namespace detail

template <class Src, class T>
Status read_record(Src& s, T& out) {
  constexpr const auto& spec = spec_of<T>();
  constexpr std::size_t N = boost::mp11::mp_size<members_of<T>>::value;

  Open o;
  if constexpr (std::is_same_v<Src, MsgpackReader>) {
    if (!s.try_open_map(o)) o = TV_TRY(s.open_record(spec.name));
  } else {
    o = TV_TRY(s.open_record(spec.name));
  }
  if (o.is_map) {
    static_assert(N <= 64, "a record's fields are counted in one word");
    // The fields seen so far, a bit each; the required ones are known before reading.
    constexpr std::uint64_t required = [] {
      std::uint64_t mask = 0;
      for (std::size_t i = 0; i < N; ++i)
        if (spec.fields[i].presence == Presence::Required) mask |= std::uint64_t{1} << i;
      return mask;
    }();
    std::uint64_t seen = 0;
    Key key;
    std::size_t hint = 0;
    for (;;) {
      std::size_t idx = N;
      bool text = false;
      if constexpr (std::is_same_v<Src, MsgpackReader>) {
        if (o.index >= o.count) break;
        // Mostly the key is one of the fields after the last one read, in the writers' form.
        static constexpr auto known = [] {
          std::array<detail::EncodedKey, N> keys{};
          for (std::size_t i = 0; i < N; ++i) keys[i] = detail::EncodedKey::of(spec.fields[i].key);
          return keys;
        }();
        idx = s.try_known_key(o, known, hint);
        if (idx == N) text = s.try_text_key(o, key.text);
      }
      if (idx == N) {
        if (!text) {
          if (!TV_TRY(s.next_key(o, key))) break;
          text = !key.is_index;
        }
        if (text) {
          idx = detail::match_key(spec, key.text, hint);
        } else {
          idx = key.index < N ? static_cast<std::size_t>(key.index) : N;
        }
      }
      if (idx >= N) {
        if constexpr (spec.closed) {
          return std::unexpected(s.positioned(unknown_field(
              key.is_index ? std::to_string(key.index) : std::string(key.text), [] {
                std::array<std::string_view, N> keys{};
                for (std::size_t i = 0; i < N; ++i) keys[i] = spec.fields[i].key;
                return keys;
              }())));
        }
        TV_TRY(s.skip_value());
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return std::unexpected(s.positioned(duplicate_field(spec.fields[idx].key)));
      seen |= bit;
      hint = idx + 1;
      TV_TRY(detail::read_field(s, out, idx));
    }
    if ((seen & required) != required) [[unlikely]] {
      const std::size_t first = static_cast<std::size_t>(__builtin_ctzll(required & ~seen));
      return std::unexpected(s.positioned(missing_field(spec.fields[first].key)));
    }
    TV_TRY(s.close(o));
    return {};
  }
  std::size_t i = 0;
  if constexpr (std::is_same_v<Src, MsgpackReader>) {
    if (!o.bytes) {
      i = detail::read_plain_fields(s, out, o.count);
      o.index += static_cast<std::uint32_t>(i);
    }
  }
  for (; i < N; ++i) {
    if (!TV_TRY(s.next_element(o))) break;
    TV_TRY(detail::read_field(s, out, i));
  }
  if (i < N) {
    for (std::size_t j = i; j < N; ++j) {
      if (!detail::may_be_missing(spec.fields[j], s.rules().short_arrays))
        return std::unexpected(s.positioned(invalid_length(j, struct_len_text(spec.name, N))));
    }
  } else {
    TV_TRY(s.finish_array_record(o, N));
  }
  TV_TRY(s.close(o));
  return {};
}

template <class Src, class T>
Status read_value(Src& s, T& out) {
  if constexpr (CustomValue<T>) {
    return ValueCodec<T>::read(s, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.read_bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    TV_TRY(s.read_unsigned(v, std::numeric_limits<T>::max(), unsigned_expected<T>()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    TV_TRY(s.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         signed_expected<T>()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return s.read_string(out);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    return s.read_uuid(out);
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    return s.read_timestamp(out);
  } else if constexpr (std::is_same_v<T, DecodedValue>) {
    return s.read_decoded(out);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return s.read_json_value(out);
  } else if constexpr (is_optional<T>::value) {
    if (TV_TRY(s.take_nil())) {
      out.reset();
      return {};
    }
    return read_value(s, out.emplace());
  } else if constexpr (is_unique_ptr<T>::value) {
    // An owned payload reads like the record it holds (nil is that record's error).
    out = std::make_unique<typename T::element_type>();
    return read_value(s, *out);
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    Open o;
    if constexpr (std::is_same_v<Src, MsgpackReader>) {
      if (!s.try_open_array(o)) o = TV_TRY(s.open_list());
    } else {
      o = TV_TRY(s.open_list());
    }
    out.clear();
    if (o.count)
      out.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>({o.count, s.remaining() + 1, kListReserveCap<E>})));
    if constexpr (std::is_same_v<Src, MsgpackReader> && detail::PlainValue<E>) {
      while (TV_TRY(s.next_element(o))) {
        E& e = out.emplace_back();
        if (!detail::read_plain_msgpack(s, e)) TV_TRY(read_value(s, e));
      }
    } else if constexpr (Record<E> && std::is_copy_constructible_v<E>) {
      // Value-initializing a record zero-fills it first (a slow block fill for a large one):
      // do that once and copy the fresh record for every element.
      const E fresh{};
      while (TV_TRY(s.next_element(o))) {
        out.push_back(fresh);
        TV_TRY(read_value(s, out.back()));
      }
    } else {
      while (TV_TRY(s.next_element(o))) {
        out.emplace_back();
        TV_TRY(read_value(s, out.back()));
      }
    }
    return s.close(o);
  } else if constexpr (Enumeration<T>) {
    static constexpr EnumSpec spec = enum_spec_of<T>();
    EnumPick pick;
    TV_TRY(s.read_enum(spec, pick));
    out = static_cast<T>(pick.index);
    return {};
  } else if constexpr (is_open_enum<T>::value) {
    using E = decltype(out.value);
    static constexpr EnumSpec spec = enum_spec_of<E>();
    static_assert(spec.catch_all, "OpenEnum is for enumerations with a catch-all");
    EnumPick pick;
    TV_TRY(s.read_enum(spec, pick));
    out.value = static_cast<E>(pick.index);
    out.other = std::move(pick.other);
    return {};
  } else if constexpr (Record<T>) {
    return read_record(s, out);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

// ---- writing ----

template <class T>
bool is_written(const FieldSpec& f, const T& v, bool json) {
  switch (f.omit) {
    case Omit::Never:
      return true;
    case Omit::WhenAbsent:
      if constexpr (is_optional<T>::value || is_unique_ptr<T>::value) return static_cast<bool>(v);
      return true;
    case Omit::WhenFalse:
      if constexpr (std::is_same_v<T, bool>) return v;
      return true;
    case Omit::WhenEmpty:
      if constexpr (requires { v.empty(); }) return !v.empty();
      return true;
    case Omit::FormDefault:
      if constexpr (is_optional<T>::value || is_unique_ptr<T>::value) {
        if (json) return static_cast<bool>(v);
      }
      return true;
  }
  return true;
}

template <class T>
void write_value(MsgpackWriter& w, const T& v);
template <class T>
void write_json_value(JsonWriter& w, const T& v);

template <class T>
void write_record(MsgpackWriter& w, const T& v) {
  constexpr const auto& spec = spec_of<T>();
  std::uint32_t count = 0;
  std::size_t i = 0;
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
    if (is_written(spec.fields[i++], v.*D.pointer, false)) ++count;
  });
  w.write_map_header(count);
  i = 0;
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
    const FieldSpec& f = spec.fields[i++];
    if (!is_written(f, v.*D.pointer, false)) return;
    w.write_str(f.key);
    write_value(w, v.*D.pointer);
  });
}

template <class T>
void write_value(MsgpackWriter& w, const T& v) {
  if constexpr (CustomValue<T>) {
    ValueCodec<T>::write_msgpack(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.write_uint(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.write_int(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.write_str(v);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    w.write_uuid(v);
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    w.write_timestamp(v);
  } else if constexpr (std::is_same_v<T, DecodedValue>) {
    w.write_decoded(v);
  } else if constexpr (is_optional<T>::value || is_unique_ptr<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.write_nil();
    }
  } else if constexpr (is_vector<T>::value) {
    w.write_array_header(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) write_value(w, e);
  } else if constexpr (Enumeration<T>) {
    w.write_str(EnumTraits<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (is_open_enum<T>::value) {
    const auto idx = static_cast<std::size_t>(v.value);
    using E = decltype(v.value);
    w.write_str(idx < EnumTraits<E>::names.size() ? EnumTraits<E>::names[idx]
                                                  : std::string_view(v.other));
  } else if constexpr (Record<T>) {
    write_record(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

// A record's entry: its key, then its value; scalars go out with the key in one write.
template <class T>
void write_json_entry(JsonWriter& w, JsonKey k, const T& v) {
  if constexpr (CustomValue<T>) {
    w.key(k);
    ValueCodec<T>::write_json(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.key_bool(k, v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.key_uint(k, v);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    w.key_uuid(k, v);
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    w.key_timestamp(k, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.key_string(k, v);
  } else if constexpr (Enumeration<T>) {
    w.key_text(k, json_names<EnumTraits<T>::names>[static_cast<std::size_t>(v)]);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_json_entry(w, k, *v);
    } else {
      w.key(k);
      w.null();
    }
  } else {
    w.key(k);
    write_json_value(w, v);
  }
}

template <class T>
void write_json_value(JsonWriter& w, const T& v) {
  if constexpr (CustomValue<T>) {
    ValueCodec<T>::write_json(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.sint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    w.uuid(v);
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    w.timestamp(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    write_json_tree(w, v);
  } else if constexpr (std::is_same_v<T, DecodedValue>) {
    write_decoded_json(w, v);
  } else if constexpr (is_optional<T>::value || is_unique_ptr<T>::value) {
    if (v) {
      write_json_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_json_value(w, e);
    w.end_array();
  } else if constexpr (Enumeration<T>) {
    w.string(json_names<EnumTraits<T>::names>[static_cast<std::size_t>(v)]);
  } else if constexpr (is_open_enum<T>::value) {
    const auto idx = static_cast<std::size_t>(v.value);
    using E = decltype(v.value);
    if (idx < EnumTraits<E>::names.size()) {
      w.string(json_names<EnumTraits<E>::names>[idx]);
    } else {
      w.string(v.other);
    }
  } else if constexpr (Record<T>) {
    constexpr const auto& spec = spec_of<T>();
    w.begin_object();
    std::size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      const std::size_t at = i++;
      if (!is_written(spec.fields[at], v.*D.pointer, true)) return;
      write_json_entry(w, json_field_keys<T>[at], v.*D.pointer);
    });
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// Writes a record as compact JSON, appending to out.
template <class T>
void write_json_record(const T& v, std::string& out) {
  JsonWriter w(out);
  write_json_value(w, v);
}

// Writes a record in the pretty form of the files (two spaces of indent).
template <class T>
void write_json_pretty(const T& v, std::string& out) {
  JsonWriter w(out, 2);
  write_json_value(w, v);
}

// A JSON object entry whose value is a UUID.
inline void write_uuid_entry(JsonWriter& w, std::string_view key, const common::Uuid& u) {
  w.key(key);
  w.uuid(u);
}

// ---- whole inputs ----

// One MessagePack value read by `rules`: the bytes after it are the caller's concern.
template <class T>
Result<T> deserialize_msgpack(MsgpackReader& r) {
  T out{};
  TV_TRY(read_value(r, out));
  return out;
}

// Exactly one value in the whole input, read by `rules`; bytes after it are TrailingBytes.
template <class T>
CodecResult<T> decode_whole(std::string_view bytes, const FormRules& rules = kFrameStream) {
  MsgpackReader r(bytes, rules);
  T out{};
  if (auto s = read_value(r, out); !s)
    return std::unexpected(CodecError::decode_failed(std::move(s).error()));
  if (r.remaining()) return std::unexpected(CodecError::trailing_bytes(r.remaining()));
  return out;
}

// A stored row: exactly one record value, nothing after it.
template <class T>
CodecResult<T> decode_row(std::string_view blob, const FormRules& rules = kStoredRow) {
  return decode_whole<T>(blob, rules);
}

template <class T>
std::string encode_row(const T& v) {
  std::string out;
  out.reserve(128);
  MsgpackWriter w(out);
  write_value(w, v);
  return out;
}

}  // namespace talvenor::codec

// A record that many files read or write is compiled once, in the .cpp beside it, in every form:
// its header has TV_CODEC_EXTERN_RECORD(T) after its traits, and that .cpp (which includes
// codec/json_reader.hpp and codec/value_sources.hpp) TV_CODEC_INSTANTIATE_RECORD(T). Both stand
// in namespace talvenor.
#define TV_CODEC_RECORD_FORMS_(kw, T)                                                          \
  kw template codec::Status codec::read_value<codec::MsgpackReader, T>(codec::MsgpackReader&,   \
                                                                       T&);                     \
  kw template codec::Status codec::read_value<codec::JsonReader, T>(codec::JsonReader&, T&);    \
  kw template codec::Status codec::read_value<codec::DecodedSource, T>(codec::DecodedSource&,   \
                                                                       T&);                     \
  kw template codec::Status codec::read_value<codec::JsonTreeSource, T>(codec::JsonTreeSource&, \
                                                                        T&);                    \
  kw template void codec::write_value<T>(codec::MsgpackWriter&, const T&);                      \
  kw template void codec::write_json_value<T>(codec::JsonWriter&, const T&)
#define TV_CODEC_EXTERN_RECORD(T) TV_CODEC_RECORD_FORMS_(extern, T)
#define TV_CODEC_INSTANTIATE_RECORD(T) TV_CODEC_RECORD_FORMS_(, T)
