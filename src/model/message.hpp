#pragma once
// The one chat message record that realtime events, REST answers, stored rows and exports share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/enums.hpp"

namespace talvenor::model {

using common::Timestamp;
using common::Uuid;

enum class AuthorKind { User, Webhook, Bot, System };
BOOST_DESCRIBE_ENUM(AuthorKind, User, Webhook, Bot, System)

struct ReactionSummary {
  std::string emoji;
  std::uint32_t count = 0;  // as the service counts; not checked against users
  std::vector<Uuid> users;

  friend bool operator==(const ReactionSummary&, const ReactionSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(ReactionSummary, (), (emoji, count, users))

struct Message {
  Uuid channel;
  std::uint64_t seq = 0;
  Uuid id;
  Uuid author_id;
  AuthorKind author_kind = AuthorKind::User;
  std::optional<std::string> author_name;
  std::optional<Uuid> client_msg_id;
  std::string body;
  std::optional<std::uint64_t> thread_root_seq;
  std::optional<std::uint32_t> reply_count;
  std::optional<Timestamp> last_reply_at;
  std::vector<Attachment> attachments;
  std::vector<ReactionSummary> reactions;
  bool pinned = false;
  std::optional<Timestamp> edited_at;
  std::optional<Timestamp> deleted_at;
  Timestamp created_at;

  friend bool operator==(const Message&, const Message&) = default;
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (channel, seq, id, author_id, author_kind, author_name, client_msg_id, body,
                       thread_root_seq, reply_count, last_reply_at, attachments, reactions, pinned,
                       edited_at, deleted_at, created_at))

// The message as an edit leaves it: the new body and attachments, edited at `at`.
void apply_edit(Message& m, std::string body, std::vector<Attachment> attachments, Timestamp at);
// The message as a deletion leaves it: no body, attachments or reactions, deleted at `at`.
void apply_deletion(Message& m, Timestamp at);

// `held`: the value was held because it came before its kind in a channel event; enumerations
// inside it then also take {} as the unit value of their single-entry map form.
codec::Result<Message> message_from_decoded(const codec::DecodedValue& v, bool held = false);
codec::Result<std::vector<ReactionSummary>> reactions_from_decoded(const codec::DecodedValue& v);
codec::Result<AuthorKind> author_kind_from_decoded(const codec::DecodedValue& v, bool held = false);

}  // namespace talvenor::model

namespace talvenor {

template <>
struct codec::EnumTraits<model::AuthorKind> {
  static constexpr std::string_view name = "AuthorKind";
  static constexpr std::array<std::string_view, 4> names = {"user", "webhook", "bot", "system"};
};

template <>
struct codec::RecordTraits<model::ReactionSummary> {
  static constexpr auto spec = codec::record_spec("ReactionSummary");
};

// An array may stop before any optional field, which is then absent.
template <>
struct codec::RecordTraits<model::Message> {
  static constexpr auto spec = codec::record_spec("Message");
};

TV_CODEC_EXTERN_RECORD(model::Message);

}  // namespace talvenor
