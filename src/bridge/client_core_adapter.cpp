/*
 * Adapts manager::ClientCore and an optional manager::SignIns to the bridge's Core interface.
 * Synchronous methods work on the calling thread and return their result directly. Most
 * asynchronous ones build a command task and pass it to on_core, which runs it on the core's
 * executor and brings the result back to the awaiting coroutine. Some commands already yield text,
 * while others yield a typed view that is turned into text here after the await. The free
 * functions at the end convert preferences and drafts between bridge and engine types, and
 * adapt_client_core hands out the adapter as a shared Core.
 */
#include "bridge/client_core_adapter.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "features/apps/commands.hpp"
#include "codec/json_writer.hpp"
#include "engine/commands.hpp"
#include "features/calls/calendar.hpp"
#include "bridge/view_commands_lists.hpp"
#include "bridge/view_commands_window.hpp"
#include "features/calls/calls.hpp"
#include "features/channels/browse.hpp"
#include "features/files/download.hpp"
#include "features/files/drive_commands.hpp"
#include "features/files/export.hpp"
#include "features/files/upload.hpp"
#include "features/channels/changes.hpp"
#include "features/channels/conversations.hpp"
#include "features/channels/details.hpp"
#include "features/channels/members.hpp"
#include "features/channels/membership.hpp"
#include "features/messages/app_commands.hpp"
#include "features/guests/requests.hpp"
#include "features/guests/ui_context.hpp"
#include "features/messages/commands.hpp"
#include "features/messages/complete.hpp"
#include "features/messages/search/server_search.hpp"
#include "manager/active_channel.hpp"
#include "manager/core_commands.hpp"
#include "manager/removal.hpp"

namespace talvenor::bridge {
namespace {

namespace apps = features::apps;
namespace calls = features::calls;
namespace messages = features::messages;
namespace channels = features::channels;
namespace files = features::files;

// Takes the reference by value so that its strings can be moved out rather than copied. The values
// are matched by position, so their order must follow model::DriveFile.
model::DriveFile to_drive_file(FileRef f) {
  return {std::move(f.drive), f.node_id, f.version, std::move(f.name), f.size, std::move(f.mime),
          std::move(f.thumb), f.received, f.delete_after};
}

// The sign-in commands, offered only with the sign-in flows.
constexpr std::array<std::string_view, 4> kSignIn = {"core_begin_sign_in", "core_device_sign_in",
                                                     "core_confirm_sign_in", "core_cancel_sign_in"};

// Holds shared ownership of the core and, if given, of the sign-in flows. Synchronous calls pass
// the core as a plain reference, because they are done before the method returns. Asynchronous
// commands are given the shared pointer instead, since their work goes on after the method has
// returned its task.
class ClientCoreAdapter final : public Core {
 public:
  ClientCoreAdapter(std::shared_ptr<manager::ClientCore> core,
                    std::shared_ptr<manager::SignIns> sign_ins)
      : core_(std::move(core)), sign_ins_(std::move(sign_ins)) {}

  // With sign-in flows the answer is true for whatever name is asked, known or not. Without them
  // only the names in kSignIn are refused: "core_cancel_sign_in" is found in the array and gives
  // false, while a name outside it reaches end() and gives true.
  bool offers(std::string_view command) const override {
    return sign_ins_ || std::find(kSignIn.begin(), kSignIn.end(), command) == kSignIn.end();
  }

  state::Result<std::string> set_active(const common::Uuid& account_id) override {
    return set_active_account(*core_, account_id);
  }

  state::Result<views::AccountsView> accounts() override { return core_->build_accounts_view(); }
  state::Result<Preferences> preferences() override {
    return build_preferences(core_->prefs_snapshot());
  }
  // The lambda holds prefs by reference, so update_prefs has to run it before this method returns.
  state::Result<void> set_preferences(Preferences prefs) override {
    auto stored = core_->update_prefs(
        [&](manager::LocalPrefs& local) { apply_preferences(prefs, local); });
    // Whether the meeting status is published may have changed.
    core_->calendar_wake().raise();
    // The wake above is raised even when storing failed; the caller learns of the failure only
    // from this result.
    return stored;
  }
  void set_utc_offset(std::int32_t minutes) override { core_->set_utc_offset_minutes(minutes); }
  void network_changed() override { core_->network_changed(); }
  void offer_typing(const common::Uuid& account_id, const common::Uuid& channel_id) override {
    // Only a running runtime takes the notice; a full queue drops it.
    auto runtime = core_->lookup_account(account_id);
    // An account without a runtime ends the call quietly, as the void return leaves no way to
    // report it.
    if (!runtime) return;
    (void)engine::try_send_command(runtime->commands,
                                   engine::cmd::Typing{std::nullopt, channel_id});
  }
  // This method shares its name with the namespace alias messages. Calls such as
  // messages::core_send still reach the namespace, because lookup of a name before :: ignores
  // functions. The same holds for apps further down.
  state::Result<std::string> messages(const WindowArgs& args) override {
    return core_messages(*core_, args);
  }
  state::Result<std::string> thread(const ThreadArgs& args) override {
    return core_thread(*core_, args);
  }
  state::Result<std::string> everything() override { return core_everything(*core_); }
  state::Result<std::string> search(const std::string& query) override {
    return core_search(*core_, query);
  }

  // Without sign-in flows offers() refuses these, so they are never reached.
  state::Result<void> cancel_sign_in(const common::Uuid& id) override {
    sign_ins_->cancel_sign_in(id);
    // An empty result means success, so the caller is told the cancel worked whether or not the id
    // matched a running flow.
    return {};
  }
  // The three sign-in tasks are awaited directly and not through on_core, so they start on the
  // caller's executor. The email is owned by this coroutine's frame until it is moved on, which is
  // why it arrives by value.
  Task<views::SignInState> begin_sign_in(std::string email) override {
    co_return co_await sign_ins_->begin_sign_in(std::move(email));
  }
  Task<views::SignInState> device_sign_in(common::Uuid id) override {
    co_return co_await sign_ins_->device_sign_in(id);
  }
  Task<common::Uuid> confirm_sign_in(common::Uuid id) override {
    co_return co_await sign_ins_->confirm_sign_in(id);
  }
  // Like the sign-in tasks, this one is awaited on the caller's executor and not spawned on the
  // core's.
  Task<void> sign_out(common::Uuid account_id) override {
    auto signing_out = manager::core_sign_out(core_, account_id);
    // An awaitable can only be moved, so a named one needs std::move before co_await accepts it.
    co_return co_await std::move(signing_out);
  }
  // Not a coroutine itself: access() and the command's arguments are evaluated during the call, on
  // the caller's thread. Only the returned task, once awaited, moves over to the core's executor.
  // The other methods that simply return on_core(...) work the same way.
  Task<std::string> devices(common::Uuid account_id) override {
    return on_core(manager::devices_command(access(), account_id));
  }
  Task<void> revoke_device(common::Uuid account_id, common::Uuid device_id) override {
    return on_core(manager::revoke_device_command(access(), account_id, device_id));
  }
  Task<void> set_server_prefs(AccountServerPrefs prefs) override {
    return on_core(manager::set_server_prefs_command(access(), std::move(prefs)));
  }
  Task<void> set_status(StatusArgs status) override {
    return on_core(manager::set_status_command(access(), status.account_id, std::move(status.text),
                                               std::move(status.emoji), status.until));
  }
  Task<void> set_dnd(DndArgs dnd) override {
    return on_core(manager::set_dnd_command(access(), dnd.account_id, dnd.until));
  }
  Task<std::string> search_server(common::Uuid account_id, std::string query) override {
    return on_core(features::messages::core_search_server(core_, account_id, std::move(query)));
  }
  Task<std::string> complete(common::Uuid account_id, common::Uuid channel_id,
                             std::string prefix) override {
    return on_core(
        features::messages::core_complete(core_, account_id, channel_id, std::move(prefix)));
  }

  // The draft is converted during the call, before any work reaches the core's executor. The
  // argument struct is gone once this method returns, so a command task must own whatever it needs
  // later; that is why the larger members are moved into it.
  Task<common::Uuid> send(SendArgs a) override {
    return on_core(messages::core_send(core_, a.account_id, a.channel_id,
                                       to_engine_draft(std::move(a.draft))));
  }
  Task<void> edit(EditArgs a) override {
    return on_core(messages::core_edit(core_, a.account_id, a.channel_id, a.seq,
                                       std::move(a.body)));
  }
  Task<void> delete_message(SeqArgs a) override {
    return on_core(messages::core_delete(core_, a.account_id, a.channel_id, a.seq));
  }
  Task<void> react(ReactArgs a) override {
    return on_core(messages::core_react(core_, a.account_id, a.channel_id, a.seq,
                                        std::move(a.emoji), a.add));
  }
  Task<void> retry(KeyArgs a) override {
    return on_core(messages::core_retry(core_, a.account_id, a.key));
  }
  Task<void> discard(KeyArgs a) override {
    return on_core(messages::core_discard(core_, a.account_id, a.key));
  }
  Task<void> send_now(KeyArgs a) override {
    return on_core(messages::core_send_now(core_, a.account_id, a.key));
  }
  Task<void> set_draft(DraftArgs a) override {
    return on_core(messages::core_set_draft(core_, a.account_id, a.channel_id,
                                            std::move(a.text), a.thread_root));
  }
  Task<void> mark_read(SeqArgs a) override {
    return on_core(messages::core_mark_read(core_, a.account_id, a.channel_id, a.seq));
  }
  Task<void> mark_unread(SeqArgs a) override {
    return on_core(messages::core_mark_unread(core_, a.account_id, a.channel_id, a.seq));
  }
  Task<void> mark_thread_read(ThreadReadArgs a) override {
    return on_core(
        messages::core_mark_thread_read(core_, a.account_id, a.channel_id, a.root_seq, a.seq));
  }
  Task<void> save(SaveArgs a) override {
    return on_core(messages::core_save(core_, a.account_id, a.channel_id, a.seq, a.remind_at));
  }
  Task<void> unsave(SeqArgs a) override {
    return on_core(messages::core_unsave(core_, a.account_id, a.channel_id, a.seq));
  }
  Task<std::string> pins(ChannelArgs a) override {
    return on_core(messages::core_pins(core_, a.account_id, a.channel_id));
  }
  Task<void> pin(PinArgs a) override {
    return on_core(messages::core_pin(core_, a.account_id, a.channel_id, a.seq, a.pinned));
  }

  // A coroutine, unlike its one-line neighbours, because it has work of its own before and after
  // starting the core's task. The lookup itself runs on the caller's executor.
  Task<std::string> channel(ChannelArgs a) override {
    auto details = channels::resolve_channel(*core_, a.account_id, a.channel_id);
    // This return has to come before the spawn below, so that a channel which cannot be resolved
    // is not made the active one.
    if (!details) co_return std::unexpected(std::move(details).error());
    // Nothing waits for it: the answer does not say whether the runtime took the channel.
    boost::asio::co_spawn(core_->executor(),
                          manager::set_active_channel(core_, a.account_id, a.channel_id),
                          boost::asio::detached);
    // Written from the details resolved above, so the answer is the same however the spawned task
    // ends; detached discards its outcome.
    co_return channels::write_channel_details_view(*details);
  }
  Task<void> update_channel(UpdateChannelArgs a) override {
    // The patch is checked before anything is sent: when channel_patch refuses the fields, its
    // error goes back and no task is started on the core. The arguments live in this coroutine's
    // frame, so they stay valid across the await below.
    auto patch = channels::channel_patch(a.name, a.topic, a.is_private);
    if (!patch) co_return std::unexpected(std::move(patch).error());
    co_return co_await on_core(
        channels::update_channel(core_, a.account_id, a.channel_id, std::move(*patch)));
  }
  Task<void> archive_channel(ArchiveArgs a) override {
    return on_core(channels::archive_channel(core_, a.account_id, a.channel_id, a.archived));
  }
  Task<void> leave_channel(ChannelArgs a) override {
    return on_core(channels::leave_channel(core_, a.account_id, a.channel_id));
  }
  Task<void> join_channel(ChannelArgs a) override {
    return on_core(channels::join_channel(core_, a.account_id, a.channel_id));
  }
  // The command yields a typed view, so this has to be a coroutine that waits for it and then
  // writes the text. By then control is back on the caller's executor, which keeps the writing off
  // the core's thread.
  Task<std::string> browse_channels(BrowseArgs a) override {
    auto view = co_await on_core(
        channels::browse_channels(core_, a.account_id, std::move(a.query)));
    // The awaited result and the one returned here hold different value types, so the error must
    // be moved into a new unexpected rather than returning the result as it is.
    if (!view) co_return std::unexpected(std::move(view).error());
    co_return channels::write_browse_view(*view);
  }
  Task<common::Uuid> open_conversation(ConversationArgs a) override {
    return on_core(channels::open_conversation(core_, a.account_id, std::move(a.people)));
  }
  Task<common::Uuid> create_channel(CreateChannelArgs a) override {
    // Filled by position. The privacy flag stands before the topic here, whereas channel_patch in
    // update_channel takes it after the topic.
    channels::NewChannel input{std::move(a.input.name), a.input.is_private,
                               std::move(a.input.topic), std::move(a.input.members)};
    return on_core(channels::create_channel(core_, a.account_id, std::move(input), std::nullopt));
  }
  Task<void> set_membership(MembershipArgs a) override {
    // Also filled by position, with the section, notify, muted and hidden values all passed on
    // together as one set of settings.
    engine::MembershipSettings settings{std::move(a.settings.sidebar_section), a.settings.notify,
                                        a.settings.muted, a.settings.hidden};
    return on_core(
        channels::set_membership(core_, a.account_id, a.channel_id, std::move(settings)));
  }
  Task<std::string> channel_members(ChannelArgs a) override {
    auto view = co_await on_core(channels::list_channel_members(core_, a.account_id, a.channel_id));
    if (!view) co_return std::unexpected(std::move(view).error());
    co_return channels::write_channel_members_view(*view);
  }
  Task<void> add_members(AddMembersArgs a) override {
    return on_core(
        channels::add_channel_members(core_, a.account_id, a.channel_id, std::move(a.users)));
  }
  Task<void> remove_member(RemoveMemberArgs a) override {
    return on_core(
        channels::remove_channel_member(core_, a.account_id, a.channel_id, a.user_id));
  }

  Task<std::string> start_call(ChannelArgs a) override {
    auto started = co_await on_core(calls::core_start_call(core_, a.account_id, a.channel_id));
    if (!started) co_return std::unexpected(std::move(started).error());
    // Both JSON writers used in this class append to a string they are given, so it must be
    // declared first and outlive the writer.
    std::string out;
    codec::write_json_record(*started, out);
    co_return out;
  }
  Task<void> answer_call(CallArgs a) override {
    return on_core(calls::core_answer_call(core_, a.account_id, a.channel_id, a.call_id));
  }
  Task<void> decline_call(CallArgs a) override {
    return on_core(calls::core_decline_call(core_, a.account_id, a.channel_id, a.call_id,
                                            std::move(a.reply)));
  }
  Task<void> cancel_call(CallArgs a) override {
    return on_core(calls::core_cancel_call(core_, a.account_id, a.channel_id, a.call_id));
  }
  // Has three outcomes: a failed command returns its error, a successful one without an answer
  // returns the JSON text null, and one with an answer returns its name as a JSON string.
  Task<std::string> event_answer(EventArgs a) override {
    auto answer = co_await on_core(calls::core_event_answer(core_, a.account_id, std::move(a.uid),
                                                            a.starts_at, a.ends_at));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // Tests the inner value, the outer result having been checked above. No answer counts as
    // success, so it must not be reported as an error.
    if (!*answer) co_return std::string("null");
    std::string out;
    codec::JsonWriter w(out);
    // The first star opens the result and the second the optional answer. The enumerator's number
    // is the index into names, so a value of 1 picks names[1]; the table must have an entry for
    // each enumerator, in the same order.
    w.string(codec::EnumTraits<calls::EventAnswer>::names[static_cast<std::size_t>(**answer)]);
    co_return out;
  }
  Task<void> respond_to_event(EventArgs a) override {
    // The cast goes by number, so InvitationAnswer and calls::EventAnswer must keep matching
    // values: 1 in the first becomes 1 in the second. An unset answer turns into
    // InvitationAnswer{}, which is the enumerator with value 0.
    const auto answer = static_cast<calls::EventAnswer>(a.answer.value_or(InvitationAnswer{}));
    return on_core(calls::core_respond_to_event(core_, a.account_id, std::move(a.uid),
                                                a.starts_at, a.ends_at, answer));
  }
  Task<std::string> schedule_meeting(MeetingArgs a) override {
    calls::MeetingPlan plan{std::move(a.draft.title), a.draft.starts_at, a.draft.ends_at,
                            std::move(a.draft.attendees), a.draft.with_meet};
    auto planned = co_await on_core(
        calls::core_schedule_meeting(core_, a.account_id, a.channel_id, std::move(plan)));
    if (!planned) co_return std::unexpected(std::move(planned).error());
    co_return calls::write_meeting_scheduled_view(*planned);
  }
  Task<std::string> free_busy(RangeArgs a) override {
    auto view =
        co_await on_core(calls::core_free_busy(core_, a.account_id, a.channel_id, a.from, a.to));
    if (!view) co_return std::unexpected(std::move(view).error());
    co_return calls::write_free_busy_view(*view);
  }

  Task<std::string> apps(AccountArgs a) override {
    return on_core(apps::core_apps(core_, a.account_id));
  }
  Task<std::string> create_app(CreateAppArgs a) override {
    return on_core(
        apps::core_create_app(core_, a.account_id, std::move(a.name), std::move(a.request_url)));
  }
  Task<std::string> import_app_manifest(ManifestArgs a) override {
    return on_core(apps::core_import_app_manifest(core_, a.account_id, std::move(a.manifest)));
  }
  Task<std::string> update_app(UpdateAppArgs a) override {
    return on_core(apps::core_update_app(core_, a.account_id, a.app_id, std::move(a.settings)));
  }
  Task<void> delete_app(AppArgs a) override {
    return on_core(apps::core_delete_app(core_, a.account_id, a.app_id));
  }
  Task<std::string> webhooks(ChannelArgs a) override {
    return on_core(apps::core_webhooks(core_, a.account_id, a.channel_id));
  }
  Task<std::string> create_webhook(CreateWebhookArgs a) override {
    return on_core(
        apps::core_create_webhook(core_, a.account_id, a.channel_id, std::move(a.name)));
  }
  Task<void> delete_webhook(WebhookArgs a) override {
    return on_core(apps::core_delete_webhook(core_, a.account_id, a.webhook_id));
  }
  Task<std::string> commands(ChannelArgs a) override {
    return on_core(messages::core_commands(core_, a.account_id, a.channel_id));
  }
  Task<std::string> run_command(RunCommandArgs a) override {
    return on_core(messages::core_run_command(core_, a.account_id, a.channel_id,
                                              std::move(a.command), std::move(a.text),
                                              a.thread_root_seq));
  }
  Task<void> card_action(CardActionArgs a) override {
    return on_core(messages::core_card_action(core_, a.account_id, a.channel_id, a.seq,
                                              std::move(a.action_id), std::move(a.block_id),
                                              std::move(a.value)));
  }

  // This and the other methods here that return state::Result build their text on the calling
  // thread without on_core, so there is no await and the result is complete on return.
  state::Result<std::string> sidebar(const common::Uuid& account_id) override {
    return sidebar_view_json(*core_, account_id);
  }
  state::Result<std::string> channel_info(const ChannelArgs& a) override {
    return channel_details_json(*core_, a);
  }
  state::Result<std::string> quick_switch(const std::string& query) override {
    return quick_switch_view_json(*core_, query);
  }
  state::Result<std::string> saved(const common::Uuid& account_id) override {
    return saved_items_json(*core_, account_id);
  }
  state::Result<std::string> scheduled(const common::Uuid& account_id) override {
    return scheduled_messages_json(*core_, account_id);
  }
  state::Result<std::string> draft(const DraftKeyArgs& a) override { return draft_json(*core_, a); }
  state::Result<std::string> message_source(const SourceArgs& a) override {
    return message_source_json(*core_, a);
  }
  state::Result<std::string> message_link(const SeqArgs& a) override {
    return message_link_json(*core_, a);
  }
  state::Result<std::string> resolve_link(const std::string& url) override {
    return resolve_link_json(*core_, url);
  }
  Task<std::string> guest_operation(GuestArgs a) override {
    return on_core(features::guests::run_guest_operation(core_, a.account_id, std::move(a.action),
                                                         std::move(a.request)));
  }
  // The callback is handed on without being called here. It is held by reference, so it may be
  // used only until this method returns.
  state::Result<std::string> guest_ui_context(
      const std::function<std::optional<std::string>()>& take_invitation) override {
    return features::guests::guest_ui_context_json(*core_, take_invitation);
  }

  // The file transfers return IpcTask instead of Task, which selects the second on_core overload.
  IpcTask<std::string> upload_data(UploadArgs a) override {
    return on_core(files::core_upload_data(core_, a.account_id, a.channel_id, std::move(a.name),
                                           std::move(a.mime), std::move(a.data)));
  }
  // The file reference is converted and the dialog moved during the call, so the command receives
  // both before it starts on the core's executor.
  IpcTask<bool> download_file(DownloadArgs a, SaveDialogPtr dialog) override {
    return on_core(files::core_download_file(core_, std::move(dialog), a.account_id,
                                             a.channel_id, to_drive_file(std::move(a.file))));
  }
  IpcTask<bool> export_channel(ChannelArgs a, SaveDialogPtr dialog) override {
    return on_core(
        files::core_export_channel(core_, std::move(dialog), a.account_id, a.channel_id));
  }
  Task<std::string> drive_folder(FolderArgs a) override {
    return on_core(files::core_drive_folder(core_, a.account_id, a.folder));
  }
  Task<std::string> pick_from_drive(NodeArgs a) override {
    return on_core(files::core_pick_from_drive(core_, a.account_id, a.channel_id, a.node_id));
  }
  Task<void> grant_drive_access(NodeArgs a) override {
    return on_core(files::core_grant_drive_access(core_, a.account_id, a.channel_id, a.node_id));
  }

 private:
  // Built anew from core_ for each command that needs it, so the adapter keeps no access object
  // that could go stale.
  manager::AccountAccess access() const { return manager::account_access(core_); }
  // Runtime commands are sent from the core's own thread; the answer comes back to the caller's.
  template <class T>
  Task<T> on_core(Task<T> task) {
    // Asio runs the task on the core's executor and resumes this coroutine on its own one.
    // Ordinary failures travel inside the result and pass through untouched, while an exception
    // thrown by the task is rethrown at this co_await. core_ is read through this when the
    // coroutine first runs, so the adapter must still be alive at that point.
    co_return co_await boost::asio::co_spawn(core_->executor(), std::move(task),
                                             boost::asio::use_awaitable);
  }
  // The same steps for IpcTask, a distinct type from which the overload above cannot deduce T. A
  // change to one body most likely belongs in the other too.
  template <class T>
  IpcTask<T> on_core(IpcTask<T> task) {
    co_return co_await boost::asio::co_spawn(core_->executor(), std::move(task),
                                             boost::asio::use_awaitable);
  }

  // Must not be null, as the methods use it without testing it.
  std::shared_ptr<manager::ClientCore> core_;
  // May be null, which means there are no sign-in flows. It is set only in the constructor, so the
  // answers of offers() stay the same for the adapter's whole life.
  std::shared_ptr<manager::SignIns> sign_ins_;
};

}  // namespace

// Splits the snapshot into two parallel lists for manager::build_preferences, where server[i]
// belongs to ids[i]. With no accounts both lists are empty and only the local preferences carry
// content.
Preferences build_preferences(const manager::ClientCore::PrefsSnapshot& snapshot) {
  std::vector<common::Uuid> ids;
  std::vector<std::optional<AccountServerPrefs>> server;
  // Each turn pushes exactly one entry to both lists, even if the optional is empty. For accounts
  // A and B where only B has server preferences, the lists are {A, B} and {nullopt, prefs of B};
  // skipping the empty entry would give B's preferences to A.
  for (const auto& account : snapshot.accounts) {
    ids.push_back(account.id);
    server.push_back(manager::server_prefs_snapshot(account.id, account.me));
  }
  return manager::build_preferences(snapshot.prefs, ids, server);
}

// Note the swapped order: the source comes first here, but the target comes first in the manager
// function. The changes are made in place in local.
void apply_preferences(const Preferences& prefs, manager::LocalPrefs& local) {
  manager::apply_preferences(local, prefs);
}

// Takes the draft by value and empties it, moving text, files and cards across. Files and cards
// keep their order, which is split by kind only between the two lists: two files and one card give
// two entries in out.files and one in out.cards.
features::messages::Draft to_engine_draft(Draft draft) {
  features::messages::Draft out;
  out.body = std::move(draft.body);
  out.thread_root_seq = draft.thread_root_seq;
  out.send_at = draft.send_at;
  for (FileRef& f : draft.files)
    out.files.push_back(to_drive_file(std::move(f)));
  for (DraftCard& c : draft.cards) {
    // get_if returns null when the card holds another alternative, so this one test both picks the
    // branch and gives access to the call.
    if (auto* call = std::get_if<draft_card::Call>(&c.value)) {
      out.cards.emplace_back(model::CallCard{std::move(call->url), call->started_at});
    } else {
      // Reached for every card that is not a call. std::get throws std::bad_variant_access if the
      // card is not an event either, so a new kind of card needs its own branch before this one.
      auto& e = std::get<draft_card::Event>(c.value);
      out.cards.emplace_back(model::EventCard{std::move(e.uid), std::move(e.title), e.starts_at,
                                              e.ends_at, e.all_day, std::move(e.location),
                                              std::move(e.meet_url), std::move(e.organizer)});
    }
  }
  return out;
}

// The returned pointer shares ownership of both arguments. Passing a null sign_ins is allowed and
// makes offers() refuse the four sign-in commands; core has to be a real object.
std::shared_ptr<Core> adapt_client_core(std::shared_ptr<manager::ClientCore> core,
                                        std::shared_ptr<manager::SignIns> sign_ins) {
  return std::make_shared<ClientCoreAdapter>(std::move(core), std::move(sign_ins));
}

}  // namespace talvenor::bridge
