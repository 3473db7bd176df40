// The Exec= line of the desktop entries the program writes, read back by GLib (the reader of
// GNOME's openers) and checked by desktop-file-validate.

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "shell/desktop.hpp"

namespace talvenor::shell {
namespace {

// The arguments a desktop-entry reader runs: GLib's string escapes undone, then the quoting,
// then "%%" read as "%".
std::vector<std::string> exec_arguments(const std::string& exec) {
  std::string entry = "[Desktop Entry]\nExec=" + exec + "\n";
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    char* line = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    char** argv = nullptr;
    if (line && g_shell_parse_argv(line, nullptr, &argv, nullptr)) {
      for (char** a = argv; *a; ++a) {
        std::string arg = *a;
        if (arg != "%u")
          for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at)
            arg.erase(at, 1);
        out.push_back(arg);
      }
    }
    g_strfreev(argv);
    g_free(line);
  }
  g_key_file_free(file);
  return out;
}

std::string validator_errors(const std::string& exec) {
  char* dir = g_dir_make_tmp("talvenor-exec-XXXXXX", nullptr);
  std::string path = std::string(dir) + "/t.desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=t\nExec=" + exec + "\n";
  g_file_set_contents(path.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), nullptr);
  const char* argv[] = {"desktop-file-validate", path.c_str(), nullptr};
  char* out = nullptr;
  int status = 0;
  std::string errors;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, nullptr, &status, nullptr))
    errors = "desktop-file-validate did not run";
  else if (status != 0)
    errors = out ? out : "failed";
  g_free(out);
  g_unlink(path.c_str());
  g_rmdir(dir);
  g_free(dir);
  return errors;
}

TEST(DesktopEntry, ExecLine) {
  struct Case {
    std::string program;
    std::string exec;  // as the file holds it
  };
  const Case cases[] = {
      {"/usr/bin/morquel-talvenor", "/usr/bin/morquel-talvenor %u"},
      {"/opt/a=b,c+d@e:f[1]/x", "/opt/a=b,c+d@e:f[1]/x %u"},
      {"/opt/100%/x", "/opt/100%%/x %u"},
      {"/opt/My Apps/x", R"("/opt/My Apps/x" %u)"},
      {"/opt/it's/x", R"("/opt/it's/x" %u)"},
      {"/opt/50% off/x", R"("/opt/50%% off/x" %u)"},
      // The quoting's backslash is itself escaped as every string value's backslash is.
      {R"(/opt/a"b/x)", R"("/opt/a\\"b/x" %u)"},
      {"/opt/a`b/x", R"("/opt/a\\`b/x" %u)"},
      {"/opt/a$b/x", R"("/opt/a\\$b/x" %u)"},
      {R"(/opt/a\b/x)", R"("/opt/a\\\\b/x" %u)"},
      {"/opt/a\tb/x", R"("/opt/a\tb/x" %u)"},
      {"/opt/a\nb/x", R"("/opt/a\nb/x" %u)"},
      {"/opt/~a/x", R"("/opt/~a/x" %u)"},
      {"/opt/a#b/x", R"("/opt/a#b/x" %u)"},
      {"/opt/a;b/x", R"("/opt/a;b/x" %u)"},
      {"/opt/a&b|c/x", R"("/opt/a&b|c/x" %u)"},
      {"/opt/<a>/x", R"("/opt/<a>/x" %u)"},
      {"/opt/a*b?/x", R"("/opt/a*b?/x" %u)"},
      {"/opt/(a)/x", R"("/opt/(a)/x" %u)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_value(c.program, "%u"), c.exec) << c.program;
    EXPECT_EQ(exec_arguments(c.exec), (std::vector<std::string>{c.program, "%u"})) << c.exec;
    EXPECT_EQ(validator_errors(c.exec), "") << c.exec;
  }
  // The start-at-login entry runs the program without a field code.
  EXPECT_EQ(exec_value("/usr/bin/morquel-talvenor", ""), "/usr/bin/morquel-talvenor");
  EXPECT_EQ(exec_value("/opt/My Apps/x", ""), R"("/opt/My Apps/x")");
}

}  // namespace
}  // namespace talvenor::shell
