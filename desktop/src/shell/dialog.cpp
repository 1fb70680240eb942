/*
 * Shows message and file dialogs on behalf of suspended tasks and hands each answer back through a
 * one-shot channel. Both ask and choose_files create the channel, post a job to the main thread
 * and wait on the receiver. The job builds the GTK dialog, and its response handler sends the
 * answer that resumes the task. While a dialog is open its sender lives on the heap, reached
 * through the signal's data pointer. When test hooks supply an answer, it is sent at once and no
 * widget is made.
 */
#include "shell/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "runtime/oneshot.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

using AnswerSender = runtime::OneShotSender<bool>;
using Chosen = std::optional<std::vector<std::string>>;
using ChosenSender = runtime::OneShotSender<Chosen>;

// These words go into the recorded JSON, so renaming one changes what the hooks receive. The
// return after the switch covers a value outside the enumerators.
std::string_view kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return "info";
    case MessageKind::Warning: return "warning";
    case MessageKind::Error: return "error";
  }
  return "info";
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// Cancel, No and a closed window all send false. The send comes before the destroy, because
// destroying the widget releases the signal connection and, with it, the sender that data points
// to.
void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* sender = static_cast<AnswerSender*>(data);
  (void)sender->send(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// GLib calls this when the connection's closure is finalized, so the sender is freed even if the
// dialog goes away without a response.
void free_sender(gpointer data, GClosure*) { delete static_cast<AnswerSender*>(data); }

// Main thread. Not gtk_dialog_run: its nested loop would keep a second
// dialog's answer waiting behind the first.
void show(const MessageDialog& dialog, AnswerSender sender) {
  // The hooks see the dialog first. If they return no answer, the real dialog is shown.
  if (auto* hooks = test_hooks()) {
    if (auto answer = hooks->answer_dialog(dialog_json(dialog))) {
      (void)sender.send(answer_is_yes(*answer));
      return;
    }
  }
  const auto buttons = dialog.buttons == MessageButtons::YesNo      ? GTK_BUTTONS_YES_NO
                       : dialog.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                    : GTK_BUTTONS_OK;
  // The message is data, never a format.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(dialog.kind),
                                             buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  // Closing the window answers GTK_RESPONSE_DELETE_EVENT, which is No.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new AnswerSender(std::move(sender)),
                        free_sender, GConnectFlags{});
  gtk_widget_show(widget);
}

std::string_view buttons_name(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::Ok: return "ok";
    case MessageButtons::YesNo: return "yes_no";
    case MessageButtons::OkCancel: return "ok_cancel";
  }
  return "ok";
}

// This signal is connected without a destroy notifier, so the handler deletes the sender itself
// and must run once per chooser. Responses other than accept leave chosen empty, which means
// cancelled and differs from an empty list.
void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* sender = static_cast<ChosenSender*>(data);
  Chosen chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // The list and its strings belong to the caller: each name is copied and then freed, and
    // g_slist_free releases just the nodes.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    chosen = std::move(paths);
  }
  (void)sender->send(std::move(chosen));
  delete sender;
  // The reference taken at creation: the chooser goes once it has answered.
  g_object_unref(native);
}

// The chooser takes over each new filter's floating reference, so nothing is unreferenced here. A
// filter with the extensions "png" and "jpg" gets the patterns "*.png" and "*.jpg" under one name.
// A lone "*" stays as it is, since "*.*" would miss names without a dot.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension == "*" ? "*" : ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// An existing directory is opened as the folder, in either mode. Otherwise saving splits the path,
// because the file may not exist yet: "/home/u/report.pdf" opens "/home/u" with "report.pdf" typed
// in. Opening selects the file itself.
void set_default_path(GtkFileChooser* chooser, const FileDialog& dialog) {
  if (!dialog.default_path || dialog.default_path->empty()) return;
  const std::string& path = *dialog.default_path;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (dialog.mode == FileDialog::Mode::Save) {
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Main thread.
void show_chooser(const FileDialog& dialog, ChosenSender sender) {
  if (auto* hooks = test_hooks()) {
    if (auto answer = hooks->answer_dialog(file_dialog_json(dialog))) {
      Chosen chosen;
      // The whole answer becomes a single path, even when the dialog allows several.
      if (*answer != kCancelAnswer) chosen = std::vector<std::string>{*answer};
      (void)sender.send(std::move(chosen));
      return;
    }
  }
  const bool save = dialog.mode == FileDialog::Mode::Save;
  // Save takes precedence, so directory has an effect only when opening.
  const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                      : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(dialog.title.c_str(), nullptr, action, save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, !save && dialog.multiple ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, dialog.filters);
  set_default_path(chooser, dialog);
  // The native chooser has no parent to own it; the reference from its creation keeps it alive
  // until on_file_response releases it.
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), new ChosenSender(std::move(sender)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// The received value has two layers: the outer optional is empty when the channel closed, the
// inner one when the user cancelled. The caller gets no paths in both cases.
runtime::Task<std::optional<std::vector<std::string>>> choose_files(FileDialog dialog) {
  auto [sender, receiver] = runtime::oneshot<Chosen>();
  // A std::function must be copyable, so the job shares the sender through a pointer. Moving out
  // of it is correct because a posted job runs at most once.
  auto shared_sender = std::make_shared<ChosenSender>(std::move(sender));
  post_to_main([shared_sender, dialog = std::move(dialog)]() { show_chooser(dialog, std::move(*shared_sender)); });
  auto chosen = co_await receiver.recv();
  // A closed channel: the loop ended before the user chose.
  if (!chosen) co_return Chosen();
  co_return std::move(*chosen);
}

std::string file_dialog_json(const FileDialog& dialog) {
  utils::JsonWriter json;
  json.begin_object().field("kind", dialog.mode == FileDialog::Mode::Save ? "save" : "open").field("title", dialog.title);
  json.key("defaultPath");
  if (dialog.default_path) {
    json.string(*dialog.default_path);
  } else {
    json.null();
  }
  json.field("directory", dialog.directory).field("multiple", dialog.multiple).key("filters").begin_array();
  for (const auto& filter : dialog.filters) {
    json.begin_object().field("name", filter.name).key("extensions").begin_array();
    for (const auto& extension : filter.extensions) json.string(extension);
    json.end_array().end_object();
  }
  json.end_array().end_object();
  return json.take();
}

// The comparison is exact, so "OK" or "yes " counts as false.
bool answer_is_yes(std::string_view answer) { return answer == "ok" || answer == "yes"; }

std::string dialog_json(const MessageDialog& dialog) {
  utils::JsonWriter json;
  json.begin_object()
      .field("title", dialog.title)
      .field("message", dialog.message)
      .field("kind", kind_name(dialog.kind))
      .field("buttons", buttons_name(dialog.buttons))
      .end_object();
  return json.take();
}

// The dialog is taken by value and moved into the job, since the job runs later and cannot rely on
// the caller's strings.
runtime::Task<bool> ask(MessageDialog dialog) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  auto shared_sender = std::make_shared<AnswerSender>(std::move(sender));
  post_to_main([shared_sender, dialog = std::move(dialog)]() { show(dialog, std::move(*shared_sender)); });
  auto answer = co_await receiver.recv();
  // A closed channel: the dialog went unanswered (the loop ended).
  co_return answer.has_value() && *answer;
}

}  // namespace brindle::desktop::shell
