/*
 * Encodes values as MessagePack by appending a marker byte, then any big-endian length or number,
 * then the payload to the string behind out_. The plain write functions pick the smallest marker
 * that holds the value, while write_decoded keeps the width and header form recorded in a
 * DecodedValue and falls back to those functions when the recorded form no longer fits. Array and
 * map headers carry just a count, so the caller must follow them with that many elements or pairs.
 */
#include "codec/msgpack_writer.hpp"

#include <cstring>

namespace talvenor::codec {

// Fills the buffer from its last byte backwards, taking the low byte of v each time, so 0x1234 in
// 2 bytes becomes 12 34 on any host. Bits above the width are dropped, which the signed writers
// rely on: -200 widened to 64 bits ends in ff 38, its two-byte form. bytes must be at most 8, the
// size of buf.
void MsgpackWriter::put_be(std::uint64_t v, int bytes) {
  char buf[8];
  for (int i = bytes - 1; i >= 0; --i) {
    buf[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out_->append(buf, static_cast<std::size_t>(bytes));
}

void MsgpackWriter::write_uint(std::uint64_t v) {
  if (v < 128) {
    put(static_cast<unsigned char>(v));
  } else if (v <= 0xff) {
    put(0xcc);
    put_be(v, 1);
  } else if (v <= 0xffff) {
    put(0xcd);
    put_be(v, 2);
  } else if (v <= 0xffffffffull) {
    put(0xce);
    put_be(v, 4);
  } else {
    put(0xcf);
    put_be(v, 8);
  }
}

void MsgpackWriter::write_int(std::int64_t v) {
  // Non-negative values take the unsigned markers, so 200 is cc c8, one byte shorter than the
  // signed d1 00 c8.
  if (v >= 0) return write_uint(static_cast<std::uint64_t>(v));
  if (v >= -32) {
    // The low byte is marker and value at once: -1 is ff and -32 is e0.
    put(static_cast<unsigned char>(v));
  } else if (v >= -128) {
    put(0xd0);
    put_be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    put(0xd1);
    put_be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= -2147483648ll) {
    put(0xd2);
    put_be(static_cast<std::uint64_t>(v), 4);
  } else {
    put(0xd3);
    put_be(static_cast<std::uint64_t>(v), 8);
  }
}

void MsgpackWriter::write_f32(float v) {
  std::uint32_t raw;
  // Copies the bit pattern rather than converting the number, so 1.0f goes out as ca 3f 80 00 00.
  std::memcpy(&raw, &v, 4);
  put(0xca);
  put_be(raw, 4);
}

void MsgpackWriter::write_f64(double v) {
  std::uint64_t raw;
  std::memcpy(&raw, &v, 8);
  put(0xcb);
  put_be(raw, 8);
}

// Shared by strings, arrays and maps. An m8 of 0 means the type has no one-byte length, so an
// array of 16 goes straight to dc 00 10, while a string of 40 gets d9 28.
void MsgpackWriter::put_sized(unsigned char fix_base, unsigned fix_max, unsigned char m8,
                              unsigned char m16, unsigned char m32, std::uint64_t n) {
  if (n <= fix_max) {
    put(static_cast<unsigned char>(fix_base | n));
  } else if (m8 && n <= 0xff) {
    put(m8);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(m16);
    put_be(n, 2);
  } else {
    put(m32);
    put_be(n, 4);
  }
}

void MsgpackWriter::write_str(std::string_view s) {
  put_sized(0xa0, 31, 0xd9, 0xda, 0xdb, s.size());
  out_->append(s.data(), s.size());
}

void MsgpackWriter::write_bin(std::string_view b) {
  // Binary data has no short form with the length inside the marker, so even an empty value takes
  // two bytes, c4 00.
  if (b.size() <= 0xff) {
    put(0xc4);
    put_be(b.size(), 1);
  } else if (b.size() <= 0xffff) {
    put(0xc5);
    put_be(b.size(), 2);
  } else {
    put(0xc6);
    put_be(b.size(), 4);
  }
  out_->append(b.data(), b.size());
}

void MsgpackWriter::write_ext(std::int8_t type, std::string_view data) {
  const std::size_t n = data.size();
  // Payloads of exactly 1, 2, 4, 8 or 16 bytes have markers that imply the length. Other sizes,
  // zero included, need a length field: 3 bytes start c7 03. The type byte follows in both cases.
  switch (n) {
    case 1:
      put(0xd4);
      break;
    case 2:
      put(0xd5);
      break;
    case 4:
      put(0xd6);
      break;
    case 8:
      put(0xd7);
      break;
    case 16:
      put(0xd8);
      break;
    default:
      if (n <= 0xff) {
        put(0xc7);
        put_be(n, 1);
      } else if (n <= 0xffff) {
        put(0xc8);
        put_be(n, 2);
      } else {
        put(0xc9);
        put_be(n, 4);
      }
  }
  put(static_cast<unsigned char>(type));
  out_->append(data.data(), n);
}

void MsgpackWriter::write_array_header(std::uint32_t n) { put_sized(0x90, 15, 0, 0xdc, 0xdd, n); }
void MsgpackWriter::write_map_header(std::uint32_t n) { put_sized(0x80, 15, 0, 0xde, 0xdf, n); }

void MsgpackWriter::write_uuid(const common::Uuid& u) {
  put(0xc4);
  // The length byte. A UUID has a fixed size, so this gives what write_bin would for 16 bytes
  // without the size tests.
  put(16);
  out_->append(reinterpret_cast<const char*>(u.bytes.data()), 16);
}

void MsgpackWriter::write_timestamp(common::Timestamp t) {
  if (human_readable_) {
    auto text = common::format_rfc3339(t);
    write_str(common::rfc3339_text_as_str(text));
  } else {
    write_int(t.micros);
  }
}

// form is the length width in bits, or 1 for a length held in the marker. Callers check fits
// first, because n is not checked here: 32 in form 1 with base a0 would yield a0, an empty string.
void MsgpackWriter::put_header(std::uint8_t form, unsigned char fix_base, unsigned char m8,
                               unsigned char m16, unsigned char m32, std::uint64_t n) {
  switch (form) {
    case 1:
      put(static_cast<unsigned char>(fix_base | n));
      return;
    case 8:
      put(m8);
      put_be(n, 1);
      return;
    case 16:
      put(m16);
      put_be(n, 2);
      return;
    default:
      put(m32);
      put_be(n, 4);
      return;
  }
}

namespace {
// Whether a recorded header form still holds n (a value changed after it was decoded may not).
bool fits(std::uint8_t form, std::uint64_t n, std::uint64_t fix_max) {
  switch (form) {
    case 1:
      return n <= fix_max;
    case 8:
      return n <= 0xff;
    case 16:
      return n <= 0xffff;
    case 32:
      return n <= 0xffffffffull;
    // An unrecognised form is refused, which sends the caller to the shortest encoding.
    default:
      return false;
  }
}
}  // namespace

void MsgpackWriter::write_decoded(const DecodedValue& v) {
  using K = DecodedValue::Kind;
  switch (v.kind) {
    case K::Nil:
      write_nil();
      return;
    case K::Bool:
      write_bool(v.b);
      return;
    case K::UInt:
      switch (v.width) {
        case 8:
          // Width 8 covers both the bare byte and the cc form, and header 8 marks the latter: 5 is
          // written as cc 05 with it and as 05 without.
          if (v.u < 128 && v.header != 8) {
            put(static_cast<unsigned char>(v.u));
          } else {
            put(0xcc);
            put_be(v.u, 1);
          }
          return;
        case 16:
          put(0xcd);
          put_be(v.u, 2);
          return;
        case 32:
          put(0xce);
          put_be(v.u, 4);
          return;
        default:
          put(0xcf);
          put_be(v.u, 8);
          return;
      }
    case K::Int:
      switch (v.width) {
        case 8:
          // The same split for negatives: -5 is d0 fb with header 8, otherwise fb.
          if (v.i >= -32 && v.i < 0 && v.header != 8) {
            put(static_cast<unsigned char>(v.i));
          } else {
            put(0xd0);
            put_be(static_cast<std::uint64_t>(v.i), 1);
          }
          return;
        case 16:
          put(0xd1);
          put_be(static_cast<std::uint64_t>(v.i), 2);
          return;
        case 32:
          put(0xd2);
          put_be(static_cast<std::uint64_t>(v.i), 4);
          return;
        default:
          put(0xd3);
          put_be(static_cast<std::uint64_t>(v.i), 8);
          return;
      }
    case K::F32:
      write_f32(static_cast<float>(v.f));
      return;
    case K::F64:
      write_f64(v.f);
      return;
    case K::Str:
      // A 5-byte string recorded with form 16 stays da 00 05. If a form 1 string has grown to 40
      // bytes, it no longer fits and write_str gives it d9 28.
      if (fits(v.header, v.bytes.size(), 31)) {
        put_header(v.header, 0xa0, 0xd9, 0xda, 0xdb, v.bytes.size());
        out_->append(v.bytes);
      } else {
        write_str(v.bytes);
      }
      return;
    case K::Bin:
      // The header test keeps out form 1, which fits would accept for an empty value, although
      // binary has no such marker and the base passed is 0.
      if (v.header >= 8 && fits(v.header, v.bytes.size(), 0)) {
        put_header(v.header, 0, 0xc4, 0xc5, 0xc6, v.bytes.size());
        out_->append(v.bytes);
      } else {
        write_bin(v.bytes);
      }
      return;
    case K::Ext:
      // Keeps an explicit length where write_ext would choose an implied one: 4 bytes recorded
      // with form 8 start c7 04, not d6.
      if (v.header >= 8 && fits(v.header, v.bytes.size(), 0)) {
        put_header(v.header, 0, 0xc7, 0xc8, 0xc9, v.bytes.size());
        put(static_cast<unsigned char>(v.ext_type));
        out_->append(v.bytes);
      } else {
        write_ext(v.ext_type, v.bytes);
      }
      return;
    case K::Array:
      // Form 8 is excluded because arrays have no one-byte length and the m8 passed is 0. The same
      // holds for maps below.
      if ((v.header == 1 || v.header >= 16) && fits(v.header, v.items.size(), 15)) {
        put_header(v.header, 0x90, 0, 0xdc, 0xdd, v.items.size());
      } else {
        write_array_header(static_cast<std::uint32_t>(v.items.size()));
      }
      for (const auto& item : v.items) write_decoded(item);
      return;
    case K::Map:
      // items holds keys and values in turn, so the pair count is half its size, and the loop
      // below writes both in stored order.
      if ((v.header == 1 || v.header >= 16) && fits(v.header, v.items.size() / 2, 15)) {
        put_header(v.header, 0x80, 0, 0xde, 0xdf, v.items.size() / 2);
      } else {
        write_map_header(static_cast<std::uint32_t>(v.items.size() / 2));
      }
      for (const auto& item : v.items) write_decoded(item);
      return;
  }
}

}  // namespace talvenor::codec
