// A JSON text read straight into a sample record; a record that reads writes back to JSON that
// reads to the same record.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "codec/codec.hpp"

namespace sample {
// Defines a small record that mixes ids, integers, text, times, an enum, optionals and nested
// lists, and tells the codec how to read it. The describe macros list the members, and the trait
// specialisations add the names and mark which fields are optional or defaulted. The fuzz entry
// then takes one parsed page through two independent round trips, JSON and stored row, and
// compares each result with it.
enum class Level { All, Mentions, None };
struct Item {
  talvenor::common::Uuid id;
  std::uint32_t n = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, n))
struct Page {
  std::string title;
  std::optional<std::int64_t> offset;
  bool done = false;
  std::vector<Item> items;
  talvenor::common::Timestamp at;
  std::optional<Level> level;
  std::vector<std::vector<std::string>> words;
  friend bool operator==(const Page&, const Page&) = default;
};
BOOST_DESCRIBE_STRUCT(Page, (), (title, offset, done, items, at, level, words))
}  // namespace sample

template <>
struct talvenor::codec::EnumTraits<sample::Level> {
  static constexpr std::string_view name = "Level";
  // In the order of the enumerators, so "mentions" at index 1 stands for Level::Mentions.
  static constexpr std::array<std::string_view, 3> names = {"all", "mentions", "none"};
};
template <>
struct talvenor::codec::RecordTraits<sample::Item> {
  static constexpr auto spec = record_spec("Item");
};
template <>
struct talvenor::codec::RecordTraits<sample::Page> {
  // title and at carry no mark here, unlike the other five fields.
  static constexpr auto spec =
      record_spec("Page", optional(&sample::Page::offset), defaulted(&sample::Page::done),
                  defaulted(&sample::Page::items), optional(&sample::Page::level),
                  defaulted(&sample::Page::words));
};

using namespace talvenor::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto page = parse_json_record<sample::Page>(input);
  // Rejected input is no failure, but its error is still formatted so that the formatter runs too.
  if (!page) {
    (void)fmt_decode_error(page.error());
    return 0;
  }
  std::string out;
  write_json_record(*page, out);
  auto again = parse_json_record<sample::Page>(out);
  if (!again || !(*again == *page)) std::abort();
  // Encoded from the first page, not from the JSON copy.
  std::string row = encode_row(*page);
  auto from_row = decode_row<sample::Page>(row);
  if (!from_row || !(*from_row == *page)) std::abort();
  return 0;
}
