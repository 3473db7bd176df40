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
};

// The hot reads of a held value, inline: a held body is read key by key.
inline bool DecodedSource::index_key(const DecodedValue& k) const {
  if (k.kind != DecodedValue::Kind::UInt) return false;
  return rules_->key_widths == KeyWidths::AnyUnsigned || k.width == 8 || k.width == 64;
}

inline Result<Open> DecodedSource::open_record(std::string_view name) {
  const DecodedValue& v = *cur_;
  Open o;
  if (v.kind == DecodedValue::Kind::Map || v.kind == DecodedValue::Kind::Array) {
    o.is_map = v.kind == DecodedValue::Kind::Map;
    o.count = static_cast<std::uint32_t>(o.is_map ? v.map_size() : v.items.size());
    o.node = &v;
    return o;
  }
  return std::unexpected(invalid_type(describe(v), struct_text(name)));
}

inline Result<bool> DecodedSource::next_key(Open& o, Key& key) {
  if (o.index >= o.count) return false;
  const auto& m = *static_cast<const DecodedValue*>(o.node);
  const DecodedValue& k = m.key(o.index);
  cur_ = &m.value(o.index);
  ++o.index;
  if (k.kind == DecodedValue::Kind::Str || k.kind == DecodedValue::Kind::Bin) {
    key.is_index = false;
    key.text = k.bytes;
    return true;
  }
  if (index_key(k)) {
    key.is_index = true;
    key.index = k.u;
    return true;
  }
  return std::unexpected(invalid_type(describe(k), kExpectFieldIdentifier));
}

inline Result<bool> DecodedSource::next_element(Open& o) {
  if (o.index >= o.count) return false;
  const auto& a = *static_cast<const DecodedValue*>(o.node);
  cur_ = &a.items[o.index];
  ++o.index;
  return true;
}

inline Status DecodedSource::read_str(std::string_view& out) {
  const DecodedValue& v = *cur_;
  if (v.kind == DecodedValue::Kind::Str || v.kind == DecodedValue::Kind::Bin) {
    if (!detail::valid_utf8(v.bytes))
      return std::unexpected(invalid_value(kFoundBytes, kExpectString));
    out = v.bytes;
    return {};
  }
  return std::unexpected(invalid_type(describe(v), kExpectString));
}

inline Status DecodedSource::read_string(std::string& out) {
  std::string_view v;
  TV_TRY(read_str(v));
  out.assign(v.data(), v.size());
  return {};
}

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
