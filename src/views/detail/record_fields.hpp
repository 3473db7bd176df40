#pragma once
// Writing a record's entries into an object that is already open, so that a tag can stand first:
// the UI's tagged records ({"type": …, then the kind's own keys}) and the core events share it.
// One member's value may come from the caller instead, for a list written as it is made.
//
//   write_tagged<kSpanTypes>(w, span.value);  // {"type":"text","text":"hi"}
//   write_record_fields_with(w, view, &ThreadView::replies, write_replies);
//
// Plain functions over values: any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/mp11/algorithm.hpp>

#include "codec/record.hpp"

namespace talvenor::views::detail {

// Whether member I of T is written in JSON whatever its value, so its entry needs no check.
template <class T, std::size_t I>
constexpr bool always_written() {
  const auto omit = codec::spec_of<T>().fields[I].omit;
  return omit == codec::Omit::FormDefault || omit == codec::Omit::Never;
}

// For each member of a record: how many entries its write covers. Bool members that are always
// written and stand side by side (a view's flags) go out as one write from the first of them,
// which gets the run's length, the others 0; every other member gets 1.
template <class T>
inline constexpr auto bool_runs = [] {
  using M = codec::members_of<T>;
  constexpr std::size_t N = boost::mp11::mp_size<M>::value;
  std::array<bool, N> flag{};
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
    using D = boost::mp11::mp_at_c<M, I>;
    using V = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;
    flag[I] = std::is_same_v<V, bool> && always_written<T, I>();
  });
  std::array<std::size_t, N> runs{};
  for (std::size_t i = 0; i < N;) {
    std::size_t end = i + 1;
    if (flag[i])
      while (end < N && flag[end]) ++end;
    runs[i] = end - i;
    i = end;
  }
  return runs;
}();

// With `member`'s value written by `write_member(w)` after its key, in place of the one `v` holds:
// a long list can then be written an element at a time, without holding it whole.
template <class T, class M, class F>
void write_record_fields_with(codec::JsonWriter& w, const T& v, M T::*member, F&& write_member) {
  constexpr const auto& spec = codec::spec_of<T>();
  using Members = codec::members_of<T>;
  // A bool member that is replaced is written alone.
  constexpr bool kRuns = !std::is_same_v<M, bool>;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<boost::mp11::mp_size<Members>::value>>(
      [&](auto I) {
        constexpr std::size_t at = I;
        constexpr std::size_t run = kRuns ? bool_runs<T>[at] : 1;
        if constexpr (run == 0) {
          return;
        } else if constexpr (run > 1) {
          bool values[run];
          boost::mp11::mp_for_each<boost::mp11::mp_iota_c<run>>(
              [&](auto J) { values[J] = v.*boost::mp11::mp_at_c<Members, at + J>::pointer; });
          w.key_bools(&codec::json_field_keys<T>[at], values, run);
        } else {
          using D = boost::mp11::mp_at_c<Members, at>;
          if constexpr (std::is_same_v<std::remove_cv_t<decltype(D::pointer)>, M T::*>) {
            if (D::pointer == member) {
              w.key(codec::json_field_keys<T>[at]);
              write_member(w);
              return;
            }
          }
          if (!codec::is_written(spec.fields[at], v.*D::pointer, true)) return;
          codec::write_json_entry(w, codec::json_field_keys<T>[at], v.*D::pointer);
        }
      });
}

template <class T>
void write_record_fields(codec::JsonWriter& w, const T& v) {
  // A member of type void*, which no record has, is never replaced.
  write_record_fields_with(w, v, static_cast<void* T::*>(nullptr), [](codec::JsonWriter&) {});
}

template <class T>
void write_record_object(codec::JsonWriter& w, const T& v) {
  w.begin_object();
  write_record_fields(w, v);
  w.end_object();
}

// Whether the record's one member is a string, always written (a text span, a code span).
template <class T>
constexpr bool is_single_string_record() {
  using M = codec::members_of<T>;
  if constexpr (boost::mp11::mp_size<M>::value != 1) {
    return false;
  } else {
    using D = boost::mp11::mp_front<M>;
    using V = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;
    return std::is_same_v<V, std::string> && always_written<T, 0>();
  }
}

// The "type" text of alternative A of Variant; `Types` are the texts, one per alternative.
template <const auto& Types, class Variant, class A>
constexpr codec::JsonText tag_of() {
  static_assert(std::variant_size_v<Variant> == std::size(Types), "a type text per alternative");
  return codec::json_names<Types>[boost::mp11::mp_find<Variant, A>::value];
}

// The tagged record of `alt`, with `member`'s value from `write_member` (as in
// write_record_fields_with).
template <const auto& Types, class Variant, class A, class M, class F>
void write_tagged_with(codec::JsonWriter& w, const A& alt, M A::*member, F&& write_member) {
  w.begin_object_with(codec::json_key<"type">, tag_of<Types, Variant, A>());
  write_record_fields_with(w, alt, member, write_member);
  w.end_object();
}

// The tagged record of an alternative whose one member is a list, its elements written by
// `write_elements(w)` as they are walked: the lists of spans and blocks.
template <const auto& Types, class Variant, class A, class F>
void write_tagged_list(codec::JsonWriter& w, F&& write_elements) {
  static_assert(boost::mp11::mp_size<codec::members_of<A>>::value == 1, "a list alone");
  w.begin_object_with_list(codec::json_key<"type">, tag_of<Types, Variant, A>(),
                           codec::json_field_keys<A>[0]);
  write_elements(w);
  w.end_list_and_object();
}

// The tagged record of a one-string alternative (is_single_string_record) holding `s`: the most
// common spans, written whole at once.
template <const auto& Types, class Variant, class A>
void write_tagged_string(codec::JsonWriter& w, std::string_view s) {
  w.object_with_string(codec::json_key<"type">, tag_of<Types, Variant, A>(),
                       codec::json_field_keys<A>[0], s);
}

// The alternative's index picks its "type" text.
template <const auto& Types, class Variant>
void write_tagged(codec::JsonWriter& w, const Variant& v) {
  std::visit(
      [&](const auto& alt) {
        using T = std::remove_cvref_t<decltype(alt)>;
        if constexpr (is_single_string_record<T>()) {
          using D = boost::mp11::mp_front<codec::members_of<T>>;
          write_tagged_string<Types, Variant, T>(w, alt.*D::pointer);
        } else {
          write_tagged_with<Types, Variant>(w, alt, static_cast<void* T::*>(nullptr),
                                            [](codec::JsonWriter&) {});
        }
      },
      v);
}

}  // namespace talvenor::views::detail
