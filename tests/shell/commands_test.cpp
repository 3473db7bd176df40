// The shell's own IPC commands, through the dispatcher, against a recording App.

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <boost/asio/io_context.hpp>

#include "bridge/dispatch.hpp"
#include "common/log.hpp"
#include "shell/app.hpp"
#include "shell/detail/page_invoke.hpp"
#include "shell/native_texts.hpp"
#include "shell/notes.hpp"
#include "shell/updater.hpp"

namespace talvenor::shell {
namespace {

// The updater's state as setup registers it, without its periodic task and pointed at a port
// nothing listens on.
std::unique_ptr<Updates> idle_updates() {
  UpdaterConfig config = built_in_updater_config();
  config.origin = "https://127.0.0.1:9";
  config.program_file = "/nonexistent/morquel-talvenor";
  return std::move(Updates::create(config)).value();
}

// Appends the effects a command has on the desktop to `calls` as short texts, in order, so that a
// test compares one list. Labels, badge and note texts come from the shell's own text functions
// with the current text_row, so the language in use shows in the recorded text.
class RecordingApp : public App {
 public:
  ShellState state{std::chrono::steady_clock::now(), BenchMode::None};
  // Stays as constructed; the tests pass a null core to the dispatcher.
  CoreSlot core;
  std::vector<std::string> calls;

  ShellState& shell() override { return state; }
  CoreSlot& core_slot() override { return core; }
  Updates& updates() override { return *updater; }
  // Created together with the app, so updates() can dereference it from the first command on.
  std::unique_ptr<Updates> updater = idle_updates();
  void show_main_window() override { calls.push_back("show"); }
  void hide_main_window() override { calls.push_back("hide"); }
  void emit_to_main(std::string_view e) override { calls.push_back("emit " + std::string(e)); }
  void emit_to_all(std::string_view e, std::string) override {
    calls.push_back("emit " + std::string(e));
  }
  void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }
  void restart() override { calls.push_back("restart"); }
  void relabel_tray() override {
    calls.push_back("tray " + std::string(native_text(state.text_row, TextSlot::Quit)));
  }
  void set_unread_badge(std::uint32_t count) override {
    // Kept in the state as well as recorded, so that the count is still at hand when the badge has
    // to be drawn again without one.
    state.unread = count;
    calls.push_back("badge " + mention_text(state.text_row, count));
  }
  void show_message_notification(const Note& n) override {
    NoteTexts t = note_texts(state.text_row, n);
    calls.push_back("note " + t.title + " | " + t.body);
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    calls.push_back("open " + std::string(uri));
    return {};
  }
  std::expected<void, std::string> set_launch_at_login(bool enabled) override {
    // Fails before recording, so a refused change leaves no entry in `calls`.
    if (fail_login) return std::unexpected("read-only file system");
    calls.push_back(enabled ? "login on" : "login off");
    return {};
  }
  bool fail_login = false;
};

// `handled` is what the dispatcher returned; `ok` and `json` are filled by the resolver and keep
// their defaults if no answer came.
struct Answer {
  bool handled = false;
  bool ok = false;
  std::string json;
};

// Dispatches with no core and runs a spawned command to its end.
Answer invoke(App& app, std::string_view cmd, std::string_view payload) {
  boost::asio::io_context io;
  // Declared before the resolver so that it outlives it: the callback writes here, and a resolver
  // dropped unanswered calls it from its destructor.
  Answer a;
  bridge::Resolver reply([&a](bool ok, std::string json) {
    a.ok = ok;
    a.json = std::move(json);
  });
  a.handled =
      bridge::dispatch(bridge::Bridge{nullptr, &app, io.get_executor()}, cmd, payload, reply);
  // Returns once no work is left on the context, so an answer given by a spawned command is in `a`
  // before it is returned.
  io.run();
  return a;
}

TEST(ShellCommands, ArgumentErrors) {
  RecordingApp app;
  struct Case {
    std::string_view cmd, payload, error;
  };
  const Case cases[] = {
      {"shell_set_badge", "{}",
       R"("invalid args `count` for command `shell_set_badge`: command shell_set_badge missing required key count")"},
      {"shell_set_badge", R"({"count":-1})",
       "invalid args `count` for command `shell_set_badge`: "},
      {"shell_set_launch_at_login", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `shell_set_launch_at_login`: "},
      {"shell_ready", R"({"uiMs":"12"})", "invalid args `uiMs` for command `shell_ready`: "},
      {"shell_notify", R"({"note":{"accountId":"a"}})",
       "invalid args `note` for command `shell_notify`: "},
      {"shell_test_notification", R"({"label":"x"})", "missing required key body"},
  };
  // A row passes when its error is found anywhere in the answer. Those ending in ": " pin the
  // command and argument names and leave the wording of the parse error open.
  for (const Case& c : cases) {
    Answer a = invoke(app, c.cmd, c.payload);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_NE(a.json.find(c.error), std::string::npos) << a.json;
  }
  // None of the refused commands got as far as touching the app.
  EXPECT_TRUE(app.calls.empty());
  // Names match whole and by case: a capital S or a missing last letter leaves the command to
  // nobody.
  EXPECT_FALSE(invoke(app, "Shell_ready", "{}").handled);
  EXPECT_FALSE(invoke(app, "shell_read", "{}").handled);
  Answer core = invoke(app, "core_accounts", "{}");
  // A core command is still answered when there is no core, with an error object in place of a
  // plain text.
  EXPECT_EQ(core.json, R"({"code":"INTERNAL","message":"the core did not start"})");
}

TEST(ShellCommands, LocaleRelabelsAndKeepsTheCount) {
  RecordingApp app;
  EXPECT_TRUE(invoke(app, "shell_set_badge", R"({"count":3})").ok);
  // The payload has no count, yet the badge is drawn again with the 3 set before. The region in
  // "de-DE" does not keep the German texts from being chosen.
  Answer a = invoke(app, "shell_set_locale", R"({"locale":"de-DE"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  // The first text is Dutch, the language the state starts in; the tray and the second badge
  // follow in German, in that order.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"badge 3 vermeldingen", "tray Beenden",
                                                 "badge 3 Erwähnungen"}));
}

TEST(ShellCommands, Notifications) {
  RecordingApp app;
  // Chosen by hand because the state does not start in English.
  app.state.text_row = kEnglishRow;
  EXPECT_TRUE(
      invoke(
          app, "shell_notify",
          R"({"note":{"accountId":"a","channelId":"c","company":"Acme","channel":"general","author":"Ana","body":" hi ","sound":false,"reminder":true}})")
          .ok);
  EXPECT_TRUE(invoke(app, "shell_test_notification", R"({"label":"Test","body":"It works"})").ok);
  // The spaces around " hi " are gone, and the reminder flag adds a word to the title. The test
  // notification uses its label twice, as the channel and as the author.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"note Acme: reminder, general | Ana: hi",
                                                 "note morquel Talvenor: Test | Test: It works"}));
}

TEST(ShellCommands, OutsideLinksAndLogin) {
  RecordingApp app;
  // The scheme is checked before the app is asked, so this link leaves no "open" entry in the list
  // compared at the end.
  Answer refused = invoke(app, "shell_open_external", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(refused.json,
            R"({"code":"VALIDATION_ERROR","message":"only http, https and mailto links open"})");
  EXPECT_TRUE(invoke(app, "shell_open_external", R"({"url":" https://example.com "})").ok);
  EXPECT_TRUE(invoke(app, "shell_set_launch_at_login", R"({"enabled":true})").ok);
  // From here the app refuses the change, and its error text becomes the message of an INTERNAL
  // error. No "login off" is recorded.
  app.fail_login = true;
  Answer failed = invoke(app, "shell_set_launch_at_login", R"({"enabled":false})");
  EXPECT_EQ(failed.json, R"({"code":"INTERNAL","message":"read-only file system"})");
  // The desktop gets the link the gate checked, not the text around it.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"open https://example.com", "login on"}));
}

TEST(ShellCommands, UpdaterBeforeAnyCheck) {
  RecordingApp app;
  // The version is spelled out, so this text has to change whenever the reported version does.
  constexpr std::string_view kIdle =
      R"({"state":"idle","currentVersion":"0.1.11","version":null,"notes":null})";
  EXPECT_EQ(invoke(app, "shell_update_status", "{}").json, kIdle);
  // Installing needs an earlier check that found something. The refusal is a bare JSON string, and
  // the status asked for again below shows that the state did not move.
  Answer a = invoke(app, "shell_install_update", "{}");
  EXPECT_TRUE(a.handled);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("Check for an update first")");
  EXPECT_EQ(invoke(app, "shell_update_status", "{}").json, kIdle);
  EXPECT_TRUE(app.calls.empty());  // no "shell:update" either
}

TEST(ShellCommands, ReadyActsOnceAndFrameOnlyAfterWarmStart) {
  RecordingApp app;
  // Must exist before the first command, since the entry under test is written while that command
  // runs.
  common::LogCapture log;
  EXPECT_TRUE(invoke(app, "shell_ready", R"({"uiMs":12.5})").ok);
  // Repeating the command succeeds but logs nothing more, and shell_frame is accepted as quietly.
  // The single entry counted below proves both.
  EXPECT_TRUE(invoke(app, "shell_ready", "{}").ok);
  EXPECT_TRUE(invoke(app, "shell_frame", "{}").ok);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "usable list painted");
  // The number sent as uiMs arrives as the text of a log field; the second call, which has none,
  // adds no entry.
  EXPECT_EQ(entries[0].field("ui_ms"), "12.5");
  EXPECT_TRUE(app.calls.empty());
}

}  // namespace
}  // namespace talvenor::shell

namespace talvenor::shell {
namespace {

TEST(Replies, AnsweredOnceAndNeverLeftPending) {
  std::vector<std::pair<bool, std::string>> answers;
  auto record = [&answers](bool ok, std::string json) {
    answers.emplace_back(ok, std::move(json));
  };
  {
    // The first answer wins: the reject that follows is dropped, and so is the destructor's own
    // answer.
    bridge::Resolver r(record);
    r.resolve("1");
    r.reject("2");
  }
  {
    // Moving hands over the duty to answer. The emptied resolver stays silent and `moved`,
    // destroyed unanswered, rejects once, so the two blocks give exactly two answers.
    bridge::Resolver r(record);
    bridge::Resolver moved(std::move(r));
  }
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{
                         {true, "1"}, {false, "\"the command ended without an answer\""}}));
}

// The page's invokes as the window reads them, made by a bare JavaScript context (run directly,
// the program needs UBSAN_OPTIONS=suppressions=tests/shell/ubsan.supp, as CTest gives it).
TEST(ShellCommands, PageInvokes) {
  // Stands in for the real commands. Returning false says the name is unknown, from which the
  // caller makes the "not found" answer; returning true means the resolver has been used.
  struct Commands final : CommandHandler {
    std::vector<std::string> taken;
    bool handle(std::string_view cmd, std::string_view payload, bridge::Resolver& r) override {
      // Answers with something other than null, so that a dropped answer can be told from one sent
      // whole.
      if (cmd == "core_set_active") {
        r.resolve(R"({"sections":[]})");
        return true;
      }
      if (cmd == "core_refuse") {
        r.reject(R"({"code":"NOT_FOUND","message":"unknown account"})");
        return true;
      }
      if (cmd != "core_accounts") return false;
      // Only this command is noted, with its payload as received, so the list shows which messages
      // got through the checks.
      taken.push_back(std::string(cmd) + " " + std::string(payload));
      r.resolve("null");
      return true;
    }
  } commands;
  struct Case {
    // The outer parentheses are part of the script: without them JavaScript would take the opening
    // brace for a block and not an object.
    std::string_view script;
    std::string_view answer;  // the JSON rejected, or "null" when the commands took it
  };
  const Case cases[] = {
      {R"(({cmd: "core_accounts", payload: {a: 1}}))", "null"},
      {R"(({cmd: "core_accounts"}))", "null"},
      // A NUL does not end the name: the command is unknown.
      {R"(({cmd: "core_accounts\0x", payload: {}}))",
       R"("command core_accounts\u0000x not found")"},
      {R"(({cmd: "core_accounts\0"}))", R"("command core_accounts\u0000 not found")"},
      {R"(({cmd: "nope"}))", R"("command nope not found")"},
      {R"(({cmd: "core_accounts", payload: [1]}))",
       R"("invalid args for command `core_accounts`: the payload is not a JSON object")"},
      {R"(({cmd: ""}))", R"("invalid invoke: expected {cmd, payload}")"},
      {R"(({cmd: 7}))", R"("invalid invoke: expected {cmd, payload}")"},
      {R"("core_accounts")", R"("invalid invoke: expected {cmd, payload}")"},
      // An answer the page does not read is not sent whole; a failure is.
      {R"(({cmd: "core_set_active", payload: {}, discard: true}))", "null"},
      {R"(({cmd: "core_refuse", payload: {}, discard: true}))",
       R"({"code":"NOT_FOUND","message":"unknown account"})"},
      {R"(({cmd: "nope", discard: true}))", R"("command nope not found")"},
  };
  JSCContext* js = jsc_context_new();
  for (const Case& c : cases) {
    // The length goes along because a string_view does not promise a terminating NUL. The returned
    // value belongs to the caller and is released below.
    JSCValue* msg = jsc_context_evaluate(js, c.script.data(), static_cast<gssize>(c.script.size()));
    std::optional<std::pair<bool, std::string>> got;
    {
      // The inner scope ends the resolver before `got` is examined, so an answer given by its
      // destructor would be seen as well.
      bridge::Resolver reply([&](bool ok, std::string json) { got.emplace(ok, std::move(json)); });
      detail::invoke_from_page(msg, commands, reply);
    }
    g_object_unref(msg);
    ASSERT_TRUE(got) << c.script;
    // Every row expecting "null" must be resolved and every other one rejected, including those
    // with discard set, where a failure keeps its full text.
    EXPECT_EQ(got->first, c.answer == "null") << c.script;
    EXPECT_EQ(got->second, c.answer) << c.script;
  }
  // Anything but true keeps the answer.
  for (std::string_view script : {R"(({cmd: "core_set_active", discard: 1}))",
                                   R"(({cmd: "core_set_active", discard: "true"}))",
                                   R"(({cmd: "core_set_active", discard: false}))"}) {
    JSCValue* msg = jsc_context_evaluate(js, script.data(), static_cast<gssize>(script.size()));
    std::optional<std::pair<bool, std::string>> got;
    {
      bridge::Resolver reply([&](bool ok, std::string json) { got.emplace(ok, std::move(json)); });
      detail::invoke_from_page(msg, commands, reply);
    }
    g_object_unref(msg);
    // The number 1, the text "true" and false each get the whole answer, so discard is not judged
    // by JavaScript truthiness.
    EXPECT_EQ(got, std::make_pair(true, std::string(R"({"sections":[]})"))) << script;
  }
  g_object_unref(js);
  // Of all the scripts only the first two got this far: a missing payload arrives as {}, and names
  // with a NUL or an array payload never reach the noted command.
  EXPECT_EQ(commands.taken,
            (std::vector<std::string>{R"(core_accounts {"a":1})", "core_accounts {}"}));
}

}  // namespace
}  // namespace talvenor::shell
