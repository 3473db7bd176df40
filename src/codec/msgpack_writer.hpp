#pragma once
// The MessagePack writer: appends values in their shortest forms to a caller's buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/decoded_value.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out, bool human_readable = false)
      : out_(&out), human_readable_(human_readable) {}

  std::string& buffer() { return *out_; }
  // Human-readable writers put timestamps as RFC 3339 text; frames and rows never use it.
  bool human_readable() const { return human_readable_; }

  void write_nil() { out_->push_back(static_cast<char>(0xc0)); }
  void write_bool(bool v) { out_->push_back(static_cast<char>(v ? 0xc3 : 0xc2)); }
  void write_uint(std::uint64_t v);
  void write_int(std::int64_t v);
  void write_f32(float v);
  void write_f64(double v);
  void write_str(std::string_view s);
  void write_bin(std::string_view b);
  void write_ext(std::int8_t type, std::string_view data);
  void write_array_header(std::uint32_t n);
  void write_map_header(std::uint32_t n);
  void write_uuid(const common::Uuid& u);
  void write_timestamp(common::Timestamp t);
  // Re-encodes a buffered value with the widths it was decoded with.
  void write_decoded(const DecodedValue& v);
  // A whole value that is already encoded, as it stands.
  void write_encoded(std::string_view value) { out_->append(value); }

 private:
  void put(unsigned char c) { out_->push_back(static_cast<char>(c)); }
  void put_be(std::uint64_t v, int bytes);
  void put_header(std::uint8_t form, unsigned char fix_base, unsigned char m8, unsigned char m16,
                  unsigned char m32, std::uint64_t n);
  void put_sized(unsigned char fix_base, unsigned fix_max, unsigned char m8, unsigned char m16,
                 unsigned char m32, std::uint64_t n);

  std::string* out_;
  bool human_readable_;
};

}  // namespace talvenor::codec
