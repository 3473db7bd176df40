// Records built from arbitrary bytes, texts that need not be UTF-8 and kept attachments nested to
// any depth included, written as rows: a row the encoder accepts reads back as the same record,
// and a record it refuses held text or nesting that no reader takes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "store/rows.hpp"

namespace {

using namespace talvenor;

// Draws values from the input; past its end every draw is zero.
class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  bool flag() { return byte() & 1; }
  std::size_t below(std::size_t n) { return byte() % n; }

  // Up to 15 bytes as they come; `texts_valid` remembers whether every text so far was UTF-8.
  std::string text() {
    std::string s;
    for (std::size_t n = below(16); n; --n) s.push_back(static_cast<char>(byte()));
    texts_valid = texts_valid && common::is_valid_utf8(s);
    return s;
  }
  template <class T, class F>
  std::optional<T> maybe(F make) {
    if (!flag()) return std::nullopt;
    return make();
  }
  common::Uuid uuid() {
    common::Uuid u;
    for (auto& b : u.bytes) b = byte();
    return u;
  }
  common::Timestamp time() {
    const auto span = static_cast<std::uint64_t>(common::kTimestampMax - common::kTimestampMin);
    return {common::kTimestampMin + static_cast<std::int64_t>(u64() % (span + 1))};
  }

  bool texts_valid = true;
  std::size_t deepest = 0;  // the deepest kept attachment data, in nested arrays

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

model::Attachment attachment(Source& in) {
  if (in.flag()) {
    model::LinkPreview p;
    p.url = in.text();
    p.title = in.maybe<std::string>([&] { return in.text(); });
    p.site_name = in.maybe<std::string>([&] { return in.text(); });
    return {p, std::nullopt};
  }
  // A kind this client does not know, kept exactly as it came: {"kind": "x-…", "data": [[…]]}.
  std::string kind = "x-";
  for (std::size_t n = in.below(6); n; --n) kind.push_back(static_cast<char>('a' + in.below(26)));
  const std::size_t depth = in.byte() % 48;
  in.deepest = std::max(in.deepest, depth);
  std::string original = "\x82\xa4kind";
  original.push_back(static_cast<char>(0xa0 | kind.size()));
  original += kind;
  original +=
      "\xa4"
      "data";
  original.append(depth, '\x91');
  original.push_back('\xc0');
  return {model::UnknownKind{kind}, original};
}

model::Message message(Source& in) {
  model::Message m;
  m.channel = in.uuid();
  m.seq = in.u64();
  m.id = in.uuid();
  m.author_id = in.uuid();
  m.author_kind = static_cast<model::AuthorKind>(in.below(4));
  m.author_name = in.maybe<std::string>([&] { return in.text(); });
  m.client_msg_id = in.maybe<common::Uuid>([&] { return in.uuid(); });
  m.body = in.text();
  m.thread_root_seq = in.maybe<std::uint64_t>([&] { return in.u64(); });
  m.reply_count = in.maybe<std::uint32_t>([&] { return static_cast<std::uint32_t>(in.u64()); });
  m.last_reply_at = in.maybe<common::Timestamp>([&] { return in.time(); });
  for (std::size_t n = in.below(4); n; --n) m.attachments.push_back(attachment(in));
  for (std::size_t n = in.below(4); n; --n) {
    model::ReactionSummary r;
    r.emoji = in.text();
    r.count = static_cast<std::uint32_t>(in.u64());
    for (std::size_t u = in.below(3); u; --u) r.users.push_back(in.uuid());
    m.reactions.push_back(std::move(r));
  }
  m.pinned = in.flag();
  m.edited_at = in.maybe<common::Timestamp>([&] { return in.time(); });
  m.deleted_at = in.maybe<common::Timestamp>([&] { return in.time(); });
  m.created_at = in.time();
  return m;
}

model::User user(Source& in) {
  model::User u;
  u.id = in.uuid();
  u.display_name = in.text();
  u.email = in.text();
  u.role = static_cast<model::Role>(in.below(4));
  u.timezone = in.maybe<std::string>([&] { return in.text(); });
  u.avatar_url = in.maybe<std::string>([&] { return in.text(); });
  u.enabled = in.flag();
  return u;
}

store::ChannelRecord channel(Source& in) {
  store::ChannelRecord r;
  r.id = in.uuid();
  r.kind = static_cast<model::ChannelKind>(in.below(4));
  r.name = in.maybe<std::string>([&] { return in.text(); });
  r.topic = in.maybe<std::string>([&] { return in.text(); });
  for (std::size_t n = in.below(3); n; --n) r.members.push_back(in.uuid());
  r.created_at = in.time();
  r.section = in.maybe<std::string>([&] { return in.text(); });
  r.last_seq = in.u64();
  r.draft = in.maybe<std::string>([&] { return in.text(); });
  for (std::size_t n = in.below(3); n; --n) r.thread_drafts.emplace_back(in.u64(), in.text());
  return r;
}

store::RowBytes bytes_of(const std::string& s) {
  return store::RowBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Kept attachments the model's readers produce: the attachment's map and its data within the
// depth the model keeps. A deeper one would read back as its kind alone, so the encoder refuses it.
constexpr std::size_t kDeepestKeptData = model::kMaxKeptDepth - 1;

[[noreturn]] void fail(const char* why, const std::string& detail = {}) {
  std::fprintf(stderr, "%s %s\n", why, detail.c_str());
  std::abort();
}

// A sound record always encodes and reads back as written; one with a text that is not UTF-8, or
// data nested deeper than a row keeps, never encodes.
template <class T, class Encode, class Decode>
void check(const T& record, const Source& in, Encode encode, Decode decode) {
  auto row = encode(record);
  const bool sound = in.texts_valid && in.deepest <= kDeepestKeptData;
  if (!row) {
    if (sound) fail("a sound record was refused:", row.error().text);
    if (row.error().kind != store::StoreError::Kind::Protocol ||
        !row.error().text.starts_with("encode: "))
      fail("refused with another error:", row.error().text);
    return;
  }
  if (!sound) fail("a row no reader takes was written");
  auto back = decode(bytes_of(*row));
  if (!back) fail("the row written does not read:", back.error().text);
  if (!(*back == record)) fail("the row reads as another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    Source in(data, size);
    check(message(in), in, store::encode_message_row, store::decode_message_row);
  }
  {
    Source in(data, size);
    check(user(in), in, store::encode_user_row, store::decode_user_row);
  }
  {
    Source in(data, size);
    check(channel(in), in, store::encode_channel_row, store::decode_channel_row);
  }
  return 0;
}
