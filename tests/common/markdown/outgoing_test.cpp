#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/markdown/outgoing.hpp"

namespace talvenor::common {
namespace {

// `result` is nullopt where the text must come back as no new text.
struct OutgoingCase {
  std::string text;
  std::optional<std::string> result;
};

void expect_cases(std::initializer_list<OutgoingCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(transform_outgoing_mentions(c.text), c.result) << c.text;
}

TEST(OutgoingMentions, FormsAndTheirEnds) {
  expect_cases({
      {"@here", "<!here>"},
      {"hoi @hier!", "hoi <!here>!"},
      {"@here's", "<!here>'s"},
      {"ping @channel.", "ping <!channel>."},
      {"@kanaal", "<!channel>"},
      {"@here@channel", "<!here><!channel>"},
      {"@hier @kanaal", "<!here> <!channel>"},
      {"@Here", std::nullopt},
      {"@HERE @Channel", std::nullopt},
      {"@heres", std::nullopt},
      {"@here2", std::nullopt},
      {"@here_all", std::nullopt},
      {"@here-team", std::nullopt},
      {"@here\u00e9", std::nullopt},
      {"@here\u00b2", std::nullopt},  // a digit of the No category
      {"@here\u0663", std::nullopt},
      {"@here\xff", "<!here>\xff"},  // an ill-formed byte is no letter
      {"@chan", std::nullopt},
      {"no mention here", std::nullopt},
      {"", std::nullopt},
  });
}

TEST(OutgoingMentions, WhatMayStandBefore) {
  expect_cases({
      {"x@channel", std::nullopt},
      {"1@here", std::nullopt},
      {"@@here", std::nullopt},
      {"\u00e9@here", std::nullopt},
      {"_@here_", std::nullopt},  // "_" may stand before a form, not after it
      {"(@here)", "(<!here>)"},
      {"[@here] {@here} \"@here\" '@here'", "[<!here>] {<!here>} \"<!here>\" '<!here>'"},
      {">@here *@here* ~@here~", "><!here> *<!here>* ~<!here>~"},
      {"a\n@here", "a\n<!here>"},
      {"a\u00a0@here", "a\u00a0<!here>"},
      {"a\u3000@channel\t@hier", "a\u3000<!channel>\t<!here>"},
      {"a\u200b@here", std::nullopt},  // a zero-width space is not White_Space
  });
}

TEST(OutgoingMentions, CodeIsLeftAlone) {
  expect_cases({
      {"`@here`", std::nullopt},
      {"``@here", std::nullopt},  // an empty code span: the "@" then follows a backtick
      {"`` @here", "`` <!here>"},
      {"`a\n@here", "`a\n<!here>"},  // inline code ends at the line end
      {"`unclosed @here", std::nullopt},
      {"```\n@here\n```\n@here", "```\n@here\n```\n<!here>"},
      {"see ```@here``` @here", "see ```@here``` <!here>"},  // a fence opens mid-line
      {"```rust\n@here", std::nullopt},                      // an unclosed fence protects the rest
      {"````@here", std::nullopt},
      {"```x``` `@here` @channel", "```x``` `@here` <!channel>"},
      {"@here ```@here```", "<!here> ```@here```"},
  });
}

}  // namespace
}  // namespace talvenor::common
