/*
 * Stands in for the window shell while an update check runs, possibly on another thread than the
 * test. A test scripts it first, runs the check, then reads copies of the record. One mutex guards
 * the script and the record; the settings are fixed at construction and read without it. Held
 * dialogs suspend the asking coroutine until the test releases them, so holding must be switched
 * on before the dialog is asked.
 */
#pragma once
// A fake of what the window shell gives the update check: records every
// console line, dialog, event and restart; answers dialogs from a script,
// or holds them open until released.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/oneshot.hpp"
#include "updater/check_for_updates.hpp"

namespace brindle::desktop::updater::testing {

struct Line {
  enum class Stream { Out, Err };
  Stream stream;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};
inline Line out(std::string text) { return {Line::Stream::Out, std::move(text)}; }
inline Line err(std::string text) { return {Line::Stream::Err, std::move(text)}; }

struct Dialog {
  std::string title;
  std::string message;
  DialogKind kind;
  DialogButtons buttons;
  friend bool operator==(const Dialog&, const Dialog&) = default;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

class FakeShell : public UpdateShell {
 public:
  explicit FakeShell(UpdaterSettings settings) : settings_(std::move(settings)) {}

  UpdaterSettings updater_settings() const override { return settings_; }

  runtime::Task<bool> ask(std::string title, std::string message, DialogKind kind, DialogButtons buttons) override {
    // Declared outside the locked block so that the wait happens after the mutex is released.
    // Suspending with the lock held would block release_dialogs, the very call that ends the wait.
    std::optional<runtime::OneShotReceiver<bool>> held;
    bool answer = false;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back({title, message, kind, buttons});
      // Dialogs also go into the console record, so a test can check their order against printed
      // lines and the restart in one comparison.
      lines_.push_back({Line::Stream::Out, "[dialog] " + title});
      // Holding takes precedence over scripted answers, which stay queued. With neither a hold nor
      // an answer left, the dialog is answered false.
      if (hold_dialogs_) {
        auto [sender, receiver] = runtime::oneshot<bool>();
        held_.push_back(std::move(sender));
        held.emplace(std::move(receiver));
      } else if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (held) {
      auto received = co_await held->recv();
      // A wait that ends without a value counts as a refusal.
      co_return received && *received;
    }
    co_return answer;
  }

  void write_stdout(std::string line) override { record({Line::Stream::Out, std::move(line)}); }
  void write_stderr(std::string line) override { record({Line::Stream::Err, std::move(line)}); }

  bool emit(std::string event, std::string json_payload) override {
    std::lock_guard lock(mutex_);
    // Recorded even when sends are set to fail, so a test can still see what was attempted.
    events_.push_back({std::move(event), std::move(json_payload)});
    return emit_succeeds_;
  }

  std::string restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
    // The process carries on after this marker; the caller gets the failure text, as if the
    // restart had not happened.
    lines_.push_back({Line::Stream::Out, "[restart]"});
    return restart_failure_;
  }

  // Script.
  void answer(std::initializer_list<bool> answers) {
    std::lock_guard lock(mutex_);
    // Appends, so answers from several calls are used up in the order given.
    answers_.insert(answers_.end(), answers);
  }
  void hold_dialogs() {
    std::lock_guard lock(mutex_);
    // Stays on for the rest of the shell's life: releasing answers the dialogs held so far, and
    // later ones are held again.
    hold_dialogs_ = true;
  }
  // Lets a test wait until a dialog is really pending; a release before that point reaches
  // nothing.
  std::size_t held_dialogs() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release_dialogs(bool answer) {
    std::vector<runtime::OneShotSender<bool>> held;
    {
      std::lock_guard lock(mutex_);
      // The senders are taken out under the lock but used after it. Should a send resume the
      // waiting coroutine at once, its next call into the shell would lock this non-recursive
      // mutex again.
      held.swap(held_);
    }
    for (auto& sender : held) (void)sender.send(answer);
  }
  void fail_emits() {
    std::lock_guard lock(mutex_);
    emit_succeeds_ = false;
  }
  void fail_restart(std::string reason) {
    std::lock_guard lock(mutex_);
    restart_failure_ = std::move(reason);
  }

  // Record.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  void record(Line line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  UpdaterSettings settings_;
  // Mutable so that the const readers can lock it while they copy.
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  bool hold_dialogs_ = false;
  std::vector<runtime::OneShotSender<bool>> held_;
  bool emit_succeeds_ = true;
  std::string restart_failure_ = "restart refused by the test";
  std::vector<Line> lines_;
  std::vector<Dialog> dialogs_;
  std::vector<Event> events_;
  int restarts_ = 0;
};

}  // namespace brindle::desktop::updater::testing
