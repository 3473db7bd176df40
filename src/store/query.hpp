#pragma once
// The parameters the store binds: sequence numbers, limits and the two cleaned search texts.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::store {

inline constexpr std::int64_t kMaxStoredSeq = std::numeric_limits<std::int64_t>::max();

// Where load_message_window pages around.
struct WindowAnchor {
  enum class Kind : std::uint8_t { Latest, Before, After, Around };
  Kind kind = Kind::Latest;
  std::uint64_t seq = 0;

  static constexpr WindowAnchor latest() { return {Kind::Latest, 0}; }
  static constexpr WindowAnchor before(std::uint64_t s) { return {Kind::Before, s}; }
  static constexpr WindowAnchor after(std::uint64_t s) { return {Kind::After, s}; }
  static constexpr WindowAnchor around(std::uint64_t s) { return {Kind::Around, s}; }
  friend bool operator==(const WindowAnchor&, const WindowAnchor&) = default;
};

inline constexpr std::uint64_t kSearchUsersDefaultLimit = 50;
inline constexpr std::uint64_t kSearchMessagesDefaultLimit = 50;
inline constexpr std::uint64_t kWindowDefaultLimit = 200;
inline constexpr std::uint64_t kThreadDefaultLimit = 200;
inline constexpr std::size_t kMaxSearchTerms = 16;

// A seq as the INTEGER column holds it. A seq above the column's range cannot be stored, so it has
// no row: none, never a clamped value that would name another message.
constexpr std::optional<std::int64_t> stored_seq(std::uint64_t seq) {
  if (seq > static_cast<std::uint64_t>(kMaxStoredSeq)) return std::nullopt;
  return static_cast<std::int64_t>(seq);
}

// A page bound: every stored seq lies at or below the column's maximum.
constexpr std::int64_t seq_bound(std::uint64_t seq) {
  return stored_seq(seq).value_or(kMaxStoredSeq);
}

// A row limit; one beyond the INTEGER range gives the operation's default.
constexpr std::int64_t limit_param(std::uint64_t limit, std::uint64_t fallback) {
  return static_cast<std::int64_t>(limit > static_cast<std::uint64_t>(kMaxStoredSeq) ? fallback
                                                                                     : limit);
}

// SQLite refuses a LIKE pattern above 50000 bytes, and the longest pattern of the user search adds
// three bytes to the text.
inline constexpr std::size_t kMaxUserQueryBytes = 49997;

// The user search text: trimmed of Unicode white space, then without '%' and '_' (LIKE's
// wildcards); a text too long for a pattern becomes empty. Empty means nothing to search for.
std::string clean_user_query(std::string_view query);

// The words of a full-text query: at most 16 pieces split at Unicode white space, ASCII
// punctuation, C0 control characters and ill-formed bytes; empty pieces dropped.
std::vector<std::string_view> fts_pieces(std::string_view query);

// The full-text query: each piece a quoted prefix term, joined by spaces (all terms required).
// None when no piece is left.
std::optional<std::string> fts_query(std::string_view query);

// A piece as the index's tokenizer stores it, when that is plain lower-casing: a piece of ASCII
// letters and digits. None for any other piece, whose folding only the tokenizer knows.
std::optional<std::string> ascii_index_term(std::string_view piece);

// Appends one required term to a full-text query: the piece as a quoted prefix term, or, given the
// index's words that begin with it, any one of those words exactly. The two match the same rows;
// the second lets the index read its lists lazily where a prefix term merges them whole.
void append_fts_term(std::string& match, std::string_view piece,
                     const std::vector<std::string>* words);

}  // namespace talvenor::store
