#pragma once
// The one table of what differs between the forms a record is read from: a row per form, a field
// per rule. Everything else (field matching, presence, the error texts) is the same for every form
// and lives in record.hpp. A record's own exceptions (record.hpp) never override a row.
//
//   IPC arguments    | text only   | (text keys)    | invalid type                 |
//   none               | "... fewer elements in array"    | (JSON text, no positions)
//
// "trailing fields": only fields marked as allowed to be missing at the end of the array form
// (every defaulted field is) may be left out; "any non-required": optional and defaulted fields.

#include <cstdint>
#include <string_view>

#include "codec/error.hpp"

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
  std::string_view uuid_expected = kExpectUuidBytes;
  KeyWidths key_widths = KeyWidths::AnyUnsigned;
  // A number or boolean reader that meets text, bin, an array, a map or an extension reports the
  // marker ("wrong msgpack marker FixStr(3)") instead of the invalid-type error.
  bool scalar_wrong_marker = false;
  ShortArrays short_arrays = ShortArrays::TrailingOnly;
  LongArrays long_arrays = LongArrays::LengthMismatch;
  bool skipped_count_depth = true;
  bool ext_counts_depth = false;
  // The cause in "IO error while reading data: {}" when a text or bin payload is cut short.
  std::string_view cut_payload = kFillBuffer;
  // A bin value where a record or a list is expected is read as an array of its bytes.
  bool bin_as_array = true;
  // ... and bytes left after the record's fields are ignored.
  bool bin_extra_ignored = false;
  // A signed integer encoding is accepted as a field index when it is not negative.
  bool signed_index_keys = false;
  // An enumeration is a text or a one-entry map {identifier: nil} and nothing else (the stream
  // forms also take a bin or a bare index).
  bool enum_text_or_unit_map = false;
  // ... and that map's unit value may also be an empty map (a body whose data came before its
  // kind).
  bool enum_empty_map_unit = false;
  std::uint32_t depth = 32;
  // Errors of the JSON reader carry "at line {} column {}".
  bool error_positions = true;
};

namespace form_rows {
using enum KeyWidths;
using enum ShortArrays;
using enum LongArrays;

// clang-format off
//                                          name                     text_uuid uuid_byte_array uuid_expected     key_widths   scalar_wrong_marker short_arrays    long_arrays         skipped_count_depth ext_counts_depth cut_payload     bin_as_array bin_extra_ignored signed_index_keys enum_text_or_unit_map enum_empty_map_unit depth
inline constexpr FormRules kFrameStream         {"frame stream",          false,    false,          kExpectUuidBytes, AnyUnsigned, false,              TrailingOnly,   LengthMismatch,     true,               false,           kFillBuffer,    true,        false,            false,            false,                false,              32};
inline constexpr FormRules kBufferedValue       {"buffered value",        true,     false,          kExpectUuidText,  Only8And64,  false,              TrailingOnly,   ElementsInSequence, true,               false,           kFillBuffer,    false,       false,            false,            true,                 false,              32};
// A buffered value whose data came before its kind in an event body.
inline constexpr FormRules kHeldBufferedValue   {"held buffered value",   true,     false,          kExpectUuidText,  Only8And64,  false,              TrailingOnly,   ElementsInSequence, true,               false,           kFillBuffer,    false,       false,            false,            true,                 true,               32};
// Records of a frame that take UUIDs as text too (channel events, messages, attachments).
inline constexpr FormRules kEventStream         {"event stream",          true,     false,          kExpectUuidText,  AnyUnsigned, false,              TrailingOnly,   LengthMismatch,     true,               false,           kFillBuffer,    true,        false,            false,            false,                false,              32};
// messages, users and the account meta row.
inline constexpr FormRules kStoredRow           {"stored row",            false,    false,          kExpectUuidBytes, AnyUnsigned, true,               AnyNonRequired, LengthMismatch,     true,               true,            kUnexpectedEof, true,        false,            false,            false,                false,              32};
// channels, channel sequences and outbox rows.
inline constexpr FormRules kStoredRowChannels   {"stored row (channels)", true,     true,           kExpectUuidText,  AnyUnsigned, true,               TrailingOnly,   LengthMismatch,     true,               true,            kFillBuffer,    true,        true,             false,            false,                false,              32};
inline constexpr FormRules kJsonBytes           {"JSON bytes",            true,     false,          kExpectUuidText,  AnyUnsigned, false,              AnyNonRequired, TrailingCharacters, false,              false,           kFillBuffer,    false,       false,            false,            false,                false,              128};
inline constexpr FormRules kJsonTree            {"JSON tree",             true,     false,          kExpectUuidText,  AnyUnsigned, false,              AnyNonRequired, FewerElements,      false,              false,           kFillBuffer,    false,       false,            false,            false,                false,              128};
// clang-format on
}  // namespace form_rows

using form_rows::kBufferedValue;
using form_rows::kEventStream;
using form_rows::kFrameStream;
using form_rows::kHeldBufferedValue;
using form_rows::kJsonBytes;
using form_rows::kJsonTree;
using form_rows::kStoredRow;
using form_rows::kStoredRowChannels;

// The argument record of an IPC command, read from the JSON text of its value: duplicate keys are
// reported, the array form holds exactly one element per field (an optional one as null) except
// for last fields the record marks as may-be-missing, a long array names its length and expects
// "fewer elements in array", and no text has a position.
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
