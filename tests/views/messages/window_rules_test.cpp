// The message window's and the thread view's rules on plain records: the store window an anchor
// asks for, the flags the loaded rows give, which pending sends show, and the newest-first cut.
#include <gtest/gtest.h>

#include <limits>

#include "views/window.hpp"

namespace talvenor::views {
namespace {

using Kind = store::WindowAnchor::Kind;
// The largest seq, used to check that the rules stop at the limit instead of wrapping round to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The order of the four numbers matters, as they share one type: last seq, last read seq, floor,
// applied. For example channel(50, 40, 1, 50) has ten unread seqs, 41 to 50.
store::ChannelRecord channel(std::uint64_t last, std::uint64_t read, std::uint64_t floor,
                             std::uint64_t applied, std::vector<store::SeqGap> gaps = {}) {
  store::ChannelRecord r;
  r.last_seq = last;
  r.last_read_seq = read;
  r.seqs.floor = floor;
  r.seqs.applied = applied;
  r.seqs.gaps = std::move(gaps);
  return r;
}

// Both ends are included, so rows(4, 6) gives three messages. The author number goes into the last
// byte of the id; the flags test gives the user number 1, which makes the default 2 somebody else.
std::vector<model::Message> rows(std::uint64_t from, std::uint64_t to, int author = 2) {
  std::vector<model::Message> out;
  for (std::uint64_t s = from; s <= to; ++s) {
    model::Message m;
    m.seq = s;
    m.author_id.bytes[15] = static_cast<std::uint8_t>(author);
    out.push_back(m);
  }
  return out;
}

TEST(WindowRules, AnchorsLimitsAndLowestSeqs) {
  // The limit is held between 1 and 200, so a request for 0 rows still loads one and a huge one
  // cannot load the whole channel.
  EXPECT_EQ(clamp_window_limit(0), 1u);
  EXPECT_EQ(clamp_window_limit(200), 200u);
  EXPECT_EQ(clamp_window_limit(4294967295u), 200u);
  struct Case {
    AnchorKind kind;
    std::uint64_t seq;
    store::ChannelRecord record;
    store::WindowAnchor anchor;
    std::uint64_t lowest_when_empty;
  };
  // Latest ignores the seq given with it. With 40 of 50 read, FirstUnread becomes Around 41; with
  // all read there is no unread seq, and it falls back to Latest. Without rows the lowest seq is
  // one past the last for Latest and After, one past the anchor for Around, and the anchor itself
  // for Before. Each sum stops at kMax.
  const Case cases[] = {
      {AnchorKind::Latest, 7, channel(10, 10, 1, 10), {Kind::Latest, 0}, 11},
      {AnchorKind::FirstUnread, 0, channel(50, 40, 1, 50), {Kind::Around, 41}, 42},
      {AnchorKind::FirstUnread, 0, channel(50, 50, 1, 50), {Kind::Latest, 0}, 51},
      {AnchorKind::FirstUnread, 0, channel(kMax, kMax - 1, 1, 0), {Kind::Around, kMax}, kMax},
      {AnchorKind::Around, kMax, channel(5, 5, 1, 5), {Kind::Around, kMax}, kMax},
      {AnchorKind::Before, 0, channel(5, 5, 1, 5), {Kind::Before, 0}, 0},
      {AnchorKind::After, 3, channel(kMax, 0, 1, 0), {Kind::After, 3}, kMax},
  };
  for (const Case& c : cases) {
    const auto anchor = window_anchor(c.kind, c.seq, c.record);
    EXPECT_EQ(anchor, c.anchor) << static_cast<int>(c.kind);
    // Uses the anchor just computed, so the two rules are checked in the order they work together.
    EXPECT_EQ(window_lowest_seq({}, anchor, c.record), c.lowest_when_empty);
  }
  // With rows loaded, the first row's seq is the answer and the record no longer matters.
  const auto some = rows(4, 6);
  EXPECT_EQ(window_lowest_seq(some, {Kind::Latest, 0}, channel(9, 9, 0, 9)), 4u);
}

TEST(WindowRules, CompleteHistory) {
  // A floor of 1 means the history reaches the start. With a floor of 0 it is complete only while
  // both the last and the applied seq are 0, as in a channel without messages; a floor of 5 leaves
  // older messages out.
  EXPECT_TRUE(history_complete(channel(9, 0, 1, 9)));
  EXPECT_TRUE(history_complete(channel(0, 0, 0, 0)));
  EXPECT_FALSE(history_complete(channel(1, 0, 0, 0)));
  EXPECT_FALSE(history_complete(channel(0, 0, 0, 1)));
  EXPECT_FALSE(history_complete(channel(9, 0, 5, 9)));
}

// before/after/trimmed/loading/fetch@seq/unread
std::string flags_text(const WindowFlags& f) {
  // Five fixed positions, with a dash for a flag that is off, let a whole result be compared and
  // read as one string: "B--LF30" means more before, loading, and a fetch at 30.
  std::string out;
  out += f.has_more_before ? "B" : "-";
  out += f.has_more_after ? "A" : "-";
  out += f.history_trimmed ? "T" : "-";
  out += f.loading ? "L" : "-";
  // The fetch seq is printed only when a fetch is wanted, so its value is not checked otherwise.
  out += f.fetch ? "F" + std::to_string(f.fetch_seq) : "-";
  if (f.first_unread_seq) out += " u" + std::to_string(*f.first_unread_seq);
  return out;
}

TEST(WindowRules, FlagsFromTheLoadedRows) {
  struct Case {
    const char* name;
    store::ChannelRecord record;
    std::vector<model::Message> window;
    store::WindowAnchor anchor;
    std::uint32_t limit;
    bool older, newer, retention_cut;
    const char* flags;
  };
  // With nothing stored the fetch starts at 11, one past last seq 10. Rows 30 to 35 under a limit
  // of 50 are a short window, so older ones are fetched at 30; under a limit of 6 the same rows
  // fill the window and only has_more_before is set. A window that starts at seq 1 has nothing
  // before it, even with a floor of 0. A gap whose end lies below its start, such as {9, 4}, must
  // not count as missing messages.
  const Case cases[] = {
      {"empty channel", channel(0, 0, 0, 0), {}, {Kind::Latest, 0}, 50, false, false, false,
       "-----"},
      {"nothing stored yet", channel(10, 10, 0, 10), {}, {Kind::Latest, 0}, 50, false, false,
       false, "B--LF11"},
      {"starts at 1", channel(3, 0, 0, 3), rows(1, 3), {Kind::Latest, 0}, 50, false, false, true,
       "----- u1"},
      {"trimmed by retention", channel(35, 35, 1, 35), rows(30, 35), {Kind::Latest, 0}, 50,
       false, false, true, "--T--"},
      {"complete without retention", channel(35, 35, 1, 35), rows(30, 35), {Kind::Latest, 0}, 50,
       false, false, false, "-----"},
      {"older stored", channel(35, 35, 0, 35), rows(30, 35), {Kind::Latest, 0}, 50, true, false,
       false, "B----"},
      {"older on the server", channel(35, 35, 0, 35), rows(30, 35), {Kind::Latest, 0}, 50, false,
       false, false, "B--LF30"},
      {"a full window", channel(35, 35, 0, 35), rows(30, 35), {Kind::Latest, 0}, 6, false, false,
       false, "B----"},
      {"gaps at the newest end", channel(12, 12, 1, 10, {{4, 5}}), rows(1, 10), {Kind::Latest, 0},
       50, false, false, false, "---L-"},
      {"gaps below newer rows", channel(12, 12, 1, 10, {{4, 5}}), rows(3, 4), {Kind::Before, 5},
       2, true, true, false, "BA---"},
      {"a corrupt gap counts nothing", channel(10, 10, 1, 10, {{9, 4}}), rows(1, 10),
       {Kind::Latest, 0}, 50, false, false, false, "-----"},
      {"gaps saturate", channel(kMax, 0, 1, 0, {{0, kMax}, {0, kMax}}), {}, {Kind::After, kMax},
       50, false, false, false, "---L-"},
      {"own messages are never unread", channel(6, 3, 1, 6), rows(4, 6, 1), {Kind::Latest, 0},
       50, false, false, false, "-----"},
  };
  common::Uuid me;
  // Matches author number 1 in rows(), which the last case uses: seqs 4 to 6 lie past the read
  // mark 3, yet none is reported as unread because the user wrote them.
  me.bytes[15] = 1;
  for (const Case& c : cases) {
    // The fields are given by position, and three of them are plain flags, so their order must
    // follow the struct.
    const WindowRows r{c.window, c.anchor, c.limit, c.older, c.newer, me, c.retention_cut};
    EXPECT_EQ(flags_text(window_flags(c.record, r)), c.flags) << c.name;
  }
}

TEST(WindowRules, PendingSendsAndThreadFlags) {
  common::Uuid ch;
  // Makes the channel differ from a default id, which a check below passes as the wrong channel.
  ch.bytes[0] = 1;
  const common::Timestamp now{1000};
  const auto row = [&](store::OutboxStatus status, std::optional<std::uint64_t> root,
                       std::optional<common::Timestamp> send_at = std::nullopt) {
    store::OutboxRow r;
    r.channel = ch;
    r.status = status;
    r.payload = store::OutboxSend{"hi", root, {}};
    r.send_at = send_at;
    return r;
  };
  using S = store::OutboxStatus;
  EXPECT_TRUE(shows_pending_send(row(S::Queued, {}), ch, std::nullopt, now));
  EXPECT_TRUE(shows_pending_send(row(S::InFlight, {}), ch, std::nullopt, now));
  // A failed send shows even though its send time, 2000, is still ahead of now, 1000. A queued one
  // shows from the moment its time is reached: 1000 shows, 1001 does not.
  EXPECT_TRUE(shows_pending_send(row(S::Failed, {}, common::Timestamp{2000}), ch, {}, now));
  EXPECT_TRUE(shows_pending_send(row(S::Queued, {}, now), ch, std::nullopt, now));
  EXPECT_FALSE(shows_pending_send(row(S::Queued, {}, common::Timestamp{1001}), ch, {}, now));
  EXPECT_FALSE(shows_pending_send(row(S::Acked, {}), ch, std::nullopt, now));
  // The thread root must match exactly in both directions: a reply stays out of the channel
  // window, and a channel message stays out of the thread.
  EXPECT_FALSE(shows_pending_send(row(S::Queued, 5), ch, std::nullopt, now));
  EXPECT_TRUE(shows_pending_send(row(S::Queued, 5), ch, 5, now));
  EXPECT_FALSE(shows_pending_send(row(S::Queued, {}), ch, 5, now));
  EXPECT_FALSE(shows_pending_send(row(S::Queued, {}), common::Uuid{}, std::nullopt, now));
  auto edit = row(S::Queued, {});
  // An edit in the outbox is no message of its own, so it gets no pending entry even when channel
  // and status fit.
  edit.payload = store::OutboxEdit{};
  EXPECT_FALSE(shows_pending_send(edit, ch, std::nullopt, now));

  // The first flag is set when the reply count exceeds the loaded rows. The second also needs
  // fewer than 200 rows, so 200 of 250 sets just the first while 1 of 3 sets both. An unknown
  // count sets neither.
  EXPECT_EQ(thread_flags(3, 3), (ThreadFlags{false, false}));
  EXPECT_EQ(thread_flags(250, 200), (ThreadFlags{true, false}));
  EXPECT_EQ(thread_flags(3, 1), (ThreadFlags{true, true}));
  EXPECT_EQ(thread_flags(std::nullopt, 4), (ThreadFlags{false, false}));
  EXPECT_EQ(thread_flags(4294967295u, 199), (ThreadFlags{true, true}));
}

TEST(WindowRules, NewestFirstKeepsEqualTimesInOrder) {
  // n is the order of insertion and tells apart two items with the same time.
  struct Item {
    common::Timestamp at;
    int n;
  };
  std::vector<Item> items;
  // Each time from 0 to 74 occurs twice, at i and i + 75. The newest 100 are thus the times 74
  // down to 25, and within a pair the earlier insertion comes first: 74 then 149 at the top, 25
  // then 100 at the end. A sort that is not stable could swap the pairs.
  for (int i = 0; i < 150; ++i) items.push_back({{i % 75}, i});
  EXPECT_TRUE(keep_newest(items, 100));
  // Stops the test on a wrong size, as the checks below index up to 99.
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items[0].n, 74);
  EXPECT_EQ(items[1].n, 149);
  EXPECT_EQ(items[98].n, 25);
  EXPECT_EQ(items[99].n, 100);
  std::vector<Item> few = {{{1}, 0}, {{3}, 1}};
  // False means nothing was cut, but the list is still sorted: the item with time 3 moves to the
  // front.
  EXPECT_FALSE(keep_newest(few, 100));
  EXPECT_EQ(few[0].n, 1);
}

}  // namespace
}  // namespace talvenor::views
