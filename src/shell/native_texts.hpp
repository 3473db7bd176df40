#pragma once
// The few texts the native side shows itself (tray menu, tooltip, reminder titles), one row per
// language of the web UI, and the plural rules that pick the tooltip's form.
//
//   auto row = row_for_locale("pt_BR.UTF-8");   // 24
//   mention_text(row, 3);                       // "3 menções"
//
// Pure data and functions: callable from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::shell {

enum class TextSlot : std::uint8_t {
  Open,
  Preferences,
  CheckUpdates,
  Quit,
  Reply,
  ReminderTitle,
  MentionsZero,
  MentionsOne,
  MentionsTwo,
  MentionsFew,
  MentionsMany,
  MentionsOther,
  AppName,
};
inline constexpr std::size_t kTextSlots = 13;
inline constexpr std::size_t kTextRows = 34;

enum class PluralCategory : std::uint8_t { Zero, One, Two, Few, Many, Other };

// Row 0 is the shell's language until the page names its own.
inline constexpr std::uint8_t kDutchRow = 0;
inline constexpr std::uint8_t kEnglishRow = 1;

extern const std::array<std::string_view, kTextRows> kLanguageCodes;

// A row above the last counts as English.
std::string_view native_text(std::uint8_t row, TextSlot slot);
std::uint8_t row_for_locale(std::string_view locale);
// n at least 1.
PluralCategory plural_category(std::uint8_t row, std::uint32_t n);
// The product name for 0, else the row's plural form with the count.
std::string mention_text(std::uint8_t row, std::uint32_t count);
std::string reminder_title(std::uint8_t row, std::string_view company, std::string_view channel);

}  // namespace talvenor::shell
