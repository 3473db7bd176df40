/*
 * Builds small, repeatable records from a few arguments and fills the other fields with fixed
 * values. Ids come from uuid(), whose tag byte keeps messages, authors, users and outbox rows
 * apart.
 */
#pragma once
// Small records for the store tests.

#include <string>

#include "model/message.hpp"
#include "model/user.hpp"
#include "store/records.hpp"

namespace talvenor::store::testing {

inline common::Uuid uuid(std::uint8_t tag, std::uint8_t n = 0) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[15] = n;
  return u;
}

inline const common::Uuid kChannelA = uuid(0xca, 1);
inline const common::Uuid kChannelB = uuid(0xca, 2);

inline model::Message message(const common::Uuid& channel, std::uint64_t seq, std::string body,
                              std::optional<std::uint64_t> root = std::nullopt) {
  model::Message m;
  m.channel = channel;
  m.seq = seq;
  // Keeps the low eight bits of seq, so ids repeat every 256 messages: seq 1 and seq 257 share
  // one. Tell messages apart by channel and seq.
  m.id = uuid(0x11, static_cast<std::uint8_t>(seq));
  m.author_id = uuid(0x22);
  m.author_kind = model::AuthorKind::User;
  m.body = std::move(body);
  m.thread_root_seq = root;
  // Taking the remainder first keeps a huge seq within the signed range; seq 1000000 starts again
  // at 1000.
  m.created_at = common::Timestamp{1000 + static_cast<std::int64_t>(seq % 1000000)};
  return m;
}

inline model::User user(std::uint8_t n, std::string name, std::string email) {
  model::User u;
  u.id = uuid(0x55, n);
  u.display_name = std::move(name);
  u.email = std::move(email);
  u.role = model::Role::Member;
  u.enabled = true;
  return u;
}

inline ChannelRecord channel(const common::Uuid& id) {
  ChannelRecord r;
  r.id = id;
  r.kind = model::ChannelKind::Public;
  r.name = "general";
  r.created_at = common::Timestamp{5};
  r.role = model::ChannelRole::Member;
  r.notify = model::NotifyLevel::All;
  return r;
}

inline OutboxRow outbox_row(std::uint8_t n, OutboxStatus status = OutboxStatus::Queued) {
  OutboxRow r;
  r.id = uuid(0x0b, n);
  r.channel = kChannelA;
  r.payload = OutboxDelete{n};
  r.status = status;
  r.created_at = common::Timestamp{7};
  return r;
}

}  // namespace talvenor::store::testing
