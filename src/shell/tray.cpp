/*
 * Shows a tray icon through an indicator library looked up at run time, so the program still
 * starts where none is installed. Tray::create loads the function table once and returns null if
 * that fails; otherwise the Tray owns one reference to the indicator and one to its current menu.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>

#include "shell/config.hpp"

namespace talvenor::shell {

// Signatures must match the C library's, since dlsym results are cast to them unchecked.
struct Tray::Api {
  GObject* (*new_indicator)(const char* id, const char* icon, int category);
  void (*set_status)(GObject*, int);
  void (*set_menu)(GObject*, GtkMenu*);
  void (*set_title)(GObject*, const char*);
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const Tray::Api* load_api() {
  // A failed load is remembered too, so it is not retried. The library stays open because the
  // pointers lead into it.
  static const Tray::Api* api = []() -> const Tray::Api* {
    void* lib = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!lib) return nullptr;
    static Tray::Api a;
    a.new_indicator = reinterpret_cast<decltype(a.new_indicator)>(dlsym(lib, "app_indicator_new"));
    a.set_status = reinterpret_cast<decltype(a.set_status)>(dlsym(lib, "app_indicator_set_status"));
    a.set_menu = reinterpret_cast<decltype(a.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
    a.set_title = reinterpret_cast<decltype(a.set_title)>(dlsym(lib, "app_indicator_set_title"));
    if (!a.new_indicator || !a.set_status || !a.set_menu || !a.set_title) return nullptr;
    return &a;
  }();
  return api;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(const std::string& icon_file) {
  const Api* api = load_api();
  if (!api) return nullptr;
  GObject* ind = api->new_indicator(std::string(kTrayId).c_str(), icon_file.c_str(),
                                    kCategoryApplicationStatus);
  if (!ind) return nullptr;
  api->set_status(ind, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(api, ind));
}

Tray::~Tray() {
  g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void Tray::set_menu(GtkWidget* menu) {
  // Takes ownership of a floating menu, or adds a reference to one already owned. Doing this
  // before releasing the old menu keeps it alive when the same menu is set again.
  g_object_ref_sink(menu);
  api_->set_menu(indicator_, GTK_MENU(menu));
  if (menu_) g_object_unref(menu_);
  menu_ = menu;
}

void Tray::set_tooltip(const std::string& text) {
  tooltip_ = text;
  api_->set_title(indicator_, text.c_str());
}

}  // namespace talvenor::shell
