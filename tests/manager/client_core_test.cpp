/*
 * Runs a real client core on a temporary data directory and checks what it keeps in memory against
 * what it leaves on disk. Most tests write accounts.json or prefs.json first, start the core, act
 * on it and then read the files, the account databases or the secret store again. Starting a
 * second core on the same directory shows what survives a restart. Sign-out and removal are
 * coroutines, so they are spawned on the core's executor while the test's thread waits for the
 * future.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"
#include "sample_record.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

using state::AccountRecord;
using state::CoreError;

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// a core reads it. An existing file is replaced. Parent directories are not created, so they must
// exist already.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An absent file gives "(missing)", which makes a failed comparison readable. A read error is
// different: value() throws and the test fails.
std::string contents(const std::filesystem::path& path) {
  return read_whole_file(path).value().value_or("(missing)");
}

// The position is given apart from the sample number, so a test can make the display order differ
// from the order in the file.
AccountRecord record(int n, std::uint32_t position) {
  AccountRecord r = testing::record(n);
  r.position = position;
  return r;
}

CoreConfig config_for(const testing::TempDir& dir) {
  CoreConfig c;
  c.data_dir = dir.path();
  return c;
}

TEST(StartCore, NoFilesOrAnEmptyListStartWithNoAccounts) {
  for (const char* accounts : {"", "[]", " [ ]\n"}) {
    SCOPED_TRACE(accounts);
    testing::TempDir dir;
    // The empty string stands for no file at all; the other two texts are written as they are.
    if (*accounts) put(dir.path() / "accounts.json", accounts);
    auto core = start_core(config_for(dir), {});
    ASSERT_TRUE(core) << state::fmt_core_error(core.error());
    EXPECT_EQ((*core)->build_accounts_view(), views::AccountsView{});
    EXPECT_EQ((*core)->current_account(), std::nullopt);
    EXPECT_EQ((*core)->local_prefs(), LocalPrefs{});
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "accounts").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may enter the
    // accounts directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The start writes nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "prefs.json"));
    EXPECT_EQ(std::filesystem::exists(dir.path() / "accounts.json"), *accounts != '\0');
  }
}

TEST(StartCore, BadFilesFailTheStartWithTheirPathAndStayAsTheyAre) {
  struct Case {
    std::string file, text;
  };
  const Case cases[] = {
      {"accounts.json", "{}"},
      {"accounts.json", "[1]"},
      {"accounts.json", "[] x"},
      {"prefs.json", R"({"theme":"Dark"})"},
  };
  // One bad file is the only file in its directory, so the error can come from nothing else. Its
  // bytes must be the same afterwards: a start that fails may not replace what it could not read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.text);
    testing::TempDir dir;
    const auto path = dir.path() / c.file;
    put(path, c.text);
    auto core = start_core(config_for(dir), {});
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, CoreError::Kind::Store);
    EXPECT_TRUE(core.error().text.starts_with(path.string() + ": ")) << core.error().text;
    EXPECT_EQ(contents(path), c.text);
  }
}

TEST(StartCore, AnAccountWhoseStoreCannotOpenIsKeptBesideTheOthers) {
  testing::TempDir dir;
  // Positions 5 and 1 reverse the order of the file. That keeps two rules apart below: the view
  // sorts by position, while the active account is the first one in the file.
  const std::vector<AccountRecord> records = {record(1, 5), record(2, 1)};
  const std::string file = state::format_accounts_json(records);
  put(dir.path() / "accounts.json", file);
  // A directory where the first account's database belongs.
  std::filesystem::create_directories(store::account_store_path(dir.path(), records[0].id));

  // The capture has to exist before the start, because the failure to open is logged during it.
  common::LogCapture captured;
  auto core = start_core(config_for(dir), {});
  ASSERT_TRUE(core) << state::fmt_core_error(core.error());
  EXPECT_TRUE(captured.contains("cannot open the account"));
  EXPECT_TRUE(std::filesystem::exists(store::account_store_path(dir.path(), records[1].id)));

  views::AccountsView view = (*core)->build_accounts_view();
  ASSERT_EQ(view.accounts.size(), 2u);
  EXPECT_EQ(view.accounts[0].id, records[1].id);  // by position
  EXPECT_EQ(view.accounts[1].id, records[0].id);
  EXPECT_EQ(view.active, records[0].id);  // the first of the file
  for (const auto& r : records)
    EXPECT_EQ((*core)->lookup_account(r.id).error(), CoreError::sign_in_required());
  // An id that is in no record gives a different error from a listed account that has no runtime.
  common::Uuid unknown;
  unknown.bytes[0] = 9;
  EXPECT_EQ((*core)->lookup_account(unknown).error(), CoreError::unknown_account());

  // Saving writes the account that could not be opened too. Were it dropped from memory, this save
  // would delete it from the list for good.
  ASSERT_TRUE((*core)->save_accounts());
  EXPECT_EQ(contents(dir.path() / "accounts.json"), file);
}

// The role in the stored profile decides. For a guest, both the profile and the team_drive flag
// are gone after the start; for a member both are kept.
TEST(StartCore, AStoredGuestProfileEmptiesTheStoreBeforeUse) {
  for (model::Role role : {model::Role::Guest, model::Role::Member}) {
    SCOPED_TRACE(static_cast<int>(role));
    testing::TempDir dir;
    const AccountRecord r = record(1, 0);
    put(dir.path() / "accounts.json", state::format_accounts_json(std::vector{r}));
    {
      // The handle lives only in this block, so the test has let go of the database before the
      // core opens it.
      auto db = store::open_store_file(store::account_store_path(dir.path(), r.id));
      ASSERT_TRUE(db);
      store::AccountMeta meta;
      meta.me.emplace();
      meta.me->user.role = role;
      meta.team_drive = true;
      std::vector<store::StoreWrite> writes;
      writes.push_back(store::put_account_meta(meta));
      ASSERT_TRUE(db->apply_writes(std::move(writes)));
    }
    auto core = start_core(config_for(dir), {});
    ASSERT_TRUE(core);
    auto snapshot = (*core)->prefs_snapshot();
    ASSERT_EQ(snapshot.accounts.size(), 1u);
    EXPECT_EQ(snapshot.accounts[0].me.has_value(), role == model::Role::Member);
    // This reads the database itself, so the emptying is shown to have reached the store and not
    // just the core's snapshot.
    auto db = store::open_store_file(store::account_store_path(dir.path(), r.id));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->load_account_meta().value().team_drive, role == model::Role::Member);
  }
}

TEST(ClientCore, AManagedGuestCountsUntilItsLeaseEnds) {
  AccountRecord guest = record(1, 0);
  guest.managed_guest = true;
  AccountRecord member = record(2, 1);
  LocalPrefs prefs;
  const common::Timestamp now{1'700'000'000'000'000};
  // The lease ends exactly at the clock's time, and that moment already counts as ended.
  prefs.guest_leases[guest.id].until = now;
  prefs.guest_leases[member.id].until = now;  // not consulted for a member

  testing::TempDir dir;
  auto made = make_core(config_for(dir), {}, prefs);
  ASSERT_TRUE(made);
  ClientCore& core = **made;
  // The clock borrows now, which is declared before the core and therefore outlives it.
  core.set_clock([&] { return now; });
  ASSERT_TRUE(open_account(core, guest, true));
  ASSERT_TRUE(open_account(core, member, true));

  // Opening the guest succeeded, yet lookups treat it as unknown and the view leaves it out. The
  // lease is checked when the account is asked for.
  EXPECT_EQ(core.lookup_account(guest.id).error(), CoreError::unknown_account());
  EXPECT_EQ(core.find_active_account(guest.id).error(), CoreError::unknown_account());
  EXPECT_EQ(core.lookup_account(member.id).error(), CoreError::sign_in_required());
  auto view = core.build_accounts_view();
  ASSERT_EQ(view.accounts.size(), 1u);
  EXPECT_EQ(view.accounts[0].id, member.id);

  // One microsecond earlier the lease still runs, and the same guest is back without being opened
  // again. It has no runtime, so lookup_account asks for a sign-in while find_active_account
  // returns its record.
  core.set_clock([&] { return common::Timestamp{now.micros - 1}; });
  EXPECT_EQ(core.lookup_account(guest.id).error(), CoreError::sign_in_required());
  EXPECT_EQ(core.find_active_account(guest.id).value(), guest);
  EXPECT_EQ(core.build_accounts_view().accounts.size(), 2u);
  // The guest's store lives in memory only.
  EXPECT_FALSE(std::filesystem::exists(store::account_store_path(dir.path(), guest.id)));
}

TEST(ClientCore, ACoreReleasedOnItsOwnThreadEndsThereAndIsCollected) {
  // A command that ends on the core's thread can hold its last reference. The core then ends
  // without joining itself, and its thread is collected later: by the next such release or at
  // the process's exit, never left running while the process's libraries clean up.
  for (int n = 0; n < 3; ++n) {
    testing::TempDir dir;
    auto made = start_core(config_for(dir), {});
    ASSERT_TRUE(made);
    // The pointer is moved out of the result, not copied; a copy left in made would keep the core
    // alive past the posted handler.
    std::shared_ptr<ClientCore> core = std::move(*made);
    std::weak_ptr<ClientCore> watch = core;
    auto executor = core->executor();
    // The handler owns the only strong reference, so the core's destructor runs on the core's own
    // thread.
    boost::asio::post(executor, [last = std::move(core)]() mutable { last.reset(); });
    // The weak pointer watches without keeping the core alive. The wait gives up after 2000 steps
    // of 5 ms, about 10 seconds, so a core that never ends fails the test and does not hang it.
    for (int i = 0; i < 2000 && !watch.expired(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());
  }
}

TEST(ClientCore, PreferencesAreSavedThroughTheFile) {
  testing::TempDir dir;
  auto core = start_core(config_for(dir), {});
  ASSERT_TRUE(core);
  LocalPrefs prefs;
  prefs.theme = Theme::Dark;
  prefs.start_at_login = true;
  ASSERT_TRUE((*core)->set_local_prefs(prefs));
  EXPECT_EQ((*core)->local_prefs(), prefs);
  EXPECT_EQ(contents(dir.path() / "prefs.json"), format_prefs_json(prefs));
  // The second core shares no memory with the first, so equal preferences can only have come
  // through the file.
  auto again = start_core(config_for(dir), {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->local_prefs(), prefs);
}

TEST(ClientCore, TheRestClientNeedsAStoredSessionAndAChatService) {
  testing::TempDir dir;
  AccountRecord with_service = record(1, 0);
  with_service.environment.talvenor = *net::validate_service_url("https://127.0.0.1:9");
  const AccountRecord without_service = record(2, 1);
  put(dir.path() / "accounts.json",
      state::format_accounts_json(std::vector{with_service, without_service}));
  CoreConfig config = config_for(dir);
  // The test and the core share this store, so tokens set after the start are visible to the core.
  auto secrets = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  config.secret_store = secrets;
  auto core = start_core(config, {}).value();
  common::Uuid unknown;
  unknown.bytes[0] = 9;
  // The account is looked up before its session: an unknown id is reported as unknown, and a
  // listed account without a session needs a sign-in. A missing service shows only once a session
  // is stored, as the last check does.
  EXPECT_EQ(account_rest_client(*core, unknown).error(), CoreError::unknown_account());
  EXPECT_EQ(account_rest_client(*core, with_service.id).error(), CoreError::sign_in_required());
  // Stored after the start: the account has no runtime, but its REST client works.
  ASSERT_TRUE(secrets->set(session_key(with_service.id), "token-1"));
  ASSERT_TRUE(secrets->set(session_key(without_service.id), "token-2"));
  auto api = account_rest_client(*core, with_service.id);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->service, *with_service.environment.talvenor);
  EXPECT_EQ(api->access_token, "token-1");
  // The stored token is enough for the REST client, but storing it starts no runtime.
  EXPECT_EQ(core->lookup_account(with_service.id).error(), CoreError::sign_in_required());
  EXPECT_EQ(account_rest_client(*core, without_service.id).error(),
            CoreError::invalid("environment without talvenor"));
}

TEST(SignOut, AManagedGuestIsRecordedAsSignedOutFirst) {
  testing::TempDir dir;
  AccountRecord guest = record(1, 0);
  guest.managed_guest = true;
  guest.environment.talvenor = *net::validate_service_url("https://127.0.0.1:9");
  guest.user_id.bytes[1] = 0xAB;
  AccountRecord lapsed = record(2, 1);
  lapsed.managed_guest = true;
  lapsed.environment.talvenor = guest.environment.talvenor;
  put(dir.path() / "accounts.json", state::format_accounts_json(std::vector{guest, lapsed}));
  LocalPrefs prefs;
  // An end of 1 microsecond is long past on the core's real clock, so this guest has lapsed. The
  // other guest has no lease entry and still counts.
  prefs.guest_leases[lapsed.id].until = common::Timestamp{1};
  put(dir.path() / "prefs.json", format_prefs_json(prefs));
  CoreConfig config = config_for(dir);
  config.secret_store = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  auto core = start_core(config, {}).value();
  auto sign_out = [&](const common::Uuid& id) {
    // The coroutine runs on the core's thread and get() blocks this one until it ends. Called from
    // the core's own thread, it would wait for itself.
    return boost::asio::co_spawn(core->executor(), core_sign_out(core, id),
                                 boost::asio::use_future)
        .get();
  };

  EXPECT_EQ(sign_out(lapsed.id).error(), CoreError::unknown_account());
  EXPECT_EQ(core->local_prefs(), prefs);  // nothing removed

  // No session is stored, so the service is not asked; the account goes all the same.
  ASSERT_TRUE(sign_out(guest.id));
  LocalPrefs after = prefs;
  // The entry joins the service's URL and the user's id with a bar. It names the user at that
  // service and not the local account, whose record is deleted.
  after.guest_signed_out.insert("https://127.0.0.1:9|" + common::to_string(guest.user_id));
  EXPECT_EQ(core->local_prefs(), after);
  EXPECT_EQ(contents(dir.path() / "prefs.json"), format_prefs_json(after));
  // The lapsed guest is hidden from lookups but its record stays in the list.
  EXPECT_EQ(core->account_records(), std::vector{lapsed});
}

TEST(RemoveAccount, WhatCannotBeDeletedIsNamedAndDeletedAtTheNextStart) {
  testing::TempDir dir;
  const AccountRecord gone = record(1, 0);
  const AccountRecord kept = record(2, 1);
  put(dir.path() / "accounts.json", state::format_accounts_json(std::vector{gone, kept}));
  auto secrets = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  // The refresh token is kept under the issuer and the subject, while the session is kept under
  // the account's id. Removal therefore has two separate secrets to delete.
  const std::string refresh = net::refresh_token_key(gone.environment.issuer.url, gone.sub);
  CoreConfig config = config_for(dir);
  config.secret_store = secrets;
  int accounts_changed = 0;
  EventSink sink = [&](views::CoreEvent e) {
    accounts_changed += std::holds_alternative<views::event::AccountsChanged>(e.value);
  };
  auto core = start_core(config, sink).value();
  // A directory stands where the refresh token and the write-ahead log would be deleted.
  const std::string db = store::account_store_path(dir.path(), gone.id).string();
  for (const std::filesystem::path& blocked : {secrets->file_of(refresh), {db + "-wal"}}) {
    std::filesystem::remove(blocked);  // the open store's log stays open without its name
    std::filesystem::create_directories(blocked);
    // An ordinary remove would take an empty directory, so the file inside is what makes the
    // deletion fail.
    put(blocked / "inside", "x");
  }
  ASSERT_TRUE(secrets->set(session_key(gone.id), "session"));

  auto removed = boost::asio::co_spawn(core->executor(), remove_account(core, gone.id, false),
                                       boost::asio::use_future)
                     .get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CoreError::Kind::Account);  // the first that failed
  // A removal that leaves something behind reports the error and sends no AccountsChanged event,
  // even though the account is already out of the list and the file.
  EXPECT_EQ(accounts_changed, 0);
  EXPECT_EQ(core->lookup_account(gone.id).error(), CoreError::unknown_account());
  EXPECT_EQ(contents(dir.path() / "accounts.json"), state::format_accounts_json(std::vector{kept}));
  // Everything else went.
  EXPECT_EQ(secrets->get(session_key(gone.id)).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_TRUE(std::filesystem::exists(db + "-wal"));
  const auto marker = removal_marker_path(dir.path(), gone.id);
  // The marker lists only what is still there: one line with the key of the secret, and one for
  // the database files. The session was deleted, so it is not named.
  EXPECT_EQ(contents(marker), "secret " + refresh + "\nfiles\n");

  // Cleared in the meantime, the leftovers go at the next start, and the marker with them.
  core.reset();
  // The directories give way to plain files at the same paths, which the next start is able to
  // delete. remove_all is needed because the directories are not empty.
  for (const std::filesystem::path& blocked : {secrets->file_of(refresh), {db + "-wal"}}) {
    std::filesystem::remove_all(blocked);
    put(blocked, "left");
  }
  auto again = start_core(config, sink).value();
  EXPECT_FALSE(std::filesystem::exists(secrets->file_of(refresh)));
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(again->account_records(), std::vector{kept});
}

TEST(RemoveAccount, AMarkerNamesNoKeyAnAccountStillUsesNorAnyOtherKind) {
  testing::TempDir dir;
  const AccountRecord listed = record(2, 0);
  put(dir.path() / "accounts.json", state::format_accounts_json(std::vector{listed}));
  auto secrets = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  const std::string in_use = net::refresh_token_key(listed.environment.issuer.url, listed.sub);
  ASSERT_TRUE(secrets->set(in_use, "r"));
  ASSERT_TRUE(secrets->set("other:key", "o"));
  common::Uuid old_id;
  // This id belongs to no listed account, as after a removal that was left half done.
  old_id.bytes[0] = 0x77;
  std::filesystem::create_directories(dir.path() / "accounts");
  // The lines name a key the listed account still uses, a key of another kind and a name shaped
  // like a path. None of them may lead to a deletion, and the marker itself still goes.
  put(removal_marker_path(dir.path(), old_id),
      "secret " + in_use + "\nsecret other:key\nsecret ../../x\n");
  CoreConfig config = config_for(dir);
  config.secret_store = secrets;
  // The core is a temporary that ends with this statement, so the checks below see the finished
  // state.
  ASSERT_TRUE(start_core(config, {}));
  EXPECT_EQ(secrets->get(in_use).value(), "r");
  EXPECT_EQ(secrets->get("other:key").value(), "o");
  EXPECT_FALSE(std::filesystem::exists(removal_marker_path(dir.path(), old_id)));
}

}  // namespace
}  // namespace talvenor::manager
