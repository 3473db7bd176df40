#pragma once
// The embedded web UI: the files of webui/dist (or the placeholder page) compiled into the
// program as a GResource, served to the webview on the page scheme.

#include <string_view>

#include <gio/gio.h>

namespace talvenor::shell {

inline constexpr std::string_view kResourceRoot = "/talvenor/webui";
inline constexpr std::string_view kIconResource = "/talvenor/icons/32x32.png";
inline constexpr std::string_view kLargeIconResource = "/talvenor/icons/128x128.png";

// Registers the compiled-in resources once; false when the build holds none.
bool register_embedded_resources();

// The Content-Type a file is served with, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace talvenor::shell
