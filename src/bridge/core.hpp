#pragma once
// The bridge's way to the client core: the operations the dispatcher routes now, and the
// once-set slot the shell fills when the core has started. An empty slot answers every core
// command with "the core did not start".
//
// Thread rules: the inline operations run on the thread that delivered the invoke and must not
// wait for the network; the awaitable ones run on the asynchronous runtime. The slot may be read
// from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/args.hpp"
#include "features/files/save_dialog.hpp"
#include "state/core_error.hpp"
#include "views/core_event.hpp"

namespace talvenor::bridge {

template <class T>
using Task = boost::asio::awaitable<state::Result<T>>;
// For commands some of whose failures are error objects built directly.
template <class T>
using IpcTask = boost::asio::awaitable<features::files::IpcResult<T>>;
using SaveDialogPtr = std::shared_ptr<features::files::SaveDialog>;

class Core {
 public:
  virtual ~Core() = default;

  // False for a command whose feature this core does not have yet: the dispatcher then answers
  // it as an unbuilt one, after reading its arguments.
  virtual bool offers(std::string_view /*command*/) const { return true; }

  // ---- inline ----
  virtual state::Result<views::AccountsView> accounts() = 0;
  // Makes the account the active one, marks it as just used and reorders the active runtimes;
  // the JSON of the account's sidebar view.
  virtual state::Result<std::string> set_active(const common::Uuid& account_id) = 0;
  virtual state::Result<void> cancel_sign_in(const common::Uuid& sign_in_id) = 0;
  virtual state::Result<Preferences> preferences() = 0;
  virtual state::Result<void> set_preferences(Preferences prefs) = 0;
  // Minutes already clamped to ±840.
  virtual void set_utc_offset(std::int32_t minutes) = 0;
  virtual void network_changed() = 0;
  // Offers a typing notice for the channel to the account's runtime without waiting; an unknown
  // account, one without a runtime or a full queue drops it.
  virtual void offer_typing(const common::Uuid& account_id, const common::Uuid& channel_id) = 0;
  // The JSON of a channel's message window, of a thread ("null" while its root is not stored),
  // of the activity list of every account and of the local search.
  virtual state::Result<std::string> messages(const WindowArgs& args) = 0;
  virtual state::Result<std::string> thread(const ThreadArgs& args) = 0;
  virtual state::Result<std::string> everything() = 0;
  virtual state::Result<std::string> search(const std::string& query) = 0;

  // ---- on the asynchronous runtime ----
  virtual Task<views::SignInState> begin_sign_in(std::string email) = 0;
  virtual Task<views::SignInState> device_sign_in(common::Uuid sign_in_id) = 0;
  // The identifier of the added account.
  virtual Task<common::Uuid> confirm_sign_in(common::Uuid sign_in_id) = 0;
  virtual Task<void> sign_out(common::Uuid account_id) = 0;
  // The JSON of the account's device list.
  virtual Task<std::string> devices(common::Uuid account_id) = 0;
  virtual Task<void> revoke_device(common::Uuid account_id, common::Uuid device_id) = 0;
  virtual Task<void> set_server_prefs(AccountServerPrefs prefs) = 0;
  virtual Task<void> set_status(StatusArgs status) = 0;
  virtual Task<void> set_dnd(DndArgs dnd) = 0;
  // The JSON of the service's first page of hits for the typed query.
  virtual Task<std::string> search_server(common::Uuid account_id, std::string query) = 0;
  // The JSON array of mention candidates for the prefix ("@…" or "#…").
  virtual Task<std::string> complete(common::Uuid account_id, common::Uuid channel_id,
                                     std::string prefix) = 0;

  // ---- messages ----
  // The new message's outbox key.
  virtual Task<common::Uuid> send(SendArgs args) = 0;
  virtual Task<void> edit(EditArgs args) = 0;
  virtual Task<void> delete_message(SeqArgs args) = 0;
  virtual Task<void> react(ReactArgs args) = 0;
  virtual Task<void> retry(KeyArgs args) = 0;
  virtual Task<void> discard(KeyArgs args) = 0;
  virtual Task<void> send_now(KeyArgs args) = 0;
  virtual Task<void> set_draft(DraftArgs args) = 0;
  virtual Task<void> mark_read(SeqArgs args) = 0;
  virtual Task<void> mark_unread(SeqArgs args) = 0;
  virtual Task<void> mark_thread_read(ThreadReadArgs args) = 0;
  virtual Task<void> save(SaveArgs args) = 0;
  virtual Task<void> unsave(SeqArgs args) = 0;
  // The JSON of the channel's pins as message views.
  virtual Task<std::string> pins(ChannelArgs args) = 0;
  virtual Task<void> pin(PinArgs args) = 0;

  // ---- channels and membership, on the asynchronous runtime ----
  // The JSON of the channel's details; the channel then becomes the account's active one.
  virtual Task<std::string> channel(ChannelArgs args) = 0;
  virtual Task<void> update_channel(UpdateChannelArgs args) = 0;
  virtual Task<void> archive_channel(ArchiveArgs args) = 0;
  virtual Task<void> leave_channel(ChannelArgs args) = 0;
  virtual Task<void> join_channel(ChannelArgs args) = 0;
  // The JSON of one page of the channel directory.
  virtual Task<std::string> browse_channels(BrowseArgs args) = 0;
  // The id of the direct or group conversation, an existing direct one reused.
  virtual Task<common::Uuid> open_conversation(ConversationArgs args) = 0;
  virtual Task<common::Uuid> create_channel(CreateChannelArgs args) = 0;
  virtual Task<void> set_membership(MembershipArgs args) = 0;
  // The JSON of the channel's member list.
  virtual Task<std::string> channel_members(ChannelArgs args) = 0;
  virtual Task<void> add_members(AddMembersArgs args) = 0;
  virtual Task<void> remove_member(RemoveMemberArgs args) = 0;

  // ---- calls ----
  // The JSON of the started call's CallStartedView.
  virtual Task<std::string> start_call(ChannelArgs args) = 0;
  virtual Task<void> answer_call(CallArgs args) = 0;
  virtual Task<void> decline_call(CallArgs args) = 0;
  virtual Task<void> cancel_call(CallArgs args) = 0;
  // The JSON of the user's answer to the event ("tentative", ...) or null.
  virtual Task<std::string> event_answer(EventArgs args) = 0;
  // The answer is present: the dispatcher refuses the command without one.
  virtual Task<void> respond_to_event(EventArgs args) = 0;
  // The JSON of the MeetingScheduledView.
  virtual Task<std::string> schedule_meeting(MeetingArgs args) = 0;
  // The JSON of the FreeBusyView.
  virtual Task<std::string> free_busy(RangeArgs args) = 0;

  // ---- apps, bots, webhooks and commands ----
  // The JSON answers of the commands of the same names.
  virtual Task<std::string> apps(AccountArgs args) = 0;
  virtual Task<std::string> create_app(CreateAppArgs args) = 0;
  virtual Task<std::string> import_app_manifest(ManifestArgs args) = 0;
  virtual Task<std::string> update_app(UpdateAppArgs args) = 0;
  virtual Task<void> delete_app(AppArgs args) = 0;
  virtual Task<std::string> webhooks(ChannelArgs args) = 0;
  virtual Task<std::string> create_webhook(CreateWebhookArgs args) = 0;
  virtual Task<void> delete_webhook(WebhookArgs args) = 0;
  virtual Task<std::string> commands(ChannelArgs args) = 0;
  virtual Task<std::string> run_command(RunCommandArgs args) = 0;
  virtual Task<void> card_action(CardActionArgs args) = 0;

  // ---- views around the conversation, inline; each answers its JSON text ----
  virtual state::Result<std::string> sidebar(const common::Uuid& account_id) = 0;
  // core_channel_info and core_channel_header: the details from memory only.
  virtual state::Result<std::string> channel_info(const ChannelArgs& args) = 0;
  virtual state::Result<std::string> quick_switch(const std::string& query) = 0;
  virtual state::Result<std::string> saved(const common::Uuid& account_id) = 0;
  virtual state::Result<std::string> scheduled(const common::Uuid& account_id) = 0;
  virtual state::Result<std::string> draft(const DraftKeyArgs& args) = 0;
  virtual state::Result<std::string> message_source(const SourceArgs& args) = 0;
  virtual state::Result<std::string> message_link(const SeqArgs& args) = 0;
  // "null" for text that is no message link of any account.
  virtual state::Result<std::string> resolve_link(const std::string& url) = 0;

  // ---- guest access ----
  // The JSON text of the guest action's answer.
  virtual Task<std::string> guest_operation(GuestArgs args) = 0;
  // The guest UI context's JSON text; `take_invitation` is asked once the rest was read, and
  // what it gives goes under "invitation".
  virtual state::Result<std::string> guest_ui_context(
      const std::function<std::optional<std::string>()>& take_invitation) = 0;

  // ---- files and drive ----
  // The FileRef JSON of the stored file.
  virtual IpcTask<std::string> upload_data(UploadArgs args) = 0;
  // True when saved or exported, false when the dialog was cancelled.
  virtual IpcTask<bool> download_file(DownloadArgs args, SaveDialogPtr dialog) = 0;
  virtual IpcTask<bool> export_channel(ChannelArgs args, SaveDialogPtr dialog) = 0;
  // The JSON of the DriveFolderView and of the DrivePickView.
  virtual Task<std::string> drive_folder(FolderArgs args) = 0;
  virtual Task<std::string> pick_from_drive(NodeArgs args) = 0;
  virtual Task<void> grant_drive_access(NodeArgs args) = 0;
};

// The managed state "core": set once, when the core has started.
class CoreSlot {
 public:
  // False when the slot was already set (the first core stays).
  bool set(std::shared_ptr<Core> core) {
    std::lock_guard lock(mutex_);
    if (core_) return false;
    core_ = std::move(core);
    return true;
  }
  std::shared_ptr<Core> get() const {
    std::lock_guard lock(mutex_);
    return core_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Core> core_;
};

}  // namespace talvenor::bridge
