#pragma once
// The MessagePack reader: walks one complete message (a frame, a stored row) front to back, with a
// nesting budget, one looked-ahead header, and the field and value rules of its form (forms.hpp).
// Texts and bins are handed out as views into the input, so reading copies only what a record
// keeps.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/decoded_value.hpp"
#include "codec/detail/fast.hpp"
#include "codec/enum_spec.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/msgpack_header.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

// A map or array being read: a record, a list, or a bin read as an array of its bytes.
struct Open {
  std::uint32_t count = 0;               // elements, or map entries
  std::uint32_t index = 0;               // consumed so far
  const unsigned char* bytes = nullptr;  // bin read as an array
  const void* node = nullptr;            // tree sources: the container
  bool is_map = false;
  bool counted = false;  // took a level of the nesting budget
  bool first = true;     // JSON: no element read yet
};

// A map key that may name a field.
struct Key {
  bool is_index = false;
  std::string_view text;
  std::uint64_t index = 0;
};

namespace detail {
struct MsgpackFast;

// A record field's key as a frame carries it, a fixstr header and the text, held as two words and
// their masks so that the next key of a map can be checked against it in one step. Keys of more
// than 15 bytes are not held (size 0) and never match this way.
struct EncodedKey {
  std::uint64_t word[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};
  std::uint32_t size = 0;  // header and text

  static constexpr EncodedKey of(std::string_view key) {
    // The words are compared with native loads.
    static_assert(std::endian::native == std::endian::little);
    EncodedKey e;
    if (key.size() > 15) return e;
    e.size = static_cast<std::uint32_t>(1 + key.size());
    for (std::size_t b = 0; b < e.size; ++b) {
      const std::uint64_t c = b == 0 ? 0xa0 | key.size() : static_cast<unsigned char>(key[b - 1]);
      e.word[b / 8] |= c << (8 * (b % 8));
      e.mask[b / 8] |= std::uint64_t{0xff} << (8 * (b % 8));
    }
    return e;
  }
};

// The common encodings of the plain values, as the reader's own fast paths take them, read from a
// position outside the reader; each moves the position only when it reads.
struct MsgpackCursor {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;

  bool boolean(bool& out) {
    if (p == end || (*p != 0xc2 && *p != 0xc3)) return false;
    out = *p++ == 0xc3;
    return true;
  }
  bool uint(std::uint64_t& out, std::uint64_t max) {
    if (p == end) return false;
    const unsigned char m = *p;
    if (m <= 0x7f) {
      if (m > max) return false;
      out = m;
      ++p;
      return true;
    }
    if (m < 0xcc || m > 0xcf) return false;
    const int n = 1 << (m - 0xcc);
    if (end - p <= n) return false;
    const std::uint64_t v = load_be(p + 1, n);
    if (v > max) return false;
    out = v;
    p += 1 + n;
    return true;
  }
  bool uuid(common::Uuid& out) {
    if (end - p < 18 || p[0] != 0xc4 || p[1] != 16) return false;
    std::memcpy(out.bytes.data(), p + 2, 16);
    p += 18;
    return true;
  }
  bool timestamp(common::Timestamp& out) {
    if (end - p < 9 || (p[0] != 0xcf && p[0] != 0xd3)) return false;
    const auto t = static_cast<std::int64_t>(load_be(p + 1, 8));
    if ((p[0] == 0xcf && t < 0) || t < common::kTimestampMin || t > common::kTimestampMax)
      return false;
    out.micros = t;
    p += 9;
    return true;
  }
  // A fixstr or str8 text of valid UTF-8.
  bool text(std::string& out) {
    if (p == end) return false;
    const unsigned char m = *p;
    std::size_t len = 0, head = 1;
    if (m >= 0xa0 && m <= 0xbf) {
      len = m & 0x1f;
    } else if (m == 0xd9 && end - p >= 2) {
      len = p[1];
      head = 2;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) - head < len) return false;
    std::string_view v(reinterpret_cast<const char*>(p + head), len);
    if (!valid_utf8(v)) return false;
    // Cleared and appended to rather than assigned: the general assignment is far slower.
    out.clear();
    out.append(v);
    p += head + len;
    return true;
  }
  bool nil() {
    if (p == end || *p != 0xc0) return false;
    ++p;
    return true;
  }
  // A fixstr value, taken as it is: for comparing with known texts.
  bool fixstr(std::string_view& out) {
    if (p == end || *p < 0xa0 || *p > 0xbf) return false;
    const std::uint32_t len = *p & 0x1f;
    if (static_cast<std::size_t>(end - p - 1) < len) return false;
    out = std::string_view(reinterpret_cast<const char*>(p + 1), len);
    p += 1 + len;
    return true;
  }
};

}  // namespace detail

class MsgpackReader {
  friend struct detail::MsgpackFast;

 public:
  explicit MsgpackReader(std::string_view input, const FormRules& rules = kFrameStream)
      : p_(reinterpret_cast<const unsigned char*>(input.data())),
        begin_(p_),
        end_(p_ + input.size()),
        rules_(&rules),
        depth_(rules.depth) {}

  const FormRules& rules() const { return *rules_; }
  void set_rules(const FormRules& rules) { rules_ = &rules; }
  // Bytes not yet consumed (a looked-ahead header counts as consumed).
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
  bool at_end() const { return !peeked_ && p_ == end_; }

  // ---- headers ----
  Result<Header> peek();
  Result<Header> take();
  Result<std::string_view> payload(std::uint32_t len);

  // ---- the record protocol (record.hpp drives it) ----
  // `name` is the record's name ("Read"): a value of another kind is the invalid-type error
  // against "struct Read".
  Result<Open> open_record(std::string_view name) {
    if (!peeked_ && p_ != end_ && *p_ >= 0x80 && *p_ <= 0x9f && depth_ > 1) {
      Open o;
      o.is_map = *p_ <= 0x8f;
      o.count = *p_ & 0x0f;
      o.counted = true;
      --depth_;
      ++p_;
      return o;
    }
    return slow_open_record(name);
  }
  // False after the last entry. A key of a kind that names no field is the invalid-type error.
  Result<bool> next_key(Open& o, Key& key) {
    if (o.index >= o.count) return false;
    if (!peeked_ && p_ != end_ && *p_ >= 0xa0 && *p_ <= 0xbf) {
      const std::uint32_t len = *p_ & 0x1f;
      if (static_cast<std::size_t>(end_ - p_ - 1) >= len) {
        ++o.index;
        key.is_index = false;
        key.text = std::string_view(reinterpret_cast<const char*>(p_ + 1), len);
        p_ += 1 + len;
        return true;
      }
    }
    return slow_next_key(o, key);
  }
  // False after the last element; in a bin read as an array the element is that byte.
  Result<bool> next_element(Open& o) {
    if (o.index >= o.count) return false;
    if (!o.bytes) {
      ++o.index;
      return true;
    }
    return slow_next_element(o);
  }
  // After the array form's fields: more elements are the length-mismatch error (or, for a bin,
  // ignored where the form says so).
  Status finish_array_record(Open& o, std::size_t fields) {
    if (o.index >= o.count) return {};
    return slow_finish_array_record(o, fields);
  }
  Status close(Open& o) {
    if (o.counted) leave();
    o.counted = false;
    return {};
  }
  DecodeError positioned(DecodeError e) const { return e; }
  // Places a value reader's own error just past the value it read.
  DecodeError after_value(DecodeError e) const { return e; }
  Status skip_value();

  // ---- lists ----
  Result<Open> open_list() {
    if (!peeked_ && p_ != end_ && *p_ >= 0x90 && *p_ <= 0x9f && depth_ > 1) {
      Open o;
      o.count = *p_ & 0x0f;
      o.counted = true;
      --depth_;
      ++p_;
      return o;
    }
    return slow_open_list();
  }

  // ---- values ----
  Status read_bool(bool& out) {
    if (!peeked_ && p_ != end_ && (*p_ == 0xc2 || *p_ == 0xc3)) {
      out = *p_++ == 0xc3;
      return {};
    }
    return slow_read_bool(out);
  }
  // Any integer encoding whose value lies in 0..max; `expected` is "u64", "u32", ...
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    if (!peeked_ && p_ != end_) {
      const unsigned char m = *p_;
      if (m <= 0x7f && m <= max) {
        out = m;
        ++p_;
        return {};
      }
      if (m >= 0xcc && m <= 0xcf) {
        const int n = 1 << (m - 0xcc);
        if (end_ - p_ > n) {
          const std::uint64_t v = detail::load_be(p_ + 1, n);
          if (v <= max) {
            out = v;
            p_ += 1 + n;
            return {};
          }
        }
      }
    }
    return slow_read_unsigned(out, max, expected);
  }
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  // A view into the input, valid while the input is.
  Status read_str(std::string_view& out) {
    if (!peeked_ && p_ != end_) {
      const unsigned char m = *p_;
      std::size_t len = 0, head = 0;
      if (m >= 0xa0 && m <= 0xbf) {
        len = m & 0x1f;
        head = 1;
      } else if (m == 0xd9 && end_ - p_ >= 2) {
        len = p_[1];
        head = 2;
      }
      if (head && static_cast<std::size_t>(end_ - p_) - head >= len) {
        std::string_view v(reinterpret_cast<const char*>(p_ + head), len);
        if (detail::valid_utf8(v)) {
          p_ += head + len;
          out = v;
          return {};
        }
      }
    }
    return slow_read_str(out);
  }
  Status read_string(std::string& out) {
    std::string_view v;
    TV_TRY(read_str(v));
    // Cleared and appended to rather than assigned: the general assignment is far slower.
    out.clear();
    out.append(v);
    return {};
  }
  Status read_uuid(common::Uuid& out) {
    if (!peeked_ && end_ - p_ >= 18 && p_[0] == 0xc4 && p_[1] == 16) {
      std::memcpy(out.bytes.data(), p_ + 2, 16);
      p_ += 18;
      return {};
    }
    return slow_read_uuid(out);
  }
  Status read_timestamp(common::Timestamp& out) {
    if (!peeked_ && end_ - p_ >= 9 && (p_[0] == 0xcf || p_[0] == 0xd3)) {
      const auto t = static_cast<std::int64_t>(detail::load_be(p_ + 1, 8));
      if ((p_[0] == 0xd3 || t >= 0) && t >= common::kTimestampMin && t <= common::kTimestampMax) {
        out.micros = t;
        p_ += 9;
        return {};
      }
    }
    return slow_read_timestamp(out);
  }
  // For an optional value: true when nil was consumed (the value is absent).
  Result<bool> take_nil() {
    if (!peeked_ && p_ != end_) {
      if (*p_ != 0xc0) return false;
      ++p_;
      return true;
    }
    return slow_take_nil();
  }
  Status read_enum(const EnumSpec& spec, EnumPick& out);
  // The whole next value, held.
  Status read_decoded(DecodedValue& out);

  // The description of a value whose header was taken (consuming a text's payload to show it).
  Result<std::string> describe_taken(const Header& h);

 private:
  Result<Open> slow_open_record(std::string_view name);
  Result<bool> slow_next_key(Open& o, Key& key);
  Result<bool> slow_next_element(Open& o);
  Result<Open> slow_open_list();
  Status slow_finish_array_record(Open& o, std::size_t fields);
  Status slow_read_bool(bool& out);
  Status slow_read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status slow_read_str(std::string_view& out);
  Status slow_read_uuid(common::Uuid& out);
  Result<bool> slow_take_nil();
  Status slow_read_timestamp(common::Timestamp& out);
  Status read_text_or_unit_map_enum(const EnumSpec& spec, EnumPick& out);
  // An integer key that names a field or a variant by its index, by the form's rules.
  bool index_key(const Header& h, std::uint64_t& index) const;

  // The hot path: false when the input fails, with the error kept for fail().
  bool next_header(Header& h) {
    if (peeked_) {
      peeked_ = false;
      synthetic_ = false;
      h = head_;
      return true;
    }
    return read_header(h);
  }
  bool peek_header(Header& h) {
    if (!peeked_) {
      if (!read_header(head_)) return false;
      peeked_ = true;
    }
    h = head_;
    return true;
  }
  bool read_header(Header& h) {
    if (p_ != end_) {
      const unsigned char m = *p_;
      if (m <= 0x7f) {
        ++p_;
        h.family = Family::FixPos;
        h.kind = Kind::UInt;
        h.width = 8;
        h.v.u = m;
        return true;
      }
      if (m >= 0x80 && m <= 0xbf) {
        ++p_;
        h.len = m <= 0x9f ? (m & 0x0f) : (m & 0x1f);
        h.width = 0;
        if (m <= 0x8f) {
          h.family = Family::FixMap;
          h.kind = Kind::Map;
        } else if (m <= 0x9f) {
          h.family = Family::FixArray;
          h.kind = Kind::Array;
        } else {
          h.family = Family::FixStr;
          h.kind = Kind::Str;
        }
        return true;
      }
    }
    return read_header_slow(h);
  }
  bool read_header_slow(Header& h);
  bool take_payload(std::uint32_t len, std::string_view& out) {
    if (static_cast<std::size_t>(end_ - p_) < len) return cut_payload();
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }
  [[gnu::cold]] bool cut_payload();
  [[gnu::cold]] bool set_error(DecodeError e) {
    err_ = std::move(e);
    return false;
  }
  [[gnu::cold]] std::unexpected<DecodeError> fail() { return std::unexpected(std::move(err_)); }
  Status enter();
  void leave() { ++depth_; }
  [[gnu::cold]] DecodeError wrong_kind(const Header& h, std::string_view expected);
  [[gnu::cold]] DecodeError scalar_mismatch(const Header& h, std::string_view expected);
  Status decode_into(DecodedValue& out);
  Status decode_fresh(DecodedValue& out);

  const unsigned char* p_;
  const unsigned char* begin_;
  const unsigned char* end_;
  const FormRules* rules_;
  std::uint32_t depth_;
  bool peeked_ = false;
  bool synthetic_ = false;  // the looked-ahead header is a byte of a bin read as an array
  Header head_{};
  DecodeError err_;
};

// Skips one whole value without recursion.
Status skip_msgpack_value(MsgpackReader& r);

namespace detail {

// The record engine's common cases answered with plain flags, so that the error-carrying results
// of the general path are built only when that path is taken; false leaves the reader untouched.
struct MsgpackFast {
  static bool open_map(MsgpackReader& r, Open& o) {
    if (r.peeked_ || r.p_ == r.end_ || *r.p_ < 0x80 || *r.p_ > 0x8f || r.depth_ <= 1) return false;
    o = Open{};
    o.is_map = true;
    o.count = *r.p_ & 0x0f;
    o.counted = true;
    --r.depth_;
    ++r.p_;
    return true;
  }
  static bool open_array(MsgpackReader& r, Open& o) {
    if (r.peeked_ || r.p_ == r.end_ || *r.p_ < 0x90 || *r.p_ > 0x9f || r.depth_ <= 1) return false;
    o = Open{};
    o.count = *r.p_ & 0x0f;
    o.counted = true;
    --r.depth_;
    ++r.p_;
    return true;
  }
  // Where the reader stands, to go back to after a read that was only an attempt; none while a
  // header is looked ahead.
  struct Mark {
    const unsigned char* p = nullptr;
    std::uint32_t depth = 0;
  };
  static bool mark(const MsgpackReader& r, Mark& m) {
    if (r.peeked_) return false;
    m = {r.p_, r.depth_};
    return true;
  }
  static void rewind(MsgpackReader& r, const Mark& m) {
    r.p_ = m.p;
    r.depth_ = m.depth;
    r.peeked_ = false;
    r.synthetic_ = false;
  }
  // A run of plain reads with the position in a register, taken back by the reader at its end.
  static bool cursor(const MsgpackReader& r, MsgpackCursor& c) {
    if (r.peeked_) return false;
    c = {r.p_, r.end_};
    return true;
  }
  static void commit(MsgpackReader& r, const MsgpackCursor& c) { r.p_ = c.p; }
  // The bytes consumed since the mark.
  static std::string_view since(const MsgpackReader& r, const Mark& m) {
    return {reinterpret_cast<const char*>(m.p), static_cast<std::size_t>(r.p_ - m.p)};
  }
  // Steps over one whole value exactly when holding it would succeed: the same headers, payloads
  // and nesting budget (readers whose rules count extensions are refused). Without allocating, so
  // only values of at most `levels` (at most kShallowLevels) nested containers; false, with the
  // reader where it was, for a deeper one and for every failure.
  static constexpr std::uint32_t kShallowLevels = 32;
  static bool skip_shallow(MsgpackReader& r, std::uint32_t levels);
  // One plain read `f(cursor)` on the reader.
  template <class F>
  static bool run(MsgpackReader& r, F&& f) {
    MsgpackCursor c;
    if (!cursor(r, c) || !f(c)) return false;
    r.p_ = c.p;
    return true;
  }
  static bool fixstr(MsgpackReader& r, std::string_view& out) {
    return run(r, [&](MsgpackCursor& c) { return c.fixstr(out); });
  }
  static bool uint(MsgpackReader& r, std::uint64_t& out, std::uint64_t max) {
    return run(r, [&](MsgpackCursor& c) { return c.uint(out, max); });
  }
  // The next key of a map when it is one of `keys` from `from` on, in the form the writers give
  // it: its index, else keys.size() with the reader untouched. Checked with two loads, so never
  // within the last 15 bytes of the input (text_key takes those).
  static std::size_t known_key(MsgpackReader& r, Open& o, std::span<const EncodedKey> keys,
                               std::size_t from) {
    if (o.index >= o.count || r.peeked_ || r.end_ - r.p_ < 16) return keys.size();
    std::uint64_t w0, w1;
    std::memcpy(&w0, r.p_, 8);
    std::memcpy(&w1, r.p_ + 8, 8);
    for (std::size_t i = from; i < keys.size(); ++i) {
      const EncodedKey& k = keys[i];
      if (k.size != 0 && (((w0 ^ k.word[0]) & k.mask[0]) | ((w1 ^ k.word[1]) & k.mask[1])) == 0) {
        ++o.index;
        r.p_ += k.size;
        return i;
      }
    }
    return keys.size();
  }
  // A fixstr key of a map entry.
  static bool text_key(MsgpackReader& r, Open& o, std::string_view& key) {
    if (o.index >= o.count || r.peeked_ || r.p_ == r.end_ || *r.p_ < 0xa0 || *r.p_ > 0xbf)
      return false;
    const std::uint32_t len = *r.p_ & 0x1f;
    if (static_cast<std::size_t>(r.end_ - r.p_ - 1) < len) return false;
    ++o.index;
    key = std::string_view(reinterpret_cast<const char*>(r.p_ + 1), len);
    r.p_ += 1 + len;
    return true;
  }
};

}  // namespace detail

// ---- operations for readers outside the engine (envelopes, tagged bodies) ----

// The common encodings read without a dispatch: false leaves the reader where it was, for the
// general reads that take every encoding and word the errors.
inline bool try_read_fixstr(MsgpackReader& r, std::string_view& out) {
  return detail::MsgpackFast::fixstr(r, out);
}
inline bool try_read_uint(MsgpackReader& r, std::uint64_t& out, std::uint64_t max) {
  return detail::MsgpackFast::uint(r, out, max);
}
inline bool try_open_map(MsgpackReader& r, Open& o) { return detail::MsgpackFast::open_map(r, o); }

// Keys and kind texts compared the engine's way (short texts, inline).
inline bool same_text(std::string_view a, std::string_view b) { return detail::same_key(a, b); }

// Reads with other rules for a while: the records of a payload that takes what the frame rules
// refuse (text UUIDs, say), on the same reader. The reader's own rules hold again afterwards.
template <class F>
auto with_rules(MsgpackReader& r, const FormRules& rules, F&& read) {
  const FormRules& outer = r.rules();
  r.set_rules(rules);
  if constexpr (std::is_void_v<std::invoke_result_t<F&&>>) {
    std::forward<F>(read)();
    r.set_rules(outer);
  } else {
    auto result = std::forward<F>(read)();
    r.set_rules(outer);
    return result;
  }
}

}  // namespace talvenor::codec
