/*
 * Hands each task to GLib as a heap-held idle source at default priority; the destroy callback
 * frees it, whether or not it ran.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace talvenor::shell {

bool MainLoopPoster::post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

}  // namespace talvenor::shell
