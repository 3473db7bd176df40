#pragma once
// The JSON writer: compact text (request bodies, UI records) or, with an indent, the pretty form of
// the files the client keeps. Strings are escaped as the wire wants: quote, backslash and the
// control bytes only; everything else, '/' and non-ASCII included, goes out unchanged.
//
// Views of a whole message window go through here, so the compact form is written for speed: each
// token (its comma, quotes and colon included) is one write into the buffer, a string without
// anything to escape is copied whole, and the writer keeps no per-container heap state (the depth
// and the state of the innermost container are enough to place commas). The buffer is a valid
// text after every call.
//
// Texts fixed when the program is built (record keys, enum names, the kinds of tagged records) are
// quoted then too, so that writing one is a single copy of a fixed size:
//
//   w.key(json_key<"seq">);            // "seq":
//   w.string(json_names<kKinds>[i]);   // "paragraph"
//
// One writer, one thread; the buffer belongs to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>  // kept for the files that take it from here

#include "common/shared_text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

namespace detail {

// Every quoted text is followed by at least this many readable bytes of its buffer, so that the
// writer copies one shorter than that with a single copy of this size.
inline constexpr std::size_t kQuotedPad = 32;

template <const auto& Names, bool Key>
struct Quoted;

}  // namespace detail

// A text known when the program is built, as its JSON: a string, or (`Key`) a key between quotes
// then its colon.
template <bool Key>
class QuotedText {
 public:
  constexpr std::string_view token() const { return token_; }
  constexpr std::string_view name() const
    requires Key
  {
    return token_.substr(1, token_.size() - 3);
  }

 private:
  template <const auto& Names, bool K>
  friend struct detail::Quoted;
  constexpr explicit QuotedText(std::string_view token) : token_(token) {}
  std::string_view token_;
};
using JsonKey = QuotedText<true>;
using JsonText = QuotedText<false>;

namespace detail {

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  char text[N]{};
  consteval Literal(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Literal S>
struct LiteralNames {
  static constexpr std::array<std::string_view, 1> names = {S.view()};
};

// Reached only while quoting at compile time: naming it fails the build.
void text_to_quote_needs_escapes();

// The names of an array with static storage, each between quotes and followed by a colon when
// `Key`, in one buffer kept for the program's life.
template <const auto& Names, bool Key>
struct Quoted {
  static constexpr std::size_t kExtra = Key ? 3 : 2;
  static constexpr std::size_t kBytes = [] {
    std::size_t n = kQuotedPad;
    for (std::string_view s : Names) n += s.size() + kExtra;
    return n;
  }();
  static constexpr std::array<char, kBytes> text = [] {
    std::array<char, kBytes> out{};
    std::size_t n = 0;
    for (std::string_view s : Names) {
      out[n++] = '"';
      for (char c : s) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
          text_to_quote_needs_escapes();
        out[n++] = c;
      }
      out[n++] = '"';
      if (Key) out[n++] = ':';
    }
    return out;
  }();
  static constexpr auto starts = [] {
    std::array<std::size_t, std::size(Names) + 1> out{};
    for (std::size_t i = 0; i < std::size(Names); ++i)
      out[i + 1] = out[i] + Names[i].size() + kExtra;
    return out;
  }();
  static constexpr auto tokens = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<QuotedText<Key>, sizeof...(I)>{
        QuotedText<Key>(std::string_view(text.data() + starts[I], starts[I + 1] - starts[I]))...};
  }(std::make_index_sequence<std::size(Names)>());
};

}  // namespace detail

// The names of a constant array (std::string_view elements) as JSON strings, and as keys.
template <const auto& Names>
inline constexpr const auto& json_names = detail::Quoted<Names, false>::tokens;
template <const auto& Names>
inline constexpr const auto& json_keys = detail::Quoted<Names, true>::tokens;
template <detail::Literal S>
inline constexpr JsonKey json_key = json_keys<detail::LiteralNames<S>::names>[0];

class JsonWriter {
 public:
  // indent 0: compact; otherwise that many spaces per level and ": " after keys.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(&out), indent_(indent) {}

  std::string& buffer() { return *out_; }
  // Whether the text is indented: JSON kept compact elsewhere is not written raw into it.
  bool pretty() const { return indent_ != 0; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void key(JsonKey k) {
    if (indent_) [[unlikely]] {
      key(k.name());
      return;
    }
    put_quoted(state_ == State::Next, k.token());
    state_ = State::AfterKey;
  }

  // A key with its value, written at once: most entries of a view are a key and a scalar.
  void key_bool(JsonKey k, bool v);
  // Entries of `n` keys in a row, each with its bool, as one write (a record's flags).
  void key_bools(const JsonKey* keys, const bool* values, std::size_t n);
  void key_uint(JsonKey k, std::uint64_t v);
  void key_uuid(JsonKey k, const common::Uuid& u);
  void key_timestamp(JsonKey k, common::Timestamp t);
  void key_text(JsonKey k, JsonText v);
  void key_string(JsonKey k, std::string_view s);
  // The same for a shared text, copied whole when it is plain (common::SharedText::plain).
  void key_shared_text(JsonKey k, const common::SharedText& s);
  // An object opened with its first entry, a fixed text (a tagged record's kind): {"type":"text"
  void begin_object_with(JsonKey k, JsonText v);
  // The same with a list entry after it, the list opened: {"type":"bold","children":[
  // end_list_and_object closes both.
  void begin_object_with_list(JsonKey k, JsonText v, JsonKey list);
  void end_list_and_object();
  // A whole object of a fixed first entry and one string entry: {"type":"text","text":"hi"}
  void object_with_string(JsonKey k, JsonText v, JsonKey key, std::string_view s);

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void number(double v);
  void string(std::string_view s);
  void string(JsonText s) {
    const bool comma = before_value();
    put_quoted(comma, s.token());
  }
  void uuid(const common::Uuid& u);
  void timestamp(common::Timestamp t);
  // Text that is already JSON.
  void raw(std::string_view json) { scalar(json); }

 private:
  // Top: nothing written or one value at the top level; First: a container just opened;
  // Next: the container holds an element; AfterKey: a key waits for its value.
  enum class State : std::uint8_t { Top, First, Next, AfterKey };

  // Places the writer before a value. Compact: answers whether a comma goes first (the caller
  // writes it with the value). Pretty: writes comma and line break itself and answers false.
  bool before_value() {
    if (indent_) [[unlikely]] {
      pretty_before_value();
      return false;
    }
    const bool comma = state_ == State::Next;
    state_ = depth_ ? State::Next : State::Top;
    return comma;
  }
  void pretty_before_value();
  void newline(std::size_t level);

  // Appends at most `max` bytes that `fill` writes from the pointer it gets; fill returns the
  // end of what it wrote. Growing, rare once the buffer has its room, happens out of line.
  template <class Fill>
  void emit(std::size_t max, Fill fill) {
    const std::size_t size = out_->size();
    if (size + max > out_->capacity()) [[unlikely]] grow(size + max);
    out_->resize_and_overwrite(size + max, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(fill(p + size) - p);
    });
  }
  [[gnu::noinline]] void grow(std::size_t size);
  static char* put(char* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }

  void open(char c) {
    const bool comma = before_value();
    emit(2, [&](char* p) {
      *p = ',';
      p += comma;
      *p++ = c;
      return p;
    });
    ++depth_;
    state_ = State::First;
  }
  void close(char c) {
    if (indent_) [[unlikely]] {
      pretty_close(c);
      return;
    }
    --depth_;
    emit(1, [&](char* p) {
      *p = c;
      return p + 1;
    });
    state_ = depth_ ? State::Next : State::Top;
  }
  void pretty_close(char c);
  // A text of detail::Quoted, after a comma when one is due.
  void put_quoted(bool comma, std::string_view token) {
    if (token.size() > detail::kQuotedPad) [[unlikely]] {
      scalar_after(comma, token);
      return;
    }
    emit(detail::kQuotedPad + 1, [&](char* p) {
      *p = ',';
      p += comma;
      std::memcpy(p, token.data(), detail::kQuotedPad);
      return p + token.size();
    });
  }
  void scalar_after(bool comma, std::string_view text) {
    emit(text.size() + 1, [&](char* p) {
      *p = ',';
      return put(p + comma, text);
    });
  }
  void scalar(std::string_view text) { scalar_after(before_value(), text); }
  // Compact, with a key of at most kQuotedPad bytes: writes the comma due and the key, then
  // `fill` its value within `max` bytes, as one write. False when the entry must go the long way.
  template <class Fill>
  bool fused_entry(JsonKey k, std::size_t max, Fill fill) {
    if (indent_ || k.token().size() > detail::kQuotedPad) [[unlikely]]
      return false;
    const bool comma = state_ == State::Next;
    emit(detail::kQuotedPad + 1 + max, [&](char* p) {
      *p = ',';
      p += comma;
      std::memcpy(p, k.token().data(), detail::kQuotedPad);
      return fill(p + k.token().size());
    });
    state_ = State::Next;
    return true;
  }
  // s between quotes, after a comma when one is due, then `tail` (a colon after a key).
  void quoted(bool comma, std::string_view s, std::string_view tail);

  std::string* out_;
  int indent_;
  std::uint32_t depth_ = 0;
  State state_ = State::Top;
};

// Appends s between double quotes with the escapes of the wire.
void append_json_string(std::string& out, std::string_view s);
// The same as a text of its own.
std::string json_string(std::string_view s);

}  // namespace talvenor::codec
