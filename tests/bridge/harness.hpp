/*
 * Captures what the bridge answers and what it asks of the shell as plain strings, so a test can
 * compare both directly. A Recorder hands out a Resolver whose calls append to a shared vector,
 * while FakeShell turns port calls into text lines in `calls`, in the order they arrive. Its
 * results are fixed, apart from `chosen` and `invitation`, which a test sets before it dispatches
 * the command that reads them.
 */
#pragma once
// A headless stand-in for the window shell: resolvers that record every answer, a shell port that
// records its calls, and a core whose answers the test sets.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch.hpp"

namespace talvenor::bridge::testing {

struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Answers land in `answers`; one invoke, one Recorder.
struct Recorder {
  // Held by shared_ptr because the resolver captures a copy of the pointer, not the Recorder: a
  // late answer still has a place to land after the Recorder is gone.
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
  Resolver resolver() {
    return Resolver([a = answers](bool ok, std::string json) {
      a->push_back({ok, std::move(json)});
    });
  }
};

struct FakeShell : ShellPort {
  std::vector<std::string> calls;
  void set_unread_badge(std::uint32_t count) override {
    calls.push_back("badge " + std::to_string(count));
  }
  void show_message_notification(const Note& n) override {
    calls.push_back("notify " + n.company + "/" + n.channel + "/" + n.author + ": " + n.body);
  }
  void emit_to_all(std::string_view event, std::string payload) override {
    calls.push_back(std::string(event) + " " + payload);
  }
  void test_notification(std::string label, std::string body) override {
    calls.push_back("test " + label + " " + body);
  }
  void set_locale(std::string locale) override { calls.push_back("locale " + locale); }
  std::expected<void, state::IpcError> open_external(std::string url) override {
    calls.push_back("open " + url);
    // The attempt is recorded before this check, so a refused link shows in `calls` too.
    if (url.starts_with("file:"))
      return std::unexpected(
          state::IpcError{"VALIDATION_ERROR", "only http, https and mailto links open", {}});
    return {};
  }
  std::expected<void, std::string> set_launch_at_login(bool enabled) override {
    calls.push_back(enabled ? "autostart on" : "autostart off");
    return {};
  }
  void ready(std::optional<double> ms) override {
    // The cast drops the fraction: 12.9 is recorded as "ready 12".
    calls.push_back(ms ? "ready " + std::to_string(static_cast<int>(*ms)) : "ready");
  }
  void frame() override { calls.push_back("frame"); }
  std::string update_status() override { return R"({"state":"idle"})"; }
  // Neither update coroutine suspends or writes to `calls`; this one ends in an error, the install
  // in a JSON null.
  boost::asio::awaitable<std::expected<std::string, std::string>> check_update() override {
    co_return std::unexpected(std::string("no network"));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> install_update() override {
    co_return std::string("null");
  }
  // Answers every save dialog with `chosen` (none: cancelled).
  features::files::SaveChoice chosen = std::optional<std::string>();
  boost::asio::awaitable<features::files::SaveChoice> save_file(
      features::files::SaveRequest request) override {
    calls.push_back("save " + request.suggested_name);
    co_return chosen;
  }
  std::optional<std::string> invitation;  // what an app link left
  std::optional<std::string> take_guest_invitation() override {
    // Reading empties the field, so a second take gets nothing.
    return std::exchange(invitation, std::nullopt);
  }
};

}  // namespace talvenor::bridge::testing
