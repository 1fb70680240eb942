#pragma once
// Commands called from the application's page through the command channel,
// as the page's promise answers them: {"ok": value} or {"error": text}.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop_app.hpp"

namespace brindle::desktop::testing {

inline constexpr std::string_view kCallHelper = R"JS(
const call = async (cmd, args) => {
  try { return { ok: await window.__BRINDLE_INVOKE__(cmd, args) }; } catch (error) { return { error: String(error) }; }
};
const b64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
)JS";

inline Json invoke(const DesktopApp& app, const std::string& key, const Json& args = Json::object()) {
  std::string script(kCallHelper);
  script.append("return await call(").append(Json(key).dump()).append(", ").append(args.dump()).append(");");
  return app.eval(script);
}

// A script of its own with `call` and `b64` in scope; its value.
inline Json run(const DesktopApp& app, const std::string& body) { return app.eval(std::string(kCallHelper) + body); }

inline Json ok(Json value) { return {{"ok", std::move(value)}}; }
inline Json refused(std::string text) { return {{"error", std::move(text)}}; }

struct Case {
  std::string key;
  Json args;
  Json expected;
};

inline void expect_table(const DesktopApp& app, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(invoke(app, c.key, c.args), c.expected) << c.key << " " << c.args.dump();
}

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A run that calls every granted key with minimal arguments: no update
// host, and the file choosers and the print dialog they open cancelled.
inline AppOptions sweep_options() {
  ::unsetenv("BRINDLE_TEST_UPDATE_HOST");
  AppOptions options;
  options.dialog_answers = std::vector<std::string>(8, "cancel");
  return options;
}

inline std::string app_data() { return env("XDG_DATA_HOME") + "/com.qdx.brindle"; }

}  // namespace brindle::desktop::testing
