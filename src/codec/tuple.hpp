/*
 * Reads and writes fixed-size sequences as arrays. The ValueCodec specializations for pairs and
 * tuples pass through shared helpers that walk the elements with a fold, while read_tuple_struct
 * fills the described fields of a record by position. Both readers open the array, read element by
 * element, check for leftovers and only then close it.
 */
#pragma once
// Tuples (std::pair, std::tuple): an array of exactly their elements, in order, in every
// MessagePack form. "a tuple of size N" is what a reader expects of them.

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "codec/record.hpp"

namespace talvenor::codec {

namespace detail {

// Only an Array header is accepted; a Bin, which read_tuple_struct lets through to open_list, is a
// type error here.
template <class Tuple>
Status read_tuple(MsgpackReader& s, Tuple& out) {
  constexpr std::size_t N = std::tuple_size_v<Tuple>;
  const std::string expected = fmt::format("a tuple of size {}", N);
  Header h = TV_TRY(s.peek());
  if (h.kind != Kind::Array) {
    // The header is taken only on this failing path, for describe_taken to word the value found; a
    // good array stays untouched for open_list.
    h = TV_TRY(s.take());
    auto found = TV_TRY(s.describe_taken(h));
    return std::unexpected(invalid_type(found, expected));
  }
  Open o = TV_TRY(s.open_list());
  Status st;
  std::size_t read = 0;
  auto element = [&](auto& e) {
    // A fold cannot stop midway, so after the first failure the remaining calls do nothing and the
    // first error is kept.
    if (!st) return;
    auto more = s.next_element(o);
    if (!more) {
      st = std::unexpected(std::move(more).error());
    } else if (!*more) {
      // Too short: [1, 2] read as three elements fails at the third with read = 2, giving length 2
      // against "a tuple of size 3".
      st = std::unexpected(invalid_length(read, expected));
    } else {
      st = read_value(s, e);
      ++read;
    }
  };
  std::apply([&](auto&... e) { (element(e), ...); }, out);
  TV_TRY(st);
  // Too long: with four elements for N = 3, index is 3 and count 4, so the surplus is refused
  // before close.
  if (o.index < o.count) return std::unexpected(length_mismatch(N));
  return s.close(o);
}

// The header promises N elements, so each write_value must write exactly one value.
template <class Tuple>
void write_tuple(MsgpackWriter& w, const Tuple& v) {
  w.write_array_header(static_cast<std::uint32_t>(std::tuple_size_v<Tuple>));
  std::apply([&](const auto&... e) { (write_value(w, e), ...); }, v);
}

template <class Tuple>
void write_tuple_json(JsonWriter& w, const Tuple& v) {
  w.begin_array();
  std::apply([&](const auto&... e) { (write_json_value(w, e), ...); }, v);
  w.end_array();
}

}  // namespace detail

// A record that exists only as an array of exactly its fields ("tuple struct {name}"), read from a
// ValueCodec of its own.
template <class Src, class T>
Status read_tuple_struct(Src& s, T& out, std::string_view name) {
  constexpr std::size_t N = boost::mp11::mp_size<members_of<T>>::value;
  Open o;
  bool opened = false;
  // Only the MessagePack reader has this shortcut; when it declines, the general path below opens
  // the list or words the error.
  if constexpr (std::is_same_v<Src, MsgpackReader>) opened = s.try_open_array(o);
  if (!opened) {
    Header h = TV_TRY(s.peek());
    if (h.kind != Kind::Array && h.kind != Kind::Bin) {
      TV_TRY(s.take());
      std::string found = TV_TRY(s.describe_taken(h));
      return std::unexpected(invalid_type(found, fmt::format("tuple struct {}", name)));
    }
    o = TV_TRY(s.open_list());
  }
  std::size_t i = 0;
  if constexpr (std::is_same_v<Src, MsgpackReader>) {
    if (opened) {
      // Returns how many leading fields it read. The index must advance by the same number,
      // because next_element and finish_array_record go by it.
      i = detail::read_plain_fields(s, out, o.count);
      o.index += static_cast<std::uint32_t>(i);
    }
  }
  // Continues where the shortcut stopped: with 2 of 4 fields read, it starts at i = 2. Without the
  // shortcut it starts at 0.
  for (; i < N; ++i) {
    if (!TV_TRY(s.next_element(o))) break;
    TV_TRY(detail::read_field(s, out, i));
  }
  // The array ended early; i is the number of fields it did supply.
  if (i < N)
    return std::unexpected(invalid_length(
        i, fmt::format("tuple struct {} with {} element{}", name, N, N == 1 ? "" : "s")));
  // Whether surplus elements are an error, and which one, is left to the source.
  TV_TRY(s.finish_array_record(o, N));
  return s.close(o);
}

template <class A, class B>
struct ValueCodec<std::pair<A, B>> {
  template <class Src>
  static Status read(Src& s, std::pair<A, B>& out) {
    // Any other source fails to compile, although both write forms exist.
    static_assert(std::is_same_v<Src, MsgpackReader>, "tuples are read from MessagePack only");
    return detail::read_tuple(s, out);
  }
  static void write_msgpack(MsgpackWriter& w, const std::pair<A, B>& v) {
    detail::write_tuple(w, v);
  }
  static void write_json(JsonWriter& w, const std::pair<A, B>& v) {
    detail::write_tuple_json(w, v);
  }
};

template <class... T>
struct ValueCodec<std::tuple<T...>> {
  template <class Src>
  static Status read(Src& s, std::tuple<T...>& out) {
    static_assert(std::is_same_v<Src, MsgpackReader>, "tuples are read from MessagePack only");
    return detail::read_tuple(s, out);
  }
  static void write_msgpack(MsgpackWriter& w, const std::tuple<T...>& v) {
    detail::write_tuple(w, v);
  }
  static void write_json(JsonWriter& w, const std::tuple<T...>& v) {
    detail::write_tuple_json(w, v);
  }
};

}  // namespace talvenor::codec
