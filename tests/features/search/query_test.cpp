/*
 * Feeds literal query strings to the parser and compares a one-line rendering of the result, then
 * runs parsed queries against messages, users and channels built by hand. The parsing tests share
 * the fixed clock kNow and go through expect_queries, which parses, renders with debug and names
 * the input when a row fails. Date rows add an offset in minutes, which moves the clock to another
 * local day. The matching tests keep their account state in memory, so no service takes part.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/time.hpp"
#include "features/messages/search/query.hpp"
#include "model/attachment.hpp"

namespace talvenor::features::messages {
namespace {

using common::Timestamp;

// The parse result is dereferenced unchecked, so callers must pass well-formed RFC 3339 text.
Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }

// Half an hour before UTC midnight, so the local day depends on the offset: +60 minutes makes it
// 00:30 on January 6, while 0, -120 and -300 stay on January 5.
const Timestamp kNow = at("2024-01-05T23:30:00Z");

// The query as one line: text="…" then only the parts that are set.
std::string debug(const SearchQuery& q) {
  // The text goes in unescaped, so quotes kept by the parser show up bare in the expected strings.
  std::string out = "text=\"" + q.text + "\"";
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    // An empty list prints nothing, but a list holding one empty term prints as name=[]. This is
    // how the in:## and from:@ rows tell a term stripped down to nothing from a term never given.
    if (v.empty()) return;
    out += std::string(" ") + name + "=[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    out += "]";
  };
  list("from", q.from);
  list("in", q.in);
  if (q.has) out += q.has == HasFilter::File ? " has=file" : " has=link";
  if (q.after) out += " after=" + common::to_string(*q.after);
  if (q.before) out += " before=" + common::to_string(*q.before);
  return out;
}

// The offset is minutes ahead of UTC, negative when behind; rows without dates leave it at 0.
struct QueryCase {
  std::string input;
  std::string parsed;
  std::int32_t offset = 0;
};

void expect_queries(std::initializer_list<QueryCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(debug(parse_search_query(c.input, kNow, c.offset)), c.parsed) << c.input;
}

// Tokens are separated by tabs and the wide space U+3000 as well as plain spaces, and are joined
// again by one space. A quote groups words only when it opens a token, and the quotes stay in the
// text.
TEST(SearchQuery, WordsAndQuotes) {
  expect_queries({
      {"", R"(text="")"},
      {"  deploy \t notes\u3000x ", R"(text="deploy notes x")"},
      {R"("release notes"  v2)", R"(text=""release notes" v2")"},
      {R"("a b"c d)", R"(text=""a b"c d")"},          // the token goes on after the quote
      {R"(x"a b" c)", R"(text="x"a b" c")"},          // a quote inside a token groups nothing
      {R"("open quote runs on)", R"(text=""open quote runs on")"},
      {R"("from:ali bob")", R"(text=""from:ali bob"")"},  // a quoted operator is a word
      {"Deploy NOTES", R"(text="Deploy NOTES")"},
  });
}

// Operator names work in English and Dutch and in any case. Values are lower-cased and lose all
// their leading @ or # signs, so FROM:@@x gives x. Repeated from: and in: terms add up. A token
// with a missing or unknown value, such as since: or has:other, falls back to plain text and
// leaves an earlier has:link in force.
TEST(SearchQuery, Operators) {
  expect_queries({
      {"From:@Alice van:bob FROM:@@x", R"(text="" from=[alice,bob,x])"},
      {"in:#Dev:Ops", R"(text="" in=[dev:ops])"},
      {"in:##", R"(text="" in=[])"},
      {"in://foo see https://x.org", R"(text="in://foo see https://x.org")"},
      {"since: has: has: file", R"(text="since: has: has: file")"},
      {"from:@", R"(text="" from=[])"},
      {"has:file heeft:BIJLAGE", R"(text="" has=file)"},
      {"has:attachment", R"(text="" has=file)"},
      {"heeft:bestand", R"(text="" has=file)"},
      {"has:link has:other", R"(text="has:other")"},
      {"has:other has:link", R"(text="has:other" has=link)"},
      {"colour:red", R"(text="colour:red")"},
      {"x in:a in:b", R"(text="x" in=[a,b])"},
      // The conversation menu writes a quoted name; the quotes are no part of it.
      {R"(in:"Algemeen" from:"@Ana" in:"open)", R"(text="" from=[ana] in=[algemeen,open])"},
      {R"(in:"Ana  Lopez" x from:"Cy B)", R"(text="x" from=[cy b] in=[ana  lopez])"},
      {R"(in:"" x)", R"(text="x" in=[])"},
      {R"(a:b:"c d" :"e f)", R"(text="a:b:"c d" :"e f")"},  // only the first colon's value
  });
}

// A day starts at its local midnight, converted to UTC: at +60, January 5 runs from 23:00Z on the
// 4th to 23:00Z on the 5th. on: sets both bounds, and a later after: replaces only the lower one.
// A date outside the accepted ranges (month 1 to 12, day 1 to 31, year 1970 to 9999) leaves the
// whole token as text. The end of the last day is held at its final microsecond instead of
// entering year 10000.
TEST(SearchQuery, Dates) {
  expect_queries({
      {"after:today", R"(text="" after=2024-01-05T23:00:00Z)", 60},
      {"on:2024-01-05", R"(text="" after=2024-01-04T23:00:00Z before=2024-01-05T23:00:00Z)", 60},
      {"ON:Vandaag", R"(text="" after=2024-01-05T00:00:00Z before=2024-01-06T00:00:00Z)"},
      {"op:gisteren", R"(text="" after=2024-01-04T00:00:00Z before=2024-01-05T00:00:00Z)"},
      {"sinds:yesterday", R"(text="" after=2024-01-04T02:00:00Z)", -120},
      {"after:today", R"(text="" after=2024-01-05T05:00:00Z)", -300},
      {"voor:2024-1-5", R"(text="" before=2024-01-05T00:00:00Z)"},
      {"before:+2024-+1-+5", R"(text="" before=2024-01-05T00:00:00Z)"},
      {"na:2024-02-30", R"(text="" after=2024-03-01T00:00:00Z)"},  // the day rolls over
      {"before:1970-01-01", R"(text="" before=1970-01-01T00:00:00Z)"},
      {"on:tomorrow", R"(text="on:tomorrow")"},
      {"before:2024-13-01", R"(text="before:2024-13-01")"},
      {"before:1969-12-31", R"(text="before:1969-12-31")"},
      {"before:10000-01-01", R"(text="before:10000-01-01")"},
      {"before:2024-01-05-", R"(text="before:2024-01-05-")"},
      {"before:2024-00-05 after:2024-01-32", R"(text="before:2024-00-05 after:2024-01-32")"},
      {"before:2024--5", R"(text="before:2024--5")"},
      {"on:2024-01-05 after:2024-01-01",
       R"(text="" after=2024-01-01T00:00:00Z before=2024-01-06T00:00:00Z)"},
      {"on:9999-12-31",
       R"(text="" after=9999-12-31T00:00:00Z before=9999-12-31T23:59:59.999999Z)"},
  });
}

// The year range applies to the local date, not to the resulting instant, so negative timestamps
// are valid: at +60, midnight of 1970-01-01 is 3,600,000,000 microseconds before the epoch.
// Likewise, one microsecond before the epoch belongs to day -1; a division rounding towards zero
// would call it day 0.
TEST(SearchQuery, DateOffsetsAtTheEdgesOfTheRange) {
  // Local midnight of the first day west of UTC lies before 1970; east of it 9999-12-31 moves in.
  EXPECT_EQ(parse_search_date("1970-01-01", kNow, 60), Timestamp{-3600000000});
  // -840 minutes is 14 hours behind UTC, so local midnight falls at 14:00Z on the same date.
  EXPECT_EQ(parse_search_date("9999-12-31", kNow, -840),
            at("9999-12-31T14:00:00Z"));
  // A "now" before the epoch still counts local days towards minus infinity.
  EXPECT_EQ(parse_search_date("today", Timestamp{-1}, 0), Timestamp{-kDayMicros});
}

// A term must begin the address or a run of the name, so lop finds Lopez and ez does not. A hyphen
// does not start a new run. An empty term matches, and case is folded beyond ASCII, as σοφ against
// ΣΟΦΊΑ shows.
TEST(SearchQuery, AuthorTerms) {
  struct Case {
    std::string name, email, term;
    bool matches;
  };
  const Case cases[] = {
      {"Ana Lopez", "ana@x.org", "ana", true},
      {"Ana Lopez", "ana@x.org", "lop", true},
      {"Ana Lopez", "ana@x.org", "ez", false},
      {"Ana Lopez", "ANA.L@x.org", "ana.l", true},
      {"Ana Lopez", "ana@x.org", "", true},
      {"Élodie Ørsted", "e@x.org", "élo", true},
      {"Élodie Ørsted", "e@x.org", "ørs", true},
      {"Jürgen\u00a0Groß", "j@x.org", "groß", true},  // a no-break space separates runs
      {"ΣΟΦΊΑ", "s@x.org", "σοφ", true},
      {"Ana-Lopez", "a@x.org", "lopez", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(author_matches_term(c.name, c.email, c.term), c.matches) << c.name << " / " << c.term;
}

model::Message message_at(Timestamp created, std::string body = "") {
  model::Message m;
  m.created_at = created;
  m.body = std::move(body);
  return m;
}

TEST(SearchQuery, DateAndAttachmentFilters) {
  SearchQuery q = parse_search_query("on:2024-01-05", kNow, 0);
  // The range is half-open: the instant of after is inside, the instant of before is outside. Each
  // bound is tried together with its neighbour one microsecond earlier.
  EXPECT_TRUE(matches_date_and_has(q, message_at(*q.after)));
  EXPECT_FALSE(matches_date_and_has(q, message_at(Timestamp{q.after->micros - 1})));
  EXPECT_TRUE(matches_date_and_has(q, message_at(Timestamp{q.before->micros - 1})));
  EXPECT_FALSE(matches_date_and_has(q, message_at(*q.before)));

  SearchQuery link = parse_search_query("has:link", kNow, 0);
  SearchQuery file = parse_search_query("has:file", kNow, 0);
  EXPECT_TRUE(matches_date_and_has(link, message_at(kNow, "see HTTPS://example.org")));
  EXPECT_TRUE(matches_date_and_has(link, message_at(kNow, "write Mailto:ana@x.org")));
  EXPECT_FALSE(matches_date_and_has(link, message_at(kNow, "no link, just https:/ half")));
  // A link preview counts as a link even when the body has none, but it does not count as a file.
  auto unfurled = message_at(kNow, "nothing in the body");
  unfurled.attachments.push_back({model::LinkPreview{}, {}});
  EXPECT_TRUE(matches_date_and_has(link, unfurled));
  EXPECT_FALSE(matches_date_and_has(file, unfurled));
  auto filed = message_at(kNow, "https://x.org");
  filed.attachments.push_back({model::DriveFile{}, {}});
  EXPECT_TRUE(matches_date_and_has(file, filed));

  std::vector<model::rest::SearchHit> hits = {{unfurled, {}}, {filed, {}}, {unfurled, {}}};
  retain_hits_matching(hits, file);
  // Stops the test here if the size is wrong, because hits[0] below needs an element.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message, filed);
}

// Uses one named channel and one direct conversation without a name, whose label has to come from
// its members.
TEST(SearchQuery, MessageMatchesAuthorAndChannel) {
  state::AccountState st;
  store::ChannelRecord general;
  general.id = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  general.name = "General";
  st.channels[general.id] = general;
  store::ChannelRecord dm;
  dm.id = *common::parse_uuid("1f8fad5b-d9cb-469f-a165-70867728950e");
  dm.kind = model::ChannelKind::Dm;
  model::User ana{.id = *common::parse_uuid("2f8fad5b-d9cb-469f-a165-70867728950e"),
                  .display_name = "Ana Lopez",
                  .email = "ana@x.org"};
  model::User cy{.id = *common::parse_uuid("3f8fad5b-d9cb-469f-a165-70867728950e"),
                 .display_name = "Cy",
                 .email = "cy@x.org"};
  dm.members = {cy.id};
  st.channels[dm.id] = dm;
  st.users[ana.id] = ana;
  st.users[cy.id] = cy;
  // Holds Ana only, although the account state knows Cy too. Authors are looked up in this list,
  // members of a conversation in the state, which is why in:cy can match below.
  const std::vector<model::User> users = {ana};

  auto msg = message_at(kNow, "hi");
  msg.author_id = ana.id;
  msg.channel = general.id;
  // Captures st by reference, so the membership changes made between the calls below take effect.
  auto matches = [&](std::string_view q, const model::Message& m,
                     std::span<const model::User> u) {
    return message_matches_query(parse_search_query(q, kNow, 0), u, st, m);
  };
  EXPECT_TRUE(matches("from:ana in:#general", msg, users));  // the label, lower-cased
  EXPECT_TRUE(matches("in:0f8fad5b-d9cb-469f-a165-70867728950e", msg, users));
  EXPECT_TRUE(matches(R"(in:"general" from:"ana lopez" hi)", msg, users));
  // All from: terms must hold for the one author; matching Ana alone is not enough.
  EXPECT_FALSE(matches("from:ana from:bob", msg, users));
  EXPECT_TRUE(matches("from:@", msg, users));
  EXPECT_FALSE(matches("from:@", msg, {}));  // an author not among the users never matches
  EXPECT_FALSE(matches("in:random", msg, users));
  auto in_dm = msg;
  in_dm.channel = dm.id;
  EXPECT_TRUE(matches("in:cy", in_dm, users));  // a conversation by its members' names
  auto with_ana = in_dm;
  st.channels[dm.id].members = {ana.id};
  EXPECT_TRUE(matches(R"(in:"Ana Lopez" hi)", with_ana, users));
  // Puts Cy back, so that the next check sees the conversation as it was first set up.
  st.channels[dm.id].members = {cy.id};
  EXPECT_FALSE(matches("in:general", in_dm, users));
  auto elsewhere = msg;
  // No channel in the state has this id, so there is no label for in: to match.
  elsewhere.channel = common::Uuid{};
  EXPECT_FALSE(matches("in:general", elsewhere, users));
  // Free text is not compared with the body, which is "hi" here. With no from: or in: term,
  // neither a known author nor a known channel is required.
  EXPECT_TRUE(matches("anything", elsewhere, {}));
}

// Rank 0 is a match at the start of the label, 1 at the start of a later word, 2 anywhere else
// inside, and 3 an empty query. A failed match also carries 0, so the flag must be read before the
// rank. Only the label is lower-cased: AB does not find "Ab", so callers pass the query in lower
// case.
TEST(SearchQuery, QuickSwitchRanks) {
  struct Case {
    std::string label, query;
    QuickSwitchMatch result;
  };
  const Case cases[] = {
      {"dev-ops team", "ops", {true, 1}}, {"dev-ops team", "s t", {true, 2}},
      {"General", "gen", {true, 0}},      {"General", "eral", {true, 2}},
      {"foo_bar", "bar", {true, 1}},      {"Ab", "AB", {false, 0}},
      {"anything", "", {true, 3}},        {"Ångström lab", "lab", {true, 1}},
      {"Ångström", "ångs", {true, 0}},    {"x", "y", {false, 0}},
      // A word counts only as far as its own letters: past them the text is found inside.
      {"dev-ops team", "ops t", {true, 2}}, {"Release-Notes", "notes", {true, 1}},
      {"Q4 Plans", "4", {true, 2}},         {"a-b", "-b", {true, 2}},
      {"Person 12", "person 1", {true, 0}}, {"ab", "abc", {false, 0}},
      {"", "a", {false, 0}},                {"Zoë-Team", "team", {true, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_quick_switch(c.label, c.query), c.result) << c.label << " / " << c.query;
}

TEST(SearchQuery, UsersWithAddresses) {
  auto user = [](std::string email) {
    model::User u;
    u.email = std::move(email);
    return u;
  };
  std::vector<model::User> users = {user("Ana@X.org"), user("bob@x.org"), user("cy@x.org"),
                                    user("DÉ@x.org")};
  const std::vector<std::string> addresses = {"ana@x.org", "BOB@X.ORG", "dé@x.org"};
  retain_users_with_addresses(users, addresses);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].email, "Ana@X.org");
  EXPECT_EQ(users[1].email, "bob@x.org");  // only ASCII letters are folded: "DÉ" stays apart

  // An empty address list keeps nobody; it does not mean "no filter".
  std::vector<model::User> all = {user("a@x.org")};
  retain_users_with_addresses(all, {});
  EXPECT_TRUE(all.empty());
}

}  // namespace
}  // namespace talvenor::features::messages
