/*
 * Writes the request that creates a session and parses the answer. write_session_request runs one
 * JsonWriter over a local string, and the entry functions add their values to the writer they are
 * given.
 */
#include "state/session.hpp"

namespace talvenor::state {

codec::Result<SessionCreated> parse_session_created(std::string_view bytes) {
  return codec::parse_json_record<SessionCreated>(bytes);
}

void write_device_entry(codec::JsonWriter& w, const model::rest::DeviceInfo& info) {
  model::rest::write_device_info_json(w, info);
}

void write_platform_entry(codec::JsonWriter& w, model::rest::DevicePlatform platform) {
  codec::write_json_value(w, platform);
}

std::string write_session_request(std::string_view issuer, const model::rest::DeviceInfo& device) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("issuer");
  w.string(issuer);
  w.key("device");
  // Must directly follow the key, since it writes that key's value.
  write_device_entry(w, device);
  w.end_object();
  return out;
}

}  // namespace talvenor::state
