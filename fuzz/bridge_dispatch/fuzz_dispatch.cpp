// Arbitrary command names and argument texts reach the dispatcher while the core has not started:
// a matched invoke is answered exactly once, an unmatched one not at all, and nothing crashes.
// Input: the name, a newline, then the payload (the first byte picks a command of the table when
// the input has no newline, so that most runs reach a command).
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/dispatch.hpp"

namespace {

using namespace talvenor;

// Answers everything without looking; the fuzzer only counts the dispatcher's answers.
struct SilentShell : bridge::ShellPort {
  void set_unread_badge(std::uint32_t) override {}
  void show_message_notification(const bridge::Note&) override {}
  void emit_to_all(std::string_view, std::string) override {}
  void test_notification(std::string, std::string) override {}
  void set_locale(std::string) override {}
  std::expected<void, state::IpcError> open_external(std::string) override { return {}; }
  std::expected<void, std::string> set_launch_at_login(bool) override { return {}; }
  void ready(std::optional<double>) override {}
  void frame() override {}
  std::string update_status() override { return "null"; }
  boost::asio::awaitable<std::expected<std::string, std::string>> check_update() override {
    co_return std::string("null");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> install_update() override {
    co_return std::string("null");
  }
  // Every save dialog is cancelled.
  boost::asio::awaitable<features::files::SaveChoice> save_file(
      features::files::SaveRequest) override {
    co_return features::files::SaveChoice{};
  }
  std::optional<std::string> take_guest_invitation() override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name;
  std::string_view payload;
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    name = input.substr(0, nl);
    payload = input.substr(nl + 1);
  } else if (!input.empty()) {
    const auto table = bridge::command_table();
    name = table[static_cast<std::uint8_t>(input[0]) % table.size()].name;
    payload = input.substr(1);
  }

  static SilentShell shell;
  static bridge::CoreSlot empty_slot;
  boost::asio::io_context io;
  const bridge::Bridge b{&empty_slot, &shell, io.get_executor()};
  int answers = 0;
  bool matched = false;
  {
    bridge::Resolver r([&answers](bool, std::string) { ++answers; });
    matched = bridge::dispatch(b, name, payload, r);
    if (!matched) {
      if (answers != 0) std::abort();
      return 0;
    }
  }
  io.run();
  if (answers != 1) std::abort();
  return 0;
}
