#pragma once
// Spans in the log collector: a named extent with fields, whose entries and
// exits the installed collector records (when it admits the span's level).
//
//   Span span(log::Level::Debug, "app_lib", "ipc::request::run", {});
//   co_await in_span(span, body());  // entered at each resumption of body
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "shell/commands.hpp"
#include "utils/log/log.hpp"

namespace brindle::desktop::shell {

class Span {
 public:
  Span(log::Level level, std::string target, std::string name, std::vector<log::Field> fields = {});

  // Each one record in the installed collector; nothing without one, or
  // when its level filter leaves the span's level out.
  void enter() const;
  void exit() const;

  // Entered and left at once: a span that marks a moment.
  void mark() const {
    enter();
    exit();
  }

  struct Data {
    log::Level level;
    std::string target;
    std::string name;
    std::vector<log::Field> fields;
  };

 private:
  std::shared_ptr<const Data> data_;  // shared by the copies a body's resumptions hold
};

// Runs `body` with `span` entered around each of its resumptions: every
// step of the body, from its start or a wake-up to its next wait or its end.
runtime::Task<CommandAnswer> in_span(Span span, runtime::Task<CommandAnswer> body);

}  // namespace brindle::desktop::shell
