#pragma once
// A desktop notification as the shell shows it: the title and body texts made in the shell's
// language from the record the page and the core hand over (bridge::Note).
//
//   NoteTexts t = note_texts(kEnglishRow, note);   // {"Acme: general", "Ana: hi"}
//   escape_markup(t.body);                         // what a server that reads markup receives

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/ports.hpp"

namespace talvenor::shell {

using bridge::Note;

struct NoteTexts {
  std::string title;
  std::string body;
};

inline constexpr std::size_t kNoteBodyChars = 240;

NoteTexts note_texts(std::uint8_t row, const Note& note);
// Most notification servers read the body as markup.
std::string escape_markup(std::string_view text);

}  // namespace talvenor::shell
