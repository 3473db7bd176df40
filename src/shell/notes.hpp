#pragma once
// A desktop notification as the shell shows it: the record the page and the core hand over,
// and the title and body texts made from it in the shell's language.
//
//   NoteTexts t = note_texts(kEnglishRow, note);   // {"Acme: general", "Ana: hi"}
//   escape_markup(t.body);                         // what the notification server receives

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "codec/record.hpp"

namespace talvenor::shell {

struct Note {
  std::string account_id;
  std::string channel_id;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> thread_root_seq;
  std::string company;
  std::string channel;
  std::string author;
  std::string body;
  bool sound = false;
  bool reminder = false;
};
BOOST_DESCRIBE_STRUCT(Note, (),
                      (account_id, channel_id, seq, thread_root_seq, company, channel, author, body,
                       sound, reminder))

struct NoteTexts {
  std::string title;
  std::string body;
};

inline constexpr std::size_t kNoteBodyChars = 240;

NoteTexts note_texts(std::uint8_t row, const Note& note);
// Most notification servers read the body as markup.
std::string escape_markup(std::string_view text);

}  // namespace talvenor::shell

template <>
struct talvenor::codec::RecordTraits<talvenor::shell::Note> {
  static constexpr auto spec = codec::record_spec(
      "struct Note", codec::camel_case_keys, codec::defaulted(&talvenor::shell::Note::reminder));
};
