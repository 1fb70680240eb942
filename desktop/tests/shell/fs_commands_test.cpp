// The file-system kind behind the authority: what it opens is what was
// judged, whatever another process does to the links in between.
#include "commands/fs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "config/globs.hpp"
#include "runtime/runtime.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"
#include "support/eventually.hpp"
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

// A page that keeps the watch events it is sent.
class EventPage final : public PageLink {
 public:
  const std::string& webview_label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  ResourceTable& resources() override { return resources_; }
  std::uint64_t page_generation() const override { return 0; }
  void send_event(std::string, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(payload));
  }
  void call_handler(std::uint64_t, std::string) override {}
  std::string events() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& e : events_) all += e + "\n";
    return all;
  }

 private:
  std::string label_ = "main";
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  ResourceTable resources_;
};

// The page got the names of files made in ~/secretdir through a link
// flipped between judging and watching; and a recursive watch never
// watched a directory made after it began.
TEST(FsCommands, WatchIsOnTheJudgedDirectoryAndFollowsNewOnes) {
  brindle::testing::TempDir tmp;
  const fs::path scope = tmp / "scope";
  const fs::path secret = tmp / "secretdir";
  fs::create_directories(scope / "dir");
  fs::create_directories(scope / "tree");
  fs::create_directories(secret);
  point(scope / "dirflip", scope / "dir");
  auto dispatcher = std::make_shared<const CommandDispatcher>(
      std::make_shared<SwappingAuthority>(scope, [&] { point(scope / "dirflip", secret); }), fs_commands(), CommandTable{});
  auto page = std::make_shared<EventPage>();
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  auto watch = [&](const std::string& args) {
    auto answer = rt.block_on(CommandDispatcher::dispatch(dispatcher, "plugin:fs|watch", utils::parse_json(args).value(),
                                                          CommandOrigin{"main", "main", Content::Local, "", page}));
    EXPECT_TRUE(answer && answer->has_value()) << (answer && !answer->has_value() ? answer->error() : args);
  };
  watch(fmt::format(R"({{"paths":["{}"]}})", (scope / "dirflip").string()));
  watch(fmt::format(R"({{"paths":["{}"],"options":{{"recursive":true}}}})", (scope / "tree").string()));

  // Made outside first, then inside: once the inside one is seen, the
  // outside one would have been too (one inotify queue per watch, in order).
  brindle::testing::write_file(secret / "id_ed25519", "key");
  brindle::testing::write_file(scope / "dir" / "seen.txt", "x");
  ASSERT_TRUE(brindle::testing::eventually([&] { return page->events().find("seen.txt") != std::string::npos; }))
      << "awaited the change of " << (scope / "dir" / "seen.txt") << "; saw:\n" << page->events();
  EXPECT_EQ(page->events().find("id_ed25519"), std::string::npos) << page->events();

  // A directory made below the recursive watch after it began, and one in it.
  fs::create_directories(scope / "tree" / "new");
  ASSERT_TRUE(brindle::testing::eventually([&] { return page->events().find("tree/new\"") != std::string::npos; }))
      << page->events();
  fs::create_directories(scope / "tree" / "new" / "deeper");
  brindle::testing::write_file(scope / "tree" / "new" / "deeper" / "file.txt", "x");
  ASSERT_TRUE(brindle::testing::eventually(
      [&] { return page->events().find("tree/new/deeper/file.txt") != std::string::npos; }, std::chrono::minutes(2)))
      << "awaited the change of " << (scope / "tree/new/deeper/file.txt") << "; saw:\n" << page->events();
  page->resources().close_all();
}

// read_file had no bound: memory grew by five times the file, and a 1 TiB
// sparse file threw bad_alloc and the call was never answered.
TEST(FsCommands, WholeFileReadsAreBoundedBeforeReading) {
  brindle::testing::TempDir tmp;
  const fs::path scope = tmp / "scope";
  fs::create_directories(scope);
  auto dispatcher = std::make_shared<const CommandDispatcher>(std::make_shared<SwappingAuthority>(scope, [] {}),
                                                              fs_commands(), CommandTable{});
  struct Case {
    std::string name;
    std::uint64_t size;
    bool read;
  };
  const Case cases[] = {
      {"at-the-bound", kMaxWholeFileBytes, true},
      {"one-more", kMaxWholeFileBytes + 1, false},
      {"a-tebibyte", std::uint64_t{1} << 40, false},
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    const fs::path file = scope / c.name;
    brindle::testing::write_file(file, "");
    fs::resize_file(file, c.size);
    for (const std::string command : {std::string("read_file"), std::string("read_text_file")}) {
      auto answer = rt.block_on(CommandDispatcher::dispatch(
          dispatcher, "plugin:fs|" + command, utils::parse_json(fmt::format(R"({{"path":"{}"}})", file.string())).value(),
          CommandOrigin{"main", "main", Content::Local, "", nullptr}));
      ASSERT_TRUE(answer) << c.name;
      if (c.read) {
        EXPECT_TRUE(answer->has_value()) << c.name << " " << command;
      } else {
        ASSERT_FALSE(answer->has_value()) << c.name << " " << command;
        EXPECT_EQ(answer->error(), fmt::format(kFsFailure, command, file.string(),
                                               fmt::format(kFileTooLarge, kMaxWholeFileBytes)))
            << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace brindle::desktop::shell
