/*
 * Checks the JSON view of the configuration and the tally of granted commands. The output of
 * configuration_json() is parsed again and addressed by dotted paths, so spacing and field order
 * do not matter. One test reads the built-in configuration, where unset options must appear as
 * null; the next fills a fresh one and expects values in their place.
 */
#include "devtools/config_view.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "json_path.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::desktop::devtools {
namespace {

using testing::at_path;
using testing::text_at;

TEST(ConfigViewTest, ConfigurationJsonHoldsTheWholeRecord) {
  // Kept at hand because the expected update key is taken from it: a build may carry a key or
  // none.
  const auto& config = config::application_config();
  auto json = utils::parse_json(configuration_json(config));
  ASSERT_TRUE(json) << json.error().to_string();
  struct Case {
    const char* path;
    std::string expected;
  };
  // A number in a path is an index into a list. Numbers, booleans and null are compared as text,
  // so a width is expected as 1200 in quotes.
  const Case cases[] = {
      {"product_name", "Brindle"},
      {"version", "1.0.1"},
      {"identifier", "com.qdx.brindle"},
      {"windows.0.label", "main"},
      {"windows.0.title", "Brindle"},
      {"windows.0.inner_size.width", "1200"},
      {"windows.0.inner_size.height", "800"},
      {"windows.0.min_inner_size.width", "1000"},
      {"windows.0.min_inner_size.height", "700"},
      {"windows.0.max_inner_size", "null"},
      {"windows.0.centered", "true"},
      {"windows.0.x", "null"},
      {"windows.0.theme", "null"},
      {"windows.0.developer_tools", "null"},
      {"windows.0.native_file_drop", "true"},
      {"security.content_security_policy", "null"},
      {"security.asset_protocol.enabled", "false"},
      {"packaging.icons.0", "icons/32x32.png"},
      {"packaging.programs_beside.0", "binaries/brindle"},
      {"development.dev_url", "http://localhost:4000/"},
      {"updater.active", "true"},
      {"updater.pubkey", config.updater.pubkey},
  };
  for (const auto& c : cases) EXPECT_EQ(text_at(*json, c.path), c.expected) << c.path;
  // The paths above look only at the first window, so a second one would go unnoticed without this
  // count.
  EXPECT_EQ(at_path(*json, "windows")->items.size(), 1u);
}

TEST(ConfigViewTest, SetOptionalsAreWrittenAsValues) {
  config::ApplicationConfig config;
  config::WindowSettings window;
  window.x = -5;
  window.theme = config::Theme::Dark;
  window.background_color = config::Rgba{1, 2, 3, 255};
  // A false that was set must stay apart from an unset option, which is written as null. The same
  // contrast is made by x, which is set, and y, which is not.
  window.developer_tools = false;
  // The inner quotes have to be escaped in the JSON for the text to come back unchanged.
  window.user_agent = "Agent \"quoted\"";
  config.windows = {window};
  config.security.extra_response_headers = {{"X-One", "1"}};
  auto json = utils::parse_json(configuration_json(config));
  ASSERT_TRUE(json) << json.error().to_string();
  EXPECT_EQ(text_at(*json, "windows.0.x"), "-5");
  EXPECT_EQ(text_at(*json, "windows.0.y"), "null");
  EXPECT_EQ(text_at(*json, "windows.0.theme"), "dark");
  EXPECT_EQ(text_at(*json, "windows.0.background_color.alpha"), "255");
  EXPECT_EQ(text_at(*json, "windows.0.developer_tools"), "false");
  EXPECT_EQ(text_at(*json, "windows.0.user_agent"), "Agent \"quoted\"");
  // Header names become keys of an object, so a header is reached by its name and not by an index.
  EXPECT_EQ(text_at(*json, "security.extra_response_headers.X-One"), "1");
}

TEST(ConfigViewTest, GrantedCommandsCountedByKind) {
  auto counts = granted_commands_by_kind(config::resolved_capability());
  const std::map<std::string, std::uint32_t> expected = {
      {"app", 5},    {"clipboard-manager", 1}, {"dialog", 5}, {"event", 4},   {"fs", 24},   {"http", 4},
      {"image", 5},  {"menu", 22},             {"opener", 2}, {"path", 8},    {"process", 2},
      {"resources", 1}, {"shell", 1},          {"tray", 11},  {"updater", 4}, {"webview", 5}, {"window", 26},
  };
  // Comparing whole maps also catches a kind that is missing or newly added, not just a wrong
  // count.
  EXPECT_EQ(counts, expected);
  // The total is a second check on the table: a count changed there has to be matched by a change
  // of the 130.
  auto total = std::accumulate(counts.begin(), counts.end(), 0u, [](unsigned sum, const auto& e) { return sum + e.second; });
  EXPECT_EQ(total, 130u);
}

}  // namespace
}  // namespace brindle::desktop::devtools
