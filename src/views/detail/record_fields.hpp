#pragma once
// Writing a record's entries into an object that is already open, so that a tag can stand first:
// the UI's tagged records ({"type": …, then the kind's own keys}) and the core events share it.
//
//   write_tagged(w, span.value, kSpanTypes);  // {"type":"text","text":"hi"}
//
// Plain functions over values: any thread.

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include <boost/mp11/algorithm.hpp>

#include "codec/record.hpp"

namespace talvenor::views::detail {

template <class T>
void write_record_fields(codec::JsonWriter& w, const T& v) {
  constexpr const auto& spec = codec::spec_of<T>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
    const codec::FieldSpec& f = spec.fields[i++];
    if (!codec::is_written(f, v.*D.pointer, true)) return;
    w.key(f.key);
    codec::write_json_value(w, v.*D.pointer);
  });
}

template <class T>
void write_record_object(codec::JsonWriter& w, const T& v) {
  w.begin_object();
  write_record_fields(w, v);
  w.end_object();
}

// The alternative's index picks its "type" text.
template <class Variant, std::size_t N>
void write_tagged(codec::JsonWriter& w, const Variant& v,
                  const std::array<std::string_view, N>& types) {
  static_assert(std::variant_size_v<Variant> == N, "a type text per alternative");
  w.begin_object();
  w.key("type");
  w.string(types[v.index()]);
  std::visit([&](const auto& alt) { write_record_fields(w, alt); }, v);
  w.end_object();
}

}  // namespace talvenor::views::detail
