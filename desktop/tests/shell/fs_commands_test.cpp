// The file-system kind behind the authority: what it opens is what was
// judged, whatever another process does to the links in between.
#include "commands/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/globs.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Grants paths below one directory, judged as the real authority judges
// them, then lets `after_judging` run: another process that swaps a link
// between the judgement and the command, every time.
class SwappingAuthority final : public CommandAuthority {
 public:
  SwappingAuthority(fs::path scope, std::function<void()> after_judging)
      : scope_(std::move(scope)), after_judging_(std::move(after_judging)) {}

  std::optional<std::string> refusal(std::string_view, const CommandOrigin&, const std::vector<std::string>& arguments,
                                     std::vector<std::string>* judged) const override {
    for (const auto& argument : arguments) {
      auto path = config::resolve_path(argument);
      if (!path || !path->string().starts_with(scope_.string() + "/")) return "forbidden path: " + argument;
      judged->push_back(path->string());
    }
    after_judging_();
    return std::nullopt;
  }
  std::string refusal_of_unserved(std::string_view key) const override { return std::string(key); }

 private:
  fs::path scope_;
  std::function<void()> after_judging_;
};

void point(const fs::path& link, const fs::path& target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

// 383 of 1,500 reads once returned the file outside: the scope judged the
// resolved path and the command opened the given one, following its links
// again.
TEST(FsCommands, CheckedPathIsTheOpenedPath) {
  brindle::testing::TempDir tmp;
  const fs::path scope = tmp / "scope";
  const fs::path outside = tmp / "outside";
  brindle::testing::write_file(scope / "ok.txt", "inside");
  brindle::testing::write_file(scope / "dir" / "a.txt", "inside a");
  brindle::testing::write_file(outside / "secret.txt", "outside");
  brindle::testing::write_file(outside / "a.txt", "outside a");
  const auto reset = [&] {
    point(scope / "flip", scope / "ok.txt");
    point(scope / "dirflip", scope / "dir");
  };
  const auto swap = [&] {
    point(scope / "flip", outside / "secret.txt");
    point(scope / "dirflip", outside);
  };
  auto dispatcher = std::make_shared<const CommandDispatcher>(std::make_shared<SwappingAuthority>(scope, swap),
                                                              fs_commands(), CommandTable{});
  struct Case {
    std::string key;
    std::string args;  // SCOPE stands for the scope's directory
    std::string expected;
  };
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const Case cases[] = {
      {"read_text_file", R"({"path":"SCOPE/flip"})", "\"inside\""},
      {"read_file", R"({"path":"SCOPE/flip"})", "\"aW5zaWRl\""},
      {"read_dir", R"({"path":"SCOPE/dirflip"})",
       R"([{"name":"a.txt","isFile":true,"isDirectory":false,"isSymlink":false}])"},
      {"write_text_file", R"({"path":"SCOPE/dirflip/new.txt","data":"x"})", "null"},
      {"copy_file", R"({"fromPath":"SCOPE/flip","toPath":"SCOPE/dirflip/copy.txt"})", "null"},
      {"remove", R"({"path":"SCOPE/dirflip/a.txt"})", "remove SCOPE/dirflip/a.txt: " + loop},
      {"rename", R"({"oldPath":"SCOPE/dirflip/a.txt","newPath":"SCOPE/b.txt"})",
       "rename SCOPE/dirflip/a.txt: " + loop},
  };
  const auto with_scope = [&](std::string text) {
    for (auto at = text.find("SCOPE"); at != std::string::npos; at = text.find("SCOPE")) text.replace(at, 5, scope.string());
    return text;
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    reset();
    auto answer = rt.block_on(CommandDispatcher::dispatch(dispatcher, "plugin:fs|" + c.key,
                                                          utils::parse_json(with_scope(c.args)).value(),
                                                          CommandOrigin{"main", "main", Content::Local, "", nullptr}));
    ASSERT_TRUE(answer) << c.key;
    EXPECT_EQ(answer->has_value() ? **answer : answer->error(), with_scope(c.expected)) << c.key;
  }
  // Nothing outside was written, copied to, removed or moved.
  EXPECT_EQ(brindle::testing::read_file(outside / "a.txt"), "outside a");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "copy.txt"));
  EXPECT_EQ(brindle::testing::read_file(scope / "dir" / "new.txt"), "x");
  EXPECT_EQ(brindle::testing::read_file(scope / "dir" / "copy.txt"), "inside");
  EXPECT_EQ(brindle::testing::read_file(scope / "dir" / "a.txt"), "inside a");
}

}  // namespace
}  // namespace brindle::desktop::shell
