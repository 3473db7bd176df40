/*
 * Checks two walks over a Markdown tree: flattening it to plain text and gathering its mentions.
 * The inputs mostly go through parse_markdown first, so a parser change can fail these tests too,
 * while one tree is built by hand. The id constants are spliced into the mention syntax of the
 * inputs and turned into Uuid values by id() for the expected sets.
 */
#include <gtest/gtest.h>

#include <string>

#include "builders.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"

namespace talvenor::common {
namespace {

using namespace markdown_builders;

const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC1 = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Dereferences without a check, so the argument must be a valid mention id.
Uuid id(const std::string& s) { return *parse_mention_uuid(s); }

TEST(MarkdownPlain, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\n\nb", "a\nb"},
      {"a\nb", "a\nb"},
      {"**a**b<@" + kU1 + ">", "ab@"},
      {"<#" + kC1 + "> <!group:" + kU2 + ">", "# @"},
      {"[la _bel_](https://x) <https://y> [](https://z)", "la bel https://y "},
      {"- x\n- _y_", "x\ny"},
      {"```sh\ncode <@" + kU1 + ">\n```", "code <@" + kU1 + ">"},
      {"> q\n>\n> `c`\n\nafter", "q\nc\nafter"},
      {"<!here> <!channel>", "@here @channel"},
      {"\\*x\\*", "*x*"},
  };
  for (const auto& [input, plain] : cases)
    EXPECT_EQ(markdown_to_plain(parse_markdown(input)), plain) << input;
}

TEST(MarkdownMentions, CollectsEachOnceInOrder) {
  // kU1 occurs four times in the input but is listed once, at its first place. kU2 is both a user
  // and a group, so the lists must stay apart.
  const MentionSet set = collect_mentions(parse_markdown(
      "<@" + kU1 + "> <@" + kU2 + "> <@" + kU1 + ">\n\n> <#" + kC1 + ">\n- **<!group:" + kU2 +
      ">**\n\n[<@" + kU1 + ">](https://x) <@" + kU1 + ">"));
  EXPECT_EQ(set.users, (std::vector<Uuid>{id(kU1), id(kU2)}));
  EXPECT_EQ(set.channels, std::vector<Uuid>{id(kC1)});
  EXPECT_EQ(set.groups, std::vector<Uuid>{id(kU2)});
  EXPECT_FALSE(set.here);
  EXPECT_FALSE(set.everyone);
}

TEST(MarkdownMentions, FlagsAndSkippedPlaces) {
  EXPECT_TRUE(collect_mentions(parse_markdown("hi <!here>")).here);
  EXPECT_TRUE(collect_mentions(parse_markdown("_<!channel>_")).everyone);
  EXPECT_EQ(collect_mentions(parse_markdown("`<@" + kU1 + ">`\n\n```\n<!here>\n```")),
            MentionSet{});
  EXPECT_EQ(collect_mentions({}), MentionSet{});
  // A label is walked, the URL is not; hand-built trees may hold mentions in labels.
  const MarkdownBlocks tree = {para({link("https://x/<@" + kU1 + ">", {{user(id(kU2))}})})};
  EXPECT_EQ(collect_mentions(tree).users, std::vector<Uuid>{id(kU2)});
  EXPECT_EQ(markdown_to_plain(tree), "@");
}

}  // namespace
}  // namespace talvenor::common
