/*
 * Lets a separate process watch and steer the running application through one private directory
 * named in the environment. The installer checks that directory and gives its descriptor to a hook
 * object, which appends JSON records to files there, takes prepared dialog answers from it and,
 * once the application reports ready, listens on a socket in it. A main-loop watch reads one
 * request per connection and dispatches it. Quick operations answer at once, while scripts,
 * dialogs and events carry the client descriptor along and answer later. Record files and dialog
 * answers share one mutex.
 */
#include "test_hooks/server.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "app/tray_application.hpp"
#include "app/update_check.hpp"
#include "restart/restart.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/collector.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/dialog.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_hooks.hpp"
#include "tray/tray.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::shell {
namespace {

using utils::os::UniqueFd;

// Unset and empty look the same to callers. The null check is needed because a std::string must
// not be built from a null pointer.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first member of that name wins when the object holds duplicates. The pointer leads into the
// object, so it must not outlive it.
const utils::Value* member(const utils::Value& object, std::string_view name) {
  if (object.kind != utils::ValueKind::Object) return nullptr;
  for (const auto& m : object.members) {
    if (m.key.text == name) return &m.value;
  }
  return nullptr;
}

// A missing member, one of another kind and an empty string all give "", so callers cannot tell
// them apart and treat each as not given.
std::string text_of(const utils::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  return value != nullptr && value->kind == utils::ValueKind::String ? value->text : "";
}

// The match is exact and in lower case: "warn" is found, "Warn" gives nullopt, which the callers
// report as an unknown level.
std::optional<log::Level> level_named(std::string_view name) {
  if (name == "debug") return log::Level::Debug;
  if (name == "info") return log::Level::Info;
  if (name == "warn") return log::Level::Warn;
  if (name == "error") return log::Level::Error;
  return std::nullopt;
}

// The cast to unsigned char comes first because tolower is undefined for negative values, which a
// plain char can hold.
std::string level_text(log::Level level) {
  std::string name(log::level_name(level));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Takes over the descriptor: it sends one line and closes. A request must reach this exactly once.
// Without it the client waits on, and a second call would act on a number that may by then belong
// to another file.
void answer(int fd, const std::string& json) {
  std::string line = json + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return, where SIGPIPE would by
    // default end the process. A send may take only part of the line, hence the loop.
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The argument goes in unquoted, so it must already be JSON: "null" gives
// {"ok":true,"value":null}. Doubled braces are fmt's way to write one brace.
std::string ok_value(std::string_view json) { return fmt::format("{{\"ok\":true,\"value\":{}}}", json); }
// Takes plain text, unlike ok_value, and does the quoting itself.
std::string failure(std::string_view text) { return fmt::format("{{\"ok\":false,\"error\":{}}}", utils::json_quote(text)); }

// The hook directory, opened once and used through the descriptor: a
// directory of this user, not a link, that no one else can enter (another
// user who made it first could read the records or plant the answers).
UniqueFd open_hook_directory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // The checks run on the open descriptor, so they hold for the very directory used later. The
  // mask 07777 also covers the setuid, setgid and sticky bits: 0750 is refused, and so is 02700.
  // An empty UniqueFd means refused.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return {};
  return fd;
}

// One write may take fewer bytes than asked, so the view is advanced until it is empty. After
// false, a first part of the data may already be in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A read error ends the text just as the end of the file does, and the caller gets what had
// arrived by then.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The kernel notes these credentials when the peer connects, so the peer does not supply them
// itself. A failed lookup counts as another user.
bool peer_is_this_user(int client) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::geteuid();
}

// The control socket's watch holds a plain pointer to this object and is not removed here, so the
// object has to live for as long as the main loop runs.
class EnvironmentHooks final : public TestHooks {
 public:
  EnvironmentHooks(std::filesystem::path dir, UniqueFd dir_fd) : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)) {
    // Only the exact text "1" switches this on; "true" leaves it off.
    no_startup_ = env_or_empty("BRINDLE_TEST_NO_STARTUP") == "1";
    std::string injected = env_or_empty("BRINDLE_TEST_INJECT");
    // Splits at commas and drops empty names. For "a,,b" start goes 0, 2, 3, 5 and the list
    // becomes "a", "b". Spaces are kept as part of a name.
    for (std::size_t start = 0; start <= injected.size();) {
      auto comma = injected.find(',', start);
      if (comma == std::string::npos) comma = injected.size();
      if (comma > start) injected_.push_back(injected.substr(start, comma - start));
      start = comma + 1;
    }
  }

  bool no_startup() const override { return no_startup_; }

  // Asks getenv directly because here a variable set to nothing differs from an unset one: the
  // first gives an empty string, the second nullopt. It is read again at each call, unlike the two
  // variables the constructor reads.
  std::optional<std::string> resource_dir() const override {
    const char* dir = std::getenv("BRINDLE_TEST_RESOURCE_DIR");
    if (dir == nullptr) return std::nullopt;
    return std::string(dir);
  }

  bool injected(std::string_view failure) const override {
    for (const auto& name : injected_) {
      if (name == failure) return true;
    }
    return false;
  }

  // Never through a link: a file planted in the directory's place stays
  // untouched.
  void record(std::string_view kind, std::string json) override {
    // Held over open and write, so that two threads' lines cannot mix within a file.
    std::lock_guard lock(mutex_);
    const auto name = fmt::format("{}.jsonl", kind);
    // Opened anew for each record, so a file removed in between is simply created again. The name
    // is resolved against the descriptor, which stays with the checked directory even if its path
    // is renamed.
    UniqueFd out(::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The result is dropped: a record that cannot be written must not change how the application
    // behaves.
    if (out) (void)write_all(out.get(), json + "\n");
  }

  // Each call uses up one prepared line; nullopt means that none is left.
  std::optional<std::string> answer_dialog(std::string json) override {
    // Must stay ahead of the lock below: record takes the same mutex, which is not recursive, so
    // calling it under the lock would deadlock.
    record("dialogs", json);
    std::lock_guard lock(mutex_);
    // The file is read at the first dialog and not again. Lines added later go unseen, and a file
    // absent at that moment counts as no answers.
    if (!answers_loaded_) {
      UniqueFd in(::openat(dir_fd_.get(), "dialog-answers", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const std::string text = in ? read_all(in.get()) : std::string();
      // "yes\nno\n" gives two answers, as the final newline starts no further line. An empty line
      // in between does count, as an empty answer, which keeps later answers matched to their
      // dialogs.
      for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        answers_.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      answers_loaded_ = true;
    }
    if (answers_.empty()) return std::nullopt;
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }

  void app_ready(const AppHandle& app) override {
    // Set before the socket starts, because the requests served from it use app_ without a check.
    app_ = detail::core_of(app);
    // With no collector installed there are no log records, but the control socket starts all the
    // same.
    if (auto collector = installed_collector()) {
      log_subscription_ = collector->subscribe([this](const LogRecord& record) { record_log(record); },
                                               LogCollector::Backlog::Send);
    }
    start_control_socket();
  }

 private:
  // The record's own fields go into a nested object, so one called "level" or "message" cannot
  // clash with the outer keys. "span" is left out when empty, so readers must treat it as
  // optional.
  void record_log(const LogRecord& log_record) {
    utils::JsonWriter line;
    line.begin_object()
        .field("seq", log_record.seq)
        .field("level", level_text(log_record.level))
        .field("target", log_record.target)
        .field("message", log_record.message)
        .key("fields")
        .begin_object();
    for (const auto& field : log_record.fields) line.field(field.name, field.value);
    line.end_object();
    if (!log_record.span.empty()) line.field("span", log_record.span);
    line.end_object();
    record("log", line.take());
  }

  // Mode 0600 before it listens, and each peer's user checked: the socket
  // runs programs as this user.
  void start_control_socket() {
    const std::string path = (dir_ / "control.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its final null byte must both fit into sun_path. On Linux that holds 108 bytes,
    // so 107 characters are the longest accepted; beyond that no socket is made.
    if (path.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // Non-blocking, so that the accept loop in on_control ends when no connection is left waiting.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The order matters: bind creates the file, the mode is narrowed, and only listen lets clients
    // connect. Bind fails on a name that already exists, which is why an earlier run's socket file
    // is unlinked first.
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::fchmodat(dir_fd_.get(), "control.sock", 0600, 0) != 0 || ::listen(listener.get(), 16) != 0) {
      std::fprintf(stderr, "test hooks: cannot listen on %s\n", path.c_str());
      return;
    }
    // Released because the watch needs the descriptor after this function ends; the UniqueFd would
    // close it on return.
    g_unix_fd_add(listener.release(), G_IO_IN, on_control, this);
  }

  // Called on the main loop when connections wait. It takes them one after another until accept4
  // fails, which is the normal end when the queue is empty.
  static gboolean on_control(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<EnvironmentHooks*>(data);
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      if (!peer_is_this_user(client)) {
        answer(client, failure(kPeerNotThisUser));
        continue;
      }
      std::string request;
      char buffer[4096];
      // A request can arrive in pieces, so reading goes on to the newline. The end of the stream
      // also stops it, so a client that shuts its sending side is served without one.
      while (request.find('\n') == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      self->serve(client, request);
    }
    // Keeps the watch installed for later connections; G_SOURCE_REMOVE would end the service after
    // this round.
    return G_SOURCE_CONTINUE;
  }

  // Picks the window with the configured label, and only while it still has a web view, so callers
  // may use webview without a further check.
  std::shared_ptr<detail::WindowCore> main_window() const {
    for (const auto& window : app_->windows_now()) {
      if (window->label == app_->context.window.label && window->webview != nullptr) return window;
    }
    return nullptr;
  }

  // Each branch must answer the client once, or hand the descriptor to a task or callback that
  // does.
  void serve(int client, const std::string& request) {
    auto parsed = utils::parse_json(request);
    if (!parsed) return answer(client, failure("request is not JSON"));
    const std::string op = text_of(*parsed, "op");
    // Looked up for all requests but demanded only by eval, state, drop and load_foreign, so the
    // others work with no window open.
    auto window = main_window();
    if (op == "eval") {
      if (!window) return answer(client, failure("no window"));
      evaluate(window, text_of(*parsed, "body"), client);
    } else if (op == "state") {
      if (!window) return answer(client, failure("no window"));
      answer(client, ok_value(state_of(*window, AppHandle(app_).resource_dir())));
    } else if (op == "drop") {
      if (!window) return answer(client, failure("no window"));
      std::vector<std::string> uris;
      if (const auto* list = member(*parsed, "uris")) {
        for (const auto& item : list->items) uris.push_back(item.text);
      }
      detail::deliver_drop(window, std::move(uris));
      answer(client, ok_value("null"));
    } else if (op == "load_foreign") {
      if (!window) return answer(client, failure("no window"));
      ++window->guard_passes;
      webkit_web_view_load_html(window->webview, text_of(*parsed, "html").c_str(),
                                text_of(*parsed, "base_uri").c_str());
      // Says only that the load was asked for: WebKit loads the page after this call returns.
      answer(client, ok_value("null"));
    } else if (op == "emit") {
      // Only a string member counts, and its text is passed on as the payload's JSON: "5" in
      // quotes sends 5, while a bare 5 sends null.
      const auto* payload = member(*parsed, "payload");
      std::string payload_json = payload != nullptr && payload->kind == utils::ValueKind::String
                                     ? payload->text
                                     : std::string("null");
      // Sent from a runtime task, as the application's tasks send.
      app_->runtime->spawn(emit_from_task(AppHandle(app_), text_of(*parsed, "event"), std::move(payload_json), client));
    } else if (op == "log_level") {
      auto level = level_named(text_of(*parsed, "level"));
      auto collector = installed_collector();
      if (!level || !collector) return answer(client, failure("unknown level"));
      collector->set_level(*level);
      answer(client, ok_value("null"));
    } else if (op == "log") {
      auto level = level_named(text_of(*parsed, "level"));
      if (!level) return answer(client, failure("unknown level"));
      std::vector<log::Field> fields;
      if (const auto* object = member(*parsed, "fields")) {
        for (const auto& m : object->members) fields.push_back({m.key.text, m.value.text});
      }
      // "count": a burst written from this thread, as a busy engine would.
      const std::string count_text = text_of(*parsed, "count");
      // The count is taken from a string: "500" in quotes writes 500 records, no count or a bare
      // number writes one, and text without leading digits gives 0 and writes none.
      const long count = count_text.empty() ? 1 : std::strtol(count_text.c_str(), nullptr, 10);
      for (long i = 0; i < count; ++i) log::emit(*level, text_of(*parsed, "target"), text_of(*parsed, "message"), fields);
      answer(client, ok_value("null"));
    } else if (op == "update_check") {
      // The interactive form, as the tray's "Check for Updates" runs it.
      app_->runtime->spawn(app::run_update_check(AppHandle(app_), true));
      // Answers that the check was started, not how it ended.
      answer(client, ok_value("null"));
    } else if (op == "tray_menu_event") {
      // The id as the menu would hand it over, on the main thread.
      tray::handle_tray_menu_event(AppHandle(app_), app::tray_application(), text_of(*parsed, "id"));
      answer(client, ok_value("null"));
    } else if (op == "mode_stored") {
      // What the start-up task calls once the mode is stored.
      const auto mode = text_of(*parsed, "mode") == "external" ? service_mode::ServiceMode::External
                                                               : service_mode::ServiceMode::Embedded;
      // Mode texts other than "external", and a missing one, count as embedded. The answer is null
      // whether or not a hook is set.
      if (auto hook = app::application_setup_hooks().mode_stored) hook(AppHandle(app_), mode);
      answer(client, ok_value("null"));
    } else if (op == "ask") {
      MessageDialog dialog{.title = text_of(*parsed, "title"), .message = text_of(*parsed, "message")};
      if (text_of(*parsed, "buttons") == "yes_no") dialog.buttons = MessageButtons::YesNo;
      // Run as a task so that this handler returns to the main loop while the dialog is open; the
      // client waits until it is closed.
      app_->runtime->spawn(ask_from_task(std::move(dialog), client));
    } else if (op == "task") {
      app_->runtime->spawn(reply_from_task(client));
    } else if (op == "spawn_child") {
      std::vector<std::string> args;
      if (const auto* list = member(*parsed, "argv")) {
        for (const auto& item : list->items) args.push_back(item.text);
      }
      auto pid = spawn_unreaped(args);
      answer(client, pid > 0 ? ok_value(std::to_string(pid)) : failure("the program could not be started"));
    } else {
      answer(client, failure(fmt::format("unknown op {}", op)));
    }
  }

  // A child that this image never reaps, standing in for a service and its
  // relay that a restart leaves to the next image.
  static pid_t spawn_unreaped(const std::vector<std::string>& args) {
    // Without a program name argv would hold just the null end mark, so there is nothing to start.
    // The caller turns -1 into a failure answer.
    if (args.empty()) return -1;
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until the spawn returns. The cast
    // only fits the C signature.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH for the program, and returns the error number itself: 0 is success.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }

  // Parameters are taken by value because the coroutine outlives the handler that started it;
  // references to the handler's locals would dangle.
  static runtime::Task<void> ask_from_task(MessageDialog dialog, int client) {
    const bool yes = co_await shell::ask(std::move(dialog));
    post_to_main([client, yes] { answer(client, ok_value(yes ? "true" : "false")); });
  }

  // Answers from a runtime worker: whether the runtime still runs tasks.
  static runtime::Task<void> reply_from_task(int client) {
    // The answer takes the way through a worker and then the main thread, so a reply shows that
    // both still run.
    post_to_main([client] { answer(client, ok_value("null")); });
    co_return;
  }

  static runtime::Task<void> emit_from_task(AppHandle app, std::string event, std::string payload_json, int client) {
    auto sent = app.emit(event, payload_json);
    std::string reply = sent ? ok_value("null") : failure(sent.error());
    // The reply is moved into the closure because the task, and its local string, may be gone
    // before the main thread runs it.
    post_to_main([client, reply = std::move(reply)] { answer(client, reply); });
    co_return;
  }

  // The body runs as an async function: it may await, and what it returns becomes the answer. The
  // client is answered from the completion callback, on success, script error and cancellation
  // alike.
  static void evaluate(const std::shared_ptr<detail::WindowCore>& window, const std::string& body, int client) {
    // Allocated for the callback, which deletes it at its end; WebKit completes the call once.
    struct Pending {
      int client;
    };
    // A page torn down under a running script may never answer: the call is
    // cancelled after a while, which answers it.
    GCancellable* cancellable = g_cancellable_new();
    // The timer owns the reference from g_cancellable_new and drops it through g_object_unref
    // after firing. It is not stopped when the script ends sooner; cancelling a finished call does
    // nothing.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 20, [](gpointer c) -> gboolean {
      g_cancellable_cancel(G_CANCELLABLE(c));
      return G_SOURCE_REMOVE;
    }, cancellable, g_object_unref);
    // A length of -1 means null-terminated text. With no script world named, the body runs in the
    // page's own world and sees its globals.
    webkit_web_view_call_async_javascript_function(
        window->webview, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            answer(pending->client, failure(error != nullptr ? error->message : "evaluation failed"));
            if (error != nullptr) g_error_free(error);
          } else {
            // Undefined has no JSON form, so a body that returns nothing is answered with null.
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            answer(pending->client, ok_value(json != nullptr ? json : "null"));
            g_free(json);
            g_object_unref(value);
          }
          delete pending;
        },
        new Pending{client});
  }

  // Reads live GTK and WebKit objects, so it belongs on the main thread.
  static std::string state_of(const detail::WindowCore& window, const std::filesystem::path& resource_dir) {
    GtkWidget* webview = GTK_WIDGET(window.webview);
    utils::JsonWriter state;
    state.begin_object()
        .field("uri", detail::current_uri(window))
        .key("zoom")
        .f64(webkit_web_view_get_zoom_level(window.webview))
        .field("webview_drop_target", gtk_drag_dest_get_target_list(webview) != nullptr)
        .key("window_drop_targets")
        .begin_array();
    // Null means the window accepts no drops, and the array stays empty. The list belongs to the
    // widget and is not released here.
    if (GtkTargetList* targets = gtk_drag_dest_get_target_list(window.window)) {
      gint count = 0;
      // Copies the opaque list into a plain array; count is needed both to walk it and to free it.
      GtkTargetEntry* entries = gtk_target_table_new_from_list(targets, &count);
      for (gint i = 0; i < count; ++i) state.string(entries[i].target);
      gtk_target_table_free(entries, count);
    }
    state.end_array().key("user_scripts").begin_array();
    for (const auto& script : window.user_scripts) state.string(script);
    WebKitSettings* settings = webkit_web_view_get_settings(window.webview);
    state.end_array()
        .field("developer_extras", webkit_settings_get_enable_developer_extras(settings) != FALSE)
        .field("javascript", webkit_settings_get_enable_javascript(settings) != FALSE)
        .field("user_agent", webkit_settings_get_user_agent(settings))
        .field("persistent_data", !webkit_web_view_is_ephemeral(window.webview))
        .field("sandbox", webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(window.webview)) != FALSE)
        .field("resource_dir", resource_dir.string())
        .key("arguments")
        .begin_array();
    for (const auto& argument : restart::saved_arguments()) state.string(argument);
    state.end_array().end_object();
    return state.take();
  }

  // Needed for the socket, as bind takes a path; the record and answer files go through dir_fd_.
  std::filesystem::path dir_;
  UniqueFd dir_fd_;
  bool no_startup_ = false;
  std::vector<std::string> injected_;
  // Guards the appends to the record files, answers_loaded_ and answers_.
  std::mutex mutex_;
  bool answers_loaded_ = false;
  std::deque<std::string> answers_;
  // Empty until app_ready.
  std::shared_ptr<detail::AppCore> app_;
  LogCollector::Subscription log_subscription_;
};

}  // namespace

void install_test_hooks_from_environment() {
  // Without the directory no hook acts, not even the variables that need
  // none: the test program run by hand behaves as the product.
  const std::string dir = env_or_empty("BRINDLE_TEST_HOOK_DIR");
  if (dir.empty()) return;
  auto dir_fd = open_hook_directory(dir);
  // A directory that was named but refused is reported on stderr, while an unset name passes
  // silently. Either way the program goes on without hooks.
  if (!dir_fd) {
    std::fputs((fmt::format(kHooksOff, dir) + "\n").c_str(), stderr);
    return;
  }
  install_test_hooks(std::make_unique<EnvironmentHooks>(dir, std::move(dir_fd)));
}

}  // namespace brindle::desktop::shell
