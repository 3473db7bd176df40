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

// A position in a MessagePack input and the common encodings of the plain values read from it:
// the reader's fast paths and the record engine's runs of plain reads. Each moves the position
// only when it reads; false sends the value to the reader's general path, which takes every
// encoding and words the errors.
struct MsgpackCursor {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;

  bool at_end() const { return p == end; }
  std::size_t left() const { return static_cast<std::size_t>(end - p); }

  bool boolean(bool& out) {
    if (p == end || (*p != 0xc2 && *p != 0xc3)) return false;
    out = *p++ == 0xc3;
    return true;
  }
  // Any unsigned encoding whose value lies in 0..max.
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
  // A bin of 16 bytes.
  bool uuid(common::Uuid& out) {
    if (end - p < 18 || p[0] != 0xc4 || p[1] != 16) return false;
    std::memcpy(out.bytes.data(), p + 2, 16);
    p += 18;
    return true;
  }
  // A 64-bit integer in the range of timestamps.
  bool timestamp(common::Timestamp& out) {
    if (end - p < 9 || (p[0] != 0xcf && p[0] != 0xd3)) return false;
    const auto t = static_cast<std::int64_t>(load_be(p + 1, 8));
    if ((p[0] == 0xcf && t < 0) || t < common::kTimestampMin || t > common::kTimestampMax)
      return false;
    out.micros = t;
    p += 9;
    return true;
  }
  // A fixstr or str8 text of valid UTF-8, as a view into the input.
  bool str(std::string_view& out) {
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
    if (left() - head < len) return false;
    std::string_view v(reinterpret_cast<const char*>(p + head), len);
    if (!valid_utf8(v)) return false;
    out = v;
    p += head + len;
    return true;
  }
  bool text(std::string& out) {
    std::string_view v;
    if (!str(v)) return false;
    assign_text(out, v);
    return true;
  }
  // Cleared and appended to rather than assigned: the general assignment is far slower.
  static void assign_text(std::string& out, std::string_view v) {
    out.clear();
    out.append(v);
  }
  bool nil() {
    if (p == end || *p != 0xc0) return false;
    ++p;
    return true;
  }
  // A fixstr, taken as it is: keys, and values compared with known texts.
  bool fixstr(std::string_view& out) {
    if (p == end || *p < 0xa0 || *p > 0xbf) return false;
    const std::uint32_t len = *p & 0x1f;
    if (left() - 1 < len) return false;
    out = std::string_view(reinterpret_cast<const char*>(p + 1), len);
    p += 1 + len;
    return true;
  }
  // A fixstr that is one of `names` exactly: its index. Every form reads such a text as that
  // value of the enumeration.
  bool enum_text(std::span<const std::string_view> names, std::size_t& index) {
    std::string_view t;
    const unsigned char* at = p;
    if (!fixstr(t)) return false;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (same_key(names[k], t)) {
        index = k;
        return true;
      }
    }
    p = at;
    return false;
  }
  // A fixmap or fixarray header whose marker lies in first..last.
  bool fix_container(unsigned char first, unsigned char last, std::uint32_t& count, bool& is_map) {
    if (p == end || *p < first || *p > last) return false;
    is_map = *p <= 0x8f;
    count = *p & 0x0f;
    ++p;
    return true;
  }
  // The next bytes when they are one of `keys` from `from` on: its index, else keys.size().
  // Checked with two loads, so never within the last 15 bytes of the input.
  std::size_t known_key(std::span<const EncodedKey> keys, std::size_t from) {
    if (end - p < 16) return keys.size();
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    for (std::size_t i = from; i < keys.size(); ++i) {
      const EncodedKey& k = keys[i];
      if (k.size != 0 && (((w0 ^ k.word[0]) & k.mask[0]) | ((w1 ^ k.word[1]) & k.mask[1])) == 0) {
        p += k.size;
        return i;
      }
    }
    return keys.size();
  }
};

}  // namespace detail

class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view input, const FormRules& rules = kFrameStream)
      : c_{reinterpret_cast<const unsigned char*>(input.data()),
           reinterpret_cast<const unsigned char*>(input.data()) + input.size()},
        begin_(c_.p),
        rules_(&rules),
        depth_(rules.depth) {}

  const FormRules& rules() const { return *rules_; }
  void set_rules(const FormRules& rules) { rules_ = &rules; }
  // Bytes not yet consumed (a looked-ahead header counts as consumed).
  std::size_t remaining() const { return c_.left(); }
  std::size_t position() const { return static_cast<std::size_t>(c_.p - begin_); }
  bool at_end() const { return !peeked_ && c_.at_end(); }

  // ---- headers ----
  Result<Header> peek();
  Result<Header> take();
  Result<std::string_view> payload(std::uint32_t len);

  // ---- the record protocol (record.hpp drives it) ----
  // `name` is the record's name ("Read"): a value of another kind is the invalid-type error
  // against "struct Read".
  Result<Open> open_record(std::string_view name) {
    if (Open o; open_fix(o, 0x80, 0x9f)) return o;
    return slow_open_record(name);
  }
  // False after the last entry. A key of a kind that names no field is the invalid-type error.
  Result<bool> next_key(Open& o, Key& key) {
    if (o.index >= o.count) return false;
    if (try_text_key(o, key.text)) {
      key.is_index = false;
      return true;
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
    if (Open o; open_fix(o, 0x90, 0x9f)) return o;
    return slow_open_list();
  }

  // ---- values ----
  Status read_bool(bool& out) {
    if (!peeked_ && c_.boolean(out)) return {};
    return slow_read_bool(out);
  }
  // Any integer encoding whose value lies in 0..max; `expected` is "u64", "u32", ...
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    if (!peeked_ && c_.uint(out, max)) return {};
    return slow_read_unsigned(out, max, expected);
  }
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  // A view into the input, valid while the input is.
  Status read_str(std::string_view& out) {
    if (!peeked_ && c_.str(out)) return {};
    return slow_read_str(out);
  }
  Status read_string(std::string& out) {
    std::string_view v;
    TV_TRY(read_str(v));
    detail::MsgpackCursor::assign_text(out, v);
    return {};
  }
  Status read_uuid(common::Uuid& out) {
    if (!peeked_ && c_.uuid(out)) return {};
    return slow_read_uuid(out);
  }
  Status read_timestamp(common::Timestamp& out) {
    if (!peeked_ && c_.timestamp(out)) return {};
    return slow_read_timestamp(out);
  }
  // For an optional value: true when nil was consumed (the value is absent).
  Result<bool> take_nil() {
    if (!peeked_ && !c_.at_end()) return c_.nil();
    return slow_take_nil();
  }
  // A fixstr that is one of the names exactly reads alike in every form, so it skips the general
  // reader.
  Status read_enum(const EnumSpec& spec, EnumPick& out) {
    if (!peeked_ && c_.enum_text(spec.names, out.index)) return {};
    return slow_read_enum(spec, out);
  }
  // The whole next value, held.
  Status read_decoded(DecodedValue& out);

  // The description of a value whose header was taken (consuming a text's payload to show it).
  Result<std::string> describe_taken(const Header& h);

  // ---- the common cases with plain flags ----
  // For the record engine and the readers of envelopes and tagged bodies: the error-carrying
  // results of the general path are built only when that path is taken. False leaves the reader
  // untouched, for the general reads.
  bool try_open_map(Open& o) { return open_fix(o, 0x80, 0x8f); }
  bool try_open_array(Open& o) { return open_fix(o, 0x90, 0x9f); }
  bool try_fixstr(std::string_view& out) { return !peeked_ && c_.fixstr(out); }
  bool try_uint(std::uint64_t& out, std::uint64_t max) { return !peeked_ && c_.uint(out, max); }
  // A fixstr key of a map entry.
  bool try_text_key(Open& o, std::string_view& key) {
    if (o.index >= o.count || !try_fixstr(key)) return false;
    ++o.index;
    return true;
  }
  // The next key of a map when it is one of `keys` from `from` on, in the form the writers give
  // it: its index, else keys.size() (text_key takes the last 15 bytes of the input).
  std::size_t try_known_key(Open& o, std::span<const detail::EncodedKey> keys, std::size_t from) {
    if (o.index >= o.count || peeked_) return keys.size();
    const std::size_t i = c_.known_key(keys, from);
    if (i != keys.size()) ++o.index;
    return i;
  }
  // A run of plain reads with the position in a register, taken back by commit at its end.
  bool cursor(detail::MsgpackCursor& c) const {
    if (peeked_) return false;
    c = c_;
    return true;
  }
  void commit(const detail::MsgpackCursor& c) { c_.p = c.p; }
  // One plain read `f(cursor)`.
  template <class F>
  bool plain(F&& f) {
    detail::MsgpackCursor c;
    if (!cursor(c) || !f(c)) return false;
    commit(c);
    return true;
  }
  // Where the reader stands, to go back to after a read that was only an attempt; none while a
  // header is looked ahead.
  struct Mark {
    const unsigned char* p = nullptr;
    std::uint32_t depth = 0;
  };
  bool mark(Mark& m) const {
    if (peeked_) return false;
    m = {c_.p, depth_};
    return true;
  }
  void rewind(const Mark& m) {
    c_.p = m.p;
    depth_ = m.depth;
    peeked_ = false;
    synthetic_ = false;
  }
  // The bytes consumed since the mark.
  std::string_view since(const Mark& m) const {
    return {reinterpret_cast<const char*>(m.p), static_cast<std::size_t>(c_.p - m.p)};
  }
  // Steps over one whole value exactly when holding it would succeed: the same headers, payloads
  // and nesting budget (readers whose rules count extensions are refused). Without allocating, so
  // only values of at most `levels` (at most kShallowLevels) nested containers; false, with the
  // reader where it was, for a deeper one and for every failure.
  static constexpr std::uint32_t kShallowLevels = 32;
  bool try_skip_shallow(std::uint32_t levels);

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
  Status slow_read_enum(const EnumSpec& spec, EnumPick& out);
  Result<bool> slow_take_nil();
  Status slow_read_timestamp(common::Timestamp& out);
  Status read_text_or_unit_map_enum(const EnumSpec& spec, EnumPick& out);
  // An integer key that names a field or a variant by its index, by the form's rules.
  bool index_key(const Header& h, std::uint64_t& index) const;

  // A fixmap or fixarray (markers first..last) opened, taking a level of the nesting budget.
  bool open_fix(Open& o, unsigned char first, unsigned char last) {
    Open n;
    if (peeked_ || depth_ <= 1 || !c_.fix_container(first, last, n.count, n.is_map)) return false;
    n.counted = true;
    --depth_;
    o = n;
    return true;
  }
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
  static void start_header(Header& h, const Marker& k) {
    h.family = k.family;
    h.kind = k.kind;
    h.width = k.width;
    h.ext_type = 0;
    h.len = k.len;
    // Booleans too: `b` is the low byte.
    h.v.i = k.value;
  }
  bool read_header(Header& h) {
    if (!c_.at_end()) {
      const Marker& k = kMarkers[*c_.p];
      if (k.follow == 0) {
        ++c_.p;
        start_header(h, k);
        return true;
      }
    }
    return read_header_slow(h);
  }
  bool read_header_slow(Header& h);
  bool take_payload(std::uint32_t len, std::string_view& out) {
    if (c_.left() < len) return cut_payload();
    out = std::string_view(reinterpret_cast<const char*>(c_.p), len);
    c_.p += len;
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

  detail::MsgpackCursor c_;
  const unsigned char* begin_;
  const FormRules* rules_;
  std::uint32_t depth_;
  bool peeked_ = false;
  bool synthetic_ = false;  // the looked-ahead header is a byte of a bin read as an array
  Header head_{};
  DecodeError err_;
};

// Skips one whole value without recursion.
Status skip_msgpack_value(MsgpackReader& r);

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
