#pragma once
// The small texts of files and Drive: the upload's file-name header (a header cannot carry any
// name a user may give a file, so the name travels as base64url without padding), the name the
// save dialog suggests for a download, the Drive API base of a service URL, and the check that
// keeps a page-given content type from splitting a request header.
//
//   file_name_header("ab")            → "YWI"
//   suggested_file_name("a/b\\c.txt") → "c.txt"
//   drive_api_url("https://d.x")      → "https://d.x/api/v1"
//
// Thread rules: pure functions.

#include <string>
#include <string_view>

namespace talvenor::features::files {

inline constexpr std::size_t kSuggestedNameChars = 200;
inline constexpr std::string_view kDefaultMime = "application/octet-stream";

std::string file_name_header(std::string_view name);
// The part after the last "/" or "\", without control characters, at most 200 characters.
std::string suggested_file_name(std::string_view name);
// The URL followed by "/api/v1", unless its path already ends so.
std::string drive_api_url(std::string_view service_url);
// False for a type holding U+0000 to U+001F or U+007F.
bool mime_is_header_safe(std::string_view mime);

}  // namespace talvenor::features::files
