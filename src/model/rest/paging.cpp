/*
 * Builds the request paths that walk a cursor-paged list, escaping each cursor and counting
 * entries to decide when to stop.
 */
#include "model/rest/paging.hpp"

namespace talvenor::model::rest {

std::string percent_encode_cursor(std::string_view cursor) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cursor.size());
  // Taking bytes as unsigned keeps c >> 4 within 0 to 15 for values from 0x80 up, so it can index
  // kHex.
  for (unsigned char c : cursor) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // For '+', 0x2B, the halves 2 and 11 give "%2B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> CursorPaging::next_path(std::size_t page_entries,
                                                   const std::optional<std::string>& next_cursor) {
  collected_ += page_entries;
  // The new page is already counted: 800 entries plus 200 reach 1000 and stop, even with a cursor
  // left.
  if (!next_cursor || collected_ >= kPagedEntryLimit) return std::nullopt;
  return base_ + "&cursor=" + percent_encode_cursor(*next_cursor);
}

}  // namespace talvenor::model::rest
