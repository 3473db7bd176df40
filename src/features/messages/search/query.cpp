/*
 * Reads a typed query into a SearchQuery and tests messages, authors, labels and users against
 * typed terms. parse_search_query cuts the text into tokens, takes the part before a token's first
 * colon as a key, and gives whatever it cannot use back to the words. The from: and in: terms are
 * lower-cased at that point, so display names, addresses and labels are lower-cased before they
 * are compared. message_matches_query checks author and channel and ends in matches_date_and_has,
 * the part that retain_hits_matching applies alone. The quick switch matcher stands apart and
 * ranks a label by the best place where the query fits.
 */
#include "features/messages/search/query.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/unicode.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::messages {
namespace {

using common::Timestamp;

// Decodes the character at pos, which must lie inside s, and leaves next just past it whether or
// not it is white space, so callers use next to step by whole characters.
bool is_space_at(std::string_view s, std::size_t pos, std::size_t& next) {
  next = pos;
  return common::is_white_space(common::utf8_decode(s, next).cp);
}

// Tokens split at white space; a token that begins with a double quote keeps white space up to
// the next double quote, and so does a value quoted right after the token's first colon
// («in:"Ana Lopez"»). The quotes stay in the token.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = 0;
    if (is_space_at(text, pos, next)) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    bool quoted = text[pos] == '"';
    // A token that starts with a quote or a colon has no key, so a later colon in it opens no
    // quoted value.
    bool key_read = quoted || text[pos] == ':';
    pos = next;
    while (pos < text.size()) {
      if (quoted) {
        // The closing quote does not end the token: it runs on to the next white space. A quote
        // that is never closed takes the rest of the text.
        if (text[pos] == '"') quoted = false;
        common::utf8_decode(text, pos);
        continue;
      }
      if (is_space_at(text, pos, next)) break;
      if (!key_read && text[pos] == ':') {
        key_read = true;
        quoted = next < text.size() && text[next] == '"';
        // The opening quote is stepped over here; otherwise the next round would take it for the
        // closing one and split «in:"Ana Lopez"» at its space.
        if (quoted) ++next;
      }
      pos = next;
    }
    out.push_back(text.substr(start, pos - start));
  }
  return out;
}

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

constexpr std::array<std::string_view, 2> kFromKeys = {"from", "van"};
constexpr std::array<std::string_view, 2> kHasKeys = {"has", "heeft"};
constexpr std::array<std::string_view, 4> kFileValues = {"file", "bestand", "attachment",
                                                         "bijlage"};
constexpr std::array<std::string_view, 2> kBeforeKeys = {"before", "voor"};
constexpr std::array<std::string_view, 4> kAfterKeys = {"after", "na", "since", "sinds"};
constexpr std::array<std::string_view, 2> kOnKeys = {"on", "op"};

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// A name in double quotes, as the conversation menu writes «in:"name"»: the quotes are no part of
// the name. A quote left open (still being typed) goes too.
std::string_view unquoted(std::string_view s) {
  if (!s.starts_with('"')) return s;
  s.remove_prefix(1);
  if (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// Takes 128 bits so that a sum or product near the limits can be formed without overflow and is
// cut to the valid range before it is narrowed.
Timestamp clamp_micros(__int128 v) {
  if (v < common::kTimestampMin) v = common::kTimestampMin;
  if (v > common::kTimestampMax) v = common::kTimestampMax;
  return Timestamp{static_cast<std::int64_t>(v)};
}

// A decimal integer with an optional leading "+"; none for anything else or a value too large
// to be a valid field.
std::optional<std::int64_t> date_field(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  // from_chars accepts no plus sign, hence the strip above, and it stops quietly at the first byte
  // that is no digit, so the end must be checked too: "5x" would otherwise read as 5.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<Timestamp> parse_search_date(std::string_view value, Timestamp now,
                                           std::int32_t utc_offset_minutes) {
  // The offset is added to reach local time and taken off again at the end. With an offset of 60
  // and now at 23:30 UTC, local time is 00:30 on the next day, so "today" starts at 23:00 UTC,
  // half an hour ago.
  const std::int64_t offset = static_cast<std::int64_t>(utc_offset_minutes) * 60000000;
  std::int64_t day = 0;
  auto floor_day = [](std::int64_t micros) {
    std::int64_t q = micros / kDayMicros;
    // Division truncates toward zero, which would put the moments just before 1970 into day 0; one
    // microsecond before it must give day -1.
    if (micros % kDayMicros < 0) --q;
    return q;
  };
  if (value == "today" || value == "vandaag") {
    day = floor_day(now.micros + offset);
  } else if (value == "yesterday" || value == "gisteren") {
    day = floor_day(now.micros + offset) - 1;
  } else {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dash = value.find('-', start);
      // Reached with three parts already stored only when a fourth follows, as in "1-2-3-4"; the
      // check also keeps the write below inside the array.
      if (count == parts.size()) return std::nullopt;
      parts[count++] = value.substr(start, dash == std::string_view::npos ? dash : dash - start);
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (count != 3) return std::nullopt;
    const auto year = date_field(parts[0]);
    const auto month = date_field(parts[1]);
    const auto mday = date_field(parts[2]);
    if (!year || !month || !mday) return std::nullopt;
    // The ranges are checked before the casts to unsigned, which would cut a huge month such as
    // 4294967297 down to 1.
    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *mday < 1 || *mday > 31)
      return std::nullopt;
    day = common::days_from_civil(*year, static_cast<unsigned>(*month),
                                  static_cast<unsigned>(*mday));
  }
  return clamp_micros(static_cast<__int128>(day) * kDayMicros - offset);
}

// Operators may stand anywhere among the words. Repeated from: and in: terms add up, while a later
// date or has: operator replaces the earlier value of the same field. The tokens are views into
// text, so words keep the case they were typed in.
SearchQuery parse_search_query(std::string_view text, Timestamp now,
                               std::int32_t utc_offset_minutes) {
  SearchQuery q;
  std::vector<std::string_view> words;
  for (const auto token : split_tokens(text)) {
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) {
      words.push_back(token);
      continue;
    }
    const std::string value = common::to_lower(common::trim_white_space(token.substr(colon + 1)));
    if (value.empty() || value.starts_with("//")) {
      words.push_back(token);
      continue;
    }
    const std::string key = common::to_lower(token.substr(0, colon));
    if (key == "in") {
      // The quotes go before the "#", so «in:"#ops"» gives "ops". Both helpers return views into
      // value, which ends with this round; emplace_back makes the copy that the query keeps.
      q.in.emplace_back(strip_leading(unquoted(value), '#'));
    } else if (one_of(key, kFromKeys)) {
      q.from.emplace_back(strip_leading(unquoted(value), '@'));
    } else if (one_of(key, kHasKeys)) {
      if (one_of(value, kFileValues)) {
        q.has = HasFilter::File;
      } else if (value == "link") {
        q.has = HasFilter::Link;
      } else {
        // An unknown value also cancels an earlier one: "has:file has:x" ends with no attachment
        // filter and "has:x" among the words.
        q.has.reset();
        words.push_back(token);
      }
    } else if (one_of(key, kBeforeKeys) || one_of(key, kAfterKeys) || one_of(key, kOnKeys)) {
      // The value is passed with any quotes still on it, so «on:"today"» does not read as a date
      // and becomes a word.
      const auto date = parse_search_date(value, now, utc_offset_minutes);
      if (!date) {
        words.push_back(token);
      } else if (one_of(key, kBeforeKeys)) {
        // Both bounds use the start of the named day, so before:2024-01-05 leaves that day out and
        // after:2024-01-05 includes it.
        q.before = date;
      } else if (one_of(key, kAfterKeys)) {
        q.after = date;
      } else {
        q.after = date;
        // One day is the span from its start up to, but not including, the same time a day later.
        // With an offset of 60, on:2024-01-05 runs from 23:00 UTC on the 4th to 23:00 UTC on the
        // 5th.
        q.before = clamp_micros(static_cast<__int128>(date->micros) + kDayMicros);
      }
    } else {
      words.push_back(token);
    }
  }
  for (const auto w : words) {
    if (!q.text.empty()) q.text += ' ';
    q.text += w;
  }
  return q;
}

// The term must already be lower-cased. It may itself hold spaces, because it is compared with the
// rest of the name and not with one word: "Ana Lopez" matches "lop" and "ana lo" but not "opez".
// An address matches only from its beginning.
bool author_matches_term(std::string_view display_name, std::string_view email,
                         std::string_view term) {
  // A bare "from:@" leaves an empty term, which accepts everyone.
  if (term.empty()) return true;
  const std::string name = common::to_lower(display_name);
  // The name itself and every run that follows white space.
  std::size_t pos = 0;
  bool at_run_start = true;
  while (pos < name.size()) {
    if (at_run_start && std::string_view(name).substr(pos).starts_with(term)) return true;
    std::size_t next = 0;
    at_run_start = is_space_at(name, pos, next);
    pos = next;
  }
  return common::to_lower(email).starts_with(term);
}

bool matches_date_and_has(const SearchQuery& query, const model::Message& message) {
  if (query.after && message.created_at < *query.after) return false;
  if (query.before && message.created_at >= *query.before) return false;
  if (!query.has) return true;
  // The kind is read from the index of the attachment's variant, so the order of the
  // AttachmentKind values must stay equal to the order of the variant's alternatives.
  auto has_kind = [&](std::size_t index) {
    return std::any_of(message.attachments.begin(), message.attachments.end(),
                       [&](const model::Attachment& a) { return a.value.index() == index; });
  };
  if (*query.has == HasFilter::File)
    return has_kind(static_cast<std::size_t>(model::AttachmentKind::File));
  if (has_kind(static_cast<std::size_t>(model::AttachmentKind::Unfurl))) return true;
  const std::string body = ascii_lower(message.body);
  return body.find("http://") != std::string::npos || body.find("https://") != std::string::npos ||
         body.find("mailto:") != std::string::npos;
}

// Every from: term must fit the one author and every in: term the one channel, so two in: terms
// pass only if both name the same channel. An author missing from users, or a channel missing from
// the state, fails the message once such a term is present.
bool message_matches_query(const SearchQuery& query, std::span<const model::User> users,
                           const state::AccountState& state, const model::Message& message) {
  if (!query.from.empty()) {
    const auto user = std::find_if(users.begin(), users.end(), [&](const model::User& u) {
      return u.id == message.author_id;
    });
    if (user == users.end()) return false;
    for (const auto& term : query.from)
      if (!author_matches_term(user->display_name, user->email, term)) return false;
  }
  if (!query.in.empty()) {
    const auto it = state.channels.find(message.channel);
    if (it == state.channels.end()) return false;
    const auto& channel = it->second;
    const std::string id = common::to_string(channel.id);
    const std::string label = common::to_lower(views::channel_label(channel, state));
    for (const auto& term : query.in) {
      const bool named = channel.name && *channel.name == term;
      if (!named && term != id && term != label) return false;
    }
  }
  return matches_date_and_has(query, message);
}

void retain_hits_matching(std::vector<model::rest::SearchHit>& hits, const SearchQuery& query) {
  std::erase_if(hits, [&](const model::rest::SearchHit& h) {
    return !matches_date_and_has(query, h.message);
  });
}

namespace {

// The switcher matches every channel on every key and nearly all labels are ASCII: those are
// compared in place, lower-casing a byte at a time, instead of through a lower-cased copy.
bool lower_ascii_equals(std::string_view label, std::size_t at, std::string_view query) {
  // at must not exceed the label's length, or this unsigned subtraction would wrap and let the
  // loop read past the end.
  if (label.size() - at < query.size()) return false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = label[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != query[i]) return false;
  }
  return true;
}

// The places are tried from best to worst and the first fit returns, so the order of the three
// searches is what makes the rank correct. Each byte is taken as a character, which holds only for
// an ASCII label.
QuickSwitchMatch match_quick_switch_ascii(std::string_view label, std::string_view query) {
  if (lower_ascii_equals(label, 0, query)) return {true, 0};
  const auto alnum = [&](std::size_t i) { return common::is_alphanumeric(char32_t(label[i])); };
  for (std::size_t at = 1; at < label.size(); ++at) {
    if (!alnum(at) || alnum(at - 1)) continue;
    std::size_t end = at;
    while (end < label.size() && alnum(end)) ++end;
    // The query must fit inside a single word to earn rank 1. In "dev release notes", "rel" does,
    // but "release n" is longer than the seven letters of "release" and falls through to rank 2.
    if (end - at >= query.size() && lower_ascii_equals(label, at, query)) return {true, 1};
  }
  for (std::size_t at = 1; at + query.size() <= label.size(); ++at)
    if (lower_ascii_equals(label, at, query)) return {true, 2};
  return {false, 0};
}

}  // namespace

// Labels with other than ASCII characters take the slower path below. It has to give the same
// ranks as the ASCII one, so a change to the rules belongs in both.
QuickSwitchMatch match_quick_switch(std::string_view label, std::string_view query) {
  if (query.empty()) return {true, 3};
  if (std::all_of(label.begin(), label.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return match_quick_switch_ascii(label, query);
  const std::string lower = common::to_lower(label);
  const std::string_view l = lower;
  if (l.starts_with(query)) return {true, 0};
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < l.size()) {
    const std::size_t at = pos;
    const bool alnum = common::is_alphanumeric(common::utf8_decode(l, pos).cp);
    if (alnum && !in_word) {
      // Only end runs ahead to the end of the word; pos stays after its first character, and
      // in_word keeps the outer loop from testing the word again at its later characters.
      std::size_t end = pos;
      while (end < l.size()) {
        std::size_t n = end;
        if (!common::is_alphanumeric(common::utf8_decode(l, n).cp)) break;
        end = n;
      }
      if (l.substr(at, end - at).starts_with(query)) return {true, 1};
    }
    in_word = alnum;
  }
  if (l.find(query) != std::string_view::npos) return {true, 2};
  return {false, 0};
}

// With no addresses every user is removed.
void retain_users_with_addresses(std::vector<model::User>& users,
                                 std::span<const std::string> addresses) {
  std::vector<std::string> wanted;
  wanted.reserve(addresses.size());
  for (const auto& a : addresses) wanted.push_back(ascii_lower(a));
  std::erase_if(users, [&](const model::User& u) {
    return std::find(wanted.begin(), wanted.end(), ascii_lower(u.email)) == wanted.end();
  });
}

}  // namespace talvenor::features::messages
