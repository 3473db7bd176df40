/*
 * Registers the compiled-in web files with GIO and picks a Content-Type from a path's extension.
 * The two functions share no state.
 */
#include "shell/resources.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

extern "C" void talvenor_webui_register_resource(void);
extern "C" GResource* talvenor_webui_get_resource(void);

namespace talvenor::shell {

bool register_embedded_resources() {
  // The static initializer runs once even with concurrent callers; later calls return the stored
  // result.
  static const bool ok = [] {
    talvenor_webui_register_resource();
    return talvenor_webui_get_resource() != nullptr;
  }();
  return ok;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  // Looks for the dot only after the last slash, so "/v1.2/readme" has no extension rather than
  // "2/readme".
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The table keys are lower case, so "App.JS" is looked up as "js". A name ending in a dot gives
  // an empty extension, which matches no row.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return g_ascii_tolower(c); });
  for (const auto& [e, type] : kTypes) {
    // The view points at a string literal, so it outlives the path argument.
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace talvenor::shell
