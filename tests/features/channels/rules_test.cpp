/*
 * Tables of inputs and outcomes check how channel names, topics and section names are accepted or
 * refused, and the exact JSON text of the request bodies built from them. Success and failure are
 * flattened to one string, the accepted text or the formatted error, so a row needs no separate
 * flag for failure. The tests call the rules directly, start no service and share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/channels/changes.hpp"
#include "features/channels/conversations.hpp"
#include "features/channels/lookups.hpp"
#include "features/channels/membership.hpp"

namespace talvenor::features::channels {
namespace {

// Expected: the accepted text, or "invalid: " and the refusal.
struct RuleCase {
  std::string input;
  std::string expected;
};

// The rule may be a function or a lambda, as long as it takes the input text and returns a result
// holding a string or a core error. EXPECT_EQ lets the remaining rows run after a mismatch, and
// the input is printed to tell which row failed.
template <class F>
void expect_cases(F rule, std::initializer_list<RuleCase> cases) {
  for (const auto& c : cases) {
    auto got = rule(c.input);
    EXPECT_EQ(got ? *got : state::fmt_core_error(got.error()), c.expected) << c.input;
  }
}

// The count is of pieces, not bytes: repeat("é", 250) is 250 characters but 500 bytes, which the
// length rows below depend on. With n at zero the text is empty.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ChannelRules, Names) {
  // " #General " loses its outer spaces, then its leading marks, then its capitals. White space is
  // not trimmed again once the marks are gone, so "# general" keeps an inner space and is refused.
  expect_cases(normalize_channel_name,
               {
                   {" #General ", "general"},
                   {"##Dev_Ops-2", "dev_ops-2"},
                   {"\u3000#Release-Notes\t", "release-notes"},  // Unicode white space trimmed
                   {"# general", "invalid: has an invalid format"},
                   {"#", "invalid: must not be empty"},
                   {"   ", "invalid: must not be empty"},
                   {"Café", "invalid: has an invalid format"},
                   {"-dev", "invalid: has an invalid format"},
                   {"_dev", "invalid: has an invalid format"},
                   {"9lives", "9lives"},
                   {"dev ops", "invalid: has an invalid format"},
                   {"dev#ops", "invalid: has an invalid format"},
                   {repeat("a", 80), repeat("a", 80)},
                   {repeat("a", 81), "invalid: longer than 80"},
                   // 40 two-byte letters are 80 bytes: the format refuses them; 41 are too long.
                   {repeat("É", 40), "invalid: has an invalid format"},
                   {repeat("É", 41), "invalid: longer than 80"},
                   // "İ" lower-cases to three bytes: 27 of them are 81 bytes after lower-casing.
                   {repeat("İ", 27), "invalid: longer than 80"},
               });
}

TEST(ChannelRules, Topics) {
  // Unlike a name, a blank topic is accepted and becomes the empty text. Spaces are trimmed at the
  // ends only, while a tab or line break between letters is refused.
  expect_cases(validate_channel_topic,
               {
                   {"  Ship it  ", "Ship it"},
                   {"   ", ""},
                   {"", ""},
                   {"a\tb", "invalid: contains a character that is not allowed"},
                   {"a\nb", "invalid: contains a character that is not allowed"},
                   {"a\u0085b", "invalid: contains a character that is not allowed"},
                   {repeat("é", 250), repeat("é", 250)},  // characters, not bytes
                   {repeat("é", 251), "invalid: longer than 250"},
               });
}

TEST(ChannelRules, PatchBodies) {
  // An absent field means that the setting is left alone, so its key must not appear in the body.
  struct Case {
    std::optional<std::string> name, topic;
    std::optional<bool> is_private;
    std::string body;
  };
  // The "  " topic row must still write its key with an empty value, because leaving it out would
  // mean no change. In the same way false is a value to send, not an absent one.
  const Case cases[] = {
      {"#Dev-Team", std::nullopt, std::nullopt, R"({"name":"dev-team"})"},
      {std::nullopt, "  ", std::nullopt, R"({"topic":""})"},
      {std::nullopt, std::nullopt, std::nullopt, "{}"},
      {std::nullopt, std::nullopt, false, R"({"private":false})"},
      {" Ops ", " Up ", true, R"({"name":"ops","topic":"Up","private":true})"},
      {"   ", std::nullopt, std::nullopt, "invalid: must not be empty"},
      {std::nullopt, "a\tb", std::nullopt, "invalid: contains a character that is not allowed"},
  };
  for (const Case& c : cases) {
    auto patch = channel_patch(c.name, c.topic, c.is_private);
    EXPECT_EQ(patch ? write_channel_patch(*patch) : state::fmt_core_error(patch.error()), c.body)
        << c.name.value_or("-") << " " << c.topic.value_or("-");
  }
}

TEST(ChannelRules, NewChannelBodies) {
  common::Uuid a, group;
  a.bytes[15] = 1;
  group.bytes[0] = 0xee;
  const std::string a_text = common::to_string(a);
  struct Case {
    NewChannel input;
    std::optional<common::Uuid> source_group;
    std::string body;
  };
  // Here a blank topic drops the key, as a new channel has nothing to clear. The members {a, a}
  // come out twice: the list is written as given, without removing duplicates.
  const Case cases[] = {
      {{"Hush", true, "  ", {}}, std::nullopt, R"({"kind":"private","name":"hush"})"},
      {{" #Release-Notes ", false, std::nullopt, {}}, std::nullopt,
       R"({"kind":"public","name":"release-notes"})"},
      {{"ops", false, " On call ", {a, a}}, group,
       R"({"kind":"public","source_group":")" + common::to_string(group) +
           R"(","name":"ops","topic":"On call","members":[")" + a_text + R"(",")" + a_text +
           R"("]})"},
      {{"Café", false, std::nullopt, {}}, std::nullopt, "invalid: has an invalid format"},
      {{"ok", false, std::string(251, 'x'), {}}, std::nullopt, "invalid: longer than 250"},
  };
  for (const Case& c : cases) {
    auto body = new_channel_body(c.input, c.source_group);
    EXPECT_EQ(body ? *body : state::fmt_core_error(body.error()), c.body) << c.input.name;
  }
}

TEST(ChannelRules, ConversationPeopleAndMembershipBodies) {
  common::Uuid me, a, b;
  me.bytes[15] = 1;
  a.bytes[15] = 2;
  b.bytes[15] = 3;
  // Duplicates go and the order of first appearance stays: b, me, a, b, me, a gives b, a. Without
  // a known own id nobody can be left out, so me remains in second place.
  const std::vector<common::Uuid> people = {b, me, a, b, me, a};
  EXPECT_EQ(conversation_others(people, me), (std::vector<common::Uuid>{b, a}));
  EXPECT_EQ(conversation_others(people, std::nullopt), (std::vector<common::Uuid>{b, me, a}));

  engine::MembershipSettings settings{" Work ", model::NotifyLevel::Mentions, true, false};
  EXPECT_EQ(write_membership_body(settings),
            R"({"notify":"mentions","muted":true,"hidden":false,"sidebar_section":" Work "})");
  // Without a section the key is left out altogether rather than sent as null.
  settings.section.reset();
  EXPECT_EQ(write_membership_body(settings),
            R"({"notify":"mentions","muted":true,"hidden":false})");
  // The check reports only success or an error, so the lambda hands the input back to fit the
  // table. The first row thereby shows that outer spaces are allowed and not trimmed.
  expect_cases(
      [](const std::string& section) -> Result<std::string> {
        auto ok = check_sidebar_section(section);
        if (!ok) return std::unexpected(ok.error());
        return section;
      },
      {
          {" Work ", " Work "},
          {"   ", "invalid: must not be empty"},
          {repeat("é", 50), repeat("é", 50)},
          {repeat("é", 51), "invalid: longer than 50"},
          {"a\x01", "invalid: contains a character that is not allowed"},
      });
  // No section at all passes, whereas a blank one is refused above.
  EXPECT_TRUE(check_sidebar_section(std::nullopt));
}

}  // namespace
}  // namespace talvenor::features::channels
