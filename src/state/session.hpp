#pragma once
// The records of creating a session at the chat service: the request body (the account's issuer
// and this installation's description) and the service's answer.

#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/guests.hpp"
#include "model/rest/me.hpp"

namespace talvenor::state {

// Declared with the guest records, which carry it too.
using model::rest::SessionCreated;

// Only white space may follow the object.
codec::Result<SessionCreated> parse_session_created(std::string_view bytes);

// "name", "platform", then each push and version text that is present.
void write_device_entry(codec::JsonWriter& w, const model::rest::DeviceInfo& info);
void write_platform_entry(codec::JsonWriter& w, model::rest::DevicePlatform platform);
// {"issuer":…,"device":{…}}, compact.
std::string write_session_request(std::string_view issuer, const model::rest::DeviceInfo& device);

}  // namespace talvenor::state

