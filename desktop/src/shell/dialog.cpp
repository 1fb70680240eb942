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

void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* sender = static_cast<AnswerSender*>(data);
  (void)sender->send(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(widget));
}

void free_sender(gpointer data, GClosure*) { delete static_cast<AnswerSender*>(data); }

// Main thread. Not gtk_dialog_run: its nested loop would keep a second
// dialog's answer waiting behind the first.
void show(const MessageDialog& dialog, AnswerSender sender) {
  if (auto* hooks = test_hooks()) {
    if (auto answer = hooks->answer_dialog(dialog_json(dialog))) {
      (void)sender.send(answer_is_yes(*answer));
      return;
    }
  }
  const auto buttons = dialog.buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  // The message is data, never a format.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(dialog.kind),
                                             buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  // Closing the window answers GTK_RESPONSE_DELETE_EVENT, which is No.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new AnswerSender(std::move(sender)),
                        free_sender, GConnectFlags{});
  gtk_widget_show(widget);
}

}  // namespace

bool answer_is_yes(std::string_view answer) { return answer == "ok" || answer == "yes"; }

std::string dialog_json(const MessageDialog& dialog) {
  utils::JsonWriter json;
  json.begin_object()
      .field("title", dialog.title)
      .field("message", dialog.message)
      .field("kind", kind_name(dialog.kind))
      .field("buttons", dialog.buttons == MessageButtons::YesNo ? "yes_no" : "ok")
      .end_object();
  return json.take();
}

runtime::Task<bool> ask(MessageDialog dialog) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  auto shared_sender = std::make_shared<AnswerSender>(std::move(sender));
  post_to_main([shared_sender, dialog = std::move(dialog)]() { show(dialog, std::move(*shared_sender)); });
  auto answer = co_await receiver.recv();
  // A closed channel: the dialog went unanswered (the loop ended).
  co_return answer.has_value() && *answer;
}

}  // namespace brindle::desktop::shell
