// Following cursors through the paged lists.

#include <gtest/gtest.h>

#include "model/rest/messages.hpp"
#include "model/rest/paging.hpp"

namespace talvenor::model::rest {
namespace {

// Letters, digits and - . _ ~ pass through unchanged; the other bytes tried here become % and two
// upper-case hex digits. The two bytes of one UTF-8 letter give two escapes.
TEST(Paging, CursorIsPercentEncoded) {
  EXPECT_EQ(percent_encode_cursor("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_cursor("c2F2ZWQ6Mw=="), "c2F2ZWQ6Mw%3D%3D");
  EXPECT_EQ(percent_encode_cursor("a b/+&?%"), "a%20b%2F%2B%26%3F%25");
  EXPECT_EQ(percent_encode_cursor("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(percent_encode_cursor(""), "");
}

// Pages of `per_page` entries, each with a cursor; how many requests before paging stops.
std::size_t requests_until_stop(std::size_t per_page) {
  CursorPaging paging("/saved?limit=200");
  std::vector<int> all;
  // Counting starts at 1 because the first page is fetched before add_page is asked; each path it
  // returns costs one more request.
  std::size_t requests = 1;
  while (paging.add_page(all, std::vector<int>(per_page, 1), std::string("more"))) ++requests;
  EXPECT_EQ(all.size(), paging.collected());
  return requests;
}

TEST(Paging, StopsAtTheEntryLimitCheckedAfterEachPage) {
  EXPECT_EQ(requests_until_stop(200), 5u);  // exactly 1000
  // Six pages give 900 entries, still under 1000, so a seventh is fetched and its surplus is kept.
  EXPECT_EQ(requests_until_stop(150), 7u);  // 1050: the last page passes the limit
  EXPECT_EQ(requests_until_stop(1000), 1u);
}

TEST(Paging, FollowsTheCursorAndEndsWithoutOne) {
  CursorPaging paging("/threads?limit=200");
  EXPECT_EQ(paging.first_path(), "/threads?limit=200");
  // The cursor joins with & because the first path already has a query.
  EXPECT_EQ(paging.next_path(3, std::string("x y")), "/threads?limit=200&cursor=x%20y");
  EXPECT_EQ(paging.next_path(0, std::nullopt), std::nullopt);

  auto last = parse_saved_item_list_json(R"({"items":[],"next_cursor":null})");
  ASSERT_TRUE(last);
  CursorPaging saved("/saved?limit=200");
  std::vector<SavedItem> all;
  // Items and cursor are separate members, so moving one leaves the other readable.
  EXPECT_EQ(saved.add_page(all, std::move(last->items), last->next_cursor), std::nullopt);
  EXPECT_TRUE(all.empty());
}

}  // namespace
}  // namespace talvenor::model::rest
