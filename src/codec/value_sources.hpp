#pragma once
// Record sources over values held in memory: a buffered MessagePack value (DecodedValue) and a
// JSON value tree. They speak the same protocol as the MessagePack and JSON readers, so the record
// engine reads a record from any of them; what differs is in their rules (forms.hpp).

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "codec/decoded_value.hpp"
#include "codec/enum_pick.hpp"
#include "codec/enum_spec.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack_reader.hpp"  // Open, Key
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

// Reads from a DecodedValue that stays with its owner.
class DecodedSource {
 public:
  explicit DecodedSource(const DecodedValue& v, const FormRules& rules = kBufferedValue)
      : cur_(&v), rules_(&rules) {}

  const FormRules& rules() const { return *rules_; }
  std::size_t remaining() const { return std::numeric_limits<std::size_t>::max() / 2; }
  const DecodedValue& current() const { return *cur_; }
  // An enumeration given as a one-entry map may hold an empty map instead of nil (a body whose
  // data came before its kind).
  void accept_empty_map_as_unit(bool on) { empty_map_unit_ = on; }

  Result<Open> open_record(std::string_view name);
  Result<bool> next_key(Open& o, Key& key);
  Result<bool> next_element(Open& o);
  Status finish_array_record(Open& o, std::size_t fields);
  Status close(Open&) { return {}; }
  DecodeError positioned(DecodeError e) const { return e; }
  // Places a value reader's own error just past the value it read.
  DecodeError after_value(DecodeError e) const { return e; }
  Status skip_value() { return {}; }
  Result<Open> open_list();

  Status read_bool(bool& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_str(std::string_view& out);
  Status read_string(std::string& out);
  Status read_uuid(common::Uuid& out);
  Status read_timestamp(common::Timestamp& out);
  Result<bool> take_nil() { return cur_->kind == DecodedValue::Kind::Nil; }
  Status read_enum(const EnumSpec& spec, EnumPick& out);
  Status read_decoded(DecodedValue& out) {
    out = *cur_;
    return {};
  }

 private:
  bool index_key(const DecodedValue& k) const;

  const DecodedValue* cur_;
  const FormRules* rules_;
  bool empty_map_unit_ = false;
};

// Reads from a JSON value tree, consuming it: strings are moved out.
class JsonTreeSource {
 public:
  explicit JsonTreeSource(JsonValue& v) : cur_(&v) {}

  const FormRules& rules() const { return kJsonTree; }
  std::size_t remaining() const { return std::numeric_limits<std::size_t>::max() / 2; }

  Result<Open> open_record(std::string_view name);
  Result<bool> next_key(Open& o, Key& key);
  Result<bool> next_element(Open& o);
  Status finish_array_record(Open& o, std::size_t fields);
  Status close(Open&) { return {}; }
  DecodeError positioned(DecodeError e) const { return e; }
  // Places a value reader's own error just past the value it read.
  DecodeError after_value(DecodeError e) const { return e; }
  Status skip_value() { return {}; }
  Result<Open> open_list();

  Status read_bool(bool& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_str(std::string_view& out);
  Status read_string(std::string& out);
  Status read_uuid(common::Uuid& out);
  Status read_timestamp(common::Timestamp& out);
  Result<bool> take_nil() { return cur_->is_null(); }
  Status read_enum(const EnumSpec& spec, EnumPick& out);
  Status read_decoded(DecodedValue& out) {
    out = to_decoded(std::move(*cur_));
    return {};
  }
  Status read_json_value(JsonValue& out) {
    out = std::move(*cur_);
    return {};
  }

 private:
  JsonValue* cur_;
};

}  // namespace talvenor::codec
