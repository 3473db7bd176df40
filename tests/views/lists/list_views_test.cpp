// The rules of the switcher, the planned list, the saved items and message links, on values.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "views/list_views.hpp"

namespace talvenor::views {
namespace {

// The parse results are dereferenced without a check and before any test runs, so each literal
// must stay a valid UUID.
const common::Uuid kAccountA = *common::parse_uuid("a0000000-0000-7000-8000-00000000000a");
const common::Uuid kAccountB = *common::parse_uuid("b0000000-0000-7000-8000-00000000000b");
const common::Uuid kChan = *common::parse_uuid("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
const common::Uuid kAuthor = *common::parse_uuid("a1000000-0000-7000-8000-0000000000a1");
constexpr common::Timestamp kNow{1714550400000000};  // 2024-05-01T08:00:00Z
constexpr std::string_view kBase = "https://chat.example/x";

// An instant s seconds from kNow, negative for the past: secs(60) is 08:01:00Z and secs(-60) is
// 07:59:00Z.
common::Timestamp secs(std::int64_t s) { return {kNow.micros + s * 1000000}; }

// ---- message links ----

// Each text: "A" or "B" for the account it resolves in, then " seq"; "-" for none.
std::string resolved(std::string_view text) {
  // The order matters. Both accounts have kBase, and links under it are expected to give "A", so
  // the first matching entry wins. The entry before it belongs to A too but does not match, which
  // shows that the search goes on past a failed base.
  const LinkBase bases[] = {{kAccountA, "https://other.example"},
                            {kAccountA, kBase},
                            {kAccountB, kBase},
                            {kAccountB, "http://127.0.0.1:8080"}};
  auto t = resolve_message_link(text, bases);
  if (!t) return "-";
  // A non-fatal check, so the caller still gets a text to compare. It holds because each text in
  // the table that resolves names kChan.
  EXPECT_EQ(t->channel_id, kChan) << text;
  return std::string(t->account_id == kAccountA ? "A " : "B ") + std::to_string(t->seq);
}

TEST(MessageLinks, TheGrammar) {
  // The written link is fed back into the resolver below, so writer and reader are held to the
  // same form.
  const std::string link = message_link(kBase, kChan, 42);
  EXPECT_EQ(link, "https://chat.example/x/m/1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d/42");
  // Starts and ends with a slash, so a sequence number can be appended directly. ch.substr(2)
  // drops "/m", which turns the "/n" row into "/n/1a2b.../4", a well-formed link but for that one
  // letter.
  const std::string ch = "/m/1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d/";
  // The number rows sit at the edge of 64 bits: 18446744073709551615 is the largest unsigned value
  // and resolves, while one more must be refused rather than wrap to 0. Signs, inner blanks and
  // trailing letters are refused too. The UUID may be in upper case, without dashes, in braces or
  // as a urn, but the base must match exactly, including its case.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {link, "A 42"},
      {" \t" + link + "\n", "A 42"},
      {"\u00a0" + link + "\u2028", "A 42"},  // Unicode blanks too
      {link + "?x", "A 42"},
      {link + "#y", "A 42"},
      {link + "//", "A 42"},
      {link + "/?a=/m/", "A 42"},
      {std::string(kBase) + ch + "0", "A 0"},
      {std::string(kBase) + ch + "18446744073709551615", "A 18446744073709551615"},
      {std::string(kBase) + ch + "18446744073709551616", "-"},
      {std::string(kBase) + ch + "99999999999999999999", "-"},
      {std::string(kBase) + ch + "+1", "-"},
      {std::string(kBase) + ch + "-1", "-"},
      {std::string(kBase) + ch + "4a", "-"},
      {std::string(kBase) + ch + " 4", "-"},
      {std::string(kBase) + ch, "-"},
      {std::string(kBase) + ch + "/", "-"},
      {std::string(kBase) + ch + "4/5", "-"},
      {std::string(kBase) + "/m/1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d", "-"},
      {std::string(kBase) + "/m/1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d?/4", "-"},
      {std::string(kBase) + "/m/1A2B3C4D5E6F4A1B8C2D3E4F5A6B7C8D/4", "A 4"},
      {std::string(kBase) + "/m/{1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d}/4", "A 4"},
      {std::string(kBase) + "/m/urn:uuid:1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d/4", "A 4"},
      {std::string(kBase) + "/m/1a2b3c4d-5e6f-4a1b-8c2d/4", "-"},
      {std::string(kBase) + "/n" + ch.substr(2) + "4", "-"},
      {"https://CHAT.example/x" + ch + "4", "-"},
      {"https://chat.example/xy" + ch + "4", "-"},
      {"https://chat.example" + ch + "4", "-"},
      {"http://127.0.0.1:8080" + ch + "4", "B 4"},
      {"see " + link, "-"},
      {"plain text", "-"},
      {"", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.text), c.want) << c.text;
}

TEST(MessageLinks, TargetsAreWrittenInTheirKeyOrder) {
  std::string out;
  codec::write_json_record(MessageLinkTarget{kAccountA, kChan, 9}, out);
  // The whole text is compared, so a change in the order of the fields fails here even if the JSON
  // means the same.
  EXPECT_EQ(out, R"({"accountId":"a0000000-0000-7000-8000-00000000000a",)"
                 R"("channelId":"1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d","seq":9})");
}

// ---- quick switcher ----

TEST(QuickSwitch, QueriesAreNormalised) {
  // Outer blanks go first, then the run of leading # and @, then letters are lowered. Nothing is
  // trimmed again after the marks: "# team gen " becomes "# team gen", then " team gen". The run
  // also stops at a blank, so "# @" keeps " @".
  const std::pair<std::string, std::string> cases[] = {
      {"#Gen", "gen"},
      {"@gen", "gen"},
      {" gen\t", "gen"},
      {"#@#x", "x"},
      {"# team gen ", " team gen"},
      {"a#b", "a#b"},
      {"#", ""},
      {" #@ ", ""}, {"# @", " @"},
      {"\u00a0\u00c4rger", "\u00e4rger"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_switch_query(in), out) << in;
}

// `opened` is in seconds from kNow. Without it the recency keeps its default, which stands for an
// item that was not opened.
QuickSwitchCandidate candidate(std::string label, std::uint8_t rank,
                               std::optional<std::int64_t> opened = std::nullopt) {
  QuickSwitchCandidate c;
  c.item.label = std::move(label);
  c.rank = rank;
  if (opened) c.recency = secs(*opened);
  return c;
}

// The company name follows its label with no separator, so "alpha2" in an expected list is the
// label "alpha" of company "2".
std::string labels(const std::vector<QuickSwitchItemView>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i.label + i.company_name;
  return out;
}

TEST(QuickSwitch, RankThenRecencyThenRawLabel) {
  std::vector<QuickSwitchCandidate> c = {
      candidate("zeta", 1),  candidate("old", 0, 10), candidate("alpha", 0),
      candidate("Alpha", 0), candidate("new", 0, 20), candidate("any", 3, 5),
      candidate("ab", 0),    candidate("a", 0),       candidate("\u00e9", 0),
      candidate("word", 2),  candidate("x", 1, -5),
  };
  // Equal in all keys: collection order (told apart by the company name).
  c.push_back(candidate("alpha", 0));
  c.back().item.company_name = "2";
  // Rank 0 comes first: "new" (20) before "old" (10), then the items without recency by the bytes
  // of their labels, so "Alpha" precedes "a" and the two-byte é follows all ASCII. In rank 1 "x"
  // beats "zeta" because any recency, even -5, goes before none. "any" was opened recently but
  // stays last, as rank 3 outweighs it.
  EXPECT_EQ(labels(order_quick_switch(c)),
            "new,old,Alpha,a,ab,alpha,alpha2,\u00e9,x,zeta,word,any");
}

TEST(QuickSwitch, KeepsTheFirstThirty) {
  std::vector<QuickSwitchCandidate> c;
  // 7 and 45 share no factor, so (i * 7) % 45 takes each value from 0 to 44 once, out of order.
  // The labels are 100 to 144, all three digits long, so byte order is number order and the first
  // thirty end at 129.
  for (int i = 0; i < 45; ++i) c.push_back(candidate(std::to_string(100 + (i * 7) % 45), 1));
  const auto items = order_quick_switch(c);
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(items.front().label, "100");
  EXPECT_EQ(items.back().label, "129");
}

TEST(QuickSwitch, ItemsLeaveOutWhatTheyDoNotHave) {
  QuickSwitchView v{"#Gen", {}};
  QuickSwitchItemView channel;
  channel.account_id = kAccountA;
  channel.company_name = "Acme";
  channel.company_color = "#112233";
  channel.channel_id = kChan;
  channel.label = "general";
  channel.badge = {3, true};
  // Copied from the channel, so whatever must not appear for a person has to be cleared by hand:
  // the channel id is reset and the badge emptied.
  QuickSwitchItemView person = channel;
  person.kind = QuickSwitchKind::Person;
  person.channel_id.reset();
  person.user_id = kAuthor;
  person.label = "Ana";
  person.detail = "ana@example.org";
  person.badge = {};
  v.items = {channel, person};
  std::string out;
  codec::write_json_record(v, out);
  // Unset ids and the channel's empty detail leave no key at all, but an empty badge is still
  // written, with unread false and mentions 0.
  EXPECT_EQ(out, R"({"query":"#Gen","items":[{"accountId":"a0000000-0000-7000-8000-00000000000a",)"
                 R"("companyName":"Acme","companyColor":"#112233","kind":"channel",)"
                 R"("channelId":"1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d","label":"general",)"
                 R"("badge":{"unread":true,"mentions":3}},)"
                 R"({"accountId":"a0000000-0000-7000-8000-00000000000a","companyName":"Acme",)"
                 R"("companyColor":"#112233","kind":"person",)"
                 R"("userId":"a1000000-0000-7000-8000-0000000000a1","label":"Ana",)"
                 R"("detail":"ana@example.org","badge":{"unread":false,"mentions":0}}]})");
}

// ---- planned messages ----

store::OutboxRow row(int n, std::string body, std::optional<std::int64_t> send_in,
                     store::OutboxStatus status = store::OutboxStatus::Queued) {
  store::OutboxRow r;
  r.order = n;
  // listed() reads this last byte back as the row's name, so n must stay between 0 and 255 and be
  // unique within a test.
  r.id.bytes[15] = static_cast<std::uint8_t>(n);
  r.channel = kChan;
  r.payload = store::OutboxSend{std::move(body), std::nullopt, {}};
  r.status = status;
  // Without send_in the row has no planned time, as for a message that is to go out at once.
  if (send_in) r.send_at = secs(*send_in);
  return r;
}

std::string listed(const std::vector<ScheduledItemView>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + std::to_string(i.key.bytes[15]);
  return out;
}

TEST(Scheduled, OnlyQueuedNewMessagesPlannedForLater) {
  state::AccountState s;
  std::vector<store::OutboxRow> rows = {
      row(1, "later", 60),
      row(2, "soon", 1),
      row(3, "now", 0),
      row(4, "past", -1),
      row(5, "unplanned", std::nullopt),
      row(6, "failed", 30, store::OutboxStatus::Failed),
      row(7, "in flight", 30, store::OutboxStatus::InFlight),
      row(8, "same instant as 1", 60),
      row(9, "edit", 30),
  };
  // Index 8 is row 9. It is queued and lies 30 seconds ahead, so its payload being an edit is the
  // one reason left for leaving it out.
  rows[8].payload = store::OutboxEdit{3, "edit", std::nullopt};
  common::Timestamp now = kNow;
  // Sorted by planned time: row 2 at 1 s, then rows 1 and 8, both at 60 s, in their given order.
  // Row 3 is planned for exactly now and does not count as later.
  EXPECT_EQ(listed(scheduled_items(s, rows, [&] { return now; })), "2,1,8");
  now = secs(1);
  // One second on, row 2's time equals the clock, so it drops out although the rows themselves did
  // not change.
  EXPECT_EQ(listed(scheduled_items(s, rows, [&] { return now; })), "1,8");
}

TEST(Scheduled, PreviewsArePlainTextCutAfter140Characters) {
  state::AccountState s;
  store::ChannelRecord general;
  general.id = kChan;
  general.name = "general";
  s.channels.emplace(kChan, general);
  const std::string c140(140, 'x');
  // Each é takes two bytes in UTF-8, so this text has 280 bytes but 140 characters. It shows that
  // the limit counts characters and that a cut does not split one.
  const std::string u140 = [] {
    std::string t;
    for (int i = 0; i < 140; ++i) t += "\u00e9";
    return t;
  }();
  // The ellipsis comes on top of the 140 characters. Markup is removed before counting: the bold
  // row has 144 characters of source but 140 of text, so it is not cut.
  const std::pair<std::string, std::string> cases[] = {
      {c140, c140},
      {c140 + "y", c140 + "\u2026"},
      {"**" + c140 + "**", c140},
      {u140 + "\u00e9\u00e9", u140 + "\u2026"},
  };
  for (const auto& [body, preview] : cases) {
    const store::OutboxRow r = row(1, body, 5);
    const auto items = scheduled_items(s, std::span(&r, 1), [] { return kNow; });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].preview, preview) << body;
    EXPECT_EQ(items[0].label, "general");
  }
  // A channel that the state does not know gives an empty label, and the item is still listed.
  state::AccountState unknown;
  const store::OutboxRow r = row(1, "hi", 5);
  EXPECT_EQ(scheduled_items(unknown, std::span(&r, 1), [] { return kNow; })[0].label, "");
}

// ---- saved items ----

std::string saved_json(const model::Message* m, std::optional<std::int64_t> remind = {}) {
  // The entry is the same for each call, saved at 07:59:00Z. What differs is the reminder and
  // whether the message is at hand; m may be null.
  store::SavedEntry e;
  e.channel = kChan;
  e.seq = 7;
  e.created_at = secs(-60);
  if (remind) e.remind_at = secs(*remind);
  RenderContext ctx;
  model::User ana;
  ana.id = kAuthor;
  ana.display_name = "Ana";
  ctx.user_map.emplace(kAuthor, ana);
  std::string out;
  codec::write_json_record(saved_item_view(kAccountA, e, "general", m, ctx), out);
  return out;
}

TEST(SavedItems, WhatAnEntryShowsWithAndWithoutItsMessage) {
  const std::string head = R"({"accountId":"a0000000-0000-7000-8000-00000000000a",)"
                           R"("channelId":"1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d",)"
                           R"("channelLabel":"general","seq":7,)";
  const std::string author =
      R"("author":{"guest":false,"id":"a1000000-0000-7000-8000-0000000000a1",)"
      R"("name":"Ana","kind":"user","isMe":false},)";
  // With no message there is no author, time or thread key, yet the preview is written as an empty
  // text. 3600 seconds after kNow is 09:00:00Z.
  EXPECT_EQ(saved_json(nullptr, 3600), head + R"("preview":"","remindAt":"2024-05-01T09:00:00Z",)"
                                              R"("savedAt":"2024-05-01T07:59:00Z"})");
  model::Message m;
  m.channel = kChan;
  m.seq = 7;
  m.author_id = kAuthor;
  m.body = "**hello** <@a1000000-0000-7000-8000-0000000000a1>";
  m.thread_root_seq = 3;
  m.created_at = secs(-120);
  EXPECT_EQ(saved_json(&m), head + R"("threadRootSeq":3,)" + author +
                                R"("at":"2024-05-01T07:58:00Z","preview":"hello @Ana",)"
                                R"("savedAt":"2024-05-01T07:59:00Z"})");
  // Deleting empties the preview alone; author, time and thread root are still shown.
  m.deleted_at = secs(-1);
  EXPECT_EQ(saved_json(&m), head + R"("threadRootSeq":3,)" + author +
                                R"("at":"2024-05-01T07:58:00Z","preview":"",)"
                                R"("savedAt":"2024-05-01T07:59:00Z"})");
  m.deleted_at.reset();
  m.thread_root_seq.reset();
  m.body = std::string(250, 'b');
  // 250 characters are cut to 199 and an ellipsis, 200 in all. The closing quote in the search
  // text fixes the end of the preview, so a longer one would not match.
  EXPECT_NE(saved_json(&m).find(R"("preview":")" + std::string(199, 'b') + "\u2026\""),
            std::string::npos);
}

}  // namespace
}  // namespace talvenor::views
