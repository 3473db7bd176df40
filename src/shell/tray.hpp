#pragma once
// The tray icon through libayatana-appindicator3 (or libappindicator3), loaded at run time so the
// program runs on desktops without it. AppIndicator has no tooltip: its title carries the text.
// The icon is named by its absolute file path, which StatusNotifier hosts and the library's own
// fallback both read (its icon-theme-path setting walks past the end of GTK's search path).
//
// Thread rules: main thread only.

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace talvenor::shell {

class Tray {
 public:
  // None when no indicator library can be loaded.
  static std::unique_ptr<Tray> create(const std::string& icon_file);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Takes ownership of the menu.
  void set_menu(GtkWidget* menu);
  void set_tooltip(const std::string& text);
  const std::string& tooltip() const { return tooltip_; }

  struct Api;

 private:
  Tray(const Api* api, GObject* indicator) : api_(api), indicator_(indicator) {}
  const Api* api_;
  GObject* indicator_;
  GtkWidget* menu_ = nullptr;
  std::string tooltip_;
};

}  // namespace talvenor::shell
