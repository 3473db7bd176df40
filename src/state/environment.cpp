/*
 * Converts the deployment record to and from JSON through the codec, and picks the meeting server
 * that belongs to it.
 */
#include "state/environment.hpp"

namespace talvenor::state {

codec::Result<Environment> parse_environment(std::string_view json) {
  return codec::parse_json_record<Environment>(json);
}

codec::Result<Environment> parse_environment(codec::JsonValue&& value) {
  return codec::record_from_json_value<Environment>(std::move(value));
}

void write_environment(const Environment& env, std::string& out) {
  codec::write_json_record(env, out);
}

std::optional<net::ServiceUrl> meeting_server_url(const Environment& env,
                                                  std::string_view work_domain,
                                                  std::string_view hosted_meet) {
  // The deployment's own server wins before the issuer is looked at.
  if (env.meet) return env.meet;
  const net::ServiceUrl& issuer = env.issuer;
  // All three conditions must hold: an issuer on port 8443, or one with a path, gets no hosted
  // server.
  if (!issuer.https || issuer.port != 443 || !net::url_path(issuer).empty()) return std::nullopt;
  if (!net::is_hosted_work_host(issuer.host, work_domain)) return std::nullopt;
  auto hosted = net::validate_service_url(hosted_meet);
  // A hosted address that does not validate counts as having no server, not as an error.
  if (!hosted) return std::nullopt;
  return std::move(*hosted);
}

std::optional<net::ServiceUrl> meeting_server_url(const Environment& env) {
  return meeting_server_url(env, net::hosted_work_domain(), net::hosted_meet_url());
}

}  // namespace talvenor::state
