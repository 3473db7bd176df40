#pragma once
// The user's signed-in devices, and the description this client gives of its own device.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::model::rest {

enum class DevicePlatform { Macos, Windows, Linux, Ios, Android, Web };
BOOST_DESCRIBE_ENUM(DevicePlatform, Macos, Windows, Linux, Ios, Android, Web)

struct Device {
  common::Uuid id;
  std::string name;
  DevicePlatform platform = DevicePlatform::Linux;
  std::optional<std::string> client_version;
  common::Timestamp created_at;
  std::optional<common::Timestamp> last_seen_at;
  bool current = false;
  friend bool operator==(const Device&, const Device&) = default;
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (id, name, platform, client_version, created_at, last_seen_at, current))

struct DeviceList {
  std::vector<Device> devices;
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceList, (), (devices))

struct DeviceInfo {
  std::string name;
  DevicePlatform platform = DevicePlatform::Linux;
  std::optional<std::string> client_version;
  std::optional<std::string> push_public_key;
  std::optional<std::string> push_token;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceInfo, (), (name, platform, client_version, push_public_key, push_token))

codec::Result<DevicePlatform> device_platform_from_str(std::string_view name);

// A DeviceInfo in object or array form (the stored pending guest login).
codec::Result<DeviceInfo> read_device_info_json(std::string_view bytes);
// Directly as JSON text: name, platform, then each optional text that is set.
void write_device_info_json(codec::JsonWriter& w, const DeviceInfo& info);
void write_device_info_json(const DeviceInfo& info, std::string& out);

// An object holding the same entries, for requests built as value trees (keys in byte order).
codec::JsonValue device_info_to_value(const DeviceInfo& info);
codec::JsonValue device_platform_to_value(DevicePlatform platform);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
template <>
struct EnumTraits<model::rest::DevicePlatform> {
  static constexpr std::string_view name = "DevicePlatform";
  static constexpr std::array<std::string_view, 6> names = {"macos", "windows", "linux",
                                                            "ios",   "android", "web"};
};
template <>
struct RecordTraits<model::rest::Device> {
  static constexpr auto spec = record_spec("Device", optional(&model::rest::Device::client_version),
                                           optional(&model::rest::Device::last_seen_at));
};
template <>
struct RecordTraits<model::rest::DeviceList> {
  static constexpr auto spec = record_spec("DeviceList");
};
template <>
struct RecordTraits<model::rest::DeviceInfo> {
  static constexpr auto spec =
      record_spec("DeviceInfo", optional(&model::rest::DeviceInfo::client_version),
                  optional(&model::rest::DeviceInfo::push_public_key),
                  optional(&model::rest::DeviceInfo::push_token));
};
}  // namespace talvenor::codec
