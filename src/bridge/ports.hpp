#pragma once
// The page <-> core meeting point, declared here so that the bridge needs nothing of the window
// shell: the answer of one invoke, the notification record, the shell's surfaces that commands
// and core events reach, and the post to the main thread. The shell implements ShellPort and
// hands every invoke (its raw argument text) to the dispatcher.
//
//   bridge::Resolver r([](bool ok, std::string json) { ... });   // answered once
//   dispatch(bridge, "core_accounts", "{}", r);
//
// Thread rules: a Resolver may be answered from any thread (the shell hands the answer to the
// main thread itself). EventSurface and ShellPort are called on the main thread, except where
// a method says otherwise; MainThreadPoster::post from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "features/files/save_dialog.hpp"
#include "state/core_error.hpp"

namespace talvenor::bridge {

// The answer of one invoke: JSON text of the value, or of the rejected value (an IPC error
// object, or an argument error as a JSON string). The first answer counts; a resolver dropped
// unanswered still settles the page's promise.
class Resolver {
 public:
  using Answer = std::function<void(bool ok, std::string json)>;
  explicit Resolver(Answer answer) : answer_(std::move(answer)) {}
  Resolver(Resolver&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  Resolver& operator=(Resolver&&) = delete;
  ~Resolver() { finish(false, "\"the command ended without an answer\""); }
  void resolve(std::string json) { finish(true, std::move(json)); }
  void reject(std::string json) { finish(false, std::move(json)); }
  bool answered() const { return !answer_; }

 private:
  void finish(bool ok, std::string json) {
    if (auto a = std::exchange(answer_, nullptr)) a(ok, std::move(json));
  }
  Answer answer_;
};

// A desktop notification as the page and the core hand it to the shell (the shell's texts for it:
// shell/notes.hpp).
struct Note {
  std::string account_id;
  std::string channel_id;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> thread_root_seq;
  std::string company;
  std::string channel;
  std::string author;
  std::string body;
  bool sound = false;
  bool reminder = false;
  friend bool operator==(const Note&, const Note&) = default;
};
BOOST_DESCRIBE_STRUCT(Note, (),
                      (account_id, channel_id, seq, thread_root_seq, company, channel, author, body,
                       sound, reminder))

// Where core events end up.
class EventSurface {
 public:
  virtual ~EventSurface() = default;
  virtual void set_unread_badge(std::uint32_t count) = 0;
  virtual void show_message_notification(const Note& note) = 0;
  // To every window and every native listener of the name.
  virtual void emit_to_all(std::string_view event, std::string payload_json) = 0;
};

// Runs a task on the main thread's loop, once, in posting order. False when the loop is gone.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  virtual bool post(std::function<void()> task) = 0;
};

// The shell commands' operations; the bridge reads their arguments and answers.
class ShellPort : public EventSurface {
 public:
  virtual void test_notification(std::string label, std::string body) = 0;
  virtual void set_locale(std::string locale) = 0;
  // The outside URL policy: checks the URL and opens it.
  virtual std::expected<void, state::IpcError> open_external(std::string url) = 0;
  // The error's own text.
  virtual std::expected<void, std::string> set_launch_at_login(bool enabled) = 0;
  virtual void ready(std::optional<double> ui_ms) = 0;
  virtual void frame() = 0;
  // The JSON of the current UpdateStatus (the idle status before any check).
  virtual std::string update_status() = 0;
  // Run on the asynchronous runtime. The JSON of the answer; the updater rejects with the JSON
  // of a plain string.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> check_update() = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> install_update() = 0;
  // Awaited on the asynchronous runtime; the native save dialog itself runs on the main thread.
  // The chosen path, none when the user cancelled, or the dialog's error text.
  virtual boost::asio::awaitable<features::files::SaveChoice> save_file(
      features::files::SaveRequest request) = 0;
  // The guest invitation an app link brought, taken out (none when there is none).
  virtual std::optional<std::string> take_guest_invitation() = 0;
};

}  // namespace talvenor::bridge

template <>
struct talvenor::codec::RecordTraits<talvenor::bridge::Note> {
  static constexpr auto spec = codec::record_spec("struct Note", codec::camel_case_keys,
                                                  codec::defaulted(&bridge::Note::reminder));
};
