/*
 * Turns a decoded server frame into a JSON value by recursion resolved at compile time.
 * canonical_frame visits the payload and passes it to canonical, which picks a branch by type and
 * calls itself for list elements, held optionals and record members, and goes through tagged for
 * the bodies. Records are walked by their field descriptions, so a described record needs no code
 * of its own here, while a type that fits no branch stops the build.
 */
#pragma once
// The canonical form of decoded frames that the golden vectors state (see frames.mjs): records as
// objects by wire key, identifiers as text, times as microseconds, absent optionals as null,
// enumerations as their wire texts, tagged bodies as {kind, data} or {unknown}.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "codec/record.hpp"
#include "protocol/server_frames.hpp"

namespace talvenor::protocol::testing {

namespace json = boost::json;

// Declared ahead because tagged calls it on payloads from other namespaces, where
// argument-dependent lookup alone would not find it.
template <class T>
json::value canonical(const T& v);

// Boost.JSON's parser stores an integer as signed whenever it fits and as unsigned only above
// that. This does the same: 7 becomes an int64, 2^63 a uint64.
inline json::value canonical_uint(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json::value(static_cast<std::int64_t>(v));
  return json::value(v);
}

// kinds must list its texts in the order of the variant's alternatives, since index() picks the
// text.
template <class V>
json::value tagged(const V& variant, std::span<const std::string_view> kinds) {
  json::value out;
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // Tested before kinds is indexed, so the unknown alternative needs no entry there.
        if constexpr (std::is_same_v<P, model::UnknownKind>) {
          out = json::object{{"unknown", payload.kind}};
        } else {
          out = json::object{{"kind", kinds[variant.index()]}, {"data", canonical(payload)}};
        }
      },
      variant);
  return out;
}

template <class T>
json::value canonical(const T& v) {
  // bool has to come first: it is also an unsigned integral type and would otherwise come out as 0
  // or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return canonical_uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    return json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(v);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    return json::value(common::to_string(v));
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    return json::value(v.micros);
  } else if constexpr (std::is_same_v<T, RetentionMonths>) {
    return json::value(static_cast<std::int64_t>(v.months));
  } else if constexpr (std::is_same_v<T, ErrorCode>) {
    return json::value(error_code_text(v));
  } else if constexpr (std::is_same_v<T, ResyncReason>) {
    return json::value(v == ResyncReason::UserSeqGone ? "user_seq_gone" : "other");
  } else if constexpr (codec::is_optional<T>::value || codec::is_unique_ptr<T>::value) {
    return v ? canonical(*v) : json::value(nullptr);
  } else if constexpr (codec::is_vector<T>::value) {
    json::array a;
    for (const auto& e : v) a.push_back(canonical(e));
    return a;
  } else if constexpr (codec::Enumeration<T>) {
    // The enumerator's value is the index into names, so the values must run from zero without
    // gaps.
    return json::value(codec::EnumTraits<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (std::is_same_v<T, UserEventBody>) {
    return tagged(v.value, kUserEventKindTexts);
  } else if constexpr (std::is_same_v<T, ChannelEventBody>) {
    return tagged(v.value, kChannelEventKindTexts);
  } else if constexpr (std::is_same_v<T, model::Attachment>) {
    return tagged(v.value, codec::EnumTraits<model::AttachmentKind>::names);
  } else if constexpr (codec::Record<T>) {
    constexpr const auto& spec = codec::spec_of<T>();
    json::object o;
    std::size_t i = 0;
    // The members and spec.fields are walked in step through i, so both must have the same order;
    // a mismatch would put values under the wrong keys.
    boost::mp11::mp_for_each<codec::members_of<T>>(
        [&](auto D) { o[spec.fields[i++].key] = canonical(v.*D.pointer); });
    return o;
  } else if constexpr (codec::CustomValue<T>) {
    return json::value("(not shown)");  // card blocks: no vector needs them
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated and not
    // whenever the header is parsed.
    static_assert(sizeof(T) == 0, "no canonical form for this type");
  }
}

inline json::value canonical_frame(const DecodedServerFrame& decoded) {
  const ServerFrame& f = decoded.frame;
  json::object o;
  // "?" stands in for a value that has no described enumerator.
  o["kind"] = boost::describe::enum_to_string(f.kind(), "?");
  o["r"] = decoded.request_id;
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // A payload without data still gets the key "d", as null, which keeps it distinct from a
        // record with no fields.
        if constexpr (std::is_same_v<P, NoData>) {
          o["d"] = nullptr;
        } else {
          o["d"] = canonical(payload);
        }
      },
      f.payload);
  return o;
}

}  // namespace talvenor::protocol::testing
