#pragma once
// The search box's language: free words mixed with operators in English and Dutch ("from:",
// "van:", "in:", "has:", "heeft:", "before:", "voor:", "after:", "na:", "since:", "sinds:", "on:",
// "op:"), read into a SearchQuery that both the local and the server search use, and the filters
// that a stored or received message must pass. The words themselves are matched by the full-text
// index or by the service, never here. A query never fails: whatever does not read as an operator
// is a word.
//
//   auto q = parse_search_query("deploy from:@ali on:today", common::now_micros(), 60);
//   // q.text == "deploy", q.from == {"ali"}, q.after/q.before bound the local day
//
// Thread rules: pure functions; message_matches_query reads the account state its caller holds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "model/message.hpp"
#include "model/rest/messages.hpp"
#include "model/user.hpp"
#include "state/account_state.hpp"

namespace talvenor::features::messages {

enum class HasFilter : std::uint8_t { File, Link };

struct SearchQuery {
  std::optional<common::Timestamp> after;   // created at or after
  std::optional<common::Timestamp> before;  // created strictly before
  std::string text;                         // the words as typed, joined by single spaces
  std::vector<std::string> from;            // lower-cased, enclosing quotes and leading "@" removed
  std::vector<std::string> in;              // lower-cased, enclosing quotes and leading "#" removed
  std::optional<HasFilter> has;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

inline constexpr std::int64_t kDayMicros = 86400000000;

SearchQuery parse_search_query(std::string_view text, common::Timestamp now,
                               std::int32_t utc_offset_minutes);
// The start of the named local day; `value` is already trimmed and lower-cased.
std::optional<common::Timestamp> parse_search_date(std::string_view value, common::Timestamp now,
                                                   std::int32_t utc_offset_minutes);

// The users are those the caller found for the candidates' authors.
bool message_matches_query(const SearchQuery& query, std::span<const model::User> users,
                           const state::AccountState& state, const model::Message& message);
bool author_matches_term(std::string_view display_name, std::string_view email,
                         std::string_view term);
bool matches_date_and_has(const SearchQuery& query, const model::Message& message);
// Keeps, in order, the hits whose message passes matches_date_and_has.
void retain_hits_matching(std::vector<model::rest::SearchHit>& hits, const SearchQuery& query);

struct QuickSwitchMatch {
  bool matched = false;
  std::uint8_t rank = 0;  // 0 label prefix, 1 word prefix, 2 anywhere, 3 empty query
  friend bool operator==(const QuickSwitchMatch&, const QuickSwitchMatch&) = default;
};
// The query is compared as given; the label is lower-cased.
QuickSwitchMatch match_quick_switch(std::string_view label, std::string_view query);

// Keeps, in order, the users whose address is one of `addresses`, ASCII letters compared without
// regard to case on both sides.
void retain_users_with_addresses(std::vector<model::User>& users,
                                 std::span<const std::string> addresses);

}  // namespace talvenor::features::messages
