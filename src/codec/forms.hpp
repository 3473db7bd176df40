#pragma once
// The one table of what differs between the five forms a record is read from. Everything else
// (field matching, presence, the error texts) is the same for every form and lives in record.hpp.
//
//   form             | text UUID   | integer keys   | u64 meets text/bin/array/map | short array |
//   long array                       | skipped values frame stream     | refused     | every
//   unsigned | invalid type                 | trailing fields    | "array had incorrect length" |
//   count depth buffered value   | accepted    | 8 and 64 bits  | invalid type                 |
//   trailing fields    | "... elements in sequence"       | (already decoded) stored row       |
//   refused     | every unsigned | wrong msgpack marker         | any non-required   | "array had
//   incorrect length"     | count depth, ext too stored row (ch.) | accepted    | every unsigned |
//   wrong msgpack marker         | trailing fields    | "array had incorrect length"     | count
//   depth, ext too JSON bytes       | text only   | (text keys)    | invalid type                 |
//   any non-required   | "trailing characters"            | free JSON tree        | text only   |
//   (text keys)    | invalid type                 | any non-required   | "... fewer elements in
//   array"    | (already parsed)
//
//   IPC arguments    | text only   | (text keys)    | invalid type                 |
//   none               | "... fewer elements in array"    | (JSON text, no positions)
//
// "trailing fields": only fields marked as allowed to be missing at the end of the array form
// (every defaulted field is) may be left out; "any non-required": optional and defaulted fields.

#include <cstdint>
#include <string_view>

namespace talvenor::codec {

enum class KeyWidths : std::uint8_t { AnyUnsigned, Only8And64 };
enum class ShortArrays : std::uint8_t { TrailingOnly, AnyNonRequired, None };
enum class LongArrays : std::uint8_t {
  LengthMismatch,      // "array had incorrect length, expected {fields}"
  ElementsInSequence,  // "invalid length {len}, expected {fields} elements in sequence"
  TrailingCharacters,  // JSON bytes
  FewerElements,       // "invalid length {len}, expected fewer elements in array"
};

struct FormRules {
  std::string_view name;
  bool text_uuid = false;        // a UUID may be a text in one of the standard forms
  bool uuid_byte_array = false;  // an array of 16 small integers is a UUID
  std::string_view uuid_expected = "a 16 byte array";
  KeyWidths key_widths = KeyWidths::AnyUnsigned;
  // A number or boolean reader that meets text, bin, an array, a map or an extension reports the
  // marker ("wrong msgpack marker FixStr(3)") instead of the invalid-type error.
  bool scalar_wrong_marker = false;
  ShortArrays short_arrays = ShortArrays::TrailingOnly;
  LongArrays long_arrays = LongArrays::LengthMismatch;
  bool skipped_count_depth = true;
  bool ext_counts_depth = false;
  // The cause in "IO error while reading data: {}" when a text or bin payload is cut short.
  std::string_view cut_payload = "failed to fill whole buffer";
  // A bin value where a record or a list is expected is read as an array of its bytes.
  bool bin_as_array = true;
  // ... and bytes left after the record's fields are ignored.
  bool bin_extra_ignored = false;
  // A signed integer encoding is accepted as a field index when it is not negative.
  bool signed_index_keys = false;
  // An enumeration is a text or a one-entry map {identifier: nil} and nothing else (the stream
  // forms also take a bin or a bare index).
  bool enum_text_or_unit_map = false;
  std::uint32_t depth = 32;
  // Errors of the JSON reader carry "at line {} column {}".
  bool error_positions = true;
};

inline constexpr FormRules kFrameStream{
    .name = "frame stream",
};

inline constexpr FormRules kBufferedValue{
    .name = "buffered value",
    .text_uuid = true,
    .uuid_expected = "a formatted UUID string",
    .key_widths = KeyWidths::Only8And64,
    .long_arrays = LongArrays::ElementsInSequence,
    .bin_as_array = false,
    .enum_text_or_unit_map = true,
};

// Records of a frame whose Part takes UUIDs as text too (channel events, messages, attachments).
inline constexpr FormRules kEventStream{
    .name = "event stream",
    .text_uuid = true,
    .uuid_expected = "a formatted UUID string",
};

// messages, users and the account meta row.
inline constexpr FormRules kStoredRow{
    .name = "stored row",
    .scalar_wrong_marker = true,
    .short_arrays = ShortArrays::AnyNonRequired,
    .ext_counts_depth = true,
    .cut_payload = "unexpected end of file",
};

// channels, channel sequences and outbox rows.
inline constexpr FormRules kStoredRowChannels{
    .name = "stored row (channels)",
    .text_uuid = true,
    .uuid_byte_array = true,
    .uuid_expected = "a formatted UUID string",
    .scalar_wrong_marker = true,
    .ext_counts_depth = true,
    .bin_extra_ignored = true,
};

inline constexpr FormRules kJsonBytes{
    .name = "JSON bytes",
    .text_uuid = true,
    .uuid_expected = "a formatted UUID string",
    .short_arrays = ShortArrays::AnyNonRequired,
    .long_arrays = LongArrays::TrailingCharacters,
    .skipped_count_depth = false,
    .bin_as_array = false,
    .depth = 128,
};

inline constexpr FormRules kJsonTree{
    .name = "JSON tree",
    .text_uuid = true,
    .uuid_expected = "a formatted UUID string",
    .short_arrays = ShortArrays::AnyNonRequired,
    .long_arrays = LongArrays::FewerElements,
    .skipped_count_depth = false,
    .bin_as_array = false,
    .depth = 128,
};

// The argument record of an IPC command, read from the JSON text of its value: duplicate keys are
// reported, the array form holds exactly one element per field (an optional one as null), a long
// array names its length and expects "fewer elements in array", and no text has a position.
inline constexpr FormRules kIpcArguments{
    .name = "IPC arguments",
    .text_uuid = true,
    .uuid_expected = "a formatted UUID string",
    .short_arrays = ShortArrays::None,
    .long_arrays = LongArrays::FewerElements,
    .skipped_count_depth = false,
    .bin_as_array = false,
    .depth = 128,
    .error_positions = false,
};

}  // namespace talvenor::codec
