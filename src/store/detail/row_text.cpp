/*
 * Walks one encoded MessagePack row from front to back and checks its texts without decoding it. A
 * Cursor hands out the bytes, while row_texts_are_utf8 reads a marker, then skips the payload,
 * checks it as text, or adds a container's elements to the count still to read. A payload that
 * runs past the end, or a text that is not UTF-8, ends the walk with false.
 */
#include "store/detail/row_text.hpp"

#include <cstdint>

#include "common/unicode.hpp"

namespace talvenor::store::detail {

namespace {

// A forward reader whose pos_ never passes the end; a read that does not fit returns false and
// leaves pos_ where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool take(std::size_t n, std::string_view& out) {
    // Compares with what is left, because pos_ + n could wrap for a huge length.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    std::string_view unused;
    return take(n, unused);
  }
  // A big-endian length of `width` bytes.
  bool length(int width, std::uint64_t& n) {
    std::string_view b;
    if (!take(static_cast<std::size_t>(width), b)) return false;
    n = 0;
    // The bytes 01 02 give (1 << 8) | 2 = 258.
    for (unsigned char c : b) n = (n << 8) | c;
    return true;
  }
  bool text(std::uint64_t n) {
    std::string_view s;
    return take(n, s) && common::is_valid_utf8(s);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

bool row_texts_are_utf8(std::string_view row) {
  Cursor in(row);
  // Values still to read: containers add their elements, so no recursion is needed.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    std::string_view marker;
    if (!in.take(1, marker)) return false;
    const auto m = static_cast<unsigned char>(marker[0]);
    std::uint64_t n = 0;
    // These values are complete in their marker. The range tests below rely on them being gone.
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) continue;
    if (m <= 0x8f) {
      // A map holds a key and a value per entry: 0x82 adds 4 values.
      pending += 2u * (m & 0x0f);
    } else if (m <= 0x9f) {
      pending += m & 0x0f;
    } else if (m <= 0xbf) {
      // The low five bits are the length, so 0xa5 is followed by 5 bytes of text.
      if (!in.text(m & 0x1f)) return false;
    } else {
      switch (m) {
        case 0xc4:
        case 0xc5:
        case 0xc6:  // bin 8, 16, 32
          if (!in.length(1 << (m - 0xc4), n) || !in.skip(n)) return false;
          break;
        case 0xc7:
        case 0xc8:
        case 0xc9:  // ext 8, 16, 32: the length, then the type byte
          // n comes from at most 4 bytes, so n + 1 cannot wrap.
          if (!in.length(1 << (m - 0xc7), n) || !in.skip(n + 1)) return false;
          break;
        case 0xca:
          if (!in.skip(4)) return false;
          break;
        case 0xcb:
          if (!in.skip(8)) return false;
          break;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:  // uint 8 to 64
          if (!in.skip(std::size_t{1} << (m - 0xcc))) return false;
          break;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3:  // int 8 to 64
          if (!in.skip(std::size_t{1} << (m - 0xd0))) return false;
          break;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:  // fixext 1 to 16, after the type
          if (!in.skip(1 + (std::size_t{1} << (m - 0xd4)))) return false;
          break;
        case 0xd9:
        case 0xda:
        case 0xdb:  // str 8, 16, 32
          if (!in.length(1 << (m - 0xd9), n) || !in.text(n)) return false;
          break;
        case 0xdc:
        case 0xdd:  // array 16, 32
          // Containers have no 8-bit form, so widths start at 2: 0xdc reads 2 bytes, 0xdd reads 4.
          if (!in.length(2 << (m - 0xdc), n)) return false;
          // A large false count allocates nothing; the walk fails at the first missing marker.
          pending += n;
          break;
        case 0xde:
        case 0xdf:  // map 16, 32
          if (!in.length(2 << (m - 0xde), n)) return false;
          pending += 2 * n;
          break;
        default:  // 0xc1, never used
          return false;
      }
    }
  }
  return true;
}

}  // namespace talvenor::store::detail
