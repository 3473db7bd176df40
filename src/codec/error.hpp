#pragma once
// The error values of the readers and writers, the texts every record shares, and the descriptions
// of a value found where another was expected.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace talvenor::common {
struct UuidParseError;
}

namespace talvenor::codec {

struct DecodeError {
  enum class Kind : std::uint8_t {
    EndOfMarker,     // input ended where a value starts
    EndOfData,       // input ended inside a value
    WrongMarker,     // a marker the value cannot start with
    LengthMismatch,  // "array had incorrect length, expected {}"
    Depth,           // nesting budget used up
    Utf8,            // "string found to be invalid utf8: {}"
    Syntax,          // JSON syntax faults
    Message,         // every record, field and value rule
  };
  Kind kind = Kind::Message;
  std::string message;
  // Errors found while reading JSON bytes carry where the reader stood; line 0 means none.
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// The message, and " at line {} column {}" when the error has a position.
std::string fmt_decode_error(const DecodeError& e);

// Writing into memory cannot fail; the type exists for sinks that can.
struct EncodeError {
  std::string message;
};

template <class T>
using Result = common::Expected<T, DecodeError>;
using Status = common::Expected<void, DecodeError>;

// The frame codec's error value.
struct CodecError {
  enum class Kind : std::uint8_t { TooLarge, Encode, Decode, TrailingBytes };
  Kind kind = Kind::Decode;
  std::uint64_t len = 0;  // TooLarge: message size; TrailingBytes: bytes left
  std::uint64_t max = 0;  // TooLarge: the limit
  EncodeError encode;
  DecodeError decode;

  static CodecError too_large(std::uint64_t len, std::uint64_t max);
  static CodecError encode_failed(EncodeError e);
  static CodecError decode_failed(DecodeError e);
  static CodecError trailing_bytes(std::uint64_t n);
};

template <class T>
using CodecResult = common::Expected<T, CodecError>;

// "frame of {} bytes exceeds {}", "encode: {}", "decode: {}", "{} trailing bytes".
std::string fmt_codec_error(const CodecError& e);

// Every error text is built on the rare path: these are laid out apart from the readers' code.
// ---- descriptions of the value found ----
// The `found` part of "invalid type: {}, expected {}".
[[gnu::cold]] std::string describe_bool(bool b);
[[gnu::cold]] std::string describe_unsigned(std::uint64_t v);
[[gnu::cold]] std::string describe_signed(std::int64_t v);
[[gnu::cold]] std::string describe_float(double v);
// "string " and the text in double quotes with quotes, backslashes and control characters escaped.
[[gnu::cold]] std::string describe_string(std::string_view s);
inline constexpr std::string_view kFoundNil = "unit value";
inline constexpr std::string_view kFoundJsonNull = "null";
inline constexpr std::string_view kFoundBytes = "byte array";
inline constexpr std::string_view kFoundExt = "newtype struct";
inline constexpr std::string_view kFoundSeq = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// ---- expected-value texts shared by the generic rules ----
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectUuidBytes = "a 16 byte array";
inline constexpr std::string_view kExpectUuidText = "a formatted UUID string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectOption = "option";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectStringOrMap = "string or map";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectNonzeroU32 = "a nonzero u32";
inline constexpr std::string_view kExpectFrame = "a frame {t, r?, d}";
inline constexpr std::string_view kFillBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// ---- the generic error texts ----
[[gnu::cold]] DecodeError invalid_type(std::string_view found, std::string_view expected);
[[gnu::cold]] DecodeError invalid_value(std::string_view found, std::string_view expected);
[[gnu::cold]] DecodeError invalid_length(std::uint64_t n, std::string_view expected);
[[gnu::cold]] DecodeError missing_field(std::string_view key);
[[gnu::cold]] DecodeError duplicate_field(std::string_view key);
// "unknown field `{}`, expected one of `a`, `b`" for a record that has no other keys.
[[gnu::cold]] DecodeError unknown_field(std::string_view found,
                                        std::span<const std::string_view> keys);
// "unknown variant `{}`, expected {}" with the list of enum_list_text.
[[gnu::cold]] DecodeError unknown_variant(std::string_view found,
                                          std::span<const std::string_view> names);
[[gnu::cold]] DecodeError custom_error(std::string message);
[[gnu::cold]] DecodeError length_mismatch(std::uint64_t n);
[[gnu::cold]] DecodeError depth_error();
[[gnu::cold]] DecodeError end_of_marker();
[[gnu::cold]] DecodeError end_of_data(std::string_view cause = kFillBuffer);
[[gnu::cold]] DecodeError invalid_utf8(std::string_view detail);
// "UUID parsing failed: {}" with the parser's reason.
[[gnu::cold]] DecodeError uuid_parse_failed(const common::UuidParseError& e);
// "data did not match any variant of untagged enum {}".
[[gnu::cold]] DecodeError no_variant_matched(std::string_view union_name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[gnu::cold]] std::string enum_list_text(std::span<const std::string_view> names);
// "struct Read", "struct Read with 4 elements" / "with 1 element".
[[gnu::cold]] std::string struct_text(std::string_view name);
[[gnu::cold]] std::string struct_len_text(std::string_view name, std::size_t fields);
// "variant index 0 <= i < 3".
[[gnu::cold]] std::string variant_index_text(std::size_t count);
// The text of a UTF-8 error: where the valid prefix ends, as the reader reports it.
[[gnu::cold]] std::string utf8_error_detail(std::string_view bytes);

}  // namespace talvenor::codec
