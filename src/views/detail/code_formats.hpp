#pragma once
// Scanners of their own for data and markup formats whose structure the generic rule tables
// cannot express: JSON, YAML, HTML and XML (one markup scanner), CSS, Diff and Dockerfile. Each
// scans the whole code text in one forward pass and appends its spans to the caller's list.
//
//   CodeSpans spans;
//   scan_json("{\"a\": 1}", spans);  // plain "{", property "\"a\"", plain ": ", number "1", …
//
// Pure functions over the caller's span list: any thread.

#include <string_view>

#include "views/detail/code_scan.hpp"

namespace talvenor::views::detail {

void scan_json(std::string_view text, CodeSpans& spans);
void scan_yaml(std::string_view text, CodeSpans& spans);
void scan_markup(std::string_view text, CodeSpans& spans);
void scan_css(std::string_view text, CodeSpans& spans);
void scan_diff(std::string_view text, CodeSpans& spans);
void scan_dockerfile(std::string_view text, CodeSpans& spans);

}  // namespace talvenor::views::detail
