/*
 * Stateless string helpers for file transfers: three build a new string from a view, one answers a
 * yes/no check.
 */
#include "features/files/names.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "net/encoding.hpp"

namespace talvenor::features::files {

std::string file_name_header(std::string_view name) {
  return net::base64_encode(name, net::kBase64UrlSafe, false);
}

std::string suggested_file_name(std::string_view name) {
  // A name that ends in a separator leaves nothing here, so the result is empty.
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < name.size() && kept < kSuggestedNameChars;) {
    const std::size_t start = pos;
    const auto c = common::utf8_decode(name, pos);
    // Decoding has already moved pos on, so a skipped control character neither stalls the loop
    // nor uses up the limit.
    if (common::is_control(c.cp)) continue;
    // An ill-formed byte stays as it came; the file system takes any bytes but "/" and NUL.
    out.append(name.substr(start, pos - start));
    ++kept;
  }
  return out;
}

std::string drive_api_url(std::string_view service_url) {
  constexpr std::string_view kApi = "/api/v1";
  // The path is what follows "scheme://host[:port]".
  const auto scheme = service_url.find("://");
  const auto path_start =
      scheme == std::string_view::npos ? 0 : service_url.find('/', scheme + 3);
  if (path_start != std::string_view::npos && service_url.substr(path_start).ends_with(kApi))
    return std::string(service_url);
  return std::string(service_url) + std::string(kApi);
}

bool mime_is_header_safe(std::string_view mime) {
  return std::none_of(mime.begin(), mime.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace talvenor::features::files
