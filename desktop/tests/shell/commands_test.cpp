/*
 * Drives CommandDispatcher with fake authorities and canned handlers, and the opener kinds with a
 * real child process. A plug-in call goes through a check for repeated members, then the
 * authority, which is given the arguments its scope applies to, and only then to the handler
 * table. The tests tell these stages apart by the text of the refusal and by what the fake
 * authority recorded. The opener tests change PATH for the whole process, so they depend on
 * nothing else starting programs meanwhile.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/opener.hpp"
#include "config/authority.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::desktop::shell {
namespace {

// Grants the keys it is given for local content; remembers what it was asked.
class FakeAuthority final : public CommandAuthority {
 public:
  explicit FakeAuthority(std::vector<std::string> granted) : granted_(std::move(granted)) {}

  // Records the call before deciding, so a test can see what was asked even when the answer is a
  // refusal. It judges the key and the content alone; the arguments are kept but never weighed,
  // and no judged path is reported back.
  std::optional<std::string> refusal(std::string_view key, const CommandOrigin& origin,
                                     const std::vector<std::string>& arguments,
                                     std::vector<std::string>*) const override {
    asked_key = std::string(key);
    asked_arguments = arguments;
    const bool granted = std::find(granted_.begin(), granted_.end(), key) != granted_.end();
    if (origin.content != Content::Local || !granted) return fmt::format("Command {} not allowed by ACL", key);
    return std::nullopt;
  }
  std::string refusal_of_unserved(std::string_view key) const override {
    return fmt::format("Command {} not allowed by ACL", key);
  }

  // Mutable because refusal() is const. An empty asked_key means refusal() has not been called
  // since the fake was made or the key was last cleared.
  mutable std::string asked_key;
  mutable std::vector<std::string> asked_arguments;

 private:
  std::vector<std::string> granted_;
};

// Builds a handler that ignores its call and answers with fixed JSON text, so that text in an
// answer proves the handler ran. The coroutine reads json from the closure, not from its own
// frame, so the stored handler must outlive the task it returns.
CommandHandler answering(std::string json) {
  return [json](CommandCall) -> runtime::Task<CommandAnswer> { co_return json; };
}

// Takes the parsed value unchecked, so the text has to be valid JSON.
utils::Value json(std::string_view text) { return utils::parse_json(text).value(); }

// The content kind is the one part of the origin these tests vary. The null at the end is the page
// link, which the handlers used here do without.
CommandOrigin origin(Content content) {
  return CommandOrigin{"main", "main", content, "brindle://localhost/", nullptr};
}

TEST(CommandDispatch, EveryCallPassesTheAuthorityBeforeItsTable) {
  // Grant and table differ on purpose: "plugin:window|title" is granted but has no handler, and
  // "plugin:window|set_title" has a handler but no grant. The first must answer "not found" and
  // the second "not allowed", which shows that the authority is asked before the table is
  // searched.
  auto authority = std::make_shared<FakeAuthority>(std::vector<std::string>{"plugin:window|title", "plugin:app|name"});
  CommandTable plugins{{"plugin:app|name", answering("\"Brindle\"")},
                       {"plugin:window|set_title", answering("\"ran\"")}};
  // No application command is in the fake's grant, yet a local page gets its answer: these names
  // are admitted by this table and the origin, not by the grant.
  CommandTable app{{"check_service_status", answering("{\"installed\":false}")}};
  auto dispatcher = std::make_shared<const CommandDispatcher>(authority, std::move(plugins), std::move(app));

  struct Case {
    std::string key;
    Content content;
    // Holds either the handler's JSON text or, as the error, the refusal's text.
    CommandAnswer expected;
  };
  // A remote page gets the same "not allowed" for an application name that is served and for one
  // that is not, so the answer does not tell it which names exist. A local page is told "not
  // found".
  const Case cases[] = {
      {"plugin:app|name", Content::Local, std::string("\"Brindle\"")},
      // A handler never runs for a key outside the grant.
      {"plugin:window|set_title", Content::Local,
       error::unexpected(std::string("Command plugin:window|set_title not allowed by ACL"))},
      {"plugin:window|title", Content::Local,
       error::unexpected(std::string("Command plugin:window|title not found"))},
      {"plugin:app|name", Content::Remote, error::unexpected(std::string("Command plugin:app|name not allowed by ACL"))},
      {"check_service_status", Content::Local, std::string("{\"installed\":false}")},
      // The application's own commands are for its own pages only.
      {"check_service_status", Content::Remote,
       error::unexpected(std::string("Command check_service_status not allowed by ACL"))},
      {"plugin:nope|x", Content::Local, error::unexpected(std::string("Command plugin:nope|x not allowed by ACL"))},
      // The application's names are exact; any other is not found, and
      // never reaches the authority or a plug-in.
      {"Check_service_status", Content::Local, error::unexpected(std::string("Command Check_service_status not found"))},
      {"check_service_status ", Content::Local,
       error::unexpected(std::string("Command check_service_status  not found"))},
      {"stop_daemon_service", Content::Local, error::unexpected(std::string("Command stop_daemon_service not found"))},
      {"stop_daemon_service", Content::Remote,
       error::unexpected(std::string("Command stop_daemon_service not allowed by ACL"))},
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    auto answer = rt.block_on(CommandDispatcher::dispatch(dispatcher, c.key, json("{}"), origin(c.content)));
    // Two layers are checked: the outer result says that the task finished with an answer, the
    // inner one whether the command succeeded.
    ASSERT_TRUE(answer) << c.key;
    EXPECT_EQ(answer->has_value(), c.expected.has_value()) << c.key;
    // Value or error is read only where both sides hold the same kind; a mismatch has already been
    // reported by the line above.
    if (answer->has_value() && c.expected.has_value()) {
      EXPECT_EQ(answer->value(), c.expected.value()) << c.key;
    } else if (!answer->has_value() && !c.expected.has_value()) {
      EXPECT_EQ(answer->error(), c.expected.error()) << c.key;
    }
  }
}

TEST(CommandDispatch, TheAuthorityTestsTheScopedKindsArgument) {
  using Paths = std::vector<std::string>;
  struct Case {
    std::string key;
    std::string args;
    Paths arguments;
  };
  // An argument is collected only under the member name its command uses and only if it is a
  // string: 42 as a url gives nothing, nor does a "path" sent to open_url. A kind without a scope,
  // such as window, gives nothing even with a url. For rename, "path" is passed over and the two
  // ends are taken, old before new.
  const Case cases[] = {
      {"plugin:fs|read_text_file", R"({"path":"/home/u/.config/com.qdx.brindle/a"})",
       {"/home/u/.config/com.qdx.brindle/a"}},
      {"plugin:opener|open_url", R"({"url":"http://localhost:8080/a"})", {"http://localhost:8080/a"}},
      {"plugin:opener|reveal_item_in_dir", R"({"path":"/tmp/x"})", {"/tmp/x"}},
      {"plugin:image|from_path", R"({"path":"/tmp/i.png"})", {"/tmp/i.png"}},
      {"plugin:http|fetch", R"({"url":"http://localhost:7333"})", {"http://localhost:7333"}},
      {"plugin:shell|open", R"({"path":"https://ab"})", {"https://ab"}},
      {"plugin:opener|open_url", R"({"url":42})", {}},
      {"plugin:opener|open_url", R"({"path":"http://x"})", {}},
      {"plugin:window|title", R"({"url":"http://x"})", {}},
      // Both ends of a move or a copy, and every watched path, are tested.
      {"plugin:fs|rename", R"({"oldPath":"/a/x","newPath":"/home/u/x","path":"/a/y"})", {"/a/x", "/home/u/x"}},
      {"plugin:fs|copy_file", R"({"fromPath":"/a/x","toPath":"/b/x"})", {"/a/x", "/b/x"}},
      {"plugin:fs|copy_file", R"({"toPath":"/b/x"})", {"/b/x"}},
      {"plugin:fs|watch", R"({"paths":["/a","/home/u"]})", {"/a", "/home/u"}},
      {"plugin:fs|watch", R"({"paths":"/a"})", {"/a"}},
      {"plugin:fs|read", R"({"rid":3})", {}},
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    // Made anew for each case and granting nothing, so the arguments seen belong to this call and
    // no handler is needed: the call is recorded, then refused.
    auto authority = std::make_shared<FakeAuthority>(std::vector<std::string>{});
    auto dispatcher = std::make_shared<const CommandDispatcher>(authority, CommandTable{}, CommandTable{});
    (void)rt.block_on(CommandDispatcher::dispatch(dispatcher, c.key, json(c.args), origin(Content::Local)));
    EXPECT_EQ(authority->asked_key, c.key);
    EXPECT_EQ(authority->asked_arguments, c.arguments) << c.key << " " << c.args;
  }
}

// Grants every fs key and refuses, as the authority does, a path-taking
// call that names no path.
class PathScopeAuthority final : public CommandAuthority {
 public:
  std::optional<std::string> refusal(std::string_view key, const CommandOrigin&,
                                     const std::vector<std::string>& arguments,
                                     std::vector<std::string>*) const override {
    // Stands for a key outside the grant; its refusal must come through unchanged, though the call
    // names no path either.
    if (!key.starts_with("plugin:fs|") || key == "plugin:fs|size") {
      return fmt::format("Command {} not allowed by ACL", key);
    }
    // Takes a resource id instead of a path, so an empty argument list is no reason to refuse it.
    if (key == "plugin:fs|read") return std::nullopt;
    // Nothing follows the colon because there is no path to name. This is the text the dispatcher
    // has to replace when the path is missing or of the wrong type.
    if (arguments.empty()) return std::string("forbidden path: ");
    for (const auto& argument : arguments) {
      if (!argument.starts_with("/granted/")) return "forbidden path: " + argument;
    }
    return std::nullopt;
  }
  std::string refusal_of_unserved(std::string_view key) const override {
    return fmt::format("Command {} not allowed by ACL", key);
  }
};

TEST(CommandDispatch, MissingPathAnswersInvalidArgsNotForbiddenPath) {
  // The handlers are stubs, so "ran" means only that the call got past the authority.
  auto dispatcher = std::make_shared<const CommandDispatcher>(
      std::make_shared<PathScopeAuthority>(),
      CommandTable{{"plugin:fs|read_file", answering("\"ran\"")}, {"plugin:fs|rename", answering("\"ran\"")},
                   {"plugin:fs|watch", answering("\"ran\"")}, {"plugin:fs|read", answering("\"ran\"")}},
      CommandTable{});
  struct Case {
    std::string key;
    std::string args;
    std::string expected;  // the answer, or the refusal's text
  };
  // For read_file with {} the authority sees no arguments and says "forbidden path: ", and the
  // caller is told that `path` is missing. An empty "paths" list is well formed, so there the
  // authority's own words stand. A rename with one readable end gives the authority one path to
  // judge, and being granted, it goes on to the handler. With neither end readable, the first
  // expected member, `oldPath`, is the one reported.
  const Case cases[] = {
      {"plugin:fs|read_file", R"({})",
       "invalid args `path` for command `read_file`: required member is missing"},
      {"plugin:fs|read_file", R"({"path":7})",
       "invalid args `path` for command `read_file`: expected a string"},
      {"plugin:fs|read_file", R"({"path":"/home/x"})", "forbidden path: /home/x"},
      {"plugin:fs|read_file", R"({"path":"/granted/x"})", "\"ran\""},
      {"plugin:fs|rename", R"({"oldPath":"/granted/x"})", "\"ran\""},
      {"plugin:fs|rename", R"({"newPath":"/granted/x","oldPath":1})", "\"ran\""},
      {"plugin:fs|rename", R"({"newPath":7})",
       "invalid args `oldPath` for command `rename`: required member is missing"},
      {"plugin:fs|watch", R"({"paths":[]})", "forbidden path: "},
      {"plugin:fs|watch", R"({"paths":{}})",
       "invalid args `paths` for command `watch`: expected a list of strings"},
      {"plugin:fs|read", R"({})", "\"ran\""},
      {"plugin:fs|size", R"({})", "Command plugin:fs|size not allowed by ACL"},
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    auto answer = rt.block_on(CommandDispatcher::dispatch(dispatcher, c.key, json(c.args), origin(Content::Local)));
    ASSERT_TRUE(answer) << c.key;
    // Answer and refusal are compared as one text; the JSON quotes around "ran" keep a success
    // from passing for a refusal.
    EXPECT_EQ(answer->has_value() ? **answer : answer->error(), c.expected) << c.key << " " << c.args;
  }
}

// The authority once judged the first of two equal names and the handler
// ran with the last: a scoped path given twice escaped every scope.
TEST(CommandDispatch, RepeatedMemberIsRefusedBeforeTheAuthority) {
  // All three keys are granted, so a refusal here cannot be the authority's.
  auto authority = std::make_shared<FakeAuthority>(std::vector<std::string>{"plugin:fs|read_file", "plugin:fs|write_file",
                                                                            "plugin:menu|new"});
  auto dispatcher = std::make_shared<const CommandDispatcher>(
      authority,
      CommandTable{{"plugin:fs|read_file", answering("\"ran\"")}, {"plugin:fs|write_file", answering("\"ran\"")},
                   {"plugin:menu|new", answering("\"ran\"")}},
      CommandTable{});
  struct Case {
    std::string key;
    std::string args;
    std::string expected;
  };
  // The message gives the full way to the repeated member, through objects and list positions, as
  // in `options.items[0].id`. A repetition counts at any depth shown here, not just among the top
  // members. In the last case "id" occurs three times, but once in each object, so the call runs.
  const Case cases[] = {
      {"plugin:fs|read_file", R"({"path":"/granted/ok.txt","path":"/root/secret.txt"})",
       "invalid args `path` for command `read_file`: member given more than once"},
      {"plugin:fs|write_file", R"({"path":"/granted/a","data":"","options":{"mode":420,"mode":2541}})",
       "invalid args `options.mode` for command `write_file`: member given more than once"},
      {"plugin:menu|new", R"({"kind":"Menu","options":{"items":[{"id":"a","id":"b"}]}})",
       "invalid args `options.items[0].id` for command `new`: member given more than once"},
      // Equal names in different objects are no repetition.
      {"plugin:menu|new", R"({"kind":"Menu","options":{"id":"a","items":[{"id":"a"},{"id":"a"}]}})", "\"ran\""},
  };
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    // The authority is shared by the cases, so the key left by an earlier call has to go before
    // this one. Still empty after a refusal, it proves that the authority was not asked.
    authority->asked_key.clear();
    auto answer = rt.block_on(CommandDispatcher::dispatch(dispatcher, c.key, json(c.args), origin(Content::Local)));
    ASSERT_TRUE(answer) << c.key;
    EXPECT_EQ(answer->has_value() ? **answer : answer->error(), c.expected) << c.args;
    if (!answer->has_value()) EXPECT_EQ(authority->asked_key, "") << c.args;
  }
}

TEST(OpenerKinds, AddressGoesToXdgOpenAsItsOneArgumentWithoutAShell) {
  brindle::testing::TempDir tmp;
  const auto record = tmp / "opened";
  const auto bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  brindle::testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  auto authority = std::make_shared<FakeAuthority>(
      std::vector<std::string>{"plugin:opener|open_url", "plugin:shell|open", "plugin:http|fetch"});
  // The three kinds are joined because the dispatcher takes a single plug-in table.
  CommandTable table = opener_commands();
  table.merge(shell_commands());
  table.merge(http_commands());
  auto dispatcher = std::make_shared<const CommandDispatcher>(authority, std::move(table), CommandTable{});
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  // A shell would cut this at the ampersand and run the part in $(...). Arriving unchanged as one
  // argument shows that no shell read it.
  const std::string address = "http://localhost:9/x?a=1&b='$(touch /tmp/no)'";
  auto opened = rt.block_on(CommandDispatcher::dispatch(dispatcher, "plugin:opener|open_url",
                                                        utils::Value(object_with_text("url", address)),
                                                        origin(Content::Local)));
  ASSERT_TRUE(opened && opened->has_value()) << (opened && !opened->has_value() ? opened->error() : "");
  EXPECT_EQ(opened->value(), "null");
  // Waits for the record because the script is a separate process, and the answer alone is not
  // taken as a sign that it has written.
  EXPECT_TRUE(brindle::testing::eventually([&] { return brindle::testing::read_file(record) == "1\n" + address + "\n"; }))
      << brindle::testing::read_file(record);

  // This kind takes its address from "path" rather than "url". The script appends, so the record
  // now holds both runs in order.
  auto shell = rt.block_on(CommandDispatcher::dispatch(dispatcher, "plugin:shell|open",
                                                       utils::Value(object_with_text("path", "https://ab")),
                                                       origin(Content::Local)));
  ASSERT_TRUE(shell && shell->has_value());
  EXPECT_TRUE(brindle::testing::eventually(
      [&] { return brindle::testing::read_file(record) == "1\n" + address + "\n1\nhttps://ab\n"; }));

  // Even a fetch that got past the authority is answered with the scope's refusal.
  auto fetched = rt.block_on(CommandDispatcher::dispatch(dispatcher, "plugin:http|fetch",
                                                         utils::Value(object_with_text("url", "http://localhost:7333")),
                                                         origin(Content::Local)));
  ASSERT_TRUE(fetched && !fetched->has_value());
  // The grant lets this call through, so the text comes from the handler, and it must match the
  // one config builds for an address outside the scope.
  EXPECT_EQ(fetched->error(), config::url_not_allowed("http://localhost:7333"));
  if (path) ::setenv("PATH", path, 1);
}

TEST(OpenerKinds, MissingOpenerIsTheAnswersFailure) {
  const char* path = std::getenv("PATH");
  // An empty directory as the whole of PATH makes the search for xdg-open fail even on a machine
  // that has it.
  brindle::testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  // Called without a dispatcher, so the failure seen is the opener's own and no authority is
  // involved.
  auto opened = rt.block_on(open_with_system("https://example.invalid/"));
  if (path) ::setenv("PATH", path, 1);
  // Checked after PATH has been put back, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->has_value());
  // Only the start is compared; the reason after it is left open and printed if the check fails.
  EXPECT_TRUE(opened->error().starts_with("failed to run xdg-open: ")) << opened->error();
}

}  // namespace
}  // namespace brindle::desktop::shell
