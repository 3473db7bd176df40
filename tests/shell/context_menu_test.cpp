// The web view's context-menu handler on WebKit's own menu and hit-test objects: what WebKit
// would offer over an image link, a link, editable text and a selection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/context_menu.hpp"

namespace talvenor::shell {
namespace {

using Actions = std::vector<WebKitContextMenuAction>;
// Stands for a separator in the action lists, so a whole menu can be written and compared as one
// flat vector. menu_of turns it into a real separator item and actions_of turns separator items
// back into it.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// The caller owns the returned menu and must unref it. The items need no release here: a new item
// has a floating reference, which the menu takes over on append.
WebKitContextMenu* menu_of(const Actions& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (WebKitContextMenuAction a : actions)
    webkit_context_menu_append(menu, a == kSeparator
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(a));
  return menu;
}

// Reads the menu back in the form menu_of takes, so the lists before and after the handler compare
// directly. The item list belongs to the menu and is walked without being freed; an empty menu has
// a null list and gives an empty vector.
Actions actions_of(WebKitContextMenu* menu) {
  Actions out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item)
                      ? kSeparator
                      : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// What the handler leaves of menu over a hit of the given context; its answer says whether
// WebKit may show a menu at all.
struct Outcome {
  // WebKit's convention for this signal: TRUE stops the menu from being shown, FALSE lets WebKit
  // show what is left in it.
  gboolean handled;
  Actions left;
};
// The handler edits the menu in place, so the same object is filled, passed in and read back. The
// web view and the user data are null, which means the handler has to decide from the menu, the
// event and the hit alone.
Outcome run_handler(const Actions& menu_actions, guint context) {
  WebKitContextMenu* menu = menu_of(menu_actions);
  // The hit's properties can be set only at construction, hence g_object_new with a property list.
  // The last nullptr ends that list; the one before it is the link address of a hit without the
  // link bit.
  auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(
      WEBKIT_TYPE_HIT_TEST_RESULT, "context", context, "link-uri",
      (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK) ? "https://example.com/" : nullptr, nullptr));
  // gdk_event_new zeroes the event, so apart from its type just the button is set, to make it a
  // right click.
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.button = GDK_BUTTON_SECONDARY;
  Outcome out;
  out.handled = on_context_menu(nullptr, menu, event, hit, nullptr);
  // The entries must be copied out before the menu is released below, because the items live as
  // long as the menu holds them.
  out.left = actions_of(menu);
  gdk_event_free(event);
  g_object_unref(hit);
  g_object_unref(menu);
  return out;
}

// Runs menus through run_handler under different hit contexts and checks both halves of the
// outcome. Editing entries survive over editable text or a selection; over anything else the menu
// is emptied and refused.
TEST(ContextMenu, OnlyEditingEntriesInTextElseNone) {
  constexpr guint kDocument = WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT;
  constexpr guint kLink = WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK;
  constexpr guint kImage = WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE;
  constexpr guint kEditable = WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE;
  constexpr guint kSelection = WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
  const Actions image = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                         WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD};
  const Actions link = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD};
  const Actions page = {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
                        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                        WEBKIT_CONTEXT_MENU_ACTION_STOP,
                        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                        kSeparator,
                        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  // Two spelling guesses stand in a row because WebKit adds one item per suggestion with the same
  // action. Both must survive, so the handler may not treat a repeated action as a duplicate.
  const Actions field = {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                         WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                         kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                         WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
                         kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_CUT,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY,
                         WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                         WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                         kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                         kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                         WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
                         WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
                         kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  // The three separators between kept groups stay. The two after "select all" go with the emoji,
  // input-method and inspector entries, since they would otherwise end the menu with nothing below
  // them.
  const Actions field_left = {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                              WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                              kSeparator,
                              WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                              WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
                              kSeparator,
                              WEBKIT_CONTEXT_MENU_ACTION_CUT,
                              WEBKIT_CONTEXT_MENU_ACTION_COPY,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                              WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                              kSeparator,
                              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
  // A selected word inside a link: copying it stays, the link's entries go.
  const Actions selected_link = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                                 WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
                                 kSeparator,
                                 WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                 kSeparator,
                                 WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  struct Case {
    // Printed when an expectation fails, to tell the cases apart.
    const char* what;
    Actions menu;
    guint context;
    Actions left;  // empty: no menu at all
  };
  // Starts as a copy of the image entries, then gets a separator and the link entries, so this
  // case has two groups that must both go, along with the separator between them.
  Actions image_link = image;
  image_link.push_back(kSeparator);
  image_link.insert(image_link.end(), link.begin(), link.end());
  // The field menu appears twice with different contexts: it is emptied over the plain page and
  // kept over the editable field, so the context decides and not the entries alone. For the
  // selection, six items shrink to the copy entry, as each separator has lost a neighbouring
  // group. In the last case the separator must go too, or the menu would not count as empty.
  const Case cases[] = {
      {"an account's picture", image, kDocument | kImage, {}},
      {"a picture in a link", image_link, kDocument | kImage | kLink, {}},
      {"a link", link, kDocument | kLink, {}},
      {"the page", page, kDocument, {}},
      {"a page whose menu holds editing entries", field, kDocument, {}},
      {"the e-mail field", field, kDocument | kEditable, field_left},
      {"a selection",
       selected_link,
       kDocument | kLink | kSelection,
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"an empty field menu",
       {kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       kDocument | kEditable,
       {}},
  };
  for (const Case& c : cases) {
    Outcome out = run_handler(c.menu, c.context);
    EXPECT_EQ(out.left, c.left) << c.what;
    // The expected answer follows from the expected list: nothing left means TRUE, anything left
    // means FALSE. An empty menu with FALSE would fail here even though its list matches.
    EXPECT_EQ(out.handled, c.left.empty() ? TRUE : FALSE) << c.what;
  }
}

}  // namespace
}  // namespace talvenor::shell
