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
// One writer, one thread; the buffer belongs to the caller.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>  // kept for the files that take it from here

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

class JsonWriter {
 public:
  // indent 0: compact; otherwise that many spaces per level and ": " after keys.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(&out), indent_(indent) {}

  std::string& buffer() { return *out_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void number(double v);
  void string(std::string_view s);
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
  // end of what it wrote.
  template <class Fill>
  void emit(std::size_t max, Fill fill) {
    const std::size_t size = out_->size();
    out_->resize_and_overwrite(size + max, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(fill(p + size) - p);
    });
  }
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
  void close(char c);
  void scalar(std::string_view text) {
    const bool comma = before_value();
    emit(text.size() + 1, [&](char* p) {
      *p = ',';
      return put(p + comma, text);
    });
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
