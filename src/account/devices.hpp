#pragma once
// The devices signed in to an account, as the user interface lists them, and revoking one. Both
// are one request through the account's REST client and change nothing on this device.
//
//   auto list = co_await list_devices(api, account);   // this device first
//   auto gone = co_await revoke_device(api, device);   // DELETE /devices/{id}?wipe=1
//
// Coroutines on the caller's executor; several may run at once.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "model/rest/devices.hpp"
#include "state/core_error.hpp"

namespace talvenor::account {

// One device as the user interface gets it: camelCase keys, absent values left out.
struct DeviceView {
  common::Uuid id;
  std::string name;
  model::rest::DevicePlatform platform = model::rest::DevicePlatform::Linux;
  std::optional<std::string> client_version;
  common::Timestamp created_at;
  std::optional<common::Timestamp> last_seen_at;
  bool current = false;
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceView, (),
                      (id, name, platform, client_version, created_at, last_seen_at, current))

struct DevicesView {
  common::Uuid account_id;
  std::vector<DeviceView> devices;  // the current device first, the others in the service's order
  friend bool operator==(const DevicesView&, const DevicesView&) = default;
};
BOOST_DESCRIBE_STRUCT(DevicesView, (), (account_id, devices))

DevicesView devices_view(const common::Uuid& account, model::rest::DeviceList list);
std::string write_devices_json(const DevicesView& view);

// GET /devices with retries of rate-limited answers; a body that is no device list is a
// Protocol error "REST body: …".
boost::asio::awaitable<state::Result<DevicesView>> list_devices(const engine::ApiClient& api,
                                                                common::Uuid account);
// One DELETE, never retried; the device is always wiped. A non-2xx answer (a 404 for a device
// that is gone) is its error.
boost::asio::awaitable<state::Result<void>> revoke_device(const engine::ApiClient& api,
                                                          common::Uuid device);

}  // namespace talvenor::account

namespace talvenor::codec {
template <>
struct RecordTraits<account::DeviceView> {
  static constexpr auto spec = record_spec("DeviceView", camel_case_keys);
};
template <>
struct RecordTraits<account::DevicesView> {
  static constexpr auto spec = record_spec("DevicesView", camel_case_keys);
};
}  // namespace talvenor::codec
