#include "model/rest/devices.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<DevicePlatform> device_platform_from_str(std::string_view name) {
  return detail::enum_from_str<DevicePlatform>(name);
}

codec::Result<DeviceInfo> read_device_info_json(std::string_view bytes) {
  return codec::parse_json_record<DeviceInfo>(bytes);
}

void write_device_info_json(codec::JsonWriter& w, const DeviceInfo& info) {
  codec::write_json_value(w, info);
}

void write_device_info_json(const DeviceInfo& info, std::string& out) {
  codec::write_json_record(info, out);
}

codec::JsonValue device_info_to_value(const DeviceInfo& info) {
  // Through the record's own writer, so the entries and their omissions are the text form's;
  // the tree then holds them in byte order of the keys.
  std::string text;
  codec::write_json_record(info, text);
  auto value = codec::parse_json_value(text);
  return value ? std::move(*value) : codec::JsonValue();
}

codec::JsonValue device_platform_to_value(DevicePlatform platform) {
  return codec::JsonValue(std::string(detail::enum_text(platform)));
}

}  // namespace talvenor::model::rest
