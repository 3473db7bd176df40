/*
 * Builds the title and body of a notification and, as a separate step, escapes text for markup.
 * Escaping has to follow the cut in note_texts, or the cut could split an entity such as &amp;.
 */
#include "shell/notes.hpp"

#include "common/unicode.hpp"
#include "shell/native_texts.hpp"

namespace talvenor::shell {

NoteTexts note_texts(std::uint8_t row, const Note& note) {
  NoteTexts t;
  t.title = note.reminder ? reminder_title(row, note.company, note.channel)
                          : note.company + ": " + note.channel;
  t.body = note.author + ": ";
  t.body.append(common::trim_white_space(note.body));
  std::size_t chars = 0, pos = 0, cut = std::string::npos;
  while (pos < t.body.size()) {
    // Remembers the byte offset where character 240 starts: 240 characters stay whole, while 241
    // become the first 239 plus the ellipsis.
    if (chars == kNoteBodyChars - 1) cut = pos;
    (void)common::utf8_decode(t.body, pos);
    ++chars;
  }
  if (chars > kNoteBodyChars) {
    t.body.resize(cut);
    t.body.append("\u2026");
  }
  return t;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace talvenor::shell
