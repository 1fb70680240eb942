/*
 * Builds the text of one user script out of two JavaScript parts. The shell part stops at once in
 * subframes and on origins not in its list; otherwise it listens for invoke events and then adds a
 * script element that carries the page part into the page's world. A call from the page gets a
 * number, waits in a map and travels as a JSON event to the shell part, which posts it to the
 * native handler. The reply event brings the same number back and settles the promise.
 */
#include "shell/page_script.hpp"

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// Runs in the page's world, inserted by the shell world's script below.
constexpr std::string_view kPageWorldPart = R"JS((() => {
  let next = 0;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener("brindle:reply", (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (!reply.ok) { call.reject(reply.error); return; }
    try { call.resolve(JSON.parse(reply.json)); } catch (error) { call.reject(String(error)); }
  });
  const define = (name, value) => Object.defineProperty(window, name, { value, enumerable: false, writable: false, configurable: false });
  define("__BRINDLE_SHELL__", true);
  define("__BRINDLE_INVOKE__", (cmd, args, options) => new Promise((resolve, reject) => {
    const id = ++next;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args, options: options === undefined ? null : options });
    } catch (error) { reject(String(error)); return; }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("brindle:invoke", { detail }));
  }));
  const deliver = (name, payload) => {
    for (const listener of [...(listeners.get(name) || [])]) {
      try { listener(payload); } catch (error) { console.error(error); }
    }
  };
  deliver.listen = (name, listener) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(listener);
    return () => { const set = listeners.get(name); if (set) set.delete(listener); };
  };
  let nextHandler = 0;
  const handlers = new Map();
  deliver.registerHandler = (fn) => { const id = ++nextHandler; handlers.set(id, fn); return id; };
  deliver.unregisterHandler = (id) => { handlers.delete(id); };
  deliver.callHandler = (id, message) => {
    const fn = handlers.get(id);
    if (!fn) return;
    try { fn(message); } catch (error) { console.error(error); }
  };
  define("__BRINDLE_EVENT__", deliver);
  const mark = DIALOG_MARK;
  const text = (args) => mark + (args.length === 0 ? "" : String(args[0]));
  for (const name of ["alert", "confirm"]) {
    const native = window[name].bind(window);
    define(name, (...args) => native(text(args), ...args.slice(1)));
  }
})();)JS";

// Runs in the shell's world; ORIGINS is replaced by a JSON list.
constexpr std::string_view kShellWorldPart = R"JS((() => {
  if (window.top !== window || !ORIGINS.includes(location.origin)) return;
  const answer = (reply) => document.dispatchEvent(new CustomEvent("brindle:reply", { detail: JSON.stringify(reply) }));
  document.addEventListener("brindle:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch { return; }
    window.webkit.messageHandlers[CHANNEL].postMessage(event.detail).then(
      (json) => answer({ id, ok: true, json }),
      (error) => answer({ id, ok: false, error: typeof error === "string" ? error : String(error && error.message !== undefined ? error.message : error) }));
  });
  const script = document.createElement("script");
  script.textContent = PAGE_PART;
  (document.head || document.documentElement).appendChild(script);
  script.remove();
})();)JS";

// Changes text in place, every occurrence of name. The name must not be empty: find would match at
// each position and the loop would not end.
void replace_all(std::string& text, std::string_view name, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the name is not
  // expanded again: with A replaced by AA, "xA" becomes "xAA" and the search goes on at index 3.
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

}  // namespace

std::string page_script(const std::vector<std::string>& origins, std::string_view dialog_mark) {
  utils::JsonWriter list;
  list.begin_array();
  // The script compares these with location.origin by exact match, so an entry with a trailing
  // slash or a path would match no page.
  for (const auto& origin : origins) list.string(origin);
  list.end_array();
  std::string script(kShellWorldPart);
  // PAGE_PART last: the page part's text must not be searched again.
  replace_all(script, "ORIGINS", list.text());
  // A JSON string is also a JavaScript string literal, so the quoted name can stand directly
  // between the brackets of the handler lookup.
  replace_all(script, "CHANNEL", utils::json_quote(kShellChannel));
  std::string page_part(kPageWorldPart);
  // The mark has to go in before the page part is quoted as a whole. It is then escaped twice,
  // once as a literal inside the page part and once with the text around it, and each world's
  // parser undoes one layer.
  replace_all(page_part, "DIALOG_MARK", utils::json_quote(dialog_mark));
  replace_all(script, "PAGE_PART", utils::json_quote(page_part));
  return script;
}

}  // namespace brindle::desktop::shell
