/*
 * Trims WebKit's context menu to its editing entries and suppresses it when none remain.
 * on_context_menu hands the menu to keep_editing_entries, which walks it once to collect what must
 * go, removes that afterwards and reports whether anything is left.
 */
#include "shell/context_menu.hpp"

#include <vector>

namespace talvenor::shell {
namespace {

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool keep_editing_entries(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  // Without a hit result the context is 0, so text is false and the whole menu is dropped.
  guint context = hit ? webkit_hit_test_result_get_context(hit) : 0;
  bool text = (context & (WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE |
                          WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION)) != 0;
  // Taken out after the walk: removing an item frees the list being walked.
  std::vector<WebKitContextMenuItem*> drop;
  bool last_kept_separator = true;  // no separator at the top
  WebKitContextMenuItem* trailing = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator stays only after a kept entry: Cut, separator, Inspect, separator, Copy ends
      // as Cut, separator, Copy.
      if (!text || last_kept_separator) {
        drop.push_back(item);
      } else {
        last_kept_separator = true;
        trailing = item;
      }
      continue;
    }
    // A submenu's entry (input methods, Unicode, fonts) is never an editing entry of its own.
    if (text && !webkit_context_menu_item_get_submenu(item) &&
        is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      last_kept_separator = false;
      trailing = nullptr;
    } else {
      drop.push_back(item);
    }
  }
  // Still set only if no kept entry followed the last kept separator, which would otherwise close
  // the menu.
  if (trailing) drop.push_back(trailing);
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  // The signal reads TRUE as handled, which stops WebKit from showing the menu.
  return keep_editing_entries(menu, hit) ? FALSE : TRUE;
}

}  // namespace talvenor::shell
