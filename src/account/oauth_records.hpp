/*
 * Turns the JSON answers of an OpenID Connect provider into plain structs. Each struct is
 * described to Boost.Describe, and its RecordTraits specialization at the end gives the codec the
 * record's name. The member names are already the provider's snake_case JSON keys, so no key
 * conversion is asked for. An optional member is one the answer may lack.
 */
#pragma once
// The identity provider's JSON answers as the OpenID client reads them. Members not listed are
// ignored; a missing required member or a value of the wrong type is a reader error.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "codec/codec.hpp"

namespace talvenor::account {

struct DiscoveryDoc {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::optional<std::string> device_authorization_endpoint;  // null: absent
};
BOOST_DESCRIBE_STRUCT(DiscoveryDoc, (),
                      (issuer, authorization_endpoint, token_endpoint, userinfo_endpoint,
                       device_authorization_endpoint))

struct TokenResponse {
  std::string access_token;
  // Absent when the provider grants no new one: keep_refresh_token in token_state.cpp then leaves
  // the stored credential in place.
  std::optional<std::string> refresh_token;
  // A lifetime in seconds counted from the answer, unlike Introspection::exp, which is a point in
  // time.
  std::optional<std::uint64_t> expires_in;
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (access_token, refresh_token, expires_in))

struct OAuthErrorBody {
  std::string error;
  std::optional<std::string> error_description;
};
BOOST_DESCRIBE_STRUCT(OAuthErrorBody, (), (error, error_description))

struct Introspection {
  // False until an answer says otherwise; for an inactive token the provider may send this member
  // alone, so the others are optional.
  bool active = false;
  std::optional<std::string> username;
  std::optional<std::uint64_t> exp;
};
BOOST_DESCRIBE_STRUCT(Introspection, (), (active, username, exp))

struct UserInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (sub, email, email_verified, name, preferred_username))

}  // namespace talvenor::account

template <>
struct talvenor::codec::RecordTraits<talvenor::account::DiscoveryDoc> {
  static constexpr auto spec = record_spec("DiscoveryDoc");
};
template <>
struct talvenor::codec::RecordTraits<talvenor::account::TokenResponse> {
  static constexpr auto spec = record_spec("TokenResponse");
};
template <>
struct talvenor::codec::RecordTraits<talvenor::account::OAuthErrorBody> {
  static constexpr auto spec = record_spec("OAuthErrorBody");
};
template <>
struct talvenor::codec::RecordTraits<talvenor::account::Introspection> {
  static constexpr auto spec = record_spec("Introspection");
};
template <>
struct talvenor::codec::RecordTraits<talvenor::account::UserInfo> {
  static constexpr auto spec = record_spec("UserInfo");
};
