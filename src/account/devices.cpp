/*
 * Fetches, orders and revokes the devices signed in to an account. list_devices parses the
 * service's answer and hands it to devices_view, whose result write_devices_json turns into JSON
 * text; revoke_device works alone and sends one request.
 */
#include "account/devices.hpp"

#include <algorithm>

namespace talvenor::account {

DevicesView devices_view(const common::Uuid& account, model::rest::DeviceList list) {
  // The stable partition brings the current device to the front and leaves the others in their
  // order: A, B (current), C becomes B, A, C.
  std::stable_partition(list.devices.begin(), list.devices.end(),
                        [](const model::rest::Device& d) { return d.current; });
  DevicesView view{account, {}};
  view.devices.reserve(list.devices.size());
  for (auto& d : list.devices) {
    view.devices.push_back({d.id, std::move(d.name), d.platform, std::move(d.client_version),
                            d.created_at, d.last_seen_at, d.current});
  }
  return view;
}

std::string write_devices_json(const DevicesView& view) {
  std::string out;
  codec::write_json_record(view, out);
  return out;
}

boost::asio::awaitable<state::Result<DevicesView>> list_devices(const engine::ApiClient& api,
                                                                common::Uuid account) {
  auto list = co_await engine::get_json<model::rest::DeviceList>(api, "/devices");
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return devices_view(account, std::move(*list));
}

boost::asio::awaitable<state::Result<void>> revoke_device(const engine::ApiClient& api,
                                                          common::Uuid device) {
  const auto id = common::format_uuid(device);
  std::string path = "/devices/";
  // The identifier is appended by pointer and length, so it needs no terminating zero.
  path.append(id.data(), id.size());
  path += "?wipe=1";
  co_return co_await engine::send_json_request(api, net::http::verb::delete_, std::move(path));
}

}  // namespace talvenor::account
