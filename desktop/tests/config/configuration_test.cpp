/*
 * Checks the compiled-in application configuration value by value, along with the strict version
 * parser, the update address and the window icon. The configuration tests read the object that
 * application_config() returns, and package_info() derives its record from the same object. The
 * icon is covered twice: default_window_icon() is inspected in memory, and the generator program
 * runs as a separate process on fixture pictures, its written source being turned back into
 * numbers by generated_bytes(). The literals repeat the configuration, so a deliberate change
 * there has to be made here too.
 */
#include "config/configuration.hpp"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::config {
namespace {

using brindle::testing::run_program;

const std::string kIcons = BRINDLE_DESKTOP_FIXTURES "/icon/";

TEST(ConfigurationTest, OneWindowMainCentredAtItsOwnSizes) {
  const auto& config = application_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings* main = config.window("main");
  // The checks below dereference main, so a missing window has to end the test here.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(config.window("other"), nullptr);
  EXPECT_EQ(main->title, "Brindle");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->inner_size, (LogicalSize{1200, 800}));
  EXPECT_EQ(main->min_inner_size, (LogicalSize{1000, 700}));
  EXPECT_FALSE(main->max_inner_size);
  EXPECT_TRUE(main->centered && !main->x && !main->y);
  EXPECT_TRUE(main->resizable && main->maximizable && main->decorations && main->created_at_start);
  EXPECT_FALSE(main->zoom_hotkeys || main->private_browsing || main->browser_extensions || main->theme);
  EXPECT_TRUE(main->native_file_drop && main->scripts_enabled);
}

TEST(ConfigurationTest, IdentityAndPackageInformation) {
  const auto& config = application_config();
  EXPECT_EQ(config.product_name, "Brindle");
  EXPECT_EQ(config.identifier, "com.qdx.brindle");
  EXPECT_EQ(config.development.dev_url, "http://localhost:4000/");
  EXPECT_EQ(config.packaging.programs_beside, std::vector<std::string>{"binaries/brindle"});
  auto package = package_info(config);
  ASSERT_TRUE(package) << package.error().to_string();
  EXPECT_EQ(package->name, config.product_name);
  EXPECT_EQ(package->version, (SemanticVersion{1, 0, 1}));
  // The three numbers must print back to the configured text, so 1, 0, 1 has to give exactly what
  // config.version holds.
  EXPECT_EQ(package->version.to_string(), config.version);
  EXPECT_EQ(package->authors, "you");
  EXPECT_EQ(package->program_package_name, "app");
}

TEST(ConfigurationTest, ServedPagesCarryNoPolicyAndNoExtraHeader) {
  const auto& security = application_config().security;
  EXPECT_FALSE(security.content_security_policy);
  EXPECT_FALSE(security.development_content_security_policy);
  EXPECT_FALSE(security.fill_script_hashes);
  EXPECT_TRUE(security.extra_response_headers.empty());
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_FALSE(security.global_script_interface || security.isolation_frame || security.freeze_prototypes);
}

TEST(ConfigurationTest, SemanticVersionsParseStrictly) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
  const Case cases[] = {
      {"1.0.1", SemanticVersion{1, 0, 1}},
      {"10.20.300", SemanticVersion{10, 20, 300}},
      {"0.0.0", SemanticVersion{0, 0, 0}},
      {"1.0", std::nullopt},
      {"01.0.1", std::nullopt},
      {"1.0.1.2", std::nullopt},
      {"1.0.x", std::nullopt},
      {"1..1", std::nullopt},
      {"-1.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    // Comparing presence first catches a text wrongly accepted as well as one wrongly refused. The
    // values are compared only when both sides have one.
    EXPECT_EQ(v.has_value(), c.version.has_value()) << c.text;
    if (v && c.version) {
      EXPECT_EQ(*v, *c.version) << c.text;
    }
  }
  EXPECT_LT((SemanticVersion{1, 0, 1}), (SemanticVersion{1, 0, 2}));
  // The first number decides before the later ones: 1.9.9 stays below 2.0.0 although its other
  // parts are larger.
  EXPECT_LT((SemanticVersion{1, 9, 9}), (SemanticVersion{2, 0, 0}));
}

TEST(ConfigurationTest, UpdateEndpointComesOnlyFromTheBuildsHost) {
  // Only the host varies; {{target}} and {{arch}} stay in the address as literal placeholders. An
  // empty host gives no endpoint instead of an address without a host.
  EXPECT_EQ(update_endpoint("downloads.example.com"),
            "https://downloads.example.com/brindleapp/desktop/{{target}}_{{arch}}/latest.json");
  EXPECT_EQ(update_endpoint(""), std::nullopt);
  const auto& updater = application_config().updater;
  // Both settings or neither (the build refuses one alone).
  EXPECT_EQ(updater.endpoints.empty(), updater.pubkey.empty());
  EXPECT_LE(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.active);
  EXPECT_FALSE(updater.dialog);
}

TEST(WindowIconTest, DefaultIconIsThirtyTwoSquareRgba) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  bool opaque = false;
  // Alpha is the fourth byte of a pixel, so the walk starts at 3 and steps by 4. The cast keeps a
  // byte of 255 from comparing as -1 where the element type is a signed char.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque = opaque || static_cast<unsigned char>(icon.rgba[i]) == 255;
  EXPECT_TRUE(opaque);
}

// The generator's output bytes, read back from the source it wrote.
std::vector<int> generated_bytes(const std::string& source) {
  auto open = source.find("kRgba[] = {");
  auto close = source.find('}', open);
  std::vector<int> bytes;
  // The marker is 11 characters long, so the text starts right after the opening brace. It ends at
  // the first closing brace, which means the array has to be flat.
  std::string body = source.substr(open + 11, close - open - 11);
  // Only decimal digits are collected; a byte written as 0xff would be read as 0.
  std::regex number("[0-9]+");
  for (std::sregex_iterator it(body.begin(), body.end(), number), end; it != end; ++it) bytes.push_back(std::stoi(it->str()));
  return bytes;
}

TEST(WindowIconTest, GeneratorWritesStraightRgbaOfAPalettePicture) {
  brindle::testing::TempDir dir;
  const auto out = (dir / "icon.cpp").string();
  auto run = run_program(BRINDLE_WINDOW_ICON_GENERATOR, {kIcons + "palette-32.png", out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto bytes = generated_bytes(brindle::testing::read_file(out));
  ASSERT_EQ(bytes.size(), 4096u);
  // Row 0: an opaque red pixel first, a half-transparent blue one last.
  EXPECT_EQ(std::vector<int>(bytes.begin(), bytes.begin() + 4), (std::vector<int>{255, 0, 0, 255}));
  // Pixel 31 starts at byte 124. Its blue stays 255 beside an alpha of 128, which shows that
  // colours are not multiplied by alpha.
  EXPECT_EQ(std::vector<int>(bytes.begin() + 31 * 4, bytes.begin() + 32 * 4), (std::vector<int>{0, 0, 255, 128}));
  // The last pixel is fully transparent yet still white; multiplied by its alpha it would be all
  // zeros.
  EXPECT_EQ(std::vector<int>(bytes.end() - 4, bytes.end()), (std::vector<int>{255, 255, 255, 0}));
}

TEST(WindowIconTest, GeneratorRefusesWhatIsNoThirtyTwoSquarePng) {
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"wrong-size.png", "wrong-size.png is 16 x 32, not 32 x 32"},
      {"not-a-png.png", "not-a-png.png does not decode"},
      {"missing.png", "missing.png does not decode"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so an output found below can only come from this run.
    brindle::testing::TempDir dir;
    auto run = run_program(BRINDLE_WINDOW_ICON_GENERATOR, {kIcons + c.file, (dir / "icon.cpp").string()});
    EXPECT_EQ(run.exit_code, 1) << c.file;
    // Matching a part of the error output leaves room for a path in front of the file name.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "icon.cpp")) << c.file;
  }
}

}  // namespace
}  // namespace brindle::desktop::config
