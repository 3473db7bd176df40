#pragma once
// The records the chat service's guest endpoints answer with: a signed-in guest identity with its
// grants (POST /guest/verify, /guests/accept, /guest/refresh), the session made for it, the lease
// of an already linked guest account and one page of an installation's linked guest accounts.
// The client only reads them; each comes as an object (keys in any order, unknown keys skipped,
// except in a grant) or as an array of its fields in declaration order.
//
//   auto session = codec::record_from_json_value<GuestSession>(std::move(answer));

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/me.hpp"

namespace talvenor::model::rest {

// One project (a channel shared with guests) a guest may see.
struct GuestGrantSpec {
  common::Uuid channel_id;
  std::optional<common::Timestamp> expires_at;  // none: the grant has no end
  bool full_history = false;
  friend bool operator==(const GuestGrantSpec&, const GuestGrantSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestGrantSpec, (), (channel_id, expires_at, full_history))

// The session the service made, with the company of its user.
struct SessionCreated {
  std::string session;  // the session token
  common::Uuid device_id;
  common::Uuid user_id;
  model::CompanySummary company;
  common::Timestamp refresh_deadline;
  friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionCreated, (), (session, device_id, user_id, company, refresh_deadline))

struct GuestSession {
  SessionCreated created;
  std::string refresh_token;
  std::string email;
  std::string display_name;
  common::Uuid identity_id;
  std::optional<common::Timestamp> access_until;  // none: no end
  std::vector<GuestGrantSpec> projects;
  std::optional<common::Uuid> entry_project;
  std::string access_key;  // a secret: never logged
  friend bool operator==(const GuestSession&, const GuestSession&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestSession, (),
                      (created, refresh_token, email, display_name, identity_id, access_until,
                       projects, entry_project, access_key))

struct GuestProfileLease {
  common::Uuid user_id;
  common::Uuid identity_id;
  std::optional<common::Timestamp> access_until;
  std::vector<GuestGrantSpec> projects;
  friend bool operator==(const GuestProfileLease&, const GuestProfileLease&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestProfileLease, (), (user_id, identity_id, access_until, projects))

// One page; the pager checks the bounds and that next_company advances.
struct GuestLinkedAccounts {
  std::vector<common::Uuid> identity_ids;
  std::vector<common::Uuid> active_users;
  std::vector<GuestProfileLease> leases;
  std::vector<GuestSession> sessions;
  std::optional<common::Uuid> next_company;  // none: the last page
  friend bool operator==(const GuestLinkedAccounts&, const GuestLinkedAccounts&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestLinkedAccounts, (),
                      (identity_ids, active_users, leases, sessions, next_company))

// Both consume the value; a failure carries the JSON reader's message.
codec::Result<GuestSession> guest_session_from_value(codec::JsonValue value);
codec::Result<GuestLinkedAccounts> linked_accounts_from_value(codec::JsonValue value);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
template <>
struct RecordTraits<model::rest::GuestGrantSpec> {
  static constexpr auto spec = record_spec("GuestGrantSpec", closed_keys);
};
template <>
struct RecordTraits<model::rest::SessionCreated> {
  static constexpr auto spec = record_spec("SessionCreated");
};
template <>
struct RecordTraits<model::rest::GuestSession> {
  static constexpr auto spec = record_spec("GuestSession");
};
template <>
struct RecordTraits<model::rest::GuestProfileLease> {
  static constexpr auto spec = record_spec("GuestProfileLease");
};
template <>
struct RecordTraits<model::rest::GuestLinkedAccounts> {
  static constexpr auto spec = record_spec("GuestLinkedAccounts");
};
}  // namespace talvenor::codec
