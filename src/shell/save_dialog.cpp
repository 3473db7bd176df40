// The native save dialog of the file commands. GTK wants its dialogs made and answered on the
// main thread, and the command that asks waits on the asynchronous runtime, so the request goes
// to the main loop and the answer comes back through a one-shot channel. Without a portal the
// GTK dialog itself opens; with one, the desktop's.

#include <gtk/gtk.h>

#include <boost/asio/use_awaitable.hpp>

#include "common/oneshot.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace talvenor::shell {
namespace {

using features::files::SaveChoice;

struct Pending {
  common::OneshotSender<SaveChoice> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    } else {
      pending->answer.send(std::unexpected(std::string("the chosen file is not a local path")));
      g_object_unref(dialog);
      return;
    }
  }
  pending->answer.send(std::move(path));
  g_object_unref(dialog);
}

void open_dialog(features::files::SaveRequest request, common::OneshotSender<SaveChoice> answer) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Save File", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + request.filter->extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* pending = new Pending{std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

boost::asio::awaitable<SaveChoice> App::save_file(features::files::SaveRequest request) {
  auto [sender, receiver] = common::make_oneshot<SaveChoice>();
  auto shared = std::make_shared<common::OneshotSender<SaveChoice>>(std::move(sender));
  auto req = std::make_shared<features::files::SaveRequest>(std::move(request));
  MainLoopPoster main;
  main.post([shared, req] { open_dialog(std::move(*req), std::move(*shared)); });
  auto answer = co_await receiver.async_receive(boost::asio::use_awaitable);
  if (!answer) co_return std::unexpected(std::string("the save dialog ended without an answer"));
  co_return std::move(*answer);
}

}  // namespace talvenor::shell
