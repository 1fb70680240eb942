// The web view: its context with a persistent per-application data store
// and the web process sandbox, the application scheme "brindle" (secure,
// CORS-enabled, not local), the shell's one user script, the command
// channel with its reply, and the navigation guard.
#include "shell/detail/webview.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/layers.hpp"
#include "runtime/runtime.hpp"
#include "shell/dialog.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_link.hpp"
#include "shell/page_script.hpp"
#include "shell/resources.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell::detail {
namespace {

// A page of the application's origin carries the flag and the channel.
constexpr std::string_view kAppOrigin = api::kWebViewOrigin;

struct ViewData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

bool opener_scheme(std::string_view uri) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

// The application's origins as a JSON list, for the page's own check.
std::string origins_json(const AppCore& app) {
  utils::JsonWriter list;
  list.begin_array().string(kAppOrigin);
  if (app.context.development_url) list.string(origin_of(*app.context.development_url));
  return list.end_array().take();
}

// A call of the page's event function; the page checks its origin too: the
// address may change between the shell's check and the script's run.
std::string page_event_script(const AppCore& app, std::string_view call) {
  return fmt::format("if ({}.includes(location.origin) && typeof window.__BRINDLE_EVENT__ === 'function') {};",
                     origins_json(app), call);
}

// Main thread.
void run_in_view(const AppCore& app, const WindowCore& window, const std::string& script) {
  if (window.webview == nullptr || !window.alive.load() || !is_application_origin(app, current_uri(window))) return;
  webkit_web_view_evaluate_javascript(window.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

class WebviewLink final : public PageLink {
 public:
  WebviewLink(std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> window, std::string label)
      : app_(std::move(app)), window_(std::move(window)), label_(std::move(label)) {}

  const std::string& webview_label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  ResourceTable& resources() override { return resources_; }
  std::uint64_t page_generation() const override { return generation_.load(); }

  void send_event(std::string event, std::string payload_json) override {
    post(fmt::format("window.__BRINDLE_EVENT__({}, {})", utils::json_quote(event), payload_json));
  }
  void call_handler(std::uint64_t handler, std::string message_json) override {
    post(fmt::format("window.__BRINDLE_EVENT__.callHandler({}, {})", handler, message_json));
  }

  // Main thread, as a load commits: the earlier page's objects and
  // listeners go.
  void page_changed() {
    generation_.fetch_add(1);
    resources_.close_all();
  }

 private:
  void post(std::string call) {
    post_to_main([app = app_, window = window_, call = std::move(call)] {
      auto a = app.lock();
      auto w = window.lock();
      if (a && w) run_in_view(*a, *w, page_event_script(*a, call));
    });
  }

  std::weak_ptr<AppCore> app_;
  std::weak_ptr<WindowCore> window_;
  std::string label_;
  ResourceTable resources_;
  std::atomic<std::uint64_t> generation_{0};
};

// The opener, through the authority and the opener kind like a page's call.
void hand_to_opener(const std::shared_ptr<AppCore>& app, std::string uri) {
  CommandOrigin origin{app->context.window.label, app->context.window.label, Content::Local, std::string(kStartUrl),
                       nullptr};
  auto call = CommandDispatcher::dispatch(app->dispatcher, "plugin:opener|open_url", object_with_text("url", uri),
                                          std::move(origin));
  app->runtime->spawn(std::move(call));
}

// --- the application scheme ---

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = app->context.assets->resolve(path != nullptr ? path : "");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

WebKitWebContext* make_web_context(AppCore& app) {
  const std::string data_dir = fmt::format("{}/{}", g_get_user_data_dir(), app.context.identifier);
  const std::string cache_dir = fmt::format("{}/{}", g_get_user_cache_dir(), app.context.identifier);
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  // Never switched off here: only WebKit's own variable, which the test
  // wrapper alone sets where user namespaces are missing, turns it off.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kScheme.data(), answer_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that the page is a secure context (the Clipboard API needs
  // one); CORS-enabled for its module scripts and the API's answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  return context;
}

WebKitWebContext* shared_web_context(AppCore& app) {
  static WebKitWebContext* context = make_web_context(app);
  return context;
}

// --- the command channel ---

struct PageCall {
  std::string key;
  utils::Value args;
};

std::optional<PageCall> read_page_call(std::string_view text) {
  auto parsed = utils::parse_json(text);
  if (!parsed || parsed->kind != utils::ValueKind::Object) return std::nullopt;
  PageCall call;
  call.args.kind = utils::ValueKind::Object;
  int cmds = 0;
  int args = 0;
  for (auto& member : parsed->members) {
    if (member.key.text == "cmd") ++cmds;
    if (member.key.text == "args") ++args;
    if (member.key.text == "cmd" && member.value.kind == utils::ValueKind::String) call.key = member.value.text;
    if (member.key.text == "args" && member.value.kind == utils::ValueKind::Object) call.args = std::move(member.value);
  }
  // A message that names its command or arguments twice is no one call.
  if (call.key.empty() || cmds > 1 || args > 1) return std::nullopt;
  return call;
}

void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* js, CommandAnswer answer) {
  if (answer) {
    JSCValue* value = jsc_value_new_string(js, answer->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

runtime::Task<void> run_page_call(std::shared_ptr<const CommandDispatcher> dispatcher, PageCall call,
                                  CommandOrigin origin, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto answer = co_await CommandDispatcher::dispatch(std::move(dispatcher), std::move(call.key),
                                                     std::move(call.args), std::move(origin));
  post_to_main([reply, js, answer = std::move(answer)]() mutable { reply_on_main(reply, js, std::move(answer)); });
}

CommandOrigin origin_of_view(const AppCore& app, const WindowCore& window) {
  std::string uri = current_uri(window);
  Content content = is_application_origin(app, uri) ? Content::Local : Content::Remote;
  return CommandOrigin{window.label, window.label, content, std::move(uri), window.page_link};
}

// The shell world's channel: the top frame of a page on the application's
// origin (the only place its script runs).
gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* view = static_cast<ViewData*>(data);
  auto app = view->app.lock();
  auto window = view->window.lock();
  if (!app || !window) return FALSE;
  char* text = jsc_value_to_string(value);
  auto call = read_page_call(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message");
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto task = run_page_call(app->dispatcher, std::move(*call), origin_of_view(*app, *window), reply, js);
  app->runtime->spawn(std::move(task));
  return TRUE;
}

// The page world's handler: reachable from every frame of every page, and
// so it runs nothing.
gboolean on_foreign_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto app = static_cast<ViewData*>(data)->app.lock();
  if (!app) return FALSE;
  std::string key;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (auto call = read_page_call(text != nullptr ? text : "")) key = call->key;
    g_free(text);
  } else if (jsc_value_is_object(value)) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      key = text;
      g_free(text);
    }
    g_object_unref(cmd);
  }
  auto refusal = app->dispatcher->refusal_for_foreign(key);
  webkit_script_message_reply_return_error_message(reply, refusal.c_str());
  return TRUE;
}

// --- the navigation guard ---
// WebKitGTK's navigation decisions do not say which frame navigates, so no
// frame may load a document of another origin from the network: such a
// navigation is ignored before its request is sent, and an http, https,
// mailto or tel address goes to the opener. Frames keep data:, blob: and
// about: (they have no channel); a top-level load of one ends on the start
// page once it commits.

bool frame_may_load(std::string_view uri) {
  for (std::string_view prefix : {"data:", "blob:", "about:"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* view = static_cast<ViewData*>(data);
  auto app = view->app.lock();
  auto window = view->window.lock();
  if (!app || !window) return FALSE;
  auto* navigation = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  std::string uri = target != nullptr ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: a link or window.open for a new window goes to the opener.
    webkit_policy_decision_ignore(decision);
    if (opener_scheme(uri)) hand_to_opener(app, std::move(uri));
    return TRUE;
  }
  // The test build's foreign page, loaded on purpose.
  if (window->guard_passes > 0 && !uri.starts_with("mailto:") && !uri.starts_with("tel:")) return FALSE;
  if (is_application_origin(*app, uri) || frame_may_load(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (opener_scheme(uri)) hand_to_opener(app, std::move(uri));
  return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<ViewData*>(data);
  auto app = view->app.lock();
  auto window = view->window.lock();
  if (!app || !window) return;
  const char* active = webkit_web_view_get_uri(webview);
  std::string uri = active != nullptr ? active : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (window->page_link) static_cast<WebviewLink&>(*window->page_link).page_changed();
    window->committed_uri = uri;
    window->shows_application_page.store(is_application_origin(*app, uri));
  }
  if (is_application_origin(*app, uri)) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    if (window->guard_passes > 0) return;
    webkit_web_view_stop_loading(webview);
    if (opener_scheme(uri)) hand_to_opener(app, std::move(uri));
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    if (window->guard_passes > 0) {
      --window->guard_passes;
      return;
    }
    // A foreign page slipped past the start: the window goes back home.
    webkit_web_view_load_uri(webview, kStartUrl.data());
  }
}

// --- the page's own dialogs ---
// alert and confirm of the application's own top frame become the dialog
// kind's message and confirm dialogs (recorded and answered like them in
// the test build). WebKitGTK's script dialogs say neither frame nor
// origin: the top frame's alert and confirm mark their message, and a
// dialog without the mark (another frame, another page) is refused, so no
// page but the application's speaks in its name. prompt and the
// leave-page question cannot carry the mark and are refused everywhere.

const std::string& dialog_mark() {
  static const std::string mark = [] {
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", random());
    return out + ":";
  }();
  return mark;
}

runtime::Task<void> answer_script_dialog(MessageDialog dialog, WebKitScriptDialog* script_dialog) {
  const bool confirm = dialog.buttons == MessageButtons::OkCancel;
  const bool yes = co_await ask(std::move(dialog));
  post_to_main([script_dialog, confirm, yes] {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(script_dialog, yes ? TRUE : FALSE);
    webkit_script_dialog_close(script_dialog);
    webkit_script_dialog_unref(script_dialog);
  });
}

// Answered at once: confirm false, prompt null, the page may be left.
void refuse_script_dialog(WebKitScriptDialog* script_dialog, WebKitScriptDialogType type) {
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(script_dialog, FALSE);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(script_dialog, TRUE);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog, gpointer data) {
  const auto type = webkit_script_dialog_get_dialog_type(script_dialog);
  auto* view = static_cast<ViewData*>(data);
  auto app = view->app.lock();
  auto window = view->window.lock();
  const char* text = webkit_script_dialog_get_message(script_dialog);
  std::string_view message = text != nullptr ? text : "";
  const bool own = app && window && is_application_origin(*app, current_uri(*window)) &&
                   message.starts_with(dialog_mark());
  if (!own || (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
    refuse_script_dialog(script_dialog, type);
    return TRUE;
  }
  message.remove_prefix(dialog_mark().size());
  MessageDialog dialog{.title = app->context.product_name,
                       .message = std::string(message),
                       .buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageButtons::OkCancel
                                                                       : MessageButtons::Ok};
  // Answered later: the page waits until the dialog closes.
  webkit_script_dialog_ref(script_dialog);
  app->runtime->spawn(answer_script_dialog(std::move(dialog), script_dialog));
  return TRUE;
}

// window.open and target=_blank that no decision caught: never a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

bool is_application_origin(const AppCore& app, std::string_view uri) {
  auto origin = origin_of(uri);
  if (origin == kAppOrigin) return true;
  return app.context.development_url && !origin.empty() && origin == origin_of(*app.context.development_url);
}

std::string current_uri(const WindowCore& window) { return window.committed_uri; }

void attach_webview(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window) {
  WebKitWebContext* context = shared_web_context(*app);

  std::vector<std::string> origins{std::string(kAppOrigin)};
  if (app->context.development_url) origins.push_back(origin_of(*app->context.development_url));
  std::vector<std::string> patterns;
  for (const auto& origin : origins) patterns.push_back(origin + "/*");
  std::vector<const char*> allow_list;
  for (const auto& pattern : patterns) allow_list.push_back(pattern.c_str());
  allow_list.push_back(nullptr);

  auto* data = new ViewData{app, window};
  window->page_link = std::make_shared<WebviewLink>(app, window, window->label);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script_text = page_script(origins, dialog_mark());
  WebKitUserScript* script = webkit_user_script_new_for_world(
      script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kShellWorld.data(), allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  window->user_scripts.emplace_back(kShellWorld);
  const std::string shell_signal = fmt::format("script-message-with-reply-received::{}", kShellChannel);
  g_signal_connect(content, shell_signal.c_str(), G_CALLBACK(on_channel_message), data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShellChannel.data(),
                                                                         kShellWorld.data());
  const std::string page_signal = fmt::format("script-message-with-reply-received::{}", kPageChannel);
  g_signal_connect(content, page_signal.c_str(), G_CALLBACK(on_foreign_message), data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kPageChannel.data(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  window->webview = webview;

  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), data);
  g_signal_connect(webview, "script-dialog", G_CALLBACK(on_script_dialog), data);
  g_signal_connect_swapped(webview, "destroy", G_CALLBACK(+[](gpointer owned) { delete static_cast<ViewData*>(owned); }),
                           data);

  // In a box from the start: a menu bar goes above the view later without
  // taking the web view out of its parent.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window->window), box);
  const std::string start = app->context.development_url.value_or(std::string(kStartUrl));
  webkit_web_view_load_uri(webview, start.c_str());
}

bool send_event_to_pages(const AppCore& app, std::string_view event, std::string_view payload_json) {
  const std::string script =
      page_event_script(app, fmt::format("window.__BRINDLE_EVENT__({}, {})", utils::json_quote(event), payload_json));
  bool sent = false;
  for (const auto& window : app.windows_now()) {
    if (window->webview == nullptr || !is_application_origin(app, current_uri(*window))) continue;
    run_in_view(app, *window, script);
    sent = true;
  }
  return sent;
}

}  // namespace brindle::desktop::shell::detail
