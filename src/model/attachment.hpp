#pragma once
// Message attachments: a {kind, data} envelope around six payload records, with a catch-all that
// keeps the kind text of anything this client cannot read.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "codec/decoded_value.hpp"
#include "codec/record.hpp"
#include "codec/tagged.hpp"
#include "codec/value_sources.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/card.hpp"

namespace talvenor::model {

using common::Timestamp;
using common::Uuid;

struct DriveFile {
  std::string drive;
  Uuid node_id;
  Uuid version;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::optional<std::string> thumb;
  bool received = false;
  std::optional<Timestamp> delete_after;

  friend bool operator==(const DriveFile&, const DriveFile&) = default;
};
BOOST_DESCRIBE_STRUCT(DriveFile, (),
                      (drive, node_id, version, name, size, mime, thumb, received, delete_after))

struct CallCard {
  std::string url;
  std::optional<Timestamp> started_at;

  friend bool operator==(const CallCard&, const CallCard&) = default;
};
BOOST_DESCRIBE_STRUCT(CallCard, (), (url, started_at))

struct EventCard {
  std::string uid;
  std::string title;
  Timestamp starts_at;
  Timestamp ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> meet_url;
  std::optional<std::string> organizer;

  friend bool operator==(const EventCard&, const EventCard&) = default;
};
BOOST_DESCRIBE_STRUCT(EventCard, (),
                      (uid, title, starts_at, ends_at, all_day, location, meet_url, organizer))

struct MailCard {
  std::string from;
  std::optional<std::string> from_name;
  std::string subject;
  std::string snippet;
  Timestamp sent_at;
  std::optional<DriveFile> eml;

  friend bool operator==(const MailCard&, const MailCard&) = default;
};
BOOST_DESCRIBE_STRUCT(MailCard, (), (from, from_name, subject, snippet, sent_at, eml))

struct LinkPreview {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> image;

  friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
};
BOOST_DESCRIBE_STRUCT(LinkPreview, (), (url, title, description, site_name, image))

// The catch-all of the {kind, data} unions (attachments and the event bodies): the kind text as
// received, letter case included.
using UnknownKind = codec::UnknownKind;

enum class AttachmentKind { File, Call, Event, Mail, Unfurl, Card };
BOOST_DESCRIBE_ENUM(AttachmentKind, File, Call, Event, Mail, Unfurl, Card)

struct Attachment {
  // In kind order: the index of a known alternative is its AttachmentKind.
  std::variant<DriveFile, CallCard, EventCard, MailCard, LinkPreview, MessageCard, UnknownKind>
      value;
  // For the unknown alternative only: the attachment exactly as it arrived, MessagePack-encoded
  // (one that came as JSON is encoded the shortest way). The MessagePack writers put it back
  // unchanged, so storing or editing a message never loses an attachment a newer service sent.
  std::optional<std::string> original;

  bool is_unknown() const { return std::holds_alternative<UnknownKind>(value); }

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// ---- readers of one buffered value ----
codec::Result<DriveFile> read_drive_file(const codec::DecodedValue& v);
codec::Result<CallCard> read_call_card(const codec::DecodedValue& v);
codec::Result<EventCard> read_event_card(const codec::DecodedValue& v);
codec::Result<MailCard> read_mail_card(const codec::DecodedValue& v);
codec::Result<LinkPreview> read_link_preview(const codec::DecodedValue& v);

// "file" ... "card", or the index 0 to 5.
codec::Result<AttachmentKind> attachment_kind_from_decoded(const codec::DecodedValue& v);
// One of the six known kinds with its payload; never the unknown alternative.
codec::Result<Attachment> tagged_attachment_from_decoded(const codec::DecodedValue& v);
// The catch-all {kind} of attachments and of the event bodies.
codec::Result<UnknownKind> unknown_kind_from_decoded(const codec::DecodedValue& v);
// Deepest nesting of an attachment kept whole: a channel event holds the attachment under six
// containers, and MessagePack readers refuse more than 31 in all.
inline constexpr std::size_t kMaxKeptDepth = 25;

// The known kinds first, then the unknown kind, which keeps `v` as its original unless it is
// {kind: text} alone or nests deeper than kMaxKeptDepth; otherwise "data did not match any variant
// of untagged enum Attachment".
codec::Result<Attachment> attachment_from_decoded(codec::DecodedValue v);
// The same for a value that stays with its owner: copied only when kept as an original.
codec::Result<Attachment> attachment_from_decoded_ref(const codec::DecodedValue& v);
// An array of attachments.
codec::Result<std::vector<Attachment>> attachments_from_decoded(const codec::DecodedValue& v);
// The next value of `r` held and read as above, straight into `out`.
codec::Status read_held_attachment(codec::MsgpackReader& r, Attachment& out);
// The usual shape of an unknown kind ({kind, data}, codec::read_unknown_in_place) read into `out`
// without holding it, kept as it came; false leaves `r` where it was.
bool read_unknown_attachment_in_place(codec::MsgpackReader& r, Attachment& out);

// ---- readers of the list in its wire forms ----
codec::Result<std::vector<Attachment>> read_attachment_msgpack(codec::MsgpackReader& r);
// Nil is an absent list.
codec::Result<std::optional<std::vector<Attachment>>> read_opt_attachments_msgpack(
    codec::MsgpackReader& r);
// A JSON text that is an array of attachments; errors carry their line and column.
codec::Result<std::vector<Attachment>> read_attachments_json(std::string_view json);

// ---- MessagePack writers ----
// A known attachment as {kind, data}; an unknown one as it arrived, or as {kind} when it was made
// here without an original.
void serialize_attachment_msgpack(const Attachment& a, codec::MsgpackWriter& w);
void serialize_attachment_list_msgpack(const std::vector<Attachment>& list,
                                       codec::MsgpackWriter& w);
// The "attachments" key of a map being written, then the list, or nil for an absent list.
void write_opt_attachments_msgpack(const std::optional<std::vector<Attachment>>& list,
                                   codec::MsgpackWriter& w);
void serialize_drive_file_msgpack(const DriveFile& f, codec::MsgpackWriter& w);
void serialize_call_card_msgpack(const CallCard& c, codec::MsgpackWriter& w);
void serialize_event_card_msgpack(const EventCard& c, codec::MsgpackWriter& w);
void serialize_mail_card_msgpack(const MailCard& c, codec::MsgpackWriter& w);
void serialize_link_preview_msgpack(const LinkPreview& p, codec::MsgpackWriter& w);

// JSON (exports): {kind, data}, and an unknown kind as {kind} alone.
void write_attachment_json(const Attachment& a, codec::JsonWriter& w);

}  // namespace talvenor::model

namespace talvenor {

template <>
struct codec::RecordTraits<model::DriveFile> {
  static constexpr auto spec = codec::record_spec(
      "DriveFile", codec::defaulted(&model::DriveFile::received).omit_when_false());
};

template <>
struct codec::RecordTraits<model::CallCard> {
  static constexpr auto spec = codec::record_spec("CallCard");
};

template <>
struct codec::RecordTraits<model::EventCard> {
  static constexpr auto spec = codec::record_spec("EventCard");
};

template <>
struct codec::RecordTraits<model::MailCard> {
  static constexpr auto spec = codec::record_spec("MailCard");
};

template <>
struct codec::RecordTraits<model::LinkPreview> {
  static constexpr auto spec = codec::record_spec("LinkPreview");
};

template <>
struct codec::EnumTraits<model::AttachmentKind> {
  static constexpr std::string_view name = "AttachmentKind";
  static constexpr std::array<std::string_view, 6> names = {"file", "call",   "event",
                                                            "mail", "unfurl", "card"};
};

// Tried as {kind, data} first and then as the unknown kind, on one buffered value.
template <>
struct codec::ValueCodec<model::Attachment> {
  template <class Src>
  static codec::Status read(Src& s, model::Attachment& out) {
    if constexpr (std::is_same_v<Src, codec::DecodedSource>) {
      out = TV_TRY(model::attachment_from_decoded_ref(s.current()));
    } else if constexpr (std::is_same_v<Src, codec::MsgpackReader>) {
      if (codec::read_tagged_in_place(s, codec::EnumTraits<model::AttachmentKind>::names,
                                      out.value)) {
        out.original.reset();
        return {};
      }
      if (model::read_unknown_attachment_in_place(s, out)) return {};
      return model::read_held_attachment(s, out);
    } else {
      if constexpr (std::is_same_v<Src, codec::JsonReader>) {
        if (codec::read_tagged_in_place(s, codec::EnumTraits<model::AttachmentKind>::names,
                                        out.value)) {
          out.original.reset();
          return {};
        }
      }
      codec::DecodedValue v;
      TV_TRY(s.read_decoded(v));
      auto a = model::attachment_from_decoded(std::move(v));
      if (!a) return std::unexpected(s.after_value(std::move(a).error()));
      out = std::move(*a);
    }
    return {};
  }
  static void write_msgpack(codec::MsgpackWriter& w, const model::Attachment& a) {
    model::serialize_attachment_msgpack(a, w);
  }
  static void write_json(codec::JsonWriter& w, const model::Attachment& a) {
    model::write_attachment_json(a, w);
  }
};

TV_CODEC_EXTERN_RECORD(model::Attachment);

}  // namespace talvenor
