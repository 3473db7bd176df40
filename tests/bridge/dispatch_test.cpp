// The dispatcher driven headless: names, the order in which inputs are taken, exactly one answer
// per matched invoke, and the routing of the account, sign-in and settings commands.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/dispatch.hpp"
#include "harness.hpp"

namespace talvenor::bridge {
namespace {

namespace asio = boost::asio;
using testing::Answer;
using testing::FakeShell;
using testing::Recorder;

// Valid UUIDs in their canonical lower-case form, so the text put into a payload equals the text
// the core prints when it formats the id again.
constexpr std::string_view kAccount = "0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70";
constexpr std::string_view kChannel = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

// The payload of commands that take just an account and a channel. The doubled braces become
// single ones when fmt has run.
std::string channel_args() {
  return fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}"}}}})", kAccount, kChannel);
}

// Argument errors are answered as a plain JSON string, unlike errors of the core, which are
// objects with a code. The text is not escaped here, so a quote inside it must be passed in
// already escaped.
std::string arg_error(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Records what the dispatcher asked of it; the answers are the test's.
struct FakeCore : Core {
  // One line per recorded operation, in the order they arrive. The tests compare the whole list,
  // which also proves that refused commands did not get here.
  std::vector<std::string> calls;
  // Success until a test assigns an error. Operations that use it record their call first, so a
  // failing call is still found in the list.
  state::Result<void> outcome;  // of every operation answering null
  views::AccountsView accounts_view;
  std::int32_t utc_offset = 0;
  // Borrowed from the test: the timer must stay alive until the waiting task has ended.
  asio::steady_timer* hold = nullptr;  // begin_sign_in waits on it when set

  state::Result<views::AccountsView> accounts() override { return accounts_view; }
  state::Result<std::string> set_active(const common::Uuid& id) override {
    calls.push_back(fmt::format("active {}", id));
    if (!outcome) return std::unexpected(outcome.error());
    return fmt::format(R"({{"accountId":"{}"}})", id);
  }
  state::Result<void> cancel_sign_in(const common::Uuid& id) override {
    calls.push_back(fmt::format("cancel {}", id));
    return outcome;
  }
  // One entry with nothing but its account set, so that the answer shows the default of each other
  // field.
  state::Result<Preferences> preferences() override {
    Preferences p;
    p.theme = Theme::Dark;
    AccountNotifyPrefs n;
    n.account_id = *common::parse_uuid(kAccount);
    p.notifications.push_back(n);
    return p;
  }
  // Records the theme by its number. With the names in the order system, light, dark, a light
  // theme is logged as 1.
  state::Result<void> set_preferences(Preferences p) override {
    calls.push_back(fmt::format("prefs theme {} entries {}", static_cast<int>(p.theme),
                                p.notifications.size()));
    return outcome;
  }
  // Keeps the number exactly as it arrives, so any limiting of the value must have happened before
  // this call.
  void set_utc_offset(std::int32_t minutes) override { utc_offset = minutes; }
  void network_changed() override { calls.push_back("network"); }
  void offer_typing(const common::Uuid& a, const common::Uuid& c) override {
    calls.push_back(fmt::format("typing {} {}", a, c));
  }
  state::Result<std::string> messages(const WindowArgs& a) override {
    calls.push_back(fmt::format("messages {} {}", a.anchor.value.index(), a.limit));
    return std::string(R"({"messages":[]})");
  }
  state::Result<std::string> thread(const ThreadArgs& a) override {
    calls.push_back(fmt::format("thread {}", a.root_seq));
    return std::string("null");
  }
  state::Result<std::string> everything() override {
    calls.push_back("everything");
    return std::string(R"({"items":[]})");
  }
  state::Result<std::string> search(const std::string& query) override {
    calls.push_back("search " + query);
    return std::string(R"({"hits":[]})");
  }
  // The email is taken by value because the coroutine may run after the caller's arguments are
  // gone; its frame keeps its own copy.
  Task<views::SignInState> begin_sign_in(std::string email) override {
    calls.push_back("begin " + email);
    // With a timer set, the task stops here until the timer is cancelled. as_tuple hands the
    // cancellation back as an error code instead of throwing it, so the sign-in then goes on to
    // its normal answer.
    if (hold) {
      auto [ec] = co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return views::SignInState{views::sign_in::Locating{*common::parse_uuid(kChannel), email}};
  }
  // An error from the account layer: its kind Invalid becomes the prefix "invalid:" in the
  // message, but the code comes out as INTERNAL.
  Task<views::SignInState> device_sign_in(common::Uuid) override {
    co_return std::unexpected(state::CoreError::from_account(
        net::AccountError{net::AccountError::Kind::Invalid, "unknown sign-in", {}}));
  }
  Task<common::Uuid> confirm_sign_in(common::Uuid) override {
    co_return *common::parse_uuid(kAccount);
  }
  Task<void> sign_out(common::Uuid a) override {
    calls.push_back(fmt::format("sign out {}", a));
    co_return outcome;
  }
  Task<std::string> devices(common::Uuid) override { co_return std::string(R"([{"id":"d"}])"); }
  Task<void> revoke_device(common::Uuid a, common::Uuid d) override {
    calls.push_back(fmt::format("revoke {} {}", a, d));
    co_return outcome;
  }
  Task<void> set_server_prefs(AccountServerPrefs p) override {
    calls.push_back(fmt::format("server prefs {}", p.keywords.size()));
    co_return outcome;
  }
  // The dash stands for an absent text throughout this class, so a log line tells absent from
  // empty.
  Task<void> set_status(StatusArgs s) override {
    calls.push_back("status " + s.text.value_or("-"));
    co_return outcome;
  }
  Task<void> set_dnd(DndArgs d) override {
    calls.push_back(d.until ? "dnd until" : "dnd off");
    co_return outcome;
  }
  // The messages: an account this core does not know, as the client core answers it.
  Task<common::Uuid> send(SendArgs) override {
    // Ignores outcome, so a send fails the same way in each test.
    co_return std::unexpected(state::CoreError::unknown_account());
  }
  Task<void> edit(EditArgs) override { co_return outcome; }
  Task<void> delete_message(SeqArgs) override { co_return outcome; }
  Task<void> react(ReactArgs) override { co_return outcome; }
  Task<void> retry(KeyArgs) override { co_return outcome; }
  Task<void> discard(KeyArgs) override { co_return outcome; }
  Task<void> send_now(KeyArgs) override { co_return outcome; }
  Task<void> set_draft(DraftArgs) override { co_return outcome; }
  Task<void> mark_read(SeqArgs a) override {
    calls.push_back(fmt::format("mark read {}", a.seq));
    co_return outcome;
  }
  Task<void> mark_unread(SeqArgs) override { co_return outcome; }
  Task<void> mark_thread_read(ThreadReadArgs) override { co_return outcome; }
  Task<void> save(SaveArgs) override { co_return outcome; }
  Task<void> unsave(SeqArgs) override { co_return outcome; }
  Task<std::string> pins(ChannelArgs) override { co_return std::string(R"({"messages":[]})"); }
  Task<void> pin(PinArgs) override { co_return outcome; }
  // Logs the query as it arrived, then answers with fixed JSON text that the dispatcher has to
  // pass through unchanged.
  Task<std::string> search_server(common::Uuid a, std::string query) override {
    calls.push_back(fmt::format("search {} {}", a, query));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::string(R"({"query":"q","source":"server","hits":[],"hasMore":false})");
  }
  Task<std::string> complete(common::Uuid a, common::Uuid c, std::string prefix) override {
    calls.push_back(fmt::format("complete {} {} {}", a, c, prefix));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::string(R"([{"target":{"type":"here"},"label":"here","insert":"<!here>"}])");
  }
  Task<std::string> channel(ChannelArgs a) override {
    calls.push_back(fmt::format("channel {}", a.channel_id));
    co_return std::string(R"({"label":"general"})");
  }
  // The flag has three states, and the log keeps them apart: yes, no, and a dash when the caller
  // leaves the privacy as it is.
  Task<void> update_channel(UpdateChannelArgs a) override {
    calls.push_back(fmt::format("update {} private {}", a.name.value_or("-"),
                                a.is_private ? (*a.is_private ? "yes" : "no") : "-"));
    co_return outcome;
  }
  Task<void> archive_channel(ArchiveArgs a) override {
    calls.push_back(a.archived ? "archive" : "unarchive");
    co_return outcome;
  }
  Task<void> leave_channel(ChannelArgs) override {
    calls.push_back("leave");
    co_return outcome;
  }
  Task<void> join_channel(ChannelArgs) override {
    calls.push_back("join");
    co_return outcome;
  }
  Task<std::string> browse_channels(BrowseArgs a) override {
    calls.push_back("browse " + a.query);
    co_return std::string(R"({"channels":[]})");
  }
  Task<common::Uuid> open_conversation(ConversationArgs a) override {
    calls.push_back(fmt::format("open {}", a.people.size()));
    co_return *common::parse_uuid(kChannel);
  }
  Task<common::Uuid> create_channel(CreateChannelArgs a) override {
    calls.push_back(fmt::format("create {} private {} members {}", a.input.name,
                                a.input.is_private, a.input.members.size()));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return *common::parse_uuid(kChannel);
  }
  // The section name is logged untrimmed, so surrounding spaces show up in the list of calls.
  Task<void> set_membership(MembershipArgs a) override {
    calls.push_back("membership " + a.settings.sidebar_section.value_or("-"));
    co_return outcome;
  }
  Task<std::string> channel_members(ChannelArgs) override {
    calls.push_back("members");
    co_return std::string(R"({"members":[]})");
  }
  Task<void> add_members(AddMembersArgs a) override {
    calls.push_back(fmt::format("add {}", a.users.size()));
    co_return outcome;
  }
  Task<void> remove_member(RemoveMemberArgs a) override {
    calls.push_back(fmt::format("remove {}", a.user_id));
    co_return outcome;
  }
  Task<std::string> start_call(ChannelArgs) override {
    co_return std::string(R"({"callId":"c","ringing":false})");
  }
  Task<void> answer_call(CallArgs) override { co_return outcome; }
  Task<void> decline_call(CallArgs a) override {
    calls.push_back("decline " + a.reply.value_or("-"));
    co_return outcome;
  }
  // Fails in a fixed way without recording anything, which gives the tests an error that comes
  // from a stopped runtime.
  Task<void> cancel_call(CallArgs) override {
    co_return std::unexpected(state::CoreError::runtime_stopped());
  }
  // The apps: each records what it read of its arguments.
  Task<std::string> apps(AccountArgs) override { co_return std::string("[]"); }
  Task<std::string> create_app(CreateAppArgs a) override {
    calls.push_back("create app " + a.name + " " + a.request_url.value_or("-"));
    co_return std::string("{}");
  }
  Task<std::string> import_app_manifest(ManifestArgs a) override {
    calls.push_back("import " + a.manifest);
    co_return std::string("{}");
  }
  Task<std::string> update_app(UpdateAppArgs a) override {
    calls.push_back(fmt::format("update app {} {} events {} socket {}", a.settings.name,
                                a.settings.request_url.value_or("-"), a.settings.events.size(),
                                a.settings.socket_mode));
    co_return std::string("{}");
  }
  Task<void> delete_app(AppArgs) override { co_return outcome; }
  Task<std::string> webhooks(ChannelArgs) override { co_return std::string("[]"); }
  Task<std::string> create_webhook(CreateWebhookArgs a) override {
    calls.push_back("webhook " + a.name);
    co_return std::string("{}");
  }
  Task<void> delete_webhook(WebhookArgs) override { co_return outcome; }
  Task<std::string> commands(ChannelArgs) override { co_return std::string("[]"); }
  // The thread root is tested for presence, not for its value: 0 is logged as 0 and only a missing
  // one as a dash.
  Task<std::string> run_command(RunCommandArgs a) override {
    calls.push_back(fmt::format("run {} {} {}", a.command, a.text,
                                a.thread_root_seq ? std::to_string(*a.thread_root_seq) : "-"));
    co_return std::string("{}");
  }
  // An empty value leaves nothing after the last space, whereas an absent one would leave a dash.
  Task<void> card_action(CardActionArgs a) override {
    calls.push_back(fmt::format("press {} {} {} {}", a.seq, a.action_id, a.block_id.value_or("-"),
                                a.value.value_or("-")));
    co_return outcome;
  }
  Task<std::string> event_answer(EventArgs a) override {
    calls.push_back("event answer " + a.uid);
    co_return std::string(R"("accepted")");
  }
  // Reads the answer without checking that there is one. This relies on the dispatcher refusing a
  // missing answer before it calls the core.
  Task<void> respond_to_event(EventArgs a) override {
    calls.push_back(fmt::format("respond {} {}", a.uid, static_cast<int>(*a.answer)));
    co_return outcome;
  }
  Task<std::string> schedule_meeting(MeetingArgs a) override {
    calls.push_back("schedule " + a.draft.title);
    co_return std::string(R"({"uid":"u"})");
  }
  Task<std::string> free_busy(RangeArgs) override {
    co_return std::unexpected(state::CoreError::invalid("the mail server offers no free/busy"));
  }
  // The views: an account this core does not know, as the client core answers it.
  state::Result<std::string> sidebar(const common::Uuid&) override {
    return std::unexpected(state::CoreError::unknown_account());
  }
  state::Result<std::string> channel_info(const ChannelArgs&) override {
    return std::string(R"({"label":"general"})");
  }
  // The query goes through json_string, so quotes and control characters in it cannot break the
  // answer.
  state::Result<std::string> quick_switch(const std::string& query) override {
    return fmt::format(R"({{"query":{},"items":[]}})", codec::json_string(query));
  }
  state::Result<std::string> saved(const common::Uuid&) override {
    return std::unexpected(state::CoreError::unknown_account());
  }
  state::Result<std::string> scheduled(const common::Uuid&) override {
    return std::unexpected(state::CoreError::unknown_account());
  }
  // Tells a thread's draft from the channel's by whether threadRoot was given at all.
  state::Result<std::string> draft(const DraftKeyArgs& a) override {
    return a.thread_root ? std::string(R"("thread")") : std::string(R"("channel")");
  }
  state::Result<std::string> message_source(const SourceArgs&) override {
    return std::unexpected(state::CoreError::invalid("seq or key required"));
  }
  state::Result<std::string> message_link(const SeqArgs& a) override {
    return fmt::format(R"("https://chat.example/m/{}/{}")", a.channel_id, a.seq);
  }
  state::Result<std::string> resolve_link(const std::string&) override {
    return std::string("null");
  }
  Task<std::string> guest_operation(GuestArgs) override { co_return std::string("null"); }
  // The invitation is fetched through a callback, so whoever supplies the callback decides whether
  // there is one to take. The result is JSON text, which reaches the page wrapped once more as a
  // JSON string.
  state::Result<std::string> guest_ui_context(
      const std::function<std::optional<std::string>()>& take_invitation) override {
    auto invitation = take_invitation();
    return invitation ? R"({"invitation":")" + *invitation + R"("})"
                      : std::string(R"({"accounts":[],"active_id":null,"pending_login":null})");
  }
  IpcTask<std::string> upload_data(UploadArgs a) override {
    calls.push_back(fmt::format("upload {} bytes", a.data.size()));
    co_return std::string(R"({"drive":"d"})");
  }
  // The dialog has three outcomes: a failure becomes an INTERNAL error, a cancel is an empty
  // choice and gives false, and a chosen place gives true. The offered name is fixed here and does
  // not come from the arguments.
  IpcTask<bool> download_file(DownloadArgs, SaveDialogPtr dialog) override {
    features::files::SaveRequest request{"f.txt", std::nullopt};
    auto choice = co_await dialog->choose(std::move(request));
    if (!choice) co_return std::unexpected(state::IpcError{"INTERNAL", choice.error(), {}});
    co_return choice->has_value();
  }
  IpcTask<bool> export_channel(ChannelArgs, SaveDialogPtr) override { co_return false; }
  Task<std::string> drive_folder(FolderArgs a) override {
    // An absent folder and a null one both arrive empty and mean the top folder.
    calls.push_back(a.folder ? "folder " + common::to_string(*a.folder) : "top folder");
    co_return std::string("{}");
  }
  Task<std::string> pick_from_drive(NodeArgs) override { co_return std::string("{}"); }
  Task<void> grant_drive_access(NodeArgs) override { co_return outcome; }
};

class Dispatch : public ::testing::Test {
 protected:
  // Dispatches and runs the spawned tasks to their end; the answers of the invoke.
  std::vector<Answer> invoke(std::string_view name, std::string_view payload,
                             bool* matched = nullptr) {
    // Dispatches one command and runs the loop until its tasks are done. The result is empty for
    // an unknown name; for a known one it holds whatever was answered, so a missing or a second
    // answer shows up in its size.
    Recorder rec;
    {
      Resolver r = rec.resolver();
      const bool m = dispatch(bridge(), name, payload, r);
      if (matched) *matched = m;
      // An unknown name must leave the resolver unanswered. The answers are copied while the
      // resolver still exists, so nothing that happens at its destruction gets into the result.
      if (!m) {
        EXPECT_FALSE(r.answered()) << name;
        auto none = *rec.answers;
        return none;
      }
    }
    // The loop stops when it runs out of work and must be restarted before it can run again;
    // without this the second invoke of a test would see no spawned task finish.
    io.restart();
    io.run();
    return *rec.answers;
  }
  // Made anew for each call, but it points to the fixture's own slot and shell, so a core set
  // later is seen by the next dispatch.
  Bridge bridge() { return {&slot, &shell, io.get_executor()}; }
  // Puts a new fake core into the slot and returns it, so a test can set its answers beforehand
  // and read its calls afterwards. A test that does not call this sees the state before the core
  // has started.
  std::shared_ptr<FakeCore> start() {
    auto core = std::make_shared<FakeCore>();
    slot.set(core);
    return core;
  }

  asio::io_context io;
  CoreSlot slot;
  FakeShell shell;
};

// Near misses of a real name: one letter short, a trailing space, other letter case, one letter
// more, then the empty name and the bare prefixes. None may match.
TEST_F(Dispatch, NamesMatchByteForByte) {
  for (std::string_view name :
       {"core_sen", "core_send ", "Core_send", "CORE_SEND", "core_sendx", "", "shell_", "core_"}) {
    // Starts as true, so that a false afterwards must have come from the dispatcher's result.
    bool matched = true;
    EXPECT_TRUE(invoke(name, "{}", &matched).empty()) << name;
    EXPECT_FALSE(matched) << name;
  }
}

// Pins the size of the table: 98 commands, 66 of them run as tasks, which leaves 32 that answer
// within the call. Adding or removing a command, or changing how it runs, means changing these
// numbers and the test's name.
TEST_F(Dispatch, TheTableHas98CommandsOf66Spawned) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 98u);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& c) { return c.spawned; }), 66);
  for (const auto& c : table)
    EXPECT_TRUE(c.name.starts_with("core_") || c.name.starts_with("shell_"));
}

// Sends each command four payloads that may be right or wrong for it: no keys, empty args, args of
// the wrong form next to a stray count, and an array in place of the object. What the answer says
// does not matter here, just that there is exactly one.
TEST_F(Dispatch, EveryCommandAnswersExactlyOnceBeforeTheCoreStarted) {
  for (const auto& c : command_table()) {
    for (std::string_view payload : {"{}", R"({"args":{}})", R"({"args":[],"count":1})", "[]"}) {
      const auto answers = invoke(c.name, payload);
      ASSERT_EQ(answers.size(), 1u) << c.name << " " << payload;
    }
  }
}

// Fixes the order of the checks. No core is set, so well-formed arguments end in the not-started
// error, while faulty ones must be reported as argument errors first.
TEST_F(Dispatch, ArgumentErrorsComeBeforeTheCoreNotStarted) {
  const std::string not_started = R"({"code":"INTERNAL","message":"the core did not start"})";
  struct Case {
    std::string_view name;
    std::string payload;
    Answer answer;
  };
  // For core_channel_info the wrong type of accountId is reported, not the missing channelId,
  // because values are checked as they are read. core_guest_ui_context has no args object: its key
  // stands at the top level of the payload, and the error names that key.
  const Case cases[] = {
      {"core_send",
       "{}",
       {false, arg_error("invalid args `args` for command `core_send`: command core_send missing "
                         "required key args")}},
      {"core_channel_info", channel_args(), {false, not_started}},
      {"core_channel_info",
       R"({"args":{"accountId":true}})",
       {false, arg_error("invalid args `args` for command `core_channel_info`: invalid type: "
                         "boolean `true`, expected a formatted UUID string")}},
      {"core_mark_read",
       R"({"args":{"accountId":"0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70"}})",
       {false, arg_error("invalid args `args` for command `core_mark_read`: missing field "
                         "`channelId`")}},
      {"core_accounts", "{}", {false, not_started}},
      {"core_set_utc_offset",
       R"({"args":{"minutes":1.5}})",
       {false, arg_error("invalid args `args` for command `core_set_utc_offset`: invalid type: "
                         "floating point `1.5`, expected i32")}},
      {"core_guest_ui_context",
       "{}",
       {false, arg_error("invalid args `consumeInvitation` for command `core_guest_ui_context`: "
                         "command core_guest_ui_context missing required key consumeInvitation")}},
      {"core_guest_ui_context", R"({"consumeInvitation":false})", {false, not_started}},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, c.payload);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " " << c.payload << " -> " << answers[0].json;
  }
}

// Sends the commands one after another to the same core and checks each answer, then the complete
// list of what the core was asked.
TEST_F(Dispatch, AccountAndSettingsCommandsReachTheCore) {
  auto core = start();
  // Set on the core directly, as accounts() returns this view as it stands. The badge {4, true}
  // means four mentions and unread.
  core->accounts_view.active = *common::parse_uuid(kAccount);
  core->accounts_view.total = {4, true};
  const std::string account = fmt::format(R"({{"args":{{"accountId":"{}"}}}})", kAccount);
  struct Case {
    std::string_view name;
    std::string payload;
    Answer answer;
  };
  // The order of the cases is the order of the calls expected below, so a case that is moved or
  // added needs the same change there. Some arguments come as arrays and some as objects, since a
  // command accepts both. The guest context is text inside a JSON string, hence the escaped quotes
  // in its answer.
  const Case cases[] = {
      {"core_accounts",
       "{}",
       {true, R"({"accounts":[],"total":{"unread":true,"mentions":4},"active":")" +
                  std::string(kAccount) + "\"}"}},
      {"core_typing", channel_args(), {true, "null"}},
      {"core_set_active", account, {true, R"({"accountId":")" + std::string(kAccount) + "\"}"}},
      {"core_set_utc_offset", R"({"args":{"minutes":900}})", {true, "null"}},
      {"core_network_changed", "{}", {true, "null"}},
      {"core_cancel_sign_in",
       fmt::format(R"({{"args":{{"signInId":"{}"}}}})", kChannel),
       {true, "null"}},
      {"core_begin_sign_in",
       R"({"args":{"email":"ana@example.com"}})",
       {true, R"({"type":"locating","signInId":")" + std::string(kChannel) +
                  R"(","email":"ana@example.com"})"}},
      {"core_device_sign_in",
       fmt::format(R"({{"args":{{"signInId":"{}"}}}})", kChannel),
       {false, R"({"code":"INTERNAL","message":"invalid: unknown sign-in"})"}},
      {"core_confirm_sign_in",
       fmt::format(R"({{"args":[ "{}" ]}})", kChannel),
       {true, "\"" + std::string(kAccount) + "\""}},
      {"core_sign_out", account, {true, "null"}},
      {"core_devices", account, {true, R"([{"id":"d"}])"}},
      {"core_revoke_device",
       fmt::format(R"({{"args":{{"accountId":"{}","deviceId":"{}"}}}})", kAccount, kChannel),
       {true, "null"}},
      {"core_set_server_prefs",
       fmt::format(R"({{"args":{{"prefs":{{"accountId":"{}","keywords":["a","b"],)"
                   R"("mailDigest":true}}}}}})",
                   kAccount),
       {true, "null"}},
      {"core_set_status",
       fmt::format(R"({{"args":{{"accountId":"{}","text":"away"}}}})", kAccount),
       {true, "null"}},
      {"core_set_dnd", account, {true, "null"}},
      {"core_set_preferences",
       R"({"args":{"preferences":{"theme":"light","density":"comfortable","startAtLogin":false,)"
       R"("notifications":[],"server":[]}}})",
       {true, "null"}},
      {"core_sidebar", account, {false, R"({"code":"NOT_FOUND","message":"unknown account"})"}},
      {"core_channel_header", channel_args(), {true, R"({"label":"general"})"}},
      {"core_quick_switch", R"({"args":{"query":"#Gen"}})", {true, R"({"query":"#Gen","items":[]})"}},
      {"core_draft",
       fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","threadRoot":7}}}})", kAccount,
                   kChannel),
       {true, R"("thread")"}},
      {"core_message_source",
       channel_args(),
       {false, R"({"code":"VALIDATION_ERROR","message":"invalid: seq or key required"})"}},
      {"core_message_link",
       fmt::format(R"({{"args":["{}","{}",18446744073709551615]}})", kAccount, kChannel),
       {true, fmt::format(R"("https://chat.example/m/{}/18446744073709551615")", kChannel)}},
      {"core_resolve_link", R"({"args":{"url":"not a link"}})", {true, "null"}},
      {"core_send",
       fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","draft":)"
                   R"({{"body":"hi"}}}}}})",
                   kAccount, kChannel),
       {false, R"({"code":"NOT_FOUND","message":"unknown account"})"}},
      {"core_mark_read",
       fmt::format(R"({{"args":[ "{}", "{}", 12 ]}})", kAccount, kChannel),
       {true, "null"}},
      {"core_pins", channel_args(), {true, R"({"messages":[]})"}},
      {"core_start_call", channel_args(), {true, R"({"callId":"c","ringing":false})"}},
      {"core_answer_call",
       fmt::format(R"({{"args":["{}","{}","{}",null]}})", kAccount, kChannel, kChannel),
       {true, "null"}},
      {"core_decline_call",
       fmt::format(R"({{"args":["{}","{}","{}",null]}})", kAccount, kChannel, kChannel),
       {true, "null"}},
      {"core_decline_call",
       fmt::format(R"({{"args":["{}","{}","{}","busy"]}})", kAccount, kChannel, kChannel),
       {true, "null"}},
      {"core_cancel_call",
       fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","callId":"{}"}}}})", kAccount,
                   kChannel, kChannel),
       {false, R"({"code":"INTERNAL","message":"account runtime stopped"})"}},
      {"core_guest_ui_context",
       R"({"consumeInvitation":true})",
       {true, R"("{\"accounts\":[],\"active_id\":null,\"pending_login\":null}")"}},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, c.payload);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " -> " << answers[0].json;
  }
  // 900 minutes were sent and 840 arrived: the dispatcher limits the offset to 14 hours, the
  // farthest any time zone is ahead of UTC.
  EXPECT_EQ(core->utc_offset, 840);
  // Shorter than the list of cases, because several of the fake's operations answer without
  // recording a call. The ids are formatted again from their parsed values, so a mix-up of account
  // and channel would show here.
  const std::vector<std::string> calls = {
      fmt::format("typing {} {}", kAccount, kChannel),
      fmt::format("active {}", kAccount),
      "network",
      fmt::format("cancel {}", kChannel),
      "begin ana@example.com",
      fmt::format("sign out {}", kAccount),
      fmt::format("revoke {} {}", kAccount, kChannel),
      "server prefs 2",
      "status away",
      "dnd off",
      "prefs theme 1 entries 0",
      "mark read 12",
      "decline -",
      "decline busy",
  };
  EXPECT_EQ(core->calls, calls);
}

// Passes the arguments in array form throughout, so each value has to land in the right field by
// its position alone.
TEST_F(Dispatch, AppCommandsReadTheirRecords) {
  auto core = start();
  // Includes the JSON quotes and is used for the app id as well, since any valid UUID will do in
  // that place.
  const std::string account = fmt::format(R"("{}")", kAccount);
  const std::string channel = fmt::format(R"("{}")", kChannel);
  struct Case {
    std::string_view name;
    std::string args;
    Answer answer;
  };
  // The settings are an array inside the array. With five of their six values the error names
  // AppSettings, the inner record, and not the arguments around it. The card action needs all six
  // places too: its absent block is written as null and cannot be left off.
  const Case cases[] = {
      {"core_apps", "[" + account + "]", {true, "[]"}},
      {"core_create_app", "[" + account + R"(," x ",null])", {true, "{}"}},
      {"core_import_app_manifest", "[" + account + R"(,"name: x\n"])", {true, "{}"}},
      // The settings' array form: name, channels, requestUrl, commands, events, socketMode.
      {"core_update_app",
       "[" + account + "," + account + R"(,["n",[],"https://a.test",[],["message"],true]])",
       {true, "{}"}},
      {"core_update_app",
       "[" + account + "," + account + R"(,["n",[],null,[],["message"]]])",
       {false, arg_error("invalid args `args` for command `core_update_app`: invalid length 5, "
                         "expected struct AppSettings with 6 elements")}},
      {"core_delete_app", "[" + account + "," + account + "]", {true, "null"}},
      {"core_webhooks", "[" + account + "," + channel + "]", {true, "[]"}},
      {"core_create_webhook", "[" + account + "," + channel + R"(,""])", {true, "{}"}},
      {"core_delete_webhook", "[" + account + "," + channel + "]", {true, "null"}},
      {"core_commands", "[" + account + "," + channel + "]", {true, "[]"}},
      {"core_run_command", "[" + account + "," + channel + R"(,"/deploy","prod",0])",
       {true, "{}"}},
      {"core_card_action",
       "[" + account + "," + channel + R"(,18446744073709551615,"approve",null,""])",
       {true, "null"}},
      {"core_card_action", "[" + account + "," + channel + R"(,1,"approve",null])",
       {false, arg_error("invalid args `args` for command `core_card_action`: invalid length 5, "
                         "expected struct CardActionArgs with 6 elements")}},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, R"({"args":)" + c.args + "}");
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " " << c.args << " -> " << answers[0].json;
  }
  // The name " x " keeps its spaces, which gives two of them on each side in the log. The \n of
  // the manifest was a JSON escape and arrives as a real line break. The two refused cases have
  // left no line.
  const std::vector<std::string> calls = {
      "create app  x  -",
      "import name: x\n",
      "update app n https://a.test events 1 socket true",
      "webhook ",
      "run /deploy prod 0",
      "press 18446744073709551615 approve - ",
  };
  EXPECT_EQ(core->calls, calls);
}

TEST_F(Dispatch, ChannelCommandsReachTheCore) {
  auto core = start();
  // Only the two fields, without braces, so that each case can add its own fields and close the
  // object.
  const std::string channel = fmt::format(R"("accountId":"{}","channelId":"{}")", kAccount, kChannel);
  struct Case {
    std::string_view name;
    std::string args;
    Answer answer;
  };
  // An explicit null for topic or private reads like an absent field. The membership's notify
  // level is given in its one-key form, {"none":null}, and a new channel may leave its members
  // out.
  const Case cases[] = {
      {"core_channel", "{" + channel + "}", {true, R"({"label":"general"})"}},
      {"core_update_channel", "{" + channel + R"(,"name":"Dev","private":false})", {true, "null"}},
      {"core_update_channel", "{" + channel + R"(,"topic":null,"private":null})", {true, "null"}},
      {"core_archive_channel", "{" + channel + R"(,"archived":false})", {true, "null"}},
      {"core_leave_channel", "{" + channel + "}", {true, "null"}},
      {"core_join_channel", "{" + channel + "}", {true, "null"}},
      {"core_browse_channels",
       fmt::format(R"({{"accountId":"{}","query":"x y"}})", kAccount),
       {true, R"({"channels":[]})"}},
      {"core_open_conversation",
       fmt::format(R"({{"accountId":"{}","people":["{}","{}"]}})", kAccount, kChannel, kAccount),
       {true, "\"" + std::string(kChannel) + "\""}},
      {"core_create_channel",
       fmt::format(R"({{"accountId":"{}","input":{{"name":"ops","private":true}}}})", kAccount),
       {true, "\"" + std::string(kChannel) + "\""}},
      {"core_set_membership",
       "{" + channel + R"(,"settings":{"notify":{"none":null},"muted":true,"hidden":false,)" +
           R"("sidebarSection":" Work "}})",
       {true, "null"}},
      {"core_channel_members", "{" + channel + "}", {true, R"({"members":[]})"}},
      {"core_add_members", "{" + channel + fmt::format(R"(,"users":["{}"]}})", kAccount),
       {true, "null"}},
      {"core_remove_member", "{" + channel + fmt::format(R"(,"userId":"{}"}})", kAccount),
       {true, "null"}},
      // A list with one malformed id fails as a whole, before the core hears of it.
      {"core_add_members",
       "{" + channel + fmt::format(R"(,"users":["{}","nope"]}})", kAccount),
       {false, arg_error("invalid args `args` for command `core_add_members`: UUID parsing "
                         "failed: invalid character: expected an optional prefix of `urn:uuid:` "
                         "followed by [0-9a-fA-F-], found `n` at 0")}},
      {"core_archive_channel",
       "{" + channel + "}",
       {false, arg_error("invalid args `args` for command `core_archive_channel`: missing field "
                         "`archived`")}},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, R"({"args":)" + c.args + "}");
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " " << c.args << " -> " << answers[0].json;
  }
  // "update - private -" is the case with the nulls: neither a name nor a privacy change was asked
  // for. The two refused cases at the end of the list do not appear, so neither members nor the
  // archive flag reached the core in part.
  const std::vector<std::string> calls = {
      fmt::format("channel {}", kChannel),
      "update Dev private no",
      "update - private -",
      "unarchive",
      "leave",
      "join",
      "browse x y",
      "open 2",
      "create ops private true members 0",
      "membership  Work ",
      "members",
      "add 1",
      fmt::format("remove {}", kAccount),
  };
  EXPECT_EQ(core->calls, calls);

  // The service's refusal passes through with its code.
  core->outcome = std::unexpected(state::CoreError::server("taken", std::nullopt,
                                                           protocol::ErrorCode::NameTaken));
  EXPECT_EQ(invoke("core_create_channel",
                   fmt::format(R"({{"args":{{"accountId":"{}","input":{{"name":"ops",)"
                               R"("private":false}}}}}})",
                               kAccount)),
            (std::vector<Answer>{{false, R"({"code":"NAME_TAKEN","message":"server: NameTaken: taken"})"}}));
}

// The folder may be left out (the top folder); the save dialog is the shell's, its cancel false.
TEST_F(Dispatch, FileCommandsReadTheirArgumentsAndAskTheShell) {
  auto core = start();
  const std::string folder = "33333333-3333-4333-8333-333333333333";
  struct Case {
    std::string_view name;
    std::string args;
    Answer answer;
  };
  // The first three cases name the folder in the ways it can be given: left off the array, as an
  // id, and as null. The upload's bytes 0 and 255 are the two ends of the range.
  const Case cases[] = {
      {"core_drive_folder", fmt::format(R"(["{}"])", kAccount), {true, "{}"}},
      {"core_drive_folder", fmt::format(R"(["{}","{}"])", kAccount, folder), {true, "{}"}},
      {"core_drive_folder", fmt::format(R"({{"accountId":"{}","folder":null}})", kAccount),
       {true, "{}"}},
      {"core_upload_data",
       fmt::format(R"({{"accountId":"{}","channelId":"{}","name":"a","mime":"","data":[0,255]}})",
                   kAccount, kChannel),
       {true, R"({"drive":"d"})"}},
      {"core_download_file",
       fmt::format(R"({{"accountId":"{}","channelId":"{}","file":{{"drive":"d","nodeId":"{}",)"
                   R"("version":"{}","name":"f","size":1,"mime":"m"}}}})",
                   kAccount, kChannel, folder, folder),
       {true, "false"}},
  };
  for (const auto& c : cases) {
    auto answers = invoke(c.name, R"({"args":)" + c.args + "}");
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " " << c.args;
  }
  // Two of the folder cases lead to the top folder. The download is missing from this list because
  // the fake core records nothing for it; its trace is the save request in the shell's list, with
  // the name the fake core offers and not the one from the arguments.
  EXPECT_EQ(core->calls, (std::vector<std::string>{"top folder", "folder " + folder, "top folder",
                                                   "upload 2 bytes"}));
  EXPECT_EQ(shell.calls.back(), "save f.txt");
  // The folder may be left off the array, the account may not.
  auto empty = invoke("core_drive_folder", R"({"args":[]})");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(empty[0].ok);
}

// The fake core sets no more than the account of the entry, yet all its keys are written,
// dndSchedule among them although it is false. The page can rely on finding each of them.
TEST_F(Dispatch, PreferencesAnswerWritesEveryNotificationKey) {
  start();
  const auto answers = invoke("core_preferences", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json,
            R"({"theme":"dark","density":"comfortable","startAtLogin":false,"notifications":)"
            R"([{"accountId":")" +
                std::string(kAccount) +
                R"(","enabled":true,"sound":true,"level":"all","calendarStatus":true,)"
                R"("dndSchedule":false}],"server":[]})");
}

// Checks that the query and the prefix arrive unchanged, operators included, and that the core's
// JSON comes back as it is.
TEST_F(Dispatch, SearchAndCompletionReachTheCore) {
  auto core = start();
  EXPECT_EQ(invoke("core_search_server",
                   fmt::format(R"({{"args":{{"accountId":"{}","query":"x in:#a"}}}})", kAccount)),
            (std::vector<Answer>{
                {true, R"({"query":"q","source":"server","hits":[],"hasMore":false})"}}));
  EXPECT_EQ(invoke("core_complete", fmt::format(R"({{"args":["{}","{}","@h"]}})", kAccount,
                                                kChannel)),
            (std::vector<Answer>{
                {true, R"([{"target":{"type":"here"},"label":"here","insert":"<!here>"}])"}}));
  // One element short of three, so it is refused while the arguments are read and adds nothing to
  // the calls checked below.
  EXPECT_EQ(invoke("core_complete", fmt::format(R"({{"args":["{}","{}"]}})", kAccount, kChannel)),
            (std::vector<Answer>{{false, arg_error("invalid args `args` for command "
                                                   "`core_complete`: invalid length 2, expected "
                                                   "struct CompleteArgs with 3 elements")}}));
  // From here on the fake core fails. It records before it fails, which is why the last search is
  // still in the list.
  core->outcome = std::unexpected(state::CoreError::unknown_account());
  EXPECT_EQ(invoke("core_search_server",
                   fmt::format(R"({{"args":{{"accountId":"{}","query":"x"}}}})", kAccount)),
            (std::vector<Answer>{{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}}));
  const std::vector<std::string> calls = {
      fmt::format("search {} x in:#a", kAccount),
      fmt::format("complete {} {} @h", kAccount, kChannel),
      fmt::format("search {} x", kAccount),
  };
  EXPECT_EQ(core->calls, calls);
}

// Goes through three errors, by way of spawned commands and of the inline core_set_preferences:
// the form of the error must not depend on how the command runs.
TEST_F(Dispatch, CoreErrorsBecomeTheErrorObject) {
  auto core = start();
  // Just an account id, which is enough for both commands that use it: the text of a status is
  // optional.
  const std::string status = fmt::format(R"({{"args":{{"accountId":"{}"}}}})", kAccount);
  core->outcome = std::unexpected(state::CoreError::unknown_account());
  EXPECT_EQ(invoke("core_set_status", status),
            (std::vector<Answer>{{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}}));
  core->outcome = std::unexpected(state::CoreError::sign_in_required());
  EXPECT_EQ(
      invoke("core_sign_out", status),
      (std::vector<Answer>{{false, R"({"code":"SESSION_EXPIRED","message":"sign in required"})"}}));
  // A storage failure has no code of its own: it is answered as INTERNAL with the prefix "store:".
  core->outcome = std::unexpected(state::CoreError::store("disk full"));
  EXPECT_EQ(invoke("core_set_preferences",
                   R"({"args":{"preferences":{"theme":"light","density":"compact",)"
                   R"("startAtLogin":false,"notifications":[],"server":[]}}})"),
            (std::vector<Answer>{{false, R"({"code":"INTERNAL","message":"store: disk full"})"}}));
}

// The answer of an invitation: a name or a one-key map with null, compared with case; without
// one the dispatcher refuses before the core hears of it.
TEST_F(Dispatch, CalendarCommandsReadTheAnswerStrictly) {
  auto core = start();
  // Builds the payload around an answer given as raw JSON; an empty string leaves the whole field
  // out. The two times use both accepted forms, a number of microseconds and an RFC 3339 text.
  auto event = [](std::string_view answer) {
    return fmt::format(R"({{"args":{{"accountId":"{}","uid":"u1","startsAt":0,)"
                       R"("endsAt":"2024-03-05T10:00:00Z"{}}}}})",
                       kAccount, answer.empty() ? "" : fmt::format(R"(,"answer":{})", answer));
  };
  struct Case {
    std::string_view name;
    std::string answer;  // the JSON of the answer field, empty for none
    bool ok;
    std::string json;    // empty: any refusal
  };
  const std::string required = R"({"code":"VALIDATION_ERROR","message":"answer is required"})";
  // The map form must have exactly one key with null as its value, so true as a value and a second
  // key are both refused. A null or missing answer parses, but core_respond_to_event then rejects
  // it, while core_event_answer does not need one and accepts both.
  const Case cases[] = {
      {"core_respond_to_event", R"({"tentative":null})", true, "null"},
      {"core_respond_to_event", R"("declined")", true, "null"},
      {"core_respond_to_event", R"({"tentative":true})", false, ""},
      {"core_respond_to_event", R"({"accepted":null,"declined":null})", false, ""},
      {"core_respond_to_event", R"("Accepted")", false, ""},
      {"core_respond_to_event", "null", false, required},
      {"core_respond_to_event", "", false, required},
      {"core_event_answer", "", true, R"("accepted")"},
      {"core_event_answer", "null", true, R"("accepted")"},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, event(c.answer));
    ASSERT_EQ(answers.size(), 1u) << c.name << c.answer;
    // ok is compared on its own because some cases leave the text of the refusal open.
    EXPECT_EQ(answers[0].ok, c.ok) << c.name << c.answer << " -> " << answers[0].json;
    if (!c.json.empty()) {
      EXPECT_EQ(answers[0].json, c.json) << c.name << c.answer;
    }
  }
  // 3 and 2 are the numbers of tentative and declined. The five refused cases are absent, which is
  // what keeps the fake core from reading an answer that is not there.
  EXPECT_EQ(core->calls, (std::vector<std::string>{"respond u1 3", "respond u1 2",
                                                   "event answer u1", "event answer u1"}));
  EXPECT_EQ(invoke("core_free_busy",
                   fmt::format(R"({{"args":["{}","{}",0,1]}})", kAccount, kChannel)),
            (std::vector<Answer>{{false, R"({"code":"VALIDATION_ERROR","message":)"
                                         R"("invalid: the mail server offers no free/busy"})"}}));
  // Comes after the list of calls was compared, so its own entry is not part of that check.
  EXPECT_EQ(invoke("core_schedule_meeting",
                   fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","draft":)"
                               R"({{"title":"Plan","startsAt":0,"endsAt":1,"attendees":[],)"
                               R"("withMeet":false}}}}}})",
                               kAccount, kChannel)),
            (std::vector<Answer>{{true, R"({"uid":"u"})"}}));
}

// Holds one spawned command in the middle of its work and shows that an inline command is answered
// meanwhile, without the loop being run for it.
TEST_F(Dispatch, ASpawnedCommandWaitingDoesNotHoldBackAnInlineOne) {
  auto core = start();
  // With the latest possible expiry the timer does not fire by itself, so the wait ends when the
  // test cancels it. It is a local, so the task must be finished before the test returns.
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  core->hold = &hold;
  Recorder slow, fast;
  Resolver s = slow.resolver(), f = fast.resolver();
  ASSERT_TRUE(dispatch(bridge(), "core_begin_sign_in", R"({"args":{"email":"a@b.c"}})", s));
  // poll runs what is ready and returns, whereas run would block on the timer.
  io.poll();  // the task runs up to its wait
  ASSERT_TRUE(dispatch(bridge(), "core_typing", channel_args(), f));
  // Checked before the loop runs again: the answer was given inside dispatch.
  EXPECT_EQ(*fast.answers, (std::vector<Answer>{{true, "null"}}));
  EXPECT_TRUE(slow.answers->empty());
  // Cancelling completes the wait with an error code, the fake core goes on, and run delivers the
  // late answer. No restart is needed, because the pending wait kept the loop from stopping.
  hold.cancel();
  io.run();
  EXPECT_EQ(slow.answers->size(), 1u);
}

// These commands read their values from the top level of the payload and not from an args object.
// No core is started here, so they must work without one.
TEST_F(Dispatch, ShellCommandsReadTheirTopLevelKeys) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    Answer answer;
  };
  // uiMs may be left out but must be a number when it is given. The quotes around x are escaped in
  // the expected text because arg_error does not escape. An update check that fails is answered
  // with a plain string, not with an error object.
  const Case cases[] = {
      {"shell_set_badge", R"({"count":7})", {true, "null"}},
      {"shell_set_badge",
       R"({"count":-1})",
       {false, arg_error("invalid args `count` for command `shell_set_badge`: invalid value: "
                         "integer `-1`, expected u32")}},
      {"shell_notify",
       R"({"note":{"accountId":"a","channelId":"c","company":"Acme","channel":"general",)"
       R"("author":"Ana","body":"hi","sound":true}})",
       {true, "null"}},
      {"shell_test_notification", R"({"label":"L","body":"B"})", {true, "null"}},
      {"shell_test_notification",
       R"({"label":"L"})",
       {false, arg_error("invalid args `body` for command `shell_test_notification`: command "
                         "shell_test_notification missing required key body")}},
      {"shell_set_locale", R"({"locale":"de"})", {true, "null"}},
      {"shell_open_external",
       R"({"url":"file:///etc/passwd"})",
       {false,
        R"({"code":"VALIDATION_ERROR","message":"only http, https and mailto links open"})"}},
      {"shell_set_launch_at_login", R"({"enabled":true})", {true, "null"}},
      {"shell_ready", R"({"uiMs":12.5})", {true, "null"}},
      {"shell_ready", "{}", {true, "null"}},
      {"shell_ready",
       R"({"uiMs":"x"})",
       {false,
        arg_error(
            R"(invalid args `uiMs` for command `shell_ready`: invalid type: string \"x\", expected f64)")}},
      {"shell_frame", "{}", {true, "null"}},
      {"shell_update_status", "{}", {true, R"({"state":"idle"})"}},
      {"shell_check_update", "{}", {false, R"("no network")"}},
      {"shell_install_update", "{}", {true, "null"}},
  };
  for (const Case& c : cases) {
    const auto answers = invoke(c.name, c.payload);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.answer) << c.name << " -> " << answers[0].json;
  }
  // Commands refused for their arguments, such as the count of -1, did not get this far. The file
  // link did: the shell is asked to open it and the refusal follows from there. 12.5 milliseconds
  // are logged as 12, and a ready without a time as the bare word.
  const std::vector<std::string> calls = {"badge 7",
                                          "notify Acme/general/Ana: hi",
                                          "test L B",
                                          "locale de",
                                          "open file:///etc/passwd",
                                          "autostart on",
                                          "ready 12",
                                          "ready",
                                          "frame"};
  EXPECT_EQ(shell.calls, calls);
}

}  // namespace
}  // namespace talvenor::bridge
