/*
 * Turns model records into Boost.JSON values that can be compared with the expected ones. canon
 * chooses by type: simple values are converted at once, optionals and lists recurse into their
 * content, and what remains is taken as a record, whose members canon_fields walks through
 * Boost.Describe and hands back to canon. Attachments and card blocks have functions of their own,
 * because the variant alternative they hold decides the name written beside their fields.
 */
#pragma once
// The canonical JSON shape of a record that tests/vectors/records.mjs writes as the expected value:
// every field (absent optionals as null), UUIDs as hyphenated text, timestamps as microseconds,
// enumerations as their lower-cased names, attachments as {kind, data} or {kind}, card blocks as
// {type, ...}. Integers beyond 2^53 are decimal text, as JavaScript cannot hold them.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "model/attachment.hpp"
#include "model/card.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "model/user.hpp"

namespace talvenor::model::testing {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value that matches no described enumerator gives empty text, not an error.
template <class E>
std::string enum_text(E e) {
  std::string out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) out = lower(d.name);
  });
  return out;
}

// Declared ahead because canon_fields and canon_attachment call it and it calls them.
template <class T>
boost::json::value canon(const T& v);

// The bounds are inclusive: 9007199254740991 stays a number, 9007199254740992 becomes text.
inline boost::json::value canon_int(std::int64_t v) {
  constexpr std::int64_t kSafe = (std::int64_t{1} << 53) - 1;
  if (v > kSafe || v < -kSafe) return boost::json::value(std::to_string(v));
  return boost::json::value(v);
}
// Kept apart from canon_int because values above the signed maximum would turn negative there.
inline boost::json::value canon_uint(std::uint64_t v) {
  if (v > (std::uint64_t{1} << 53) - 1) return boost::json::value(std::to_string(v));
  return boost::json::value(v);
}

template <class T>
boost::json::object canon_fields(const T& v) {
  boost::json::object o;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { o[d.name] = canon(v.*d.pointer); });
  return o;
}

inline boost::json::value canon_block(const CardBlock& b) {
  return std::visit(
      [](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        boost::json::object o = canon_fields(alt);
        std::string type;
        // The visitor knows only the type of the alternative, so its index is searched for among
        // the eight. The names must follow the order of CardBlock::value: after a reordering this
        // still compiles but labels blocks wrongly.
        boost::mp11::mp_for_each<boost::mp11::mp_iota_c<8>>([&](auto I) {
          using Alt = std::variant_alternative_t<I, decltype(CardBlock::value)>;
          if constexpr (std::is_same_v<Alt, A>) {
            constexpr const char* names[] = {"header",  "text",    "fields",  "image",
                                             "context", "divider", "actions", "unknown"};
            type = names[I];
          }
        });
        o["type"] = type;
        return boost::json::value(std::move(o));
      },
      b.value);
}

inline boost::json::value canon_attachment(const Attachment& a) {
  boost::json::object o;
  if (const auto* u = std::get_if<UnknownKind>(&a.value)) {
    o["kind"] = u->kind;
    return o;
  }
  // The cast holds only while the enumerators of AttachmentKind follow the order of the variant's
  // alternatives.
  o["kind"] = enum_text(static_cast<AttachmentKind>(a.value.index()));
  o["data"] = std::visit([](const auto& p) { return canon(p); }, a.value);
  return o;
}

template <class T>
boost::json::value canon(const T& v) {
  // bool comes first because it also counts as an unsigned integer, and true would come out as 1.
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return canon_uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    return canon_int(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Handled before the container branch, which a string would also match and leave as an array
    // of character codes.
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    return boost::json::value(common::to_string(v));
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    return canon_int(v.micros);
  } else if constexpr (std::is_enum_v<T>) {
    return boost::json::value(enum_text(v));
  } else if constexpr (std::is_same_v<T, Attachment>) {
    return canon_attachment(v);
  } else if constexpr (std::is_same_v<T, CardBlock>) {
    return canon_block(v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (!v) return nullptr;
    return canon(*v);
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    boost::json::array a;
    for (const auto& x : v) a.push_back(canon(x));
    return a;
  } else {
    return canon_fields(v);
  }
}

}  // namespace talvenor::model::testing
