#pragma once
// Native message dialogs: title, message, a kind and OK or Yes/No, without
// a parent window. GTK runs them on the main thread; the asking task is
// suspended meanwhile and holds no runtime worker, so open dialogs never
// stop the engine or the API.
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace brindle::desktop::shell {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// True only for OK or Yes; closing the dialog is No. The test build records
// each dialog and takes its answer from the hook file when that has one.
runtime::Task<bool> ask(MessageDialog dialog);

// A test answer: "ok" and "yes" are true, anything else (such as "no" or
// "close") is false.
bool answer_is_yes(std::string_view answer);

// The dialog as the test build records it:
// {"title":…,"message":…,"kind":"info|warning|error","buttons":"ok|yes_no"}.
std::string dialog_json(const MessageDialog& dialog);

}  // namespace brindle::desktop::shell
