#pragma once
// What is left of WebKit's own context menu. The page draws its own menus; WebKit's offers to
// open, save and inspect what is under the pointer, which has no place in the program. Only
// editable text and a selection keep a menu, holding only the editing entries (cut, copy, paste,
// delete, select all and the spelling entries).
//
//   g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
//
// Thread rules: main thread (WebKit's signal).

#include <webkit2/webkit2.h>

namespace talvenor::shell {

// Takes from menu every entry but the editing ones; true when something is left to show.
bool keep_editing_entries(WebKitContextMenu* menu, WebKitHitTestResult* hit);

// The web view's "context-menu" handler: TRUE (no menu) unless editing entries are left.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                         WebKitHitTestResult* hit, gpointer data);

}  // namespace talvenor::shell
