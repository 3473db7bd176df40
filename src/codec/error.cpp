/*
 * Builds the codec's error values and their wording. The describe functions render the value
 * found, the text helpers render what was expected, and the DecodeError builders put such parts
 * into a message with a kind. Those builders leave line and column at 0, so a position appears
 * only once other code sets the line.
 */
#include "codec/error.hpp"

#include "common/uuid.hpp"

#include <cmath>

#include <fmt/format.h>

namespace talvenor::codec {

std::string fmt_decode_error(const DecodeError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

// Like the factories after it, fills only the members its kind uses and leaves the rest at their
// defaults, so kind must be checked before the others are read.
CodecError CodecError::too_large(std::uint64_t len, std::uint64_t max) {
  CodecError e;
  e.kind = Kind::TooLarge;
  e.len = len;
  e.max = max;
  return e;
}
CodecError CodecError::encode_failed(EncodeError err) {
  CodecError e;
  e.kind = Kind::Encode;
  e.encode = std::move(err);
  return e;
}
CodecError CodecError::decode_failed(DecodeError err) {
  CodecError e;
  e.kind = Kind::Decode;
  e.decode = std::move(err);
  return e;
}
CodecError CodecError::trailing_bytes(std::uint64_t n) {
  CodecError e;
  e.kind = Kind::TrailingBytes;
  e.len = n;
  return e;
}

std::string fmt_codec_error(const CodecError& e) {
  switch (e.kind) {
    case CodecError::Kind::TooLarge:
      return fmt::format("frame of {} bytes exceeds {}", e.len, e.max);
    case CodecError::Kind::Encode:
      return fmt::format("encode: {}", e.encode.message);
    case CodecError::Kind::Decode:
      // Goes through fmt_decode_error rather than the bare message so that a JSON position is kept
      // in the text.
      return fmt::format("decode: {}", fmt_decode_error(e.decode));
    case CodecError::Kind::TrailingBytes:
      return fmt::format("{} trailing bytes", e.len);
  }
  return {};
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_float(double v) {
  std::string num;
  // NaN and infinity are handled first because their names hold no '.' or 'e': the suffix step
  // below would turn "inf" into "inf.0".
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-inf" : "inf";
  } else {
    num = fmt::format("{}", v);
    // A whole number such as 3.0 formats as "3", which would read like an integer, so it becomes
    // "3.0"; 1e+20 has an exponent and stays as it is.
    if (num.find_first_of(".eE") == std::string::npos) num += ".0";
  }
  return fmt::format("floating point `{}`", num);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // Nine is the eight characters of the opening text plus the closing quote; escapes can still
  // grow the string past this.
  out.reserve(s.size() + 9);
  // Unsigned matters: as signed chars, bytes from 0x80 up would be negative, pass the c < 0x20
  // test and be escaped. Here UTF-8 bytes are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return {DecodeError::Kind::Message,
          fmt::format("invalid type: {}, expected {}", found, expected)};
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return {DecodeError::Kind::Message,
          fmt::format("invalid value: {}, expected {}", found, expected)};
}
// Here n is the length found, whereas length_mismatch takes the length expected.
DecodeError invalid_length(std::uint64_t n, std::string_view expected) {
  return {DecodeError::Kind::Message, fmt::format("invalid length {}, expected {}", n, expected)};
}
DecodeError missing_field(std::string_view key) {
  return {DecodeError::Kind::Message, fmt::format("missing field `{}`", key)};
}
DecodeError duplicate_field(std::string_view key) {
  return {DecodeError::Kind::Message, fmt::format("duplicate field `{}`", key)};
}
DecodeError unknown_field(std::string_view found, std::span<const std::string_view> keys) {
  std::string list;
  for (std::string_view k : keys) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", k);
  return {DecodeError::Kind::Message,
          fmt::format("unknown field `{}`, expected one of {}", found, list)};
}
DecodeError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return {DecodeError::Kind::Message,
          fmt::format("unknown variant `{}`, expected {}", found, enum_list_text(names))};
}
DecodeError custom_error(std::string message) {
  return {DecodeError::Kind::Message, std::move(message)};
}
DecodeError length_mismatch(std::uint64_t n) {
  return {DecodeError::Kind::LengthMismatch,
          fmt::format("array had incorrect length, expected {}", n)};
}
DecodeError depth_error() { return {DecodeError::Kind::Depth, "depth limit exceeded"}; }
DecodeError end_of_marker() {
  return {DecodeError::Kind::EndOfMarker,
          fmt::format("IO error while reading marker: {}", kFillBuffer)};
}
DecodeError end_of_data(std::string_view cause) {
  return {DecodeError::Kind::EndOfData, fmt::format("IO error while reading data: {}", cause)};
}
DecodeError invalid_utf8(std::string_view detail) {
  return {DecodeError::Kind::Utf8, fmt::format("string found to be invalid utf8: {}", detail)};
}
DecodeError uuid_parse_failed(const common::UuidParseError& e) {
  return custom_error("UUID parsing failed: " + common::fmt_uuid_parse_error(e));
}

DecodeError no_variant_matched(std::string_view union_name) {
  return {DecodeError::Kind::Message,
          fmt::format("data did not match any variant of untagged enum {}", union_name)};
}

std::string enum_list_text(std::span<const std::string_view> names) {
  // Makes unknown_variant end in "expected no variants" for an empty enumeration.
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_len_text(std::string_view name, std::size_t fields) {
  // Only a count of 1 is singular; zero gives "with 0 elements".
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}
std::string variant_index_text(std::size_t count) {
  return fmt::format("variant index 0 <= i < {}", count);
}

// Walks whole sequences from the start and reports the first bad one by its byte offset, not its
// character position. The bytes "ab" followed by 0xff give "invalid utf-8 sequence of 1 bytes from
// index 2".
std::string utf8_error_detail(std::string_view s) {
  // Finds the first ill-formed sequence: its start and, when the input does not end inside it,
  // how many bytes it spans.
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These bounds apply to the first continuation byte only; later ones always use 0x80 to 0xbf.
    unsigned char lo = 0x80, hi = 0xbf;
    // Leads 0xc0 and 0xc1 could only start overlong forms, so they fall to the last branch with
    // stray continuation bytes and leads above 0xf4.
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      // The narrowed bounds here and below rule out overlong forms (after 0xe0 and 0xf0),
      // surrogates (after 0xed) and code points above U+10FFFF (after 0xf4).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      // Must come before the read of p[i + k]. The bytes so far were all in range, so the input
      // was merely cut short: 0xe2 0x82 alone is incomplete from index 0.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char d = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      // k counts the lead and the continuation bytes accepted so far, not the offending byte: 0xe2
      // 0x82 0x41 reports 2 bytes from index 0.
      if (d < l || d > h)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  // Reached when the whole input is well formed, including when it is empty.
  return "valid";
}

}  // namespace talvenor::codec
