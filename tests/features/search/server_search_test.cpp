/*
 * Sends searches through the dispatcher and checks both ends: the request URLs in the service's
 * log and the JSON that comes back. The fixture empties the log and removes scripted responses
 * before each test, so a log comparison sees only that test's searches. It also sets the UTC
 * offset to 0, which makes the dates in the URLs plain UTC midnights. Hits come either from the
 * seeded data or from a response body the test scripts.
 */
#include "features/search/service_world.hpp"

namespace talvenor::features::messages::testing {
namespace {

using ServerSearch = OverService;

// Operators leave the q parameter and become parameters of their own, with names resolved to ids.
// Two from: terms still give a single from parameter, here Alice's.
TEST_F(ServerSearch, TheQueryBecomesTheRequest) {
  EXPECT_TRUE(search(w.alice.id, "deploy notes after:2024-01-05").ok);
  EXPECT_TRUE(search(w.alice.id, "report from:ali from:bob").ok);
  EXPECT_TRUE(search(w.alice.id, "report in:#general").ok);
  EXPECT_TRUE(search(w.alice.id, "report van:carol voor:2024-02-01").ok);
  EXPECT_TRUE(search(w.alice.id, R"(in:"general" report)").ok);
  const std::vector<std::string> sent = {
      "/api/v1/search?q=deploy%20notes&limit=50&after=2024-01-05T00%3A00%3A00Z",
      fmt::format("/api/v1/search?q=report&limit=50&from={}", kAlice),
      fmt::format("/api/v1/search?q=report&limit=50&channel={}", kGeneral),
      fmt::format("/api/v1/search?q=report&limit=50&from={}&before=2024-02-01T00%3A00%3A00Z",
                  kCarol),
      fmt::format("/api/v1/search?q=report&limit=50&channel={}", kGeneral),
  };
  // Compares the whole list, so a missing, extra or reordered request fails too.
  EXPECT_EQ(w.requests("/api/v1/search"), sent);
}

// A name that resolves to nobody, an unknown channel or a query without free text is answered with
// an empty, successful result. The answer still echoes the query as typed, even the two spaces.
TEST_F(ServerSearch, TermsMatchingNothingAndOperatorsAloneSendNothing) {
  for (std::string_view q : {"report from:nobody", "report in:#nowhere", "from:alice", "  "}) {
    const Answer a = search(w.alice.id, q);
    EXPECT_TRUE(a.ok) << q;
    EXPECT_EQ(a.json, empty_answer(q));
  }
  // The log is not emptied inside the loop, so this one check covers all four queries.
  EXPECT_TRUE(w.requests("/api/v1/search").empty());
}

TEST_F(ServerSearch, RealHitsGetTheirChannelAuthorAndSnippet) {
  const Answer a = search(w.alice.id, "release");
  ASSERT_TRUE(a.ok) << a.json;
  // The comparison stops before the value of seq, which the seed decides.
  EXPECT_TRUE(a.json.starts_with(R"({"query":"release","source":"server","hits":[{"accountId":")" +
                                 common::to_string(w.alice.id) + R"(","channelId":")" +
                                 std::string(kGeneral) + R"(","channelLabel":"general","seq":)"))
      << a.json;
  EXPECT_NE(a.json.find(R"("snippet":[{"text":"Thread about the ","highlight":false},)"
                        R"({"text":"release","highlight":true}])"),
            std::string::npos)
      << a.json;
  EXPECT_NE(a.json.find(R"("name":"Carol Chen")"), std::string::npos) << a.json;
  EXPECT_TRUE(a.json.ends_with(R"(],"hasMore":false})")) << a.json;
}

TEST_F(ServerSearch, ScriptedHitsAreFilteredAgainAndKeepTheirShape) {
  // seq also fills the last two digits of the message id, so it must stay below 100. The extra
  // text is spliced between two fields and needs its own trailing comma.
  auto hit = [](std::string_view channel, int seq, std::string_view at, std::string_view extra) {
    return fmt::format(
        R"({{"message":{{"channel":"{}","seq":{},"id":"01a285c1-ff77-7933-b116-03712def59{:02}",)"
        R"("author_id":"{}","author_kind":"user","body":"notes for {}",{}"attachments":[],)"
        R"("reactions":[],"pinned":false,"created_at":"{}"}},"highlights":[[0,5]]}})",
        channel, seq, seq, kBob, seq, extra, at);
  };
  // The first hit lies before the after: bound, the second is in a channel the account does not
  // know, and the third is a reply in a thread.
  const std::string body =
      fmt::format(R"({{"hits":[{},{},{}],"next_cursor":"c2"}})",
                  hit(kRandom, 1, "2024-01-04T12:00:00Z", ""),
                  hit("000000b0-0000-7000-8000-0000000000ff", 2, "2024-01-06T12:00:00Z", ""),
                  hit(kRandom, 3, "2024-01-07T12:00:00Z", R"("thread_root_seq":1,)"));
  w.script(fmt::format(R"({{"route":"GET /api/v1/search","body":{}}})", body));
  const Answer a = search(w.alice.id, "notes after:2024-01-05");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = codec::parse_json_value(a.json);
  ASSERT_TRUE(v);
  // Refers into v, which must outlive it.
  const auto& hits = v->find("hits")->as_array();
  ASSERT_EQ(hits.size(), 2u) << a.json;  // the hit before the bound is dropped
  // An unknown channel does not drop the hit; its label is just empty.
  EXPECT_EQ(hits[0].find("channelLabel")->as_string(), "");
  EXPECT_EQ(hits[0].find("threadRootSeq"), nullptr);
  EXPECT_EQ(hits[1].find("channelLabel")->as_string(), "random");
  EXPECT_EQ(hits[1].find("threadRootSeq")->as_u64(), 1u);
  // Follows from next_cursor in the scripted body, even though one hit was filtered out.
  EXPECT_TRUE(v->find("hasMore")->as_bool());
  // Keys in their order, the thread root right after the seq.
  EXPECT_NE(a.json.find(R"("seq":3,"threadRootSeq":1,"author":{)"), std::string::npos) << a.json;
  EXPECT_NE(a.json.find(R"(,"at":"2024-01-07T12:00:00Z","snippet":[{"text":"notes","highlight":true})"),
            std::string::npos)
      << a.json;
}

TEST_F(ServerSearch, FailuresHaveTheirTexts) {
  // hits is a number where a list is expected. Only the start of the message is compared, as the
  // parser's details follow it.
  w.script(R"({"route":"GET /api/v1/search","body":{"hits":5}})");
  const Answer bad = search(w.alice.id, "notes");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with(R"({"code":"INTERNAL","message":"protocol: REST body: )"))
      << bad.json;
  EXPECT_EQ(search(common::Uuid{}, "notes").json,
            R"({"code":"NOT_FOUND","message":"unknown account"})");
}

}  // namespace
}  // namespace talvenor::features::messages::testing
