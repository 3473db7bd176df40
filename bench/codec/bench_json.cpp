// JSON decoding of a REST page of 200 messages: ours straight into the records, against Boost.JSON
// parsing to its DOM and simdjson's on-demand parser filling the same records.
#include <simdjson.h>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "bench_common.hpp"
#include "codec/codec.hpp"

namespace {

using talvenor::common::Timestamp;
using talvenor::common::Uuid;

// The member names given to the describe macros serve as the JSON keys, and fill() matches the
// same names by hand, so a renamed member must change there too.
struct Reaction {
  std::string emoji;
  std::uint32_t count = 0;
  std::vector<Uuid> users;
};
BOOST_DESCRIBE_STRUCT(Reaction, (), (emoji, count, users))

struct Message {
  Uuid id;
  Uuid channel;
  std::uint64_t seq = 0;
  Uuid author;
  std::string body;
  Timestamp created_at;
  std::optional<Timestamp> edited_at;
  std::optional<std::uint64_t> thread_root_seq;
  std::uint32_t reply_count = 0;
  bool pinned = false;
  std::vector<Reaction> reactions;
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (id, channel, seq, author, body, created_at, edited_at, thread_root_seq,
                       reply_count, pinned, reactions))

struct Page {
  std::vector<Message> messages;
  std::optional<std::string> next_cursor;
};
BOOST_DESCRIBE_STRUCT(Page, (), (messages, next_cursor))

}  // namespace

// The traits stand outside the unnamed namespace because a specialization must be declared in a
// namespace that encloses the template, and they must come before the codec is first used with
// these types. optional() goes with std::optional members, defaulted() with plain ones.
template <>
struct talvenor::codec::RecordTraits<Reaction> {
  static constexpr auto spec = record_spec("Reaction", defaulted(&Reaction::users));
};
template <>
struct talvenor::codec::RecordTraits<Message> {
  static constexpr auto spec =
      record_spec("Message", optional(&Message::edited_at), optional(&Message::thread_root_seq),
                  defaulted(&Message::reply_count), defaulted(&Message::pinned),
                  defaulted(&Message::reactions));
};
template <>
struct talvenor::codec::RecordTraits<Page> {
  static constexpr auto spec = record_spec("Page", optional(&Page::next_cursor));
};

namespace {

// Fills the records and lets the codec's own writer turn them into text, so the three parsers
// share one input. The modulo tests vary which fields are set: of 200 messages, 50 are edited, 34
// have a thread root and 67 carry a reaction.
std::string make_page() {
  Page p;
  for (int i = 0; i < 200; ++i) {
    Message m;
    m.id.bytes[0] = static_cast<std::uint8_t>(i);
    m.id.bytes[6] = 0x70;
    m.channel.bytes[15] = 7;
    m.seq = 5000 + static_cast<std::uint64_t>(i);
    m.author.bytes[3] = static_cast<std::uint8_t>(i % 9);
    // The quotes and the newline must be escaped in JSON, so every body makes a parser unescape
    // instead of copying plain text.
    m.body = "Hello team, this is message " + std::to_string(i) +
             " about the \"release\" plan\nsee https://example.com/x";
    // Starts at 2024-01-01T00:00:00Z and steps by 1.000003 s, so all but message 0 have a fraction
    // to parse: message 2 falls at 00:00:02.000006.
    m.created_at.micros = 1704067200000000 + i * 1000003ll;
    if (i % 4 == 0) m.edited_at = Timestamp{m.created_at.micros + 60000000};
    if (i % 6 == 0) m.thread_root_seq = 4000;
    m.reply_count = static_cast<std::uint32_t>(i % 3);
    m.pinned = i % 10 == 0;
    if (i % 3 == 0) m.reactions.push_back(Reaction{"thumbsup", 2, {m.author, m.channel}});
    p.messages.push_back(std::move(m));
  }
  p.next_cursor = "c2VxPTUxOTk";
  std::string out;
  talvenor::codec::write_json_record(p, out);
  return out;
}

// Built on the first call and kept until exit. Each benchmark calls it before its loop, so making
// the page is not timed.
const std::string& page() {
  static const std::string s = make_page();
  return s;
}

// The records are created and destroyed inside the loop, so their allocations count in the time,
// as they do in SimdjsonOnDemand().
void Ours(benchmark::State& state) {
  const std::string& text = page();
  for (auto _ : state) {
    auto p = talvenor::codec::parse_json_record<Page>(text);
    if (!p) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p->messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Ours);

// Stops at the generic tree: no UUID or time is parsed and no record filled, so it does less than
// the other two. Malformed text would throw from parse().
void BoostJsonDom(benchmark::State& state) {
  const std::string& text = page();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BoostJsonDom);

// The UUID reading of ours: the hyphenated form inline, any other through the general parser.
bool uuid_of(std::string_view s, Uuid& out) {
  if (talvenor::codec::parse_hyphenated_uuid(s, out)) return true;
  auto u = talvenor::codec::parse_uuid_text(s);
  if (!u) return false;
  out = *u;
  return true;
}

// simdjson on demand, filling the same records (UUIDs and times parsed by the same functions).
bool fill(simdjson::ondemand::document& doc, Page& page) {
  using namespace simdjson;
  ondemand::object root;
  // get() gives an error code that is true on failure, so each of these tests leaves at the first
  // error, with the page possibly half filled.
  if (doc.get_object().get(root)) return false;
  // Fields are picked by key, so their order does not matter, and an unknown key is skipped. A
  // missing key leaves the member's initial value, but a null edited_at or next_cursor is an
  // error, as get_string() refuses it.
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (key == "messages") {
      ondemand::array arr;
      if (field.value().get_array().get(arr)) return false;
      for (auto item : arr) {
        // The reference stays good because nothing else is added to page.messages until this
        // message is done.
        Message& m = page.messages.emplace_back();
        ondemand::object o;
        if (item.get_object().get(o)) return false;
        for (auto f : o) {
          std::string_view k, s;
          if (f.unescaped_key().get(k)) return false;
          auto v = f.value();
          if (k == "id" || k == "channel" || k == "author") {
            if (v.get_string().get(s)) return false;
            if (!uuid_of(s, k == "id" ? m.id : k == "channel" ? m.channel : m.author)) return false;
          } else if (k == "seq") {
            if (v.get_uint64().get(m.seq)) return false;
          } else if (k == "body") {
            if (v.get_string().get(s)) return false;
            // The view points into the parser's buffer, which the next document reuses, so the
            // text must be copied.
            m.body.assign(s);
          } else if (k == "created_at" || k == "edited_at") {
            if (v.get_string().get(s)) return false;
            auto t = talvenor::common::parse_rfc3339(s);
            if (!t) return false;
            if (k == "created_at")
              m.created_at = *t;
            else
              m.edited_at = *t;
          } else if (k == "thread_root_seq") {
            std::uint64_t x;
            if (v.get_uint64().get(x)) return false;
            m.thread_root_seq = x;
          } else if (k == "reply_count") {
            std::uint64_t x;
            if (v.get_uint64().get(x)) return false;
            m.reply_count = static_cast<std::uint32_t>(x);
          } else if (k == "pinned") {
            if (v.get_bool().get(m.pinned)) return false;
          } else if (k == "reactions") {
            ondemand::array ra;
            if (v.get_array().get(ra)) return false;
            for (auto r : ra) {
              Reaction& re = m.reactions.emplace_back();
              ondemand::object ro;
              if (r.get_object().get(ro)) return false;
              for (auto rf : ro) {
                std::string_view rk, rs;
                if (rf.unescaped_key().get(rk)) return false;
                auto rv = rf.value();
                if (rk == "emoji") {
                  if (rv.get_string().get(rs)) return false;
                  re.emoji.assign(rs);
                } else if (rk == "count") {
                  std::uint64_t x;
                  if (rv.get_uint64().get(x)) return false;
                  re.count = static_cast<std::uint32_t>(x);
                } else if (rk == "users") {
                  ondemand::array ua;
                  if (rv.get_array().get(ua)) return false;
                  for (auto u : ua) {
                    if (u.get_string().get(rs)) return false;
                    if (!uuid_of(rs, re.users.emplace_back())) return false;
                  }
                }
              }
            }
          }
        }
      }
    } else if (key == "next_cursor") {
      std::string_view s;
      if (field.value().get_string().get(s)) return false;
      page.next_cursor = std::string(s);
    }
  }
  return true;
}

void SimdjsonOnDemand(benchmark::State& state) {
  const std::string& text = page();
  // simdjson may read past the end of its input, so it needs a padded copy, made once outside the
  // timing.
  simdjson::padded_string padded(text);
  // Shared by all iterations, so its buffers are not allocated anew on every pass.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    Page p;
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc) || !fill(doc, p)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(p.messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SimdjsonOnDemand);

}  // namespace

// Each goal is a lower bound on their time divided by ours: 1.0 asks to be at least as fast as
// Boost.JSON, 0.5 allows twice the time of simdjson. With simdjson at 100 µs and ours at 125 the
// ratio is 0.80, within the goal. The names must match the registered ones, or the pair prints
// nothing.
int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(
      argc, argv, {{"Ours", {"BoostJsonDom", 1.0}}, {"Ours", {"SimdjsonOnDemand", 0.5}}});
}
