/*
 * Reads attachments from buffered values, MessagePack and JSON text, and writes them back in both
 * formats. The buffered path tries the known kinds first and falls back to the unknown kind;
 * read_attachment fills the value and tells its caller whether the incoming bytes must be kept
 * beside it. The MessagePack writer puts kept bytes back as they are, while the JSON writer uses
 * only the kind text. Known kinds are tied together by position: name table, enum and variant must
 * stay in the same order.
 */
#include "model/attachment.hpp"

#include <algorithm>

#include "codec/json_reader.hpp"
#include "codec/value_sources.hpp"
#include "model/detail/buffered.hpp"

namespace talvenor::model {

namespace {

using codec::DecodedValue;
using Kind = DecodedValue::Kind;

// The writers look a name up by the variant's index. UnknownKind has index 6, one past the six
// names, so it has to be branched off before any lookup.
constexpr auto kKindNames = codec::EnumTraits<AttachmentKind>::names;

codec::DecodeError failed(const DecodedValue& v, std::string_view expected) {
  return codec::invalid_type(codec::describe(v), expected);
}

// Whether some path holds more than `limit` containers, the value itself included; looks no
// deeper than that, so the recursion stays within limit + 1 levels.
bool nests_deeper(const DecodedValue& v, std::size_t limit) {
  if (v.kind != Kind::Array && v.kind != Kind::Map) return false;
  // A container met with nothing left of the limit is one too many. With limit 1, [5] passes, but
  // in [[5]] the inner array arrives here with limit 0 and gives true.
  if (limit == 0) return true;
  for (const auto& item : v.items)
    if (nests_deeper(item, limit - 1)) return true;
  return false;
}

}  // namespace

codec::Result<DriveFile> read_drive_file(const DecodedValue& v) {
  return detail::read_buffered<DriveFile>(v);
}
codec::Result<CallCard> read_call_card(const DecodedValue& v) {
  return detail::read_buffered<CallCard>(v);
}
codec::Result<EventCard> read_event_card(const DecodedValue& v) {
  return detail::read_buffered<EventCard>(v);
}
codec::Result<MailCard> read_mail_card(const DecodedValue& v) {
  return detail::read_buffered<MailCard>(v);
}
codec::Result<LinkPreview> read_link_preview(const DecodedValue& v) {
  return detail::read_buffered<LinkPreview>(v);
}

codec::Result<AttachmentKind> attachment_kind_from_decoded(const DecodedValue& v) {
  static constexpr codec::EnumSpec kSpec = codec::enum_spec_of<AttachmentKind>();
  codec::EnumPick pick;
  // A name may come as text or as bytes and is matched the same way; an unsigned index is the
  // other accepted form. A fault from either pick is returned as it is.
  if (detail::is_text_or_bytes(v)) {
    TV_TRY(codec::pick_enum_text(kSpec, v.bytes, pick));
  } else if (detail::is_index(v)) {
    TV_TRY(codec::pick_enum_index(kSpec, v.u, pick));
  } else {
    return std::unexpected(failed(v, codec::kExpectVariantIdentifier));
  }
  // The cast holds only while the names are listed in enumerator order: "mail" is entry 3 and Mail
  // has the value 3.
  return static_cast<AttachmentKind>(pick.index);
}

codec::Result<Attachment> tagged_attachment_from_decoded(const DecodedValue& v) {
  Attachment a;
  // Only the value is filled in; original stays absent, as it belongs to the unknown kind.
  TV_TRY(codec::read_known_tagged(v, kKindNames, codec::kBufferedValue, a.value));
  return a;
}

codec::Result<UnknownKind> unknown_kind_from_decoded(const DecodedValue& v) {
  return codec::read_unknown_kind(v);
}

namespace {

// Reads the attachment held as `v` into `out.value`: the known kinds first, then the unknown kind.
// True when `v` must be kept as the unknown kind's original; the callers keep it.
codec::Result<bool> read_attachment(const DecodedValue& v, Attachment& out) {
  // False here means that a known kind was read, so there is nothing to keep. A value that fits
  // neither form leaves through TV_TRY as an error.
  if (!TV_TRY(
          codec::read_tagged_body(v, kKindNames, "Attachment", codec::kBufferedValue, out.value)))
    return false;
  // {kind} alone is what the writer makes anyway; deeper values (only JSON bodies allow them)
  // could not be read back from a frame or a row.
  const bool kind_alone = v.kind == Kind::Map && v.map_size() == 1 && v.key(0).kind == Kind::Str &&
                          v.key(0).bytes == "kind" && v.value(0).kind == Kind::Str;
  // {"kind": "poll"} is not kept, but {"kind": "poll", "data": 1} is. A value of 25 nested
  // containers is still kept; at 26 only the kind text survives, and the writer then produces
  // {kind}.
  return !kind_alone && !nests_deeper(v, kMaxKeptDepth);
}

// The original of an attachment held as `v`: re-encoded with the forms it came in.
std::string encoded(const DecodedValue& v) {
  std::string out;
  codec::MsgpackWriter w(out);
  w.write_decoded(v);
  return out;
}

}  // namespace

codec::Result<Attachment> attachment_from_decoded(DecodedValue v) {
  return attachment_from_decoded_ref(v);
}

codec::Result<Attachment> attachment_from_decoded_ref(const DecodedValue& v) {
  Attachment a;
  // The value is encoded only on this branch, so known kinds do not pay for a second copy of their
  // data.
  if (TV_TRY(read_attachment(v, a))) a.original = encoded(v);
  return a;
}

codec::Status read_held_attachment(codec::MsgpackReader& r, Attachment& out) {
  // The caller may pass an attachment that was filled before. Without this reset, a known kind
  // read now would still carry the bytes of the earlier unknown one and compare unequal to a fresh
  // read.
  out.original.reset();
  DecodedValue held;
  TV_TRY(r.read_decoded(held));
  if (TV_TRY(read_attachment(held, out))) out.original = encoded(held);
  return {};
}

bool read_unknown_attachment_in_place(codec::MsgpackReader& r, Attachment& out) {
  // Read into locals first, so that `out` is untouched when this returns false and the caller can
  // go on to read_held_attachment with the same reader.
  UnknownKind unknown;
  std::string_view as_sent;
  // The attachment's own map is the first of the containers a kept original may hold.
  if (!codec::read_unknown_in_place(r, kKindNames, kMaxKeptDepth - 1, unknown, as_sent))
    return false;
  out.value.emplace<UnknownKind>(std::move(unknown));
  // as_sent is only a view of the encoded bytes, so they are copied into a string the attachment
  // owns.
  out.original.emplace(as_sent);
  return true;
}

codec::Result<std::vector<Attachment>> attachments_from_decoded(const DecodedValue& v) {
  if (v.kind != Kind::Array) return std::unexpected(failed(v, codec::kExpectSequence));
  std::vector<Attachment> out;
  out.reserve(v.items.size());
  // The first element that fails ends the read with its error; no partial list is returned.
  for (const auto& item : v.items) out.push_back(TV_TRY(attachment_from_decoded_ref(item)));
  return out;
}

codec::Result<std::vector<Attachment>> read_attachment_msgpack(codec::MsgpackReader& r) {
  // Each element goes through ValueCodec<Attachment>, which tries a known kind in place, then an
  // unknown kind in place, and buffers the value only when both decline.
  return codec::deserialize_msgpack<std::vector<Attachment>>(r);
}

codec::Result<std::optional<std::vector<Attachment>>> read_opt_attachments_msgpack(
    codec::MsgpackReader& r) {
  // An empty array gives a present, empty list, which stays distinct from nil.
  return codec::deserialize_msgpack<std::optional<std::vector<Attachment>>>(r);
}

codec::Result<std::vector<Attachment>> read_attachments_json(std::string_view json) {
  codec::JsonReader r(json);
  codec::Open o = TV_TRY(r.open_list());
  std::vector<Attachment> out;
  while (TV_TRY(r.next_element(o))) {
    codec::DecodedValue v;
    // The element is buffered whole before it is interpreted, so the reader already stands behind
    // it if the interpretation fails.
    TV_TRY(r.read_decoded(v));
    auto a = attachment_from_decoded(std::move(v));
    if (!a) {
      // Placed just after the element, as the reader places its own faults.
      codec::DecodeError e = std::move(a).error();
      const std::size_t end = r.position();
      const std::size_t line_start = json.rfind('\n', end == 0 ? 0 : end - 1);
      e.line = 1 + std::count(json.begin(), json.begin() + end, '\n');
      e.column = line_start == std::string_view::npos ? end : end - line_start - 1;
      return std::unexpected(std::move(e));
    }
    out.push_back(std::move(*a));
  }
  TV_TRY(r.close(o));
  TV_TRY(r.finish());
  return out;
}

void serialize_attachment_msgpack(const Attachment& a, codec::MsgpackWriter& w) {
  // The original is looked at only under the unknown alternative, so one left on a known kind
  // never reaches the output.
  if (const auto* unknown = std::get_if<UnknownKind>(&a.value)) {
    if (a.original) {
      w.write_encoded(*a.original);
      return;
    }
    // Reached for an unknown kind made here, and for one whose original was not kept when it was
    // read.
    w.write_map_header(1);
    w.write_str("kind");
    w.write_str(unknown->kind);
    return;
  }
  // The header promises two entries, so exactly "kind" and "data" must follow. The index is below
  // 6 here because the unknown kind has returned above.
  w.write_map_header(2);
  w.write_str("kind");
  w.write_str(kKindNames[a.value.index()]);
  w.write_str("data");
  std::visit([&](const auto& p) { codec::write_value(w, p); }, a.value);
}

void serialize_attachment_list_msgpack(const std::vector<Attachment>& list,
                                       codec::MsgpackWriter& w) {
  w.write_array_header(static_cast<std::uint32_t>(list.size()));
  for (const auto& a : list) serialize_attachment_msgpack(a, w);
}

void write_opt_attachments_msgpack(const std::optional<std::vector<Attachment>>& list,
                                   codec::MsgpackWriter& w) {
  // The key is written even for an absent list, so the caller's map header must count this entry
  // in both cases.
  w.write_str("attachments");
  if (list) {
    serialize_attachment_list_msgpack(*list, w);
  } else {
    w.write_nil();
  }
}

void serialize_drive_file_msgpack(const DriveFile& f, codec::MsgpackWriter& w) {
  codec::write_value(w, f);
}
void serialize_call_card_msgpack(const CallCard& c, codec::MsgpackWriter& w) {
  codec::write_value(w, c);
}
void serialize_event_card_msgpack(const EventCard& c, codec::MsgpackWriter& w) {
  codec::write_value(w, c);
}
void serialize_mail_card_msgpack(const MailCard& c, codec::MsgpackWriter& w) {
  codec::write_value(w, c);
}
void serialize_link_preview_msgpack(const LinkPreview& p, codec::MsgpackWriter& w) {
  codec::write_value(w, p);
}

void write_attachment_json(const Attachment& a, codec::JsonWriter& w) {
  w.begin_object();
  w.key("kind");
  // The original is MessagePack and cannot be placed in JSON as it stands, so the data of an
  // unknown kind does not appear here.
  if (const auto* unknown = std::get_if<UnknownKind>(&a.value)) {
    w.string(unknown->kind);
  } else {
    w.string(kKindNames[a.value.index()]);
    w.key("data");
    std::visit([&](const auto& p) { codec::write_json_value(w, p); }, a.value);
  }
  w.end_object();
}

}  // namespace talvenor::model

namespace talvenor {

// Counterpart of TV_CODEC_EXTERN_RECORD(model::Attachment) in the header; the two lines belong
// together.
TV_CODEC_INSTANTIATE_RECORD(model::Attachment);

}  // namespace talvenor
