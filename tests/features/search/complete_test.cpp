/*
 * Runs completion queries against the scripted service and checks three things: the labels in the
 * answer, the exact JSON of some entries, and the requests the service received. A test sets up
 * its data first, by writing to an account's store or scripting replies, then calls complete()
 * with an account, a channel and the typed text. The request checks come after the calls, because
 * they read what those calls sent. Together the tests cover which sources are used, in what order
 * results appear, and what happens when the directory fails or is slow.
 */
#include "features/search/service_world.hpp"

namespace talvenor::features::messages::testing {
namespace {

using Completion = OverService;

TEST_F(Completion, ChannelMembersThenAppsForAnAtSign) {
  const Answer a = complete(w.alice.id, kGeneral, "@");
  ASSERT_TRUE(a.ok) << a.json;
  const std::vector<std::string> expected = {"Alice Archer", "Bob Baker", "Carol Chen",
                                             "Dave Dunn", "CI Bot"};
  // The comparison is ordered: the four members in name order, then the app, although "CI Bot"
  // would sort between Carol and Dave.
  EXPECT_EQ(labels(a), expected);
  EXPECT_NE(a.json.find(R"({"target":{"type":"bot","id":"000000f0-0000-7000-8000-000000000001"},)"
                        R"("label":"CI Bot","detail":"App","insert":"<@000000f0-0000-7000-8000-000000000001>"})"),
            std::string::npos)
      << a.json;
  EXPECT_NE(a.json.find(fmt::format(R"({{"target":{{"type":"user","id":"{}"}},"label":"Bob Baker",)"
                                    R"("detail":"bob@acme.test","insert":"<@{}>"}})",
                                    kBob, kBob)),
            std::string::npos)
      << a.json;
  // A bare "@" has no text to search for, so the answer must come without a directory request.
  EXPECT_EQ(w.directory_requests(), std::vector<std::string>{});
  // A nil channel has no members and no apps, and asks for none.
  EXPECT_EQ(complete(w.alice.id, kNil, "@").json, "[]");
  // The count is taken after both calls, so the one request belongs to the first call and the nil
  // channel added none.
  EXPECT_EQ(w.requests("/api/v1/channels/" + std::string(kGeneral) + "/bots").size(), 1u);
  EXPECT_EQ(w.requests("/api/v1/channels/" + std::string(kNil)).size(), 0u);
}

TEST_F(Completion, BroadcastsGroupsAndChannels) {
  const Answer here = complete(w.alice.id, kNil, "@hi");
  EXPECT_EQ(labels(here), std::vector<std::string>{"here"});
  EXPECT_TRUE(here.json.starts_with(R"([{"target":{"type":"here"},"label":"here","insert":"<!here>"})"))
      << here.json;
  // "KAN" does not occur in "channel", just as "hi" does not occur in "here", so broadcasts must
  // match on more than the label shown.
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "@KAN")), std::vector<std::string>{"channel"});
  // "Develop" fits the detail "Developers" but not the label "devs", so a group can be found by
  // either text.
  const Answer group = complete(w.alice.id, kNil, "@Develop");
  EXPECT_NE(group.json.find(R"({"target":{"type":"group","id":"000000e0-0000-7000-8000-000000000001"},)"
                            R"("label":"devs","detail":"Developers",)"
                            R"("insert":"<!group:000000e0-0000-7000-8000-000000000001>"})"),
            std::string::npos)
      << group.json;
  const std::vector<std::string> channels = {"general", "old-news", "partners", "random",
                                             "secret"};
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "#")), channels);
  // "general" and "partners" also contain an r, so a single result shows that the match is at the
  // start of the name. The next check shows that case is ignored.
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "#r")), std::vector<std::string>{"random"});
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "#R")), std::vector<std::string>{"random"});
}

TEST_F(Completion, MembersComeFirstAndTheDirectoryIsAskedForFewPeople) {
  // Aaron Bee sorts before Bob Baker by name, but Bob is in #random and Aaron is not.
  model::User aaron{.id = *common::parse_uuid("000000a0-0000-7000-8000-0000000000a1"),
                    .display_name = "Aaron Bee",
                    .email = "aaron@elsewhere.test",
                    .enabled = true};
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::PutUsers{{aaron}});
  ASSERT_TRUE(w.store_of(w.alice.id)->apply_writes(std::move(writes)));
  const std::vector<std::string> people = {"Bob Baker", "Aaron Bee"};
  // "b" finds Aaron through his second word, "Bee". Plain name order would put him first, so this
  // order depends on membership of the channel.
  EXPECT_EQ(labels(complete(w.alice.id, kRandom, "@b")), people);
  EXPECT_EQ(w.directory_requests(),
            std::vector<std::string>{"/api/v1/users?limit=20&q=b"});
}

TEST_F(Completion, TheDirectoryFillsTheStore) {
  const std::string fresh = "000000a0-0000-7000-8000-0000000000c1";
  const std::string disabled = "000000a0-0000-7000-8000-0000000000c2";
  w.script(fmt::format(
      R"({{"route":"GET /api/v1/users","body":{{"users":[)"
      R"({{"id":"{}","display_name":"Quentin Quill","email":"qq@x.test","role":"guest","enabled":true}},)"
      R"({{"id":"{}","display_name":"Quinn Off","email":"qo@x.test","role":"member","enabled":false}}]}}}})",
      fresh, disabled));
  // The spaces around "qu" must be gone from the query sent, which is checked below as q=qu.
  const Answer a = complete(w.alice.id, kNil, "@ qu ");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(labels(a), std::vector<std::string>{"Quentin Quill"});
  EXPECT_NE(a.json.find(R"("insert":"<@)" + fresh + R"(>","guest":true})"), std::string::npos)
      << a.json;
  EXPECT_EQ(w.directory_requests(), std::vector<std::string>{"/api/v1/users?limit=20&q=qu"});
  // Both ids are looked up but one user comes back: the disabled person is neither offered nor
  // stored.
  const std::vector<common::Uuid> ids = {*common::parse_uuid(fresh), *common::parse_uuid(disabled)};
  auto stored = w.store_of(w.alice.id)->load_users(ids);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().display_name, "Quentin Quill");

  // The failing directory supplies nobody now, so Quentin can come only from what the first call
  // stored.
  w.script(R"({"route":"GET /api/v1/users","status":500,"times":5})");
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "@qu")), std::vector<std::string>{"Quentin Quill"});
}

TEST_F(Completion, AHeldDirectoryIsNotWaitedForPastItsTimeLimit) {
  w.script(R"({"route":"GET /api/v1/users","hold":"dir"})");
  const auto start = std::chrono::steady_clock::now();
  const Answer a = complete(w.alice.id, kNil, "@dav");
  const auto took = std::chrono::steady_clock::now() - start;
  // The hold is released after the time is taken, so the release cannot be what ended the wait.
  w.svc.admin("POST", "/release/dir");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(labels(a), std::vector<std::string>{"Dave Dunn"});
  // The lower bound proves that the call did wait for the directory, and the upper one that it
  // gave up by itself.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);

  // The limit covers the wait a 429 asks for and the send after it, not each send alone.
  w.script(R"({"route":"GET /api/v1/users","retry_after_ms":1500})");
  w.script(R"({"route":"GET /api/v1/users","delay_ms":1500,"body":{"users":[)"
           R"({"id":"000000a0-0000-7000-8000-0000000000d1","display_name":"Davina Late",)"
           R"("email":"dl@x.test","role":"member","enabled":true}]}})");
  const auto again = std::chrono::steady_clock::now();
  const Answer late = complete(w.alice.id, kNil, "@dav");
  const auto waited = std::chrono::steady_clock::now() - again;
  EXPECT_TRUE(late.ok) << late.json;
  EXPECT_EQ(labels(late), std::vector<std::string>{"Dave Dunn"});
  // The 1500 ms pause plus the 1500 ms delay would take 3000 ms, so finishing under 2800 ms means
  // the second reply was abandoned. Davina's absence above shows the same.
  EXPECT_LT(waited, 2800ms);
}

TEST_F(Completion, WhenTheDirectoryIsNotAsked) {
  std::vector<model::User> zeds;
  for (int i = 0; i < 8; ++i) {
    model::User u;
    u.id = *common::parse_uuid(fmt::format("000000a0-0000-7000-8000-0000000002{:02}", i));
    u.display_name = fmt::format("zed {}", i);
    u.email = fmt::format("zed{}@x.test", i);
    u.enabled = true;
    zeds.push_back(u);
  }
  // Each account has its own store, so the same eight people are written to both.
  for (const auto& id : {w.alice.id, w.signed_out.id}) {
    std::vector<store::StoreWrite> writes;
    writes.push_back(store::PutUsers{zeds});
    ASSERT_TRUE(w.store_of(id)->apply_writes(std::move(writes)));
  }
  // Eight local matches are enough to skip the directory, whereas the single local match for
  // "@dav" in the test above still led to a request.
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "@zed")).size(), 8u);
  // Without the at sign people are still found, but from the store alone.
  EXPECT_EQ(labels(complete(w.alice.id, kNil, "dav")), std::vector<std::string>{"Dave Dunn"});
  EXPECT_TRUE(labels(complete(w.gina.id, kNil, "@nobody-here")).empty());
  // Without a session: the local people, no directory and no apps.
  EXPECT_EQ(labels(complete(w.signed_out.id, kGeneral, "@zed")).size(), 8u);
  // Checked once after the calls above, so a directory request from any of them would fail here.
  EXPECT_TRUE(w.directory_requests().empty());
  EXPECT_TRUE(w.requests("/api/v1/channels/" + std::string(kGeneral) + "/bots").empty());
  EXPECT_EQ(complete(common::Uuid{}, kGeneral, "@a").json,
            R"({"code":"NOT_FOUND","message":"unknown account"})");
}

}  // namespace
}  // namespace talvenor::features::messages::testing
