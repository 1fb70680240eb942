#pragma once
// Native message dialogs: title, message, a kind and OK or Yes/No, without
// a parent window. GTK runs them on the main thread; the asking task is
// suspended meanwhile and holds no runtime worker, so open dialogs never
// stop the engine or the API.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace brindle::desktop::shell {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, YesNo, OkCancel };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// True only for OK or Yes; closing the dialog is No (or Cancel). The test build records
// each dialog and takes its answer from the hook file when that has one.
runtime::Task<bool> ask(MessageDialog dialog);

// A test answer: "ok" and "yes" are true, anything else (such as "no" or
// "close") is false.
bool answer_is_yes(std::string_view answer);

// The dialog as the test build records it:
// {"title":…,"message":…,"kind":"info|warning|error","buttons":"ok|yes_no|ok_cancel"}.
std::string dialog_json(const MessageDialog& dialog);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// A native file chooser (GtkFileChooserNative, which goes through the
// desktop portal where one runs), without a parent window.
struct FileDialog {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string title;
  std::optional<std::string> default_path;
  bool directory = false;  // Open: choose folders
  bool multiple = false;   // Open: more than one
  std::vector<FileFilter> filters;
};

// The chosen paths; none when the user cancels. The test build records the
// dialog and takes the next answer line as the one path chosen ("cancel":
// none).
runtime::Task<std::optional<std::vector<std::string>>> choose_files(FileDialog dialog);

// The test build's answer that cancels a file dialog.
inline constexpr std::string_view kCancelAnswer = "cancel";

// {"kind":"open|save","title":…,"defaultPath":…|null,"directory":…,"multiple":…,
//  "filters":[{"name":…,"extensions":[…]}]}.
std::string file_dialog_json(const FileDialog& dialog);

}  // namespace brindle::desktop::shell
