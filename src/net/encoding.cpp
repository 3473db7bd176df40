/*
 * Turns bytes and text into Base64, percent-encoded and form-encoded strings, and turns
 * form-encoded components and free text back into valid UTF-8 or plain labels. The functions keep
 * no state, so calls need no order. Both form_encode and percent_encode rest on the paging code's
 * cursor encoder, so a change there alters form bodies too.
 */
#include "net/encoding.hpp"

#include "common/unicode.hpp"
#include "model/rest/paging.hpp"

namespace talvenor::net {

std::string base64_encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact length when padded: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // One byte fills two characters, the second with four zero bits below it: 0xFF gives indices 63
  // and 48, "/w==" in the standard alphabet.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::string base64_encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, pad);
}

std::string percent_encode(std::string_view text) {
  return model::rest::percent_encode_cursor(text);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair adds "=", so the output is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skipping both digits means decoded bytes are not decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked only after all escapes are decoded, since one character may span several, as in
  // "%C3%A9".
  if (common::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    common::append_utf8(out, common::utf8_decode(bytes, pos).cp);
  }
  return out;
}

std::string sanitize_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char c = text[pos];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
      ++pos;
    } else {
      // Called only to move pos past the whole character, so a two-byte "é" gives one "_".
      common::utf8_decode(text, pos);
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace talvenor::net
