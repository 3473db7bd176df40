#pragma once
// The shell's ties to the desktop over freedesktop interfaces: desktop entries for the app-link
// schemes and for start at login, notifications and the launcher badge over D-Bus.
//
// Thread rules: main thread (GIO's default context answers the D-Bus calls there).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvenor::shell {

// The characters that make an Exec= argument need quotes.
inline constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";
bool exec_needs_quoting(std::string_view argument);
// The Exec= value that runs program, then field_code when it is not empty ("%u"), as a desktop
// entry holds it: the path bare when it needs no quotes, else quoted with '"', '`', '$' and '\'
// escaped, "%" doubled; then the string escapes of every value ("\\", "\n", "\t", "\r").
std::string exec_value(std::string_view program, std::string_view field_code);

// "<id>.desktop", the name docks and the launcher count know the program by.
std::string desktop_file_name();
// The entry in $XDG_DATA_HOME/applications that handles both app-link schemes, made the
// default handler of each. A program path that needs quotes is run through a link in data_dir
// (the app data directory; empty: none) when the link's own path needs none.
std::expected<void, std::string> register_link_schemes(const std::string& program,
                                                       const std::string& data_dir,
                                                       const std::string& icon_path);
// $XDG_CONFIG_HOME/autostart/<id>.desktop.
std::string autostart_path();
std::expected<void, std::string> set_autostart(bool enabled, const std::string& program);

// Shown without actions; a missing server drops the notification with a log line. The body is
// plain text, escaped as markup for a server that reads its body as markup.
void send_notification(std::string_view title, std::string_view body);
// The com.canonical.Unity.LauncherEntry count; 0 hides it.
void send_launcher_count(std::uint32_t count);

}  // namespace talvenor::shell
