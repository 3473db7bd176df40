#pragma once
// The deployment an account belongs to: its identity provider (issuer), chat service, Drive,
// meeting server and webmail. The locate answer and "accounts.json" share this JSON form:
// "issuer" first, "talvenor" always (null when absent), the others only when present.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "net/service_url.hpp"
#include "net/service_url_codec.hpp"

namespace talvenor::state {

struct Environment {
  net::ServiceUrl issuer;
  std::optional<net::ServiceUrl> talvenor;
  std::optional<net::ServiceUrl> drive;
  std::optional<net::ServiceUrl> meet;
  std::optional<net::ServiceUrl> webmail;
  friend bool operator==(const Environment&, const Environment&) = default;
};
BOOST_DESCRIBE_STRUCT(Environment, (), (issuer, talvenor, drive, meet, webmail))

codec::Result<Environment> parse_environment(std::string_view json);
codec::Result<Environment> parse_environment(codec::JsonValue&& value);
void write_environment(const Environment& env, std::string& out);

// The environment's meeting server, or the maker's hosted one for an issuer under the hosted
// work domain (https, port 443, no path).
std::optional<net::ServiceUrl> meeting_server_url(const Environment& env);
std::optional<net::ServiceUrl> meeting_server_url(const Environment& env,
                                                  std::string_view work_domain,
                                                  std::string_view hosted_meet);

}  // namespace talvenor::state

template <>
struct talvenor::codec::RecordTraits<talvenor::state::Environment> {
  static constexpr auto spec = record_spec(
      "Environment", defaulted(&talvenor::state::Environment::talvenor).always_written());
};
