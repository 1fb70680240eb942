/*
 * Reads the clipboard's text for the page. The command posts a GTK request to the main thread and
 * suspends on a one-shot channel; GTK's callback sends the text through it, and the command
 * resumes with a JSON string or null.
 */
#include "commands/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/oneshot.hpp"
#include "shell/main_thread.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

using TextSender = runtime::OneShotSender<std::optional<std::string>>;

// Takes back ownership of the sender released in read_text and frees it after sending. The text is
// copied, since GTK's buffer is valid only during the callback.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextSender> sender(static_cast<TextSender*>(data));
  (void)sender->send(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
}

runtime::Task<CommandAnswer> read_text(CommandCall) {
  auto [sender, receiver] = runtime::oneshot<std::optional<std::string>>();
  // Holding the sender by shared pointer keeps the posted closure copyable.
  auto shared_sender = std::make_shared<TextSender>(std::move(sender));
  post_to_main([shared_sender] {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text,
                               new TextSender(std::move(*shared_sender)));
  });
  auto text = co_await receiver.recv();
  // A closed channel and a clipboard without text give the same answer.
  if (!text || !*text) co_return std::string("null");
  co_return utils::json_quote(**text);
}

}  // namespace

CommandTable clipboard_commands() {
  CommandTable table;
  table["plugin:clipboard-manager|read_text"] = read_text;
  return table;
}

}  // namespace brindle::desktop::shell
