#pragma once
// Following `next_cursor` through the paged lists (saved items, followed threads).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::model::rest {

// Paging stops once this many entries are collected; the check follows each page, so the total
// can pass it by up to one page.
inline constexpr std::size_t kPagedEntryLimit = 1000;

// The unreserved characters A-Z, a-z, 0-9, '-', '.', '_' and '~' kept; every other byte as '%'
// and two upper-case hex digits.
std::string percent_encode_cursor(std::string_view cursor);

// Walks one paged list: the first request is `base_path` ("/saved?limit=200"), each next one
// `base_path` + "&cursor=" + the encoded cursor of the page before.
class CursorPaging {
 public:
  explicit CursorPaging(std::string base_path) : base_(std::move(base_path)) {}

  const std::string& first_path() const { return base_; }
  std::size_t collected() const { return collected_; }

  // Counts a received page; gives the path of the next request, or none when paging stops.
  std::optional<std::string> next_path(std::size_t page_entries,
                                       const std::optional<std::string>& next_cursor);

  // Appends a page's entries in the order received, then as next_path.
  template <class T>
  std::optional<std::string> add_page(std::vector<T>& all, std::vector<T>&& page,
                                      const std::optional<std::string>& next_cursor) {
    const std::size_t n = page.size();
    if (all.empty()) {
      all = std::move(page);
    } else {
      all.insert(all.end(), std::make_move_iterator(page.begin()),
                 std::make_move_iterator(page.end()));
    }
    return next_path(n, next_cursor);
  }

 private:
  std::string base_;
  std::size_t collected_ = 0;
};

}  // namespace talvenor::model::rest
