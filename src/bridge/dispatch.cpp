/*
 * Routes a page command by name to the core or the shell and answers it through the command's
 * Resolver. dispatch looks the name up in the constant table kCommands; an inline entry runs on
 * the calling thread, a spawned one as a coroutine on the bridge's executor. Core commands mostly
 * go through take_inputs, which reads the arguments and then fetches the core from its slot, and a
 * small op_ function that calls one Core operation and turns its result into JSON text. Shell
 * commands check for the shell first and then read their arguments by name. A handler returns as
 * soon as it has rejected, so the resolver gets a single answer.
 */
#include "bridge/dispatch.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace talvenor::bridge {
namespace {

namespace asio = boost::asio;
using state::IpcError;

// Marks a command without arguments: take_inputs tests for this type at compile time and then does
// not look at the payload, so whatever the page sends along is ignored.
struct NoArgs {};

using codec::json_string;

// Rejections come in two shapes: an IpcError is sent as its own JSON form through here, while
// argument errors and updater failures are sent as a bare JSON string through json_string. A new
// handler has to pick the shape its callers expect.
void reject_ipc(Resolver& r, const IpcError& e) { r.reject(state::ipc_error_to_json(e)); }

// Carries the same code as not_available, INTERNAL, so the two cases differ only in their message
// text.
IpcError not_started() { return {"INTERNAL", "the core did not start", std::nullopt}; }
// Commands whose feature has not landed: the page never waits for an answer that does not come.
IpcError not_available() { return {"INTERNAL", "not available yet", std::nullopt}; }

// The answer's text is handed on, not copied: a window or thread can be hundreds of kilobytes.
template <class T>
void answer(Resolver& r, state::Result<T>&& res) {
  if (res) {
    // The text must already be valid JSON, since it goes to the page as it stands; a plain string
    // would need json_string first.
    r.resolve(std::move(*res));
  } else {
    reject_ipc(r, state::to_ipc_error(res.error()));
  }
}

// The text of a top-level argument's value in the payload; nothing when the key is absent (or the
// payload is no object, which the shell never sends).
std::optional<std::string_view> find_argument(std::string_view payload, std::string_view key) {
  // Reads only the top level of the payload and skips over the values without decoding them, so
  // each call costs one pass over the text. A command with several named arguments scans it once
  // for each.
  codec::JsonReader r(payload, codec::kIpcArguments);
  auto o = r.open_record("payload");
  if (!o || !o->is_map) return std::nullopt;
  std::optional<std::string_view> found;
  codec::Key k;
  for (;;) {
    auto more = r.next_key(*o, k);
    if (!more || !*more) break;
    // A key the reader reports as an index is never taken for a named argument, whatever its text.
    const bool match = !k.is_index && k.text == key;
    // The position has to be taken between reading the key and skipping the value: the two
    // positions then enclose exactly the text of this value.
    const std::size_t start = r.position();
    // An unreadable value ends the scan but keeps what was found before it. If "a" is well formed
    // and the value of "b" after it is broken, looking for "a" succeeds, while "b" counts as
    // absent.
    if (!r.skip_value()) break;
    // The scan goes on after a match, so if the reader yields the same key twice the later value
    // wins. The result is a view into the payload and must not outlive it.
    if (match) found = payload.substr(start, r.position() - start);
  }
  return found;
}

// Lets take decide at compile time whether an absent argument is acceptable: it is for a
// std::optional of some type, and an error for everything else.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Takes one named argument; an absent or unreadable one rejects with the shell's argument error.
template <class T>
bool take(std::string_view cmd, std::string_view payload, std::string_view key, T& out,
          Resolver& r) {
  const auto text = find_argument(payload, key);
  if (!text) {
    // Resetting matters when the caller passes an optional that already holds a value: an absent
    // key must not leave the old one in place. A key that is present is still parsed, even for an
    // optional type, and can still be refused.
    if constexpr (is_optional<T>::value) {
      out.reset();
      return true;
    }
    // The command's name appears twice in this text. For shell_set_badge without its count it
    // reads: invalid args `count` for command `shell_set_badge`: command shell_set_badge missing
    // required key count.
    r.reject(json_string(
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                    cmd, cmd, key)));
    return false;
  }
  // Only the slice belonging to this key is parsed, so the wording of a failure comes from the
  // value's own parser, and the key and command are added around it below.
  auto v = codec::parse_ipc_arguments<T>(*text);
  if (!v) {
    r.reject(json_string(
        fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, v.error().message)));
    return false;
  }
  // The target is written only after a successful parse; after a rejection it still holds what the
  // caller put there. False from this function means the resolver has been answered and the caller
  // must just return.
  out = std::move(*v);
  return true;
}

// What a core command needs to run. The shared pointer is a share of the core's ownership, so the
// core stays alive until the command is done with it, even across suspensions of a spawned one.
template <class A>
struct Inputs {
  std::shared_ptr<Core> core;
  A args;
};

// The managed state, then "args"; the argument error wins over the core not having started.
template <class A>
std::optional<Inputs<A>> take_inputs(const Bridge& b, std::string_view cmd,
                                     std::string_view payload, Resolver& r) {
  // Value initialisation gives the argument record defined contents before it is read, and starts
  // with an empty core pointer.
  Inputs<A> in{};
  if constexpr (!std::is_same_v<A, NoArgs>) {
    if (!take(cmd, payload, "args", in.args, r)) return std::nullopt;
  }
  // The slot is read anew for every command, so commands begin to work as soon as the core is set,
  // without any registration here. A bridge without a slot is treated like one whose slot is still
  // empty.
  in.core = b.core ? b.core->get() : nullptr;
  if (!in.core) {
    reject_ipc(r, not_started());
    return std::nullopt;
  }
  // Asked last, after the arguments were read and the core was found: a bad argument is therefore
  // reported as such even for a feature this core does not offer.
  if (!in.core->offers(cmd)) {
    reject_ipc(r, not_available());
    return std::nullopt;
  }
  // An empty result means the resolver was already rejected, so callers end without answering
  // again; a filled one holds a core pointer that is not null.
  return in;
}

using InlineFn = void (*)(const Bridge&, std::string_view, std::string_view, Resolver&);
using SpawnedFn = asio::awaitable<void> (*)(Bridge, std::string, std::string, Resolver);

template <class A>
void inline_unavailable(const Bridge& b, std::string_view cmd, std::string_view payload,
                        Resolver& r) {
  if (take_inputs<A>(b, cmd, payload, r)) reject_ipc(r, not_available());
}

template <class A>
asio::awaitable<void> spawned_unavailable(Bridge b, std::string cmd, std::string payload,
                                          Resolver r) {
  if (take_inputs<A>(b, cmd, payload, r)) reject_ipc(r, not_available());
  co_return;
}

template <class A, state::Result<std::string> (*Op)(Core&, A&)>
void inline_core(const Bridge& b, std::string_view cmd, std::string_view payload, Resolver& r) {
  // The operation may take the arguments by reference because it finishes before this statement
  // ends, and the inputs live in the condition's scope until then.
  if (auto in = take_inputs<A>(b, cmd, payload, r)) answer(r, Op(*in->core, in->args));
}

template <class A, asio::awaitable<state::Result<std::string>> (*Op)(Core&, A)>
asio::awaitable<void> spawned_core(Bridge b, std::string cmd, std::string payload, Resolver r) {
  // The command name, payload and bridge are parameters by value and so live in the coroutine's
  // frame. The views passed on here stay valid although the caller of dispatch has long returned.
  auto in = take_inputs<A>(b, cmd, payload, r);
  if (!in) co_return;
  // The arguments are moved into the operation's own frame, but the core is passed as a plain
  // reference: it is the local inputs, kept until the await completes, that hold the core alive.
  answer(r, co_await Op(*in->core, std::move(in->args)));
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  codec::write_json_record(v, out);
  return out;
}

// For operations without a value: success becomes the JSON text null, which is still an answer the
// page can wait for, and an error passes through unchanged.
state::Result<std::string> null_or_error(const state::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

// ---- accounts, sign-in and settings ----

state::Result<std::string> op_accounts(Core& c, NoArgs&) {
  auto v = c.accounts();
  if (!v) return std::unexpected(v.error());
  std::string out;
  views::write_accounts_view(*v, out);
  return out;
}

state::Result<std::string> op_set_active(Core& c, AccountArgs& a) {
  return c.set_active(a.account_id);
}

state::Result<std::string> op_cancel_sign_in(Core& c, SignInArgs& a) {
  return null_or_error(c.cancel_sign_in(a.sign_in_id));
}

state::Result<std::string> op_preferences(Core& c, NoArgs&) {
  auto p = c.preferences();
  if (!p) return std::unexpected(p.error());
  return to_json(*p);
}

state::Result<std::string> op_set_preferences(Core& c, PreferencesArgs& a) {
  // The record can be moved out because the inputs belong to this one command and are not read
  // again afterwards.
  return null_or_error(c.set_preferences(std::move(a.preferences)));
}

state::Result<std::string> op_set_utc_offset(Core& c, OffsetArgs& a) {
  // Core::set_utc_offset relies on the range being enforced before the call, so the clamp must
  // stay on this path; an offset of 900 minutes arrives there as 840.
  c.set_utc_offset(clamp_utc_offset(a.minutes));
  return std::string("null");
}

state::Result<std::string> op_network_changed(Core& c, NoArgs&) {
  c.network_changed();
  return std::string("null");
}

// The dispatcher's own: an unknown account or a dropped notice is no error.
state::Result<std::string> op_typing(Core& c, ChannelArgs& a) {
  c.offer_typing(a.account_id, a.channel_id);
  return std::string("null");
}

// ---- message views ----

state::Result<std::string> op_messages(Core& c, WindowArgs& a) { return c.messages(a); }
state::Result<std::string> op_thread(Core& c, ThreadArgs& a) { return c.thread(a); }
state::Result<std::string> op_everything(Core& c, NoArgs&) { return c.everything(); }
state::Result<std::string> op_search(Core& c, QueryArgs& a) { return c.search(a.query); }

// The page asks for it at every start; the invitation kept by the shell is handed out once, and
// only when asked for.
void guest_ui_context(const Bridge& b, std::string_view cmd, std::string_view payload,
                      Resolver& r) {
  // The flag is required, since its type is no optional: leaving it out rejects the command
  // instead of counting as false.
  bool consume = false;
  if (!take(cmd, payload, "consumeInvitation", consume, r)) return;
  // This handler fetches the core itself rather than through take_inputs, because its argument is
  // a named top-level value and not an "args" record. It also does not ask the core whether it
  // offers the command.
  const std::shared_ptr<Core> core = b.core ? b.core->get() : nullptr;
  if (!core) return reject_ipc(r, not_started());
  // Capturing by reference is fine only while the core calls this during guest_ui_context and does
  // not keep it, as the flag and the bridge belong to this call. A core that fails before asking
  // leaves the invitation with the shell.
  auto context = core->guest_ui_context([&]() -> std::optional<std::string> {
    if (!consume || !b.shell) return std::nullopt;
    return b.shell->take_guest_invitation();
  });
  if (!context) return reject_ipc(r, state::to_ipc_error(context.error()));
  // The context is JSON text but is sent wrapped as a JSON string, unlike the other core answers,
  // so the page receives a string it has to parse itself.
  r.resolve(json_string(*context));
}

// Turns an operation's result into answer text by its type: a sign-in state and an identifier are
// encoded here, and a string is taken to be finished JSON. An operation returning a plain,
// unencoded string must not use this path.
template <class T>
state::Result<std::string> json_or_error(const state::Result<T>& v) {
  if (!v) return std::unexpected(v.error());
  if constexpr (std::is_same_v<T, views::SignInState>) {
    std::string out;
    codec::JsonWriter w(out);
    codec::ValueCodec<views::SignInState>::write_json(w, *v);
    return out;
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    std::string out;
    codec::JsonWriter w(out);
    w.uuid(*v);
    return out;
  } else {
    return *v;  // already JSON
  }
}

asio::awaitable<state::Result<std::string>> op_begin_sign_in(Core& c, EmailArgs a) {
  co_return json_or_error(co_await c.begin_sign_in(std::move(a.email)));
}
asio::awaitable<state::Result<std::string>> op_device_sign_in(Core& c, SignInArgs a) {
  co_return json_or_error(co_await c.device_sign_in(a.sign_in_id));
}
asio::awaitable<state::Result<std::string>> op_confirm_sign_in(Core& c, SignInArgs a) {
  co_return json_or_error(co_await c.confirm_sign_in(a.sign_in_id));
}
asio::awaitable<state::Result<std::string>> op_sign_out(Core& c, AccountArgs a) {
  co_return null_or_error(co_await c.sign_out(a.account_id));
}
asio::awaitable<state::Result<std::string>> op_devices(Core& c, AccountArgs a) {
  co_return json_or_error(co_await c.devices(a.account_id));
}
asio::awaitable<state::Result<std::string>> op_revoke_device(Core& c, DeviceArgs a) {
  co_return null_or_error(co_await c.revoke_device(a.account_id, a.device_id));
}
asio::awaitable<state::Result<std::string>> op_set_server_prefs(Core& c, ServerPrefsArgs a) {
  co_return null_or_error(co_await c.set_server_prefs(std::move(a.prefs)));
}
asio::awaitable<state::Result<std::string>> op_set_status(Core& c, StatusArgs a) {
  co_return null_or_error(co_await c.set_status(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_set_dnd(Core& c, DndArgs a) {
  co_return null_or_error(co_await c.set_dnd(std::move(a)));
}

// ---- messages and reading ----

asio::awaitable<state::Result<std::string>> op_send(Core& c, SendArgs a) {
  co_return json_or_error(co_await c.send(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_pins(Core& c, ChannelArgs a) {
  co_return json_or_error(co_await c.pins(a));
}
// The commands that answer null, by the Core operation they call.
template <class A, Task<void> (Core::*Op)(A)>
asio::awaitable<state::Result<std::string>> op_null(Core& c, A a) {
  // The call goes through a pointer to a virtual member, so it reaches the override of the actual
  // core. Naming the operation in the table is enough for a new command of this kind; no op_
  // function is needed.
  co_return null_or_error(co_await (c.*Op)(std::move(a)));
}
// The commands whose Core operation answers the JSON text itself.
template <class A, Task<std::string> (Core::*Op)(A)>
asio::awaitable<state::Result<std::string>> op_json(Core& c, A a) {
  // The operation's result already has the type the handler expects, so both its text and its
  // error go on without conversion.
  co_return co_await (c.*Op)(std::move(a));
}
asio::awaitable<state::Result<std::string>> op_search_server(Core& c, AccountQueryArgs a) {
  co_return co_await c.search_server(a.account_id, std::move(a.query));
}
asio::awaitable<state::Result<std::string>> op_complete(Core& c, CompleteArgs a) {
  co_return co_await c.complete(a.account_id, a.channel_id, std::move(a.prefix));
}

// ---- channels and membership ----

asio::awaitable<state::Result<std::string>> op_channel(Core& c, ChannelArgs a) {
  co_return json_or_error(co_await c.channel(a));
}
asio::awaitable<state::Result<std::string>> op_update_channel(Core& c, UpdateChannelArgs a) {
  co_return null_or_error(co_await c.update_channel(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_archive_channel(Core& c, ArchiveArgs a) {
  co_return null_or_error(co_await c.archive_channel(a));
}
asio::awaitable<state::Result<std::string>> op_leave_channel(Core& c, ChannelArgs a) {
  co_return null_or_error(co_await c.leave_channel(a));
}
asio::awaitable<state::Result<std::string>> op_join_channel(Core& c, ChannelArgs a) {
  co_return null_or_error(co_await c.join_channel(a));
}
asio::awaitable<state::Result<std::string>> op_browse_channels(Core& c, BrowseArgs a) {
  co_return json_or_error(co_await c.browse_channels(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_open_conversation(Core& c, ConversationArgs a) {
  co_return json_or_error(co_await c.open_conversation(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_create_channel(Core& c, CreateChannelArgs a) {
  co_return json_or_error(co_await c.create_channel(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_set_membership(Core& c, MembershipArgs a) {
  co_return null_or_error(co_await c.set_membership(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_channel_members(Core& c, ChannelArgs a) {
  co_return json_or_error(co_await c.channel_members(a));
}
asio::awaitable<state::Result<std::string>> op_add_members(Core& c, AddMembersArgs a) {
  co_return null_or_error(co_await c.add_members(std::move(a)));
}
asio::awaitable<state::Result<std::string>> op_remove_member(Core& c, RemoveMemberArgs a) {
  co_return null_or_error(co_await c.remove_member(a));
}

// ---- calls ----

asio::awaitable<state::Result<std::string>> op_start_call(Core& c, ChannelArgs a) {
  co_return json_or_error(co_await c.start_call(a));
}
asio::awaitable<state::Result<std::string>> op_event_answer(Core& c, EventArgs a) {
  co_return co_await c.event_answer(std::move(a));
}
asio::awaitable<state::Result<std::string>> op_schedule_meeting(Core& c, MeetingArgs a) {
  co_return co_await c.schedule_meeting(std::move(a));
}
asio::awaitable<state::Result<std::string>> op_free_busy(Core& c, RangeArgs a) {
  co_return co_await c.free_busy(std::move(a));
}

// An answer is required before anything is looked up; the refusal is the dispatcher's own text.
asio::awaitable<void> respond_to_event(Bridge b, std::string cmd, std::string payload, Resolver r) {
  // The checks run in the order arguments, core, offer and then the missing answer, so a core that
  // has not started is reported before an absent answer is.
  auto in = take_inputs<EventArgs>(b, cmd, payload, r);
  if (!in) co_return;
  // The same argument record serves core_event_answer, where the answer may be absent, so the
  // parser cannot demand it and the check has to be made here.
  if (!in->args.answer) {
    reject_ipc(r, {"VALIDATION_ERROR", "answer is required", std::nullopt});
    co_return;
  }
  answer(r, null_or_error(co_await in->core->respond_to_event(std::move(in->args))));
}

// ---- views around the conversation ----

state::Result<std::string> op_sidebar(Core& c, AccountArgs& a) { return c.sidebar(a.account_id); }
state::Result<std::string> op_channel_info(Core& c, ChannelArgs& a) { return c.channel_info(a); }
state::Result<std::string> op_quick_switch(Core& c, QueryArgs& a) {
  return c.quick_switch(a.query);
}
state::Result<std::string> op_saved(Core& c, AccountArgs& a) { return c.saved(a.account_id); }
state::Result<std::string> op_scheduled(Core& c, AccountOnlyArgs& a) {
  return c.scheduled(a.account_id);
}
state::Result<std::string> op_draft(Core& c, DraftKeyArgs& a) { return c.draft(a); }
state::Result<std::string> op_message_source(Core& c, SourceArgs& a) { return c.message_source(a); }
state::Result<std::string> op_message_link(Core& c, SeqArgs& a) { return c.message_link(a); }
state::Result<std::string> op_resolve_link(Core& c, UrlArgs& a) { return c.resolve_link(a.url); }
asio::awaitable<state::Result<std::string>> op_guest_operation(Core& c, GuestArgs a) {
  co_return json_or_error(co_await c.guest_operation(std::move(a)));
}

// ---- files and drive ----

// The save dialog of the file commands is the shell's.
class ShellSaveDialog final : public features::files::SaveDialog {
 public:
  // The shell is borrowed, not owned: it has to outlive every file command that still holds this
  // dialog.
  explicit ShellSaveDialog(ShellPort* shell) : shell_(shell) {}
  asio::awaitable<features::files::SaveChoice> choose(features::files::SaveRequest req) override {
    // A missing shell is noticed only when the core actually asks for a place to save. A download
    // that fails earlier reports its own error instead.
    if (!shell_) co_return std::unexpected(std::string("the shell is not installed"));
    co_return co_await shell_->save_file(std::move(req));
  }

 private:
  ShellPort* shell_;
};

// The variant for operations whose errors are already IpcError objects: they are rejected as they
// are, without to_ipc_error. It also hands over the shell, which may be null, for those that open
// a save dialog.
template <class A, IpcTask<std::string> (*Op)(Core&, ShellPort*, A)>
asio::awaitable<void> spawned_ipc(Bridge b, std::string cmd, std::string payload, Resolver r) {
  auto in = take_inputs<A>(b, cmd, payload, r);
  if (!in) co_return;
  auto res = co_await Op(*in->core, b.shell, std::move(in->args));
  if (res) {
    r.resolve(std::move(*res));
  } else {
    reject_ipc(r, res.error());
  }
}

std::string bool_json(bool v) { return v ? "true" : "false"; }

IpcTask<std::string> op_upload_data(Core& c, ShellPort*, UploadArgs a) {
  co_return co_await c.upload_data(std::move(a));
}
IpcTask<std::string> op_download_file(Core& c, ShellPort* s, DownloadArgs a) {
  // The dialog is shared so that the core can keep it for as long as the transfer needs it.
  auto saved = co_await c.download_file(std::move(a), std::make_shared<ShellSaveDialog>(s));
  // A result holding a bool cannot be returned as one holding text, so the error is taken out and
  // wrapped again, while the value becomes "true" or "false". A cancelled dialog thus resolves the
  // command with false and does not reject it.
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return bool_json(*saved);
}
IpcTask<std::string> op_export_channel(Core& c, ShellPort* s, ChannelArgs a) {
  auto saved = co_await c.export_channel(a, std::make_shared<ShellSaveDialog>(s));
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return bool_json(*saved);
}
asio::awaitable<state::Result<std::string>> op_drive_folder(Core& c, FolderArgs a) {
  co_return json_or_error(co_await c.drive_folder(a));
}
asio::awaitable<state::Result<std::string>> op_pick_from_drive(Core& c, NodeArgs a) {
  co_return json_or_error(co_await c.pick_from_drive(a));
}

// ---- shell commands ----

ShellPort* take_shell(const Bridge& b, Resolver& r) {
  // Answers the resolver itself when there is no shell, so a caller that gets null must return
  // without answering again.
  if (!b.shell) reject_ipc(r, {"INTERNAL", "the shell is not installed", std::nullopt});
  return b.shell;
}

void shell_set_badge(const Bridge& b, std::string_view cmd, std::string_view p, Resolver& r) {
  ShellPort* s = take_shell(b, r);
  std::uint32_t count = 0;
  // The null test has to come first: the short circuit keeps take from rejecting a command
  // take_shell has already rejected. For shell commands a missing shell therefore wins over a bad
  // argument, the reverse of the core commands' order.
  if (!s || !take(cmd, p, "count", count, r)) return;
  s->set_unread_badge(count);
  r.resolve("null");
}

void shell_notify(const Bridge& b, std::string_view cmd, std::string_view p, Resolver& r) {
  ShellPort* s = take_shell(b, r);
  Note note;
  if (!s || !take(cmd, p, "note", note, r)) return;
  s->show_message_notification(note);
  r.resolve("null");
}

void shell_test_notification(const Bridge& b, std::string_view cmd, std::string_view p,
                             Resolver& r) {
  ShellPort* s = take_shell(b, r);
  std::string label, body;
  // Both arguments are read before anything is shown, and a bad label stops the chain, so a call
  // with two bad arguments is rejected once, for the label.
  if (!s || !take(cmd, p, "label", label, r) || !take(cmd, p, "body", body, r)) return;
  s->test_notification(std::move(label), std::move(body));
  r.resolve("null");
}

void shell_set_locale(const Bridge& b, std::string_view cmd, std::string_view p, Resolver& r) {
  ShellPort* s = take_shell(b, r);
  std::string locale;
  if (!s || !take(cmd, p, "locale", locale, r)) return;
  s->set_locale(std::move(locale));
  r.resolve("null");
}

void shell_open_external(const Bridge& b, std::string_view cmd, std::string_view p, Resolver& r) {
  ShellPort* s = take_shell(b, r);
  std::string url;
  if (!s || !take(cmd, p, "url", url, r)) return;
  // The shell's error is already an IpcError here and keeps its own code, whereas the
  // launch-at-login command gets a bare text and has to put the code INTERNAL around it.
  if (auto res = s->open_external(std::move(url)); !res) return reject_ipc(r, res.error());
  r.resolve("null");
}

void shell_set_launch_at_login(const Bridge& b, std::string_view cmd, std::string_view p,
                               Resolver& r) {
  ShellPort* s = take_shell(b, r);
  bool enabled = false;
  if (!s || !take(cmd, p, "enabled", enabled, r)) return;
  if (auto res = s->set_launch_at_login(enabled); !res)
    return reject_ipc(r, {"INTERNAL", res.error(), std::nullopt});
  r.resolve("null");
}

void shell_ready(const Bridge& b, std::string_view cmd, std::string_view p, Resolver& r) {
  ShellPort* s = take_shell(b, r);
  if (!s) return;
  // A number of any JSON form; absent or null is no figure.
  std::optional<double> ms;
  // Looks for the key first because a JsonValue is no optional, and take would reject the command
  // when it is absent. Absence leaves ms empty, just as an explicit null does.
  if (const auto text = find_argument(p, "uiMs")) {
    codec::JsonValue v;
    if (!take(cmd, p, "uiMs", v, r)) return;
    using K = codec::JsonValue::Kind;
    // Whichever numeric kind the parser chose ends as one double, so 1200 and 1200.0 reach the
    // shell as the same figure. Integers beyond 2^53 may be rounded by the conversion.
    switch (v.kind()) {
      case K::Null:
        break;
      case K::UInt:
        ms = static_cast<double>(v.as_u64());
        break;
      case K::Int:
        ms = static_cast<double>(v.as_i64());
        break;
      case K::Double:
        ms = v.as_double();
        break;
      default:
        // Text, booleans and other kinds that are no number are refused in the wording of a failed
        // parse, and the shell is not told it is ready.
        return r.reject(
            json_string(fmt::format("invalid args `uiMs` for command `{}`: {}", cmd,
                                    codec::invalid_type(codec::describe(v), "f64").message)));
    }
  }
  s->ready(ms);
  r.resolve("null");
}

void shell_frame(const Bridge& b, std::string_view, std::string_view, Resolver& r) {
  if (ShellPort* s = take_shell(b, r)) {
    s->frame();
    r.resolve("null");
  }
}

void shell_update_status(const Bridge& b, std::string_view, std::string_view, Resolver& r) {
  // The status goes to the page unencoded, so the shell has to return JSON text.
  if (ShellPort* s = take_shell(b, r)) r.resolve(s->update_status());
}

// One handler for both updater commands, chosen by the member pointer. Their name and payload are
// not read, hence the unnamed parameters.
template <asio::awaitable<std::expected<std::string, std::string>> (ShellPort::*Op)()>
asio::awaitable<void> shell_updater(Bridge b, std::string, std::string, Resolver r) {
  ShellPort* s = take_shell(b, r);
  if (!s) co_return;
  auto res = co_await (s->*Op)();
  if (res) {
    r.resolve(std::move(*res));
  } else {
    // The failure is plain text with no error code, so the page sees a string here and not an
    // error object.
    r.reject(json_string(res.error()));
  }
}

// ---- the table ----

struct Command {
  // The flag and the pointers have to agree: spawned selects which of the two functions dispatch
  // calls, without a null check. Building entries through in and sp keeps them in step.
  std::string_view name;
  bool spawned = false;
  InlineFn run_inline = nullptr;
  SpawnedFn run_spawned = nullptr;
};

constexpr Command in(std::string_view n, InlineFn f) { return {n, false, f, nullptr}; }
constexpr Command sp(std::string_view n, SpawnedFn f) { return {n, true, nullptr, f}; }
template <class A>
constexpr Command in_na(std::string_view n) {
  return in(n, &inline_unavailable<A>);
}
template <class A>
constexpr Command sp_na(std::string_view n) {
  return sp(n, &spawned_unavailable<A>);
}

// Each entry binds a command name to its argument type and operation at compile time, so a
// mismatch between them does not compile. Lookup takes the first entry with the name, so a
// repeated name would never be reached. core_channel_info and core_channel_header share one
// operation; the name still matters to them, as it goes into offers and the argument errors.
constexpr std::array kCommands = {
    // accounts, sign-in and settings
    in("core_accounts", &inline_core<NoArgs, &op_accounts>),
    in("core_set_active", &inline_core<AccountArgs, &op_set_active>),
    sp("core_begin_sign_in", &spawned_core<EmailArgs, &op_begin_sign_in>),
    sp("core_device_sign_in", &spawned_core<SignInArgs, &op_device_sign_in>),
    sp("core_confirm_sign_in", &spawned_core<SignInArgs, &op_confirm_sign_in>),
    in("core_cancel_sign_in", &inline_core<SignInArgs, &op_cancel_sign_in>),
    sp("core_sign_out", &spawned_core<AccountArgs, &op_sign_out>),
    sp("core_devices", &spawned_core<AccountArgs, &op_devices>),
    sp("core_revoke_device", &spawned_core<DeviceArgs, &op_revoke_device>),
    in("core_preferences", &inline_core<NoArgs, &op_preferences>),
    in("core_set_preferences", &inline_core<PreferencesArgs, &op_set_preferences>),
    sp("core_set_server_prefs", &spawned_core<ServerPrefsArgs, &op_set_server_prefs>),
    sp("core_set_status", &spawned_core<StatusArgs, &op_set_status>),
    sp("core_set_dnd", &spawned_core<DndArgs, &op_set_dnd>),
    in("core_set_utc_offset", &inline_core<OffsetArgs, &op_set_utc_offset>),
    in("core_network_changed", &inline_core<NoArgs, &op_network_changed>),
    // views
    in("core_sidebar", &inline_core<AccountArgs, &op_sidebar>),
    in("core_channel_info", &inline_core<ChannelArgs, &op_channel_info>),
    in("core_channel_header", &inline_core<ChannelArgs, &op_channel_info>),
    in("core_messages", &inline_core<WindowArgs, &op_messages>),
    in("core_thread", &inline_core<ThreadArgs, &op_thread>),
    in("core_everything", &inline_core<NoArgs, &op_everything>),
    in("core_search", &inline_core<QueryArgs, &op_search>),
    in("core_quick_switch", &inline_core<QueryArgs, &op_quick_switch>),
    in("core_saved", &inline_core<AccountArgs, &op_saved>),
    in("core_scheduled", &inline_core<AccountOnlyArgs, &op_scheduled>),
    in("core_draft", &inline_core<DraftKeyArgs, &op_draft>),
    in("core_message_link", &inline_core<SeqArgs, &op_message_link>),
    in("core_resolve_link", &inline_core<UrlArgs, &op_resolve_link>),
    in("core_message_source", &inline_core<SourceArgs, &op_message_source>),
    // messages and reading
    sp("core_send", &spawned_core<SendArgs, &op_send>),
    sp("core_edit", &spawned_core<EditArgs, &op_null<EditArgs, &Core::edit>>),
    sp("core_delete", &spawned_core<SeqArgs, &op_null<SeqArgs, &Core::delete_message>>),
    sp("core_react", &spawned_core<ReactArgs, &op_null<ReactArgs, &Core::react>>),
    sp("core_retry", &spawned_core<KeyArgs, &op_null<KeyArgs, &Core::retry>>),
    sp("core_discard", &spawned_core<KeyArgs, &op_null<KeyArgs, &Core::discard>>),
    sp("core_send_now", &spawned_core<KeyArgs, &op_null<KeyArgs, &Core::send_now>>),
    sp("core_set_draft", &spawned_core<DraftArgs, &op_null<DraftArgs, &Core::set_draft>>),
    sp("core_mark_read", &spawned_core<SeqArgs, &op_null<SeqArgs, &Core::mark_read>>),
    sp("core_mark_unread", &spawned_core<SeqArgs, &op_null<SeqArgs, &Core::mark_unread>>),
    sp("core_mark_thread_read",
       &spawned_core<ThreadReadArgs, &op_null<ThreadReadArgs, &Core::mark_thread_read>>),
    in("core_typing", &inline_core<ChannelArgs, &op_typing>),
    sp("core_save", &spawned_core<SaveArgs, &op_null<SaveArgs, &Core::save>>),
    sp("core_unsave", &spawned_core<SeqArgs, &op_null<SeqArgs, &Core::unsave>>),
    sp("core_pin", &spawned_core<PinArgs, &op_null<PinArgs, &Core::pin>>),
    sp("core_pins", &spawned_core<ChannelArgs, &op_pins>),
    sp("core_complete", &spawned_core<CompleteArgs, &op_complete>),
    sp("core_search_server", &spawned_core<AccountQueryArgs, &op_search_server>),
    // channels and membership
    sp("core_channel", &spawned_core<ChannelArgs, &op_channel>),
    sp("core_create_channel", &spawned_core<CreateChannelArgs, &op_create_channel>),
    sp("core_open_conversation", &spawned_core<ConversationArgs, &op_open_conversation>),
    sp("core_browse_channels", &spawned_core<BrowseArgs, &op_browse_channels>),
    sp("core_join_channel", &spawned_core<ChannelArgs, &op_join_channel>),
    sp("core_leave_channel", &spawned_core<ChannelArgs, &op_leave_channel>),
    sp("core_archive_channel", &spawned_core<ArchiveArgs, &op_archive_channel>),
    sp("core_update_channel", &spawned_core<UpdateChannelArgs, &op_update_channel>),
    sp("core_set_membership", &spawned_core<MembershipArgs, &op_set_membership>),
    sp("core_channel_members", &spawned_core<ChannelArgs, &op_channel_members>),
    sp("core_add_members", &spawned_core<AddMembersArgs, &op_add_members>),
    sp("core_remove_member", &spawned_core<RemoveMemberArgs, &op_remove_member>),
    // calls, meetings and calendar
    sp("core_start_call", &spawned_core<ChannelArgs, &op_start_call>),
    sp("core_answer_call", &spawned_core<CallArgs, &op_null<CallArgs, &Core::answer_call>>),
    sp("core_decline_call", &spawned_core<CallArgs, &op_null<CallArgs, &Core::decline_call>>),
    sp("core_cancel_call", &spawned_core<CallArgs, &op_null<CallArgs, &Core::cancel_call>>),
    sp("core_free_busy", &spawned_core<RangeArgs, &op_free_busy>),
    sp("core_schedule_meeting", &spawned_core<MeetingArgs, &op_schedule_meeting>),
    sp("core_event_answer", &spawned_core<EventArgs, &op_event_answer>),
    sp("core_respond_to_event", &respond_to_event),
    // files and drive
    sp("core_upload_data", &spawned_ipc<UploadArgs, &op_upload_data>),
    sp("core_download_file", &spawned_ipc<DownloadArgs, &op_download_file>),
    sp("core_export_channel", &spawned_ipc<ChannelArgs, &op_export_channel>),
    sp("core_drive_folder", &spawned_core<FolderArgs, &op_drive_folder>),
    sp("core_pick_from_drive", &spawned_core<NodeArgs, &op_pick_from_drive>),
    sp("core_grant_drive_access",
       &spawned_core<NodeArgs, &op_null<NodeArgs, &Core::grant_drive_access>>),
    // apps, bots, webhooks and commands
    sp("core_apps", &spawned_core<AccountArgs, &op_json<AccountArgs, &Core::apps>>),
    sp("core_create_app", &spawned_core<CreateAppArgs, &op_json<CreateAppArgs, &Core::create_app>>),
    sp("core_import_app_manifest",
       &spawned_core<ManifestArgs, &op_json<ManifestArgs, &Core::import_app_manifest>>),
    sp("core_update_app", &spawned_core<UpdateAppArgs, &op_json<UpdateAppArgs, &Core::update_app>>),
    sp("core_delete_app", &spawned_core<AppArgs, &op_null<AppArgs, &Core::delete_app>>),
    sp("core_webhooks", &spawned_core<ChannelArgs, &op_json<ChannelArgs, &Core::webhooks>>),
    sp("core_create_webhook",
       &spawned_core<CreateWebhookArgs, &op_json<CreateWebhookArgs, &Core::create_webhook>>),
    sp("core_delete_webhook",
       &spawned_core<WebhookArgs, &op_null<WebhookArgs, &Core::delete_webhook>>),
    sp("core_commands", &spawned_core<ChannelArgs, &op_json<ChannelArgs, &Core::commands>>),
    sp("core_run_command",
       &spawned_core<RunCommandArgs, &op_json<RunCommandArgs, &Core::run_command>>),
    sp("core_card_action",
       &spawned_core<CardActionArgs, &op_null<CardActionArgs, &Core::card_action>>),
    // guest access
    sp("core_guest_operation", &spawned_core<GuestArgs, &op_guest_operation>),
    in("core_guest_ui_context", &guest_ui_context),
    // shell
    in("shell_set_badge", &shell_set_badge),
    in("shell_notify", &shell_notify),
    in("shell_test_notification", &shell_test_notification),
    in("shell_set_locale", &shell_set_locale),
    in("shell_open_external", &shell_open_external),
    in("shell_set_launch_at_login", &shell_set_launch_at_login),
    in("shell_ready", &shell_ready),
    in("shell_frame", &shell_frame),
    in("shell_update_status", &shell_update_status),
    sp("shell_check_update", &shell_updater<&ShellPort::check_update>),
    sp("shell_install_update", &shell_updater<&ShellPort::install_update>),
};
// Adding or removing a command means changing this number, and the one for spawned commands below
// if it is a spawned one. With 98 in all and 66 spawned, 32 run inline.
static_assert(kCommands.size() == 98);

// The public form of the table, in the same order but without the handler pointers. It is computed
// at compile time from kCommands, so the two cannot drift apart.
constexpr auto kInfo = [] {
  std::array<CommandInfo, kCommands.size()> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    out[i] = {kCommands[i].name, kCommands[i].spawned};
  return out;
}();
static_assert(std::count_if(kInfo.begin(), kInfo.end(),
                            [](const CommandInfo& c) { return c.spawned; }) == 66);

}  // namespace

// The bounds are 14 hours either way and are themselves allowed: 840 stays 840, while -1000
// becomes -840.
std::int32_t clamp_utc_offset(std::int32_t minutes) { return std::clamp(minutes, -840, 840); }

// The span refers to a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandInfo> command_table() { return kInfo; }

bool dispatch(const Bridge& b, std::string_view name, std::string_view payload,
              Resolver& resolver) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const Command& c) { return c.name == name; });
  // False means the name is unknown and the resolver is untouched, so the caller still has to
  // answer. True means the command was taken over, including when it was rejected.
  if (it == kCommands.end()) return false;
  if (!it->spawned) {
    // An inline command has finished when this returns, which is why it can work on the caller's
    // views and resolver without copying them.
    it->run_inline(b, name, payload, resolver);
  } else {
    // The name and payload are copied and the resolver is moved because the coroutine runs after
    // this call may have returned; the caller's resolver must not be used afterwards. Being
    // detached, the coroutine reports to nobody but the resolver, so each of its paths has to
    // answer it.
    asio::co_spawn(b.executor,
                   it->run_spawned(b, std::string(name), std::string(payload), std::move(resolver)),
                   asio::detached);
  }
  return true;
}

}  // namespace talvenor::bridge
