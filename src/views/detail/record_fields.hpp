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
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/mp11/algorithm.hpp>

#include "codec/record.hpp"

namespace talvenor::views::detail {

// With `member`'s value written by `write_member(w)` after its key, in place of the one `v` holds:
// a long list can then be written an element at a time, without holding it whole.
template <class T, class M, class F>
void write_record_fields_with(codec::JsonWriter& w, const T& v, M T::*member, F&& write_member) {
  constexpr const auto& spec = codec::spec_of<T>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
    const std::size_t at = i++;
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(D.pointer)>, M T::*>) {
      if (D.pointer == member) {
        w.key(codec::json_field_keys<T>[at]);
        write_member(w);
        return;
      }
    }
    if (!codec::is_written(spec.fields[at], v.*D.pointer, true)) return;
    codec::write_json_entry(w, codec::json_field_keys<T>[at], v.*D.pointer);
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

// The alternative's index picks its "type" text; `Types` are the texts, one per alternative.
template <const auto& Types, class Variant>
void write_tagged(codec::JsonWriter& w, const Variant& v) {
  static_assert(std::variant_size_v<Variant> == std::size(Types), "a type text per alternative");
  w.begin_object_with(codec::json_key<"type">, codec::json_names<Types>[v.index()]);
  std::visit([&](const auto& alt) { write_record_fields(w, alt); }, v);
  w.end_object();
}

}  // namespace talvenor::views::detail
