/*
 * Compile-time descriptions by which the codec engine turns the store's records into row bytes and
 * back. A spec gives the record's name and lists the fields that have a presence rule of their
 * own; OutboxRow's status, for one, goes unlisted. The functions in rows.cpp reach these
 * specialisations through codec::encode_row and codec::decode_row, so they must be declared before
 * those templates are instantiated for the types. The outbox payload is a variant and has
 * hand-written read and write functions instead of a spec. Since rows.cpp reads back what it
 * encodes and compares, both directions must agree.
 */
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
  static constexpr auto spec = codec::record_spec("ChannelSeqs");
};

// Read with the channel-row rules; the left-out fields may also be missing at the end of an array.
template <>
struct codec::RecordTraits<store::ChannelRecord> {
  // thread_drafts pairs defaulted with omit_when_empty: an empty value is left out of the row and
  // has to come back empty, or the comparison in rows.cpp would refuse to write the row.
  static constexpr auto spec = codec::record_spec(
      "ChannelRecord", codec::optional(&store::ChannelRecord::name),
      codec::optional(&store::ChannelRecord::topic),
      codec::defaulted(&store::ChannelRecord::has_guests),
      codec::optional(&store::ChannelRecord::guest_project)
          .omit_when_absent()
          .may_be_missing_at_end(),
      codec::optional(&store::ChannelRecord::section),
      codec::optional(&store::ChannelRecord::last_opened),
      codec::optional(&store::ChannelRecord::last_activity),
      codec::optional(&store::ChannelRecord::draft).omit_when_absent().may_be_missing_at_end(),
      codec::defaulted(&store::ChannelRecord::thread_drafts).omit_when_empty());
};

template <>
struct codec::EnumTraits<store::OutboxStatus> {
  static constexpr std::string_view name = "OutboxStatus";
  // The size is spelled out, so a fifth name does not compile until it is raised, while a dropped
  // one would leave an empty name at the end.
  static constexpr std::array<std::string_view, 4> names = {"Queued", "InFlight", "Acked",
                                                            "Failed"};
};

template <>
struct codec::RecordTraits<store::OutboxSend> {
  // This name is the record's own and differs from the tag in the row, which is the plain "Send"
  // from kNames below.
  static constexpr auto spec = codec::record_spec(
      "variant OutboxPayload::Send", codec::optional(&store::OutboxSend::thread_root_seq));
};

template <>
struct codec::RecordTraits<store::OutboxEdit> {
  static constexpr auto spec = codec::record_spec("variant OutboxPayload::Edit",
                                                  codec::optional(&store::OutboxEdit::attachments));
};

template <>
struct codec::RecordTraits<store::OutboxDelete> {
  static constexpr auto spec = codec::record_spec("variant OutboxPayload::Delete");
};

template <>
struct codec::RecordTraits<store::OutboxReaction> {
  static constexpr auto spec = codec::record_spec("variant OutboxPayload::Reaction");
};

// Externally tagged: a map of one entry from the variant's name to its fields.
template <>
struct codec::ValueCodec<store::OutboxPayload> {
  // The order must be that of the variant's alternatives, because writing indexes this array with
  // v.index() and reading switches on the index found here. An OutboxEdit has index 1, is written
  // as "Edit", and that name picks case 1, which builds an OutboxEdit again.
  static constexpr std::array<std::string_view, 4> kNames = {"Send", "Edit", "Delete", "Reaction"};
  static constexpr EnumSpec kSpec{"OutboxPayload", std::span<const std::string_view>(kNames),
                                  false};

  // Peeks before taking anything, so that a value which is not a map can still be read as a name
  // and get a fitting error. A map is then taken in three steps: its header, the variant's name as
  // the key, and the variant's record as the value.
  template <class Src>
  static Status read(Src& s, store::OutboxPayload& out) {
    // Any other source type fails to compile here instead of being read by rules meant for rows.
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
    // An empty map names no variant and a second entry would be left unread in the stream, so both
    // are refused.
    if (h.len != 1) return std::unexpected(length_mismatch(h.len));
    TV_TRY(s.read_enum(kSpec, pick));
    // emplace makes the chosen alternative active and hands back a reference that read_record
    // fills in place. When that read fails, out already holds the new alternative and its former
    // value is gone.
    switch (pick.index) {
      case 0:
        return read_record(s, out.emplace<store::OutboxSend>());
      case 1:
        return read_record(s, out.emplace<store::OutboxEdit>());
      case 2:
        return read_record(s, out.emplace<store::OutboxDelete>());
      // Stands for index 3, "Reaction". A name added to kNames needs a case of its own, or its
      // fields would be read as a reaction.
      default:
        return read_record(s, out.emplace<store::OutboxReaction>());
    }
  }
  // Mirrors read: a map header of one, the name, then the record of the active alternative.
  static void write_msgpack(MsgpackWriter& w, const store::OutboxPayload& v) {
    w.write_map_header(1);
    w.write_str(kNames[v.index()]);
    std::visit([&](const auto& body) { write_record(w, body); }, v);
  }
  // Deleted, so that an attempt to write the payload as JSON stops at compile time.
  static void write_json(JsonWriter&, const store::OutboxPayload&) = delete;
};

template <>
struct codec::RecordTraits<store::OutboxRow> {
  // acked_at matters to pruning: prune_store deletes an Acked row without one whatever its cutoff.
  static constexpr auto spec = codec::record_spec(
      "OutboxRow", codec::optional(&store::OutboxRow::acked_seq),
      codec::optional(&store::OutboxRow::acked_at), codec::optional(&store::OutboxRow::failure),
      codec::optional(&store::OutboxRow::send_at).omit_when_absent());
};

template <>
struct codec::RecordTraits<store::SavedEntry> {
  // Either value may be absent, but the array form must still have a place for it.
  static constexpr auto spec = codec::record_spec(
      "SavedEntry", codec::optional(&store::SavedEntry::remind_at).required_in_array(),
      codec::optional(&store::SavedEntry::message).required_in_array());
};

template <>
struct codec::RecordTraits<store::ThreadState> {
  static constexpr auto spec = codec::record_spec("ThreadState");
};

template <>
struct codec::RecordTraits<store::PendingRead> {
  static constexpr auto spec = codec::record_spec("PendingRead");
};

// The array form must hold `me`, `edit_window_seconds` and `synced_at`; the other optional and
// defaulted fields may be missing.
template <>
struct codec::RecordTraits<store::AccountMeta> {
  static constexpr auto spec = codec::record_spec(
      "AccountMeta", codec::optional(&store::AccountMeta::me).required_in_array(),
      codec::optional(&store::AccountMeta::edit_window_seconds).required_in_array(),
      codec::defaulted(&store::AccountMeta::team_drive),
      codec::optional(&store::AccountMeta::retention_months),
      codec::optional(&store::AccountMeta::synced_at).required_in_array(),
      codec::defaulted(&store::AccountMeta::saved), codec::defaulted(&store::AccountMeta::threads),
      codec::defaulted(&store::AccountMeta::reminded).omit_when_empty(),
      codec::optional(&store::AccountMeta::directory_at).omit_when_absent(),
      codec::defaulted(&store::AccountMeta::pending_reads).omit_when_empty());
};

}  // namespace talvenor
