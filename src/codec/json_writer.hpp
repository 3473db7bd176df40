#pragma once
// The JSON writer: compact text (request bodies, UI records) or, with an indent, the pretty form of
// the files the client keeps. Strings are escaped as the wire wants: quote, backslash and the
// control bytes only; everything else, '/' and non-ASCII included, goes out unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void number(double v);
  void string(std::string_view s);
  void uuid(const common::Uuid& u);
  void timestamp(common::Timestamp t);
  // Text that is already JSON.
  void raw(std::string_view json) { scalar(json); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void scalar(std::string_view text) {
    before_value();
    out_->append(text);
  }
  void newline(std::size_t level);

  std::string* out_;
  int indent_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends s between double quotes with the escapes of the wire.
void append_json_string(std::string& out, std::string_view s);
// The same as a text of its own.
std::string json_string(std::string_view s);

}  // namespace talvenor::codec
