// The render context's UUID map beside std::unordered_map, as the context's readers use it: the
// same answers through growth, ids alike but in their last bytes (the probes run into each other),
// the rules of try_emplace and insert_or_assign, and insertion order kept.
#include "views/uuid_map.hpp"

#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace talvenor::views {
namespace {

common::Uuid numbered(int n, std::uint8_t first = 0x22) {
  common::Uuid u;
  u.bytes[0] = first;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

TEST(UuidMap, AnswersAsANodeMapThroughGrowth) {
  for (const bool reserved : {false, true}) {
    UuidMap<std::string> map;
    std::unordered_map<common::Uuid, std::string> expected;
    if (reserved) map.reserve(300);
    for (int n = 0; n < 600; n += 2) {
      const std::string name = "user " + std::to_string(n);
      EXPECT_TRUE(map.try_emplace(numbered(n), name).second);
      expected.emplace(numbered(n), name);
      // Every id asked for after each insertion: those in, and their neighbours left out.
      if (n % 64 == 0) {
        for (int k = 0; k <= n + 1; ++k) {
          auto it = map.find(numbered(k));
          ASSERT_EQ(it != map.end(), expected.contains(numbered(k)))
              << k << " reserved " << reserved;
          if (it != map.end()) {
            EXPECT_EQ(it->second, expected.at(numbered(k)));
          }
        }
      }
    }
    EXPECT_EQ(map.size(), expected.size());
    EXPECT_FALSE(map.contains(numbered(2, 0x23))) << "same last bytes, another first byte";
    EXPECT_FALSE(map.contains(common::Uuid{}));
  }
}

TEST(UuidMap, EmplaceKeepsAndInsertOrAssignReplaces) {
  UuidMap<std::string> map;
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(numbered(1))) << "an empty map has no slots to probe";
  EXPECT_THROW((void)map.at(numbered(1)), std::out_of_range);

  EXPECT_TRUE(map.emplace(numbered(1), "Ana").second);
  EXPECT_FALSE(map.emplace(numbered(1), "Bob").second);
  EXPECT_FALSE(map.try_emplace(numbered(1), "Bob").second);
  EXPECT_EQ(map.at(numbered(1)), "Ana");

  EXPECT_FALSE(map.insert_or_assign(numbered(1), "Bob").second);
  EXPECT_EQ(map.at(numbered(1)), "Bob");
  EXPECT_TRUE(map.insert_or_assign(numbered(2), "Cy").second);
  EXPECT_EQ(map.size(), 2u);
}

TEST(UuidMap, KeepsInsertionOrderAndCopiesWhole) {
  UuidMap<int> map;
  for (int n = 40; n > 0; --n) map.try_emplace(numbered(n), n);
  int want = 40;
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key, numbered(want));
    EXPECT_EQ(value, want--);
  }
  UuidMap<int> copy = map;
  map.insert_or_assign(numbered(7), 700);
  EXPECT_EQ(copy.at(numbered(7)), 7) << "a copy has its own entries";
  EXPECT_EQ(map.at(numbered(7)), 700);
  UuidMap<int> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 40u);
  EXPECT_EQ(moved.at(numbered(40)), 40);
}

}  // namespace
}  // namespace talvenor::views
