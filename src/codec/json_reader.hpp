#pragma once
// The JSON pull reader: reads a record straight from the bytes of a JSON text in one pass, with the
// failure texts and positions ("at line {} column {}") of the wire. Strings without escapes are
// views into the input; escaped ones are decoded into one reusable scratch buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/decoded_value.hpp"
#include "codec/enum_spec.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/msgpack_reader.hpp"  // Open, Key
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

class JsonValue;

class JsonReader {
 public:
  explicit JsonReader(std::string_view input, const FormRules& rules = kJsonBytes)
      : s_(input), rules_(&rules) {}

  const FormRules& rules() const { return *rules_; }
  std::size_t remaining() const { return s_.size() - i_; }
  std::size_t position() const { return i_; }

  // After the record: only whitespace may follow ("trailing characters").
  Status finish();

  // ---- the record protocol ----
  Result<Open> open_record(std::string_view name);
  Result<bool> next_key(Open& o, Key& key);
  Result<bool> next_element(Open& o);
  Status finish_array_record(Open& o, std::size_t fields);
  Status close(Open& o);
  // Places a record-level error (missing field, short array, duplicate key) where the reader
  // found it.
  DecodeError positioned(DecodeError e) const { return at(std::move(e), mark_); }
  // Places a value reader's own error just past the value it read.
  DecodeError after_value(DecodeError e) const { return at(std::move(e), i_); }
  // Checks that the value is well-formed JSON and drops it; nesting is not limited here.
  Status skip_value();

  Result<Open> open_list();

  // ---- values ----
  Status read_bool(bool& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_double(double& out);
  // A view into the input or the scratch buffer, valid until the next string is read.
  Status read_str(std::string_view& out);
  Status read_string(std::string& out);
  Status read_uuid(common::Uuid& out);
  Status read_timestamp(common::Timestamp& out);
  Result<bool> take_nil();
  Status read_enum(const EnumSpec& spec, EnumPick& out);
  // A JSON value as a buffered value: null is nil, integers 64-bit, other numbers doubles.
  Status read_decoded(DecodedValue& out);
  // A JSON value as a tree.
  Status read_json_value(JsonValue& out);

  // ---- reading a value on trial ----
  // A caller may read a value the fast way and, when that fails, go back and read it the general
  // way, which then gives the answer and the errors. While on trial the reader refuses what the
  // general way could read differently: a record in the array form, a skipped value, and more than
  // `levels` nested containers.
  struct Trial {
    std::size_t i = 0;
    std::size_t mark = 0;
    std::uint32_t depth = 0;
  };
  Trial begin_trial(std::uint32_t levels) {
    Trial t{i_, mark_, depth_};
    if (depth_ > levels) depth_ = levels;
    trial_ = true;
    return t;
  }
  // `keep`: the value was read, stay past it; otherwise back to where the trial began.
  void end_trial(const Trial& t, bool keep) {
    trial_ = false;
    depth_ = t.depth;
    if (!keep) {
      i_ = t.i;
      mark_ = t.mark;
    }
  }

 private:
  struct Number {
    enum Kind { U, I, F } kind = U;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  DecodeError at(DecodeError e, std::size_t offset) const;
  DecodeError syntax(std::string_view msg, std::size_t offset) const;
  // A fault seen in the byte at i_: reported just past it.
  DecodeError peek_error(std::string_view msg) const {
    return syntax(msg, i_ < s_.size() ? i_ + 1 : s_.size());
  }
  DecodeError here(DecodeError e) const { return at(std::move(e), i_); }

  // Next non-whitespace byte, or -1 at the end; does not consume it.
  int peek_ws();
  Status parse_string(std::string_view& out);  // i_ is past the opening quote
  Status parse_number(Number& out);
  Status parse_ident(std::string_view rest);  // i_ is past the first letter
  // Reads a scalar (or looks at a container) to describe it in a wrong-kind error.
  DecodeError unexpected_value(std::string_view expected);
  Status enter();
  void leave() { ++depth_; }
  Status parse_tree(JsonValue& out);

  std::string_view s_;
  const FormRules* rules_;
  std::size_t i_ = 0;
  std::size_t mark_ = 0;
  std::uint32_t depth_ = 128;
  bool trial_ = false;
  std::string scratch_;
};

// The description of a JSON number in error texts.
std::string describe_json_number(std::uint64_t u, std::int64_t i, double f, int kind);

}  // namespace talvenor::codec
