/*
 * Covers the preferences record exchanged as JSON, which joins the local settings with per-account
 * server settings. Building it combines the stored notifications with the list of accounts, and
 * applying a received one writes its local part back into LocalPrefs. The readers are tested on
 * accepted and refused input. The last test sends server settings to a service peer and reads them
 * back, to show which fields are sent.
 */
#include "manager/preferences.hpp"

#include <gtest/gtest.h>

#include "support/service_peer.hpp"

namespace talvenor::manager {
namespace {

const common::Uuid kA = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a1");
const common::Uuid kB = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a2");
// This id never appears in an account list below; it stands for settings whose account is not
// there.
const common::Uuid kGone = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a9");

common::Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }

// The text of a read, or its error's.
std::string read(std::string_view json) {
  auto p = parse_preferences(json);
  if (!p) return codec::fmt_decode_error(p.error());
  return write_preferences_json(*p);
}

// The output follows the account list, not the stored one: kA has nothing stored and gets the
// defaults, kGone is dropped, and of kB's two entries the first wins, so it stays enabled.
TEST(Preferences, BuiltWithOneNotificationEntryPerAccountAndKnownServerPrefs) {
  LocalPrefs local;
  local.theme = Theme::Dark;
  local.start_at_login = true;
  AccountNotifyPrefs stored = default_notify_prefs(kB);
  stored.level = NotifyLevel::Mentions;
  stored.work_hours = WorkHours{{1, 2, 3}, 540, 1020};
  stored.muted_until = at("2030-01-01T00:00:00Z");
  stored.dnd_schedule = true;
  AccountNotifyPrefs later = default_notify_prefs(kB);
  later.enabled = false;
  local.notifications = {default_notify_prefs(kGone), stored, later};

  model::Me me;
  me.prefs = {{"deploy"}, true, std::nullopt};
  const std::vector<common::Uuid> accounts = {kA, kB};
  // There is one slot for each account, in the same order. The empty slot for kA leaves no element
  // in the written server list.
  const std::vector<std::optional<AccountServerPrefs>> server = {std::nullopt,
                                                                 server_prefs_snapshot(kB, me)};
  // Without a loaded profile there is no snapshot, rather than one with default values.
  EXPECT_EQ(server_prefs_snapshot(kA, std::nullopt), std::nullopt);

  const Preferences built = build_preferences(local, accounts, server);
  EXPECT_EQ(
      write_preferences_json(built),
      R"({"theme":"dark","density":"comfortable","startAtLogin":true,"notifications":[)"
      R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","enabled":true,"sound":true,)"
      R"("level":"all","calendarStatus":true,"dndSchedule":false},)"
      R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a2","enabled":true,"sound":true,)"
      R"("level":"mentions","workHours":{"days":[1,2,3],"startMinute":540,"endMinute":1020},)"
      R"("mutedUntil":"2030-01-01T00:00:00Z","calendarStatus":true,"dndSchedule":true}],)"
      R"("server":[{"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a2","keywords":["deploy"],)"
      R"("mailDigest":true}]})");
  // Writing, reading and writing again must give the same text.
  EXPECT_EQ(read(write_preferences_json(built)), write_preferences_json(built));
}

TEST(Preferences, ReadingRules) {
  const std::string head = R"("theme":"light","density":"compact","startAtLogin":false)";
  // level and dndSchedule are left out here, and reading fills in "all" and false, which the
  // written text then shows.
  const std::string entry =
      R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","enabled":false,)"
      R"("sound":true,"calendarStatus":true})";
  // A null timezone reads as absent and is therefore not written back, while dndUntil is kept.
  const std::string server =
      R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","keywords":[],)"
      R"("mailDigest":false,"timezone":null,"dndUntil":"2030-01-01T00:00:00Z"})";
  const std::string read_back =
      R"({"theme":"light","density":"compact","startAtLogin":false,"notifications":[],"server":[]})";
  struct Case {
    std::string in, want;  // the text read back, the start of the error, or "*" for any refusal
  };
  // Here the top-level fields are required, so leaving out server is an error and not an empty
  // list. An enum may also come as an object with the name as key and null as value. The array
  // form takes the five fields in order, and a sixth element is refused.
  const Case cases[] = {
      {"{" + head + R"(,"notifications":[],"server":[],"other":1})", read_back},
      {R"({"theme":{"light":null},"density":"compact","startAtLogin":false,"notifications":[],"server":[]})",
       read_back},
      {R"(["light","compact",false,[],[]])", read_back},
      {R"({"theme":"Light","density":"compact","startAtLogin":false,"notifications":[],"server":[]})",
       "unknown variant `Light`"},
      {"{" + head + R"(,"notifications":[]})", "missing field `server`"},
      {"{" + head + R"(,"notifications":[],"server":[],"server":[]})", "duplicate field `server`"},
      {"{" + head + R"(,"notifications":[],"server":[)" + server + "]}",
       "{" + head +
           R"(,"notifications":[],"server":[{"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1",)"
           R"("keywords":[],"mailDigest":false,"dndUntil":"2030-01-01T00:00:00Z"}]})"},
      {"{" + head +
           R"(,"notifications":[],"server":[{"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","keywords":[]}]})",
       "missing field `mailDigest`"},
      {"{" + head + R"(,"notifications":[],"server":[{"keywords":[]}]})",
       "missing field `accountId`"},
      {"{" + head + R"(,"notifications":[)" + entry + R"(],"server":[]})",
       "{" + head +
           R"(,"notifications":[{"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","enabled":false,)"
           R"("sound":true,"level":"all","calendarStatus":true,"dndSchedule":false}],"server":[]})"},
      {R"(["light","compact",false,[],[],1])", "*"},  // refused, in the record reader's words
  };
  for (const auto& c : cases) {
    const std::string got = read(c.in);
    // For these cases only the refusal matters, so a change in the error's wording does not break
    // the test.
    if (c.want == "*") {
      EXPECT_FALSE(parse_preferences(c.in)) << c.in;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.in << "\n -> " << got;
    }
  }
}

TEST(Preferences, ServerPrefsReaderRefusesBeforeAnythingIsSent) {
  const std::string id = R"("accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1")";
  struct Case {
    std::string in, want;  // "" for a record that reads, "*" for any refusal
  };
  // Trailing optional fields may be left out of the array form: three elements read, but six are
  // one more than the record has. dndUntil may be a number as well as a timestamp text, while
  // "tomorrow" is neither and is refused.
  const Case cases[] = {
      {"{" + id + R"(,"keywords":["a"],"mailDigest":true,"dndUntil":1700000000000000})", ""},
      {R"(["0190f0e0-7a1b-7c2d-8e3f-0000000000a1",[],false])", ""},
      {"{" + id + R"(,"keywords":[]})", "missing field `mailDigest`"},
      {R"({"keywords":[]})", "missing field `accountId`"},
      {"{" + id + R"(,"keywords":[],"mailDigest":false,"dndUntil":"tomorrow"})", "timestamp"},
      {"{" + id + R"(,"keywords":[],"keywords":[],"mailDigest":false})",
       "duplicate field `keywords`"},
      {R"(["0190f0e0-7a1b-7c2d-8e3f-0000000000a1",[],false,null,null,null])", "*"},
  };
  for (const auto& c : cases) {
    auto got = parse_account_server_prefs(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.in << " -> " << codec::fmt_decode_error(got.error());
    } else {
      // The test has to stop if the record was read, because error() below needs a failed result.
      ASSERT_FALSE(got) << c.in;
      if (c.want == "*") continue;
      // The words are searched for anywhere in the error text, not only at its start as in the
      // test above.
      EXPECT_NE(codec::fmt_decode_error(got.error()).find(c.want), std::string::npos)
          << c.in << " -> " << codec::fmt_decode_error(got.error());
    }
  }
}

TEST(Preferences, ApplyReplacesTheNotificationListAsReceived) {
  LocalPrefs local;
  local.guest_signed_out = {"https://a|1"};
  local.notifications = {default_notify_prefs(kA), default_notify_prefs(kB)};
  // The same entry for an absent account is sent twice, to show that applying neither filters nor
  // merges the list.
  AccountNotifyPrefs muted = default_notify_prefs(kGone);
  muted.sound = false;
  Preferences received{Theme::Light, Density::Compact, true, {muted, muted}, {}};
  apply_preferences(local, received);
  EXPECT_EQ(local.theme, Theme::Light);
  EXPECT_EQ(local.density, Density::Compact);
  EXPECT_TRUE(local.start_at_login);
  EXPECT_EQ(local.notifications, received.notifications);  // unknown and repeated kept
  // The sign-outs are not part of the received record, so applying it must leave them as they
  // were.
  EXPECT_EQ(local.guest_signed_out, std::set<std::string>{"https://a|1"});
  // The accounts whose entries were left out read back with the defaults.
  const std::vector<common::Uuid> accounts = {kA};
  // The server list is empty although there is one account, so build_preferences has to accept a
  // list shorter than the accounts.
  EXPECT_EQ(build_preferences(local, accounts, {}).notifications,
            std::vector<AccountNotifyPrefs>{default_notify_prefs(kA)});
}

TEST(ServerPrefsAgainstTheService, PutsKeywordsAndDigestButNoDoNotDisturb) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const auto alice = peer.api("token-alice");
  // No timezone is given, so the first body below has no such key, not even a null. The empty
  // keyword list is still sent.
  ASSERT_TRUE(peer.run(set_server_prefs(alice, {kA, {}, false, std::nullopt, std::nullopt})));
  ASSERT_TRUE(peer.run(set_server_prefs(
      alice, {kA, {"deploy", ""}, true, "Europe/Oslo", at("2030-01-01T00:00:00Z")})));
  auto puts = peer.requests("PUT", "/api/v1/me/prefs");
  // This stops the test before puts is indexed when a request is missing.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, R"({"keywords":[],"mail_digest":false})");
  // The empty keyword goes out unchanged, and the end time given in the record does not appear in
  // the body.
  EXPECT_EQ(puts[1].body,
            R"({"keywords":["deploy",""],"mail_digest":true,"timezone":"Europe/Oslo"})");
  EXPECT_EQ(puts[1].status, 204u);
  auto me = peer.run(engine::get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->prefs, (model::Prefs{{"deploy", ""}, true, "Europe/Oslo"}));
  // The profile confirms it from the service's side: the 2030 end time in the second call set no
  // do-not-disturb.
  EXPECT_EQ(me->dnd_until, std::nullopt);

  // A token the service does not know comes back as an error value of kind Server.
  auto refused = peer.run(set_server_prefs(peer.api("token-nobody"), {kA, {}, false, {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, state::CoreError::Kind::Server);
}

}  // namespace
}  // namespace talvenor::manager
