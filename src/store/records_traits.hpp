#pragma once
// The stored forms of the store's own records: per field its key and presence, as the record
// engine reads and writes them.

#include <array>
#include <string_view>

#include "codec/record.hpp"
#include "codec/tuple.hpp"
#include "store/records.hpp"

namespace talvenor {

template <>
struct codec::RecordTraits<store::ChannelSeqs> {
  static constexpr auto spec =
      codec::record_spec("ChannelSeqs", codec::required("local"), codec::required("applied"),
                         codec::required("gaps"), codec::required("floor"));
};

// Read with the channel-row rules; the left-out fields may also be missing at the end of an array.
template <>
struct codec::RecordTraits<store::ChannelRecord> {
  static constexpr auto spec = codec::record_spec(
      "ChannelRecord", codec::required("id"), codec::required("kind"), codec::optional("name"),
      codec::optional("topic"), codec::required("members"), codec::required("member_count"),
      codec::defaulted("has_guests"),
      codec::optional("guest_project").omit_when_absent().may_be_missing_at_end(),
      codec::required("archived"), codec::required("created_at"), codec::required("role"),
      codec::required("notify"), codec::required("muted"), codec::required("hidden"),
      codec::optional("section"), codec::required("last_seq"), codec::required("last_read_seq"),
      codec::required("mention_count"), codec::required("seqs"), codec::optional("last_opened"),
      codec::optional("last_activity"), codec::required("pinned_count"), codec::required("known"),
      codec::optional("draft").omit_when_absent().may_be_missing_at_end(),
      codec::defaulted("thread_drafts").omit_when_empty());
};

template <>
struct codec::EnumTraits<store::OutboxStatus> {
  static constexpr std::string_view name = "OutboxStatus";
  static constexpr std::array<std::string_view, 4> names = {"Queued", "InFlight", "Acked",
                                                            "Failed"};
};

template <>
struct codec::RecordTraits<store::OutboxSend> {
  static constexpr auto spec =
      codec::record_spec("variant OutboxPayload::Send", codec::required("body"),
                         codec::optional("thread_root_seq"), codec::required("attachments"));
};

template <>
struct codec::RecordTraits<store::OutboxEdit> {
  static constexpr auto spec =
      codec::record_spec("variant OutboxPayload::Edit", codec::required("seq"),
                         codec::required("body"), codec::optional("attachments"));
};

template <>
struct codec::RecordTraits<store::OutboxDelete> {
  static constexpr auto spec =
      codec::record_spec("variant OutboxPayload::Delete", codec::required("seq"));
};

template <>
struct codec::RecordTraits<store::OutboxReaction> {
  static constexpr auto spec =
      codec::record_spec("variant OutboxPayload::Reaction", codec::required("seq"),
                         codec::required("emoji"), codec::required("add"));
};

// Externally tagged: a map of one entry from the variant's name to its fields.
template <>
struct codec::ValueCodec<store::OutboxPayload> {
  static constexpr std::array<std::string_view, 4> kNames = {"Send", "Edit", "Delete", "Reaction"};
  static constexpr EnumSpec kSpec{"OutboxPayload", std::span<const std::string_view>(kNames),
                                  false};

  template <Form F, class Src>
  static Status read(Src& s, store::OutboxPayload& out) {
    static_assert(std::is_same_v<Src, MsgpackReader>,
                  "the outbox payload is read from stored rows only");
    Header h = TV_TRY(s.peek());
    EnumPick pick;
    if (h.kind != Kind::Map) {
      // A bare variant name: every variant has fields.
      TV_TRY(s.read_enum(kSpec, pick));
      return std::unexpected(invalid_type("unit variant", "struct variant"));
    }
    // The one-entry map that names the variant spends no nesting; the variant's record does.
    h = TV_TRY(s.take());
    if (h.len != 1) return std::unexpected(length_mismatch(h.len));
    TV_TRY(s.read_enum(kSpec, pick));
    switch (pick.index) {
      case 0:
        return read_record<F>(s, out.emplace<store::OutboxSend>());
      case 1:
        return read_record<F>(s, out.emplace<store::OutboxEdit>());
      case 2:
        return read_record<F>(s, out.emplace<store::OutboxDelete>());
      default:
        return read_record<F>(s, out.emplace<store::OutboxReaction>());
    }
  }
  static void write_msgpack(MsgpackWriter& w, const store::OutboxPayload& v) {
    w.write_map_header(1);
    w.write_str(kNames[v.index()]);
    std::visit([&](const auto& body) { write_record<Form::Stored>(w, body); }, v);
  }
  static void write_json(JsonWriter&, const store::OutboxPayload&) = delete;
};

template <>
struct codec::RecordTraits<store::OutboxRow> {
  static constexpr auto spec = codec::record_spec(
      "OutboxRow", codec::required("order"), codec::required("id"), codec::required("channel"),
      codec::required("payload"), codec::required("status"), codec::required("created_at"),
      codec::required("attempts"), codec::optional("acked_seq"), codec::optional("acked_at"),
      codec::optional("failure"), codec::optional("send_at").omit_when_absent());
};

template <>
struct codec::RecordTraits<store::SavedEntry> {
  static constexpr auto spec = codec::record_spec(
      "SavedEntry", codec::required("channel"), codec::required("seq"),
      codec::optional("remind_at").required_in_array(), codec::required("created_at"),
      codec::optional("message").required_in_array());
};

template <>
struct codec::RecordTraits<store::ThreadState> {
  static constexpr auto spec =
      codec::record_spec("ThreadState", codec::required("channel"), codec::required("root"),
                         codec::required("last_read"), codec::required("last_reply"));
};

template <>
struct codec::RecordTraits<store::PendingRead> {
  static constexpr auto spec =
      codec::record_spec("PendingRead", codec::required("id"), codec::required("receipt"));
};

// The array form must hold `me`, `edit_window_seconds` and `synced_at`; the other optional and
// defaulted fields may be missing.
template <>
struct codec::RecordTraits<store::AccountMeta> {
  static constexpr auto spec = codec::record_spec(
      "AccountMeta", codec::required("user_seq"), codec::required("cell_epoch"),
      codec::optional("me").required_in_array(),
      codec::optional("edit_window_seconds").required_in_array(), codec::defaulted("team_drive"),
      codec::optional("retention_months"), codec::optional("synced_at").required_in_array(),
      codec::defaulted("saved"), codec::defaulted("threads"),
      codec::defaulted("reminded").omit_when_empty(),
      codec::optional("directory_at").omit_when_absent(),
      codec::defaulted("pending_reads").omit_when_empty());
};

}  // namespace talvenor
