/*
 * Applies edits and deletions to a message in memory, and reads messages, reaction lists and
 * author kinds from buffered values through the shared helpers.
 */
#include "model/message.hpp"

#include "codec/json_reader.hpp"
#include "codec/value_sources.hpp"
#include "model/detail/buffered.hpp"

namespace talvenor::model {

// Replaces both parts whole, so an empty vector drops all attachments; reactions and deleted_at
// stay.
void apply_edit(Message& m, std::string body, std::vector<Attachment> attachments, Timestamp at) {
  m.body = std::move(body);
  m.attachments = std::move(attachments);
  m.edited_at = at;
}

// Keeps ids, seq, thread fields, pinned and edited_at, so a message edited earlier ends up with
// both times set.
void apply_deletion(Message& m, Timestamp at) {
  m.body.clear();
  m.attachments.clear();
  m.reactions.clear();
  m.deleted_at = at;
}

codec::Result<Message> message_from_decoded(const codec::DecodedValue& v, bool held) {
  return detail::read_buffered<Message>(v, held ? kHeldBufferedValue : codec::kBufferedValue);
}

codec::Result<std::vector<ReactionSummary>> reactions_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<std::vector<ReactionSummary>>(v);
}

}  // namespace talvenor::model

namespace talvenor::model {

codec::Result<AuthorKind> author_kind_from_decoded(const codec::DecodedValue& v, bool held) {
  return enum_value_from_decoded<AuthorKind>(v, held);
}

}  // namespace talvenor::model

namespace talvenor {

TV_CODEC_INSTANTIATE_RECORD(model::Message);

}  // namespace talvenor
