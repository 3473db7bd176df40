// Native texts, plural rules, notification texts and the small pure rules of setup.

#include <gtest/gtest.h>

#include <functional>

#include "codec/codec.hpp"
#include "shell/native_texts.hpp"
#include "shell/notes.hpp"
#include "shell/resources.hpp"
#include "shell/setup_values.hpp"
#include "shell/state.hpp"

namespace talvenor::shell {
namespace {

// Lets the tests name a language by its code and not by a row number that moves when the table
// changes. An unknown code records a failure and returns row 0, because gtest's fatal checks
// cannot be used in a function that returns a value.
std::uint8_t row_of(std::string_view code) {
  for (std::size_t i = 0; i < kTextRows; ++i)
    if (kLanguageCodes[i] == code) return static_cast<std::uint8_t>(i);
  ADD_FAILURE() << code;
  return 0;
}

// The language is what precedes the first "_", "-", "." or "@", after trimming and without regard
// to case: " pt_BR.UTF-8 \t" gives "pt". Trimming covers Unicode spaces such as U+00A0. "NO" maps
// to "nb", while "nn", "zh-CN" and an empty locale fall back to English.
TEST(NativeTexts, LocaleSelectsRow) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" pt_BR.UTF-8 \t", "pt"}, {"EN-us", "en"}, {"NO", "nb"},      {"nn", "en"},
      {"zh-CN", "en"},           {"", "en"},      {"de@euro", "de"}, {"\u00a0uk\u2003", "uk"},
      {"sr.latin", "sr"},        {"nl", "nl"}};
  for (auto [locale, code] : cases)
    EXPECT_EQ(kLanguageCodes[row_for_locale(locale)], code) << locale;
}

// Guards the table when a language is added: a missing placeholder would silently lose the
// company, the channel or the count from the shown text.
TEST(NativeTexts, EveryRowIsComplete) {
  for (std::uint8_t row = 0; row < kTextRows; ++row) {
    EXPECT_EQ(native_text(row, TextSlot::AppName), "morquel Talvenor");
    EXPECT_NE(native_text(row, TextSlot::Open).find("morquel Talvenor"), std::string_view::npos);
    EXPECT_NE(native_text(row, TextSlot::ReminderTitle).find("{company}"), std::string_view::npos);
    EXPECT_NE(native_text(row, TextSlot::ReminderTitle).find("{channel}"), std::string_view::npos);
    // Walks the mention slots by number, so they must stay next to each other in TextSlot, from
    // MentionsZero to MentionsOther.
    for (auto slot = static_cast<int>(TextSlot::MentionsZero);
         slot <= static_cast<int>(TextSlot::MentionsOther); ++slot)
      EXPECT_NE(native_text(row, static_cast<TextSlot>(slot)).find("{count}"),
                std::string_view::npos);
    // Catches a row still holding the English text. It covers the rows after the English one; the
    // English row itself would equal its own text.
    if (row > kEnglishRow) {
      EXPECT_NE(native_text(row, TextSlot::Preferences),
                native_text(kEnglishRow, TextSlot::Preferences))
          << kLanguageCodes[row];
    }
  }
  // A row number beyond the table gives the English text instead of reading out of bounds.
  EXPECT_EQ(native_text(200, TextSlot::Quit), "Quit");
  EXPECT_EQ(native_text(kDutchRow, TextSlot::Open), "morquel Talvenor openen");
}

// The lookup tables against the rules written as formulas.
TEST(NativeTexts, PluralTablesFollowTheRules) {
  using C = PluralCategory;
  using Rule = std::function<C(std::uint32_t)>;
  // Both ends are included, so in(n, 2, 4) holds for 2, 3 and 4.
  auto in = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; };
  // In each formula the first matching condition wins, so the order of the tests is part of the
  // rule.
  const std::pair<std::string_view, Rule> rules[] = {
      {"en", [](auto n) { return n == 1 ? C::One : C::Other; }},
      {"hr",
       [&](auto n) {
         // The last digit decides unless the last two say otherwise: 21 is One and 22 is Few, but
         // 11 and 12 are Other.
         return n % 10 == 1 && n % 100 != 11               ? C::One
                : in(n % 10, 2, 4) && !in(n % 100, 12, 14) ? C::Few
                                                           : C::Other;
       }},
      {"es", [](auto n) { return n == 1             ? C::One
                                 : n % 1000000 == 0 ? C::Many
                                                    : C::Other; }},
      {"cs", [&](auto n) { return n == 1        ? C::One
                                  : in(n, 2, 4) ? C::Few
                                                : C::Other; }},
      {"ga",
       [&](auto n) {
         // These ranges apply to the number itself and not to its last digits, so 11 and 21 are
         // both Other.
         return n == 1         ? C::One
                : n == 2       ? C::Two
                : in(n, 3, 6)  ? C::Few
                : in(n, 7, 10) ? C::Many
                               : C::Other;
       }},
      {"is", [](auto n) { return n % 10 == 1 && n % 100 != 11 ? C::One : C::Other; }},
      {"lt",
       [&](auto n) {
         // The numbers 11 to 19 are excepted from both rules: 21 is One and 22 is Few, while 11,
         // 12 and 20 are Other.
         return n % 10 == 1 && !in(n % 100, 11, 19)        ? C::One
                : in(n % 10, 2, 9) && !in(n % 100, 11, 19) ? C::Few
                                                           : C::Other;
       }},
      {"lv",
       [&](auto n) {
         // Zero is tested first and takes round tens as well as 11 to 19, so 10 and 11 are Zero,
         // 21 is One and 22 is Other.
         return n % 10 == 0 || in(n % 100, 11, 19) ? C::Zero
                : n % 10 == 1 && n % 100 != 11     ? C::One
                                                   : C::Other;
       }},
      {"mt",
       [&](auto n) {
         // One and Two mean exactly 1 and 2, while the later ranges look at the last two digits:
         // 102 is Other, 103 is Few and 111 is Many.
         return n == 1                ? C::One
                : n == 2              ? C::Two
                : in(n % 100, 3, 10)  ? C::Few
                : in(n % 100, 11, 19) ? C::Many
                                      : C::Other;
       }},
      {"pl",
       [&](auto n) {
         // One means exactly 1 here, so 21 is Many; 22 is Few and 12 is Many again.
         return n == 1 ? C::One : in(n % 10, 2, 4) && !in(n % 100, 12, 14) ? C::Few : C::Many;
       }},
      {"ro", [&](auto n) { return n == 1               ? C::One
                                  : in(n % 100, 1, 19) ? C::Few
                                                       : C::Other; }},
      {"ru",
       [&](auto n) {
         // Unlike the Polish rule, One goes by the last digit: 21 is One, while 11 is Many.
         return n % 10 == 1 && n % 100 != 11               ? C::One
                : in(n % 10, 2, 4) && !in(n % 100, 12, 14) ? C::Few
                                                           : C::Many;
       }},
      {"sl",
       [&](auto n) {
         // The last two digits decide throughout, so 101 is One, 102 is Two, 104 is Few and 105 is
         // Other.
         return n % 100 == 1        ? C::One
                : n % 100 == 2      ? C::Two
                : in(n % 100, 3, 4) ? C::Few
                                    : C::Other;
       }},
  };
  for (const auto& [code, rule] : rules) {
    std::uint8_t row = row_of(code);
    // ASSERT_EQ returns from this lambda alone, so a wrong number is reported and the loops go on
    // with the next one.
    auto check = [&](std::uint32_t n) {
      ASSERT_EQ(plural_category(row, n), rule(n)) << code << " " << n;
    };
    // Starts at 1 because a count of zero never needs a plural form in mention_text, which then
    // gives the program's name.
    for (std::uint32_t n = 1; n < 3000; ++n) check(n);
    // Whole millions matter for Spanish, where 1000000 is Many and 1000001 is Other. The bound
    // keeps the sum within 32 bits: 4294 gives at most 4294000001, and 4295 would wrap around.
    for (std::uint32_t k = 1; k <= 4294; ++k) check(k * 1000000), check(k * 1000000 + 1);
    check(4294967295u);
  }
}

// Joins the plural category and the row's texts: Russian 21 takes the form of 1, and 11 that of 5.
// Spanish needs "de" after a whole million. Digits are written without grouping.
TEST(NativeTexts, MentionText) {
  const std::tuple<std::string_view, std::uint32_t, std::string_view> cases[] = {
      {"en", 1, "1 mention"},
      {"en", 3, "3 mentions"},
      {"ru", 1, "1 упоминание"},
      {"ru", 21, "21 упоминание"},
      {"ru", 3, "3 упоминания"},
      {"ru", 5, "5 упоминаний"},
      {"ru", 11, "11 упоминаний"},
      {"es", 1000000, "1000000 de menciones"},
      {"lv", 1000000, "1000000 pieminējumu"},
      {"pl", 22, "22 wzmianki"},
      {"pl", 25, "25 wzmianek"},
      {"cs", 4, "4 zmínky"},
  };
  for (auto [code, n, text] : cases) EXPECT_EQ(mention_text(row_of(code), n), text) << code << n;
  // Zero mentions show the program's name in every language, not a text with a 0 in it.
  for (std::uint8_t row = 0; row < kTextRows; ++row)
    EXPECT_EQ(mention_text(row, 0), "morquel Talvenor");
}

TEST(NativeTexts, ReminderTitleReplacesEachPlaceholderOnce) {
  EXPECT_EQ(reminder_title(kEnglishRow, "Acme", "general"), "Acme: reminder, general");
  // A company that is itself called "{channel}" must stay as it is: inserted text is not searched
  // for placeholders again.
  EXPECT_EQ(reminder_title(kEnglishRow, "{channel}", "x"), "{channel}: reminder, x");
}

// Fills in what the titles and bodies are built from, so a test varies just the body and the
// reminder flag.
Note note(std::string body, bool reminder = false) {
  Note n;
  n.company = "Acme";
  n.channel = "general";
  n.author = "Ana";
  n.body = std::move(body);
  n.reminder = reminder;
  return n;
}

TEST(Notes, TitleAndBody) {
  EXPECT_EQ(note_texts(kEnglishRow, note("hi", true)).title, "Acme: reminder, general");
  EXPECT_EQ(note_texts(kEnglishRow, note("hi")).title, "Acme: general");
  // The body is trimmed before the author is put in front of it.
  EXPECT_EQ(note_texts(kEnglishRow, note("  hi \n")).body, "Ana: hi");
  // "Ana: " is 5 characters.
  std::string exact = "Ana: " + std::string(235, 'x');
  // The limit is 240 characters with the author included: 5 + 235 fits exactly and stays uncut.
  EXPECT_EQ(note_texts(kEnglishRow, note(std::string(235, 'x'))).body, exact);
  std::string emoji;
  // 5 + 236 is 241, one too many. Each emoji takes four bytes in UTF-8, so a limit counted in
  // bytes would cut far earlier, perhaps inside a character.
  for (int i = 0; i < 236; ++i) emoji += "\U0001F600";
  std::string cut = note_texts(kEnglishRow, note(emoji)).body;
  std::string expected = "Ana: ";
  // The ellipsis counts towards the limit: 5 + 234 + 1 is 240.
  for (int i = 0; i < 234; ++i) expected += "\U0001F600";
  EXPECT_EQ(cut, expected + "\u2026");
  // An ampersand must not be escaped twice: replacing "&" after "<" would turn "&lt;" into
  // "&amp;lt;".
  EXPECT_EQ(escape_markup("<b>a & b</b>"), "&lt;b&gt;a &amp; b&lt;/b&gt;");
}

// Unknown fields such as "extra" are ignored and a missing "reminder" reads as false, but "sound"
// is required and the error names it.
TEST(Notes, ReadFromJson) {
  auto full = codec::parse_json_record<Note>(
      R"({"accountId":"a","channelId":"c","company":"Acme","channel":"g","author":"Ana","body":"b","sound":true,"extra":1})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_FALSE(full->reminder);
  auto no_sound = codec::parse_json_record<Note>(
      R"({"accountId":"a","channelId":"c","company":"Acme","channel":"g","author":"Ana","body":"b"})");
  ASSERT_FALSE(no_sound);
  EXPECT_NE(no_sound.error().message.find("missing field `sound`"), std::string::npos)
      << no_sound.error().message;
}

// The second name is used when the first is null or not valid UTF-8; the byte 0xff never occurs in
// UTF-8. An empty first name counts as given, so it does not fall back to "ben" and the name is
// left out.
TEST(Setup, DeviceName) {
  EXPECT_EQ(device_name("ana", "ben"), "morquel Talvenor (Linux, ana)");
  EXPECT_EQ(device_name(nullptr, "ben"), "morquel Talvenor (Linux, ben)");
  EXPECT_EQ(device_name("\xff", "ben"), "morquel Talvenor (Linux, ben)");
  EXPECT_EQ(device_name("", "ben"), "morquel Talvenor (Linux)");
  EXPECT_EQ(device_name(nullptr, nullptr), "morquel Talvenor (Linux)");
}

// The value must match exactly: other case, a trailing space or null gives None.
TEST(Setup, BenchMode) {
  EXPECT_EQ(bench_mode_from("cold"), BenchMode::Cold);
  EXPECT_EQ(bench_mode_from("warm"), BenchMode::Warm);
  EXPECT_EQ(bench_mode_from("memory"), BenchMode::Memory);
  for (const char* v : {"COLD", "", "cold ", "x"})
    EXPECT_EQ(bench_mode_from(v), BenchMode::None) << v;
  EXPECT_EQ(bench_mode_from(nullptr), BenchMode::None);
}

// The extension is matched without regard to case, and it is looked for in the last path segment
// alone: the dot in "/a.b/LICENSE" belongs to a directory, so the generic type is given.
TEST(Resources, ContentTypes) {
  EXPECT_EQ(content_type_for("/assets/index-1a2b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/x.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/fonts/plex.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/a.b/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace talvenor::shell
