// The kinds' GTK-free parts: the path functions, Base64, the argument
// reader, the resource table and the event layer's targets and listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "commands/base64.hpp"
#include "commands/path.hpp"
#include "shell/command_args.hpp"
#include "shell/event_bus.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::desktop::shell {
namespace {

// Only text is worked on; no case needs the path to exist. For "a/./b/../../.." normalizing drops
// ".", lets the first ".." remove b and the second remove a, and keeps the third because nothing
// is left to remove. In "/../x" the ".." vanishes instead, since nothing lies above the root. The
// dirname of the same path keeps its dots: only path_normalize resolves them.
TEST(PathFunctions, AnswerLexically) {
  struct Case {
    std::string path;
    std::string basename;
    std::string dirname;
    std::string extname;
    std::string normalized;
  };
  // A leading dot starts a name, not an extension, so ".bashrc" has none, and "a.tar.gz" yields
  // only the last part, "gz". The empty path has an empty basename but "." as dirname and normal
  // form.
  const Case cases[] = {
      {"/a/b.txt", "b.txt", "/a", "txt", "/a/b.txt"},
      {"/a/b/", "b", "/a", "", "/a/b"},
      {"/", "", "/", "", "/"},
      {"a", "a", ".", "", "a"},
      {"a/./b/../../..", "..", "a/./b/../..", "", ".."},
      {"/../x", "x", "/..", "", "/x"},
      {".bashrc", ".bashrc", ".", "", ".bashrc"},
      {"a.tar.gz", "a.tar.gz", ".", "gz", "a.tar.gz"},
      {"x//y", "y", "x", "", "x/y"},
      {"", "", ".", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_basename(c.path, ""), c.basename) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
    EXPECT_EQ(path_normalize(c.path), c.normalized) << c.path;
  }
  // The extension is cut only when something stays.
  EXPECT_EQ(path_basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
  // The empty part adds nothing and the slash ending "b/" is not doubled.
  EXPECT_EQ(path_join({"a", "", "b/", "c"}), "a/b/c");
  // An absolute part discards what came before it, so "a" is lost.
  EXPECT_EQ(path_join({"a", "/b", "c"}), "/b/c");
  // No parts give an empty string, unlike path_normalize, which turns an empty path into ".".
  EXPECT_EQ(path_join({}), "");
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  // Every byte value once, so that zero bytes and bytes above 127 are covered too.
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  // The sizes cover each remainder by three, which decides the padding: 3 and 255 need none, 2
  // needs one "=", and 1, 4 and 256 need two.
  for (std::size_t size : {0U, 1U, 2U, 3U, 4U, 255U, 256U}) {
    const auto text = base64_encode(all.substr(0, size));
    EXPECT_EQ(text.size() % 4, 0U);
    EXPECT_EQ(base64_decode(text), all.substr(0, size)) << size;
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // The refused texts have a length that is no multiple of four, a character outside the alphabet
  // such as a space, or padding anywhere but at the very end; "ab==ab==" is two valid groups that
  // may not be joined.
  for (const char* bad : {"a", "abc", "ab=c", "a===", "ab c", "ab\n", "=abc", "ab==ab=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(CommandArguments, MissingAndMistypedMembersNameThemselves) {
  struct Case {
    std::string args;
    // Selects the reader called in the loop below. A word that matches none of them reads nothing
    // and leaves the error empty, so a misspelt row expecting "" would pass untested.
    std::string wanted;  // text, flag, unsigned, integer, texts
    std::string member;
    std::string error;  // "" when read
  };
  // The error names the member where reading stopped: with "options" a list it is `options`, not
  // `options.recursive`. Null counts as missing, an absent flag falls back to its default, 2.0
  // passes as an unsigned number while 2.5 does not, and a lone string is accepted where a list of
  // texts is wanted.
  const Case cases[] = {
      {R"({})", "text", "path", "invalid args `path` for command `read_file`: required member is missing"},
      {R"({"path":null})", "text", "path", "invalid args `path` for command `read_file`: required member is missing"},
      {R"({"path":1})", "text", "path", "invalid args `path` for command `read_file`: expected a string"},
      {R"({"options":[]})", "flag", "options.recursive",
       "invalid args `options` for command `read_file`: expected an object"},
      {R"({"options":{"recursive":1}})", "flag", "options.recursive",
       "invalid args `options.recursive` for command `read_file`: expected a boolean"},
      {R"({"options":{}})", "flag", "options.recursive", ""},
      {R"({"len":-1})", "unsigned", "len", "invalid args `len` for command `read_file`: expected a non-negative integer"},
      {R"({"len":2.5})", "unsigned", "len", "invalid args `len` for command `read_file`: expected a non-negative integer"},
      {R"({"len":2.0})", "unsigned", "len", ""},
      {R"({"offset":-3})", "integer", "offset", ""},
      {R"({"offset":"3"})", "integer", "offset", "invalid args `offset` for command `read_file`: expected an integer"},
      {R"({"paths":["a",2]})", "texts", "paths", "invalid args `paths` for command `read_file`: expected a list of strings"},
      {R"({"paths":"a","other":1})", "texts", "paths", ""},
  };
  for (const auto& c : cases) {
    // The messages name the command without its plugin prefix: "plugin:fs|read_file" is reported
    // as `read_file`.
    CommandCall call{"plugin:fs|read_file", utils::parse_json(c.args).value(), {}, nullptr, {}};
    CommandArgs args(call);
    std::string error;
    // Generic because the readers return different value types; they share only the test for
    // success and the error text.
    auto keep = [&](const auto& read) {
      if (!read) error = read.error();
    };
    if (c.wanted == "text") keep(args.text(c.member));
    if (c.wanted == "flag") keep(args.flag(c.member, false));
    if (c.wanted == "unsigned") keep(args.unsigned_number(c.member));
    if (c.wanted == "integer") keep(args.integer(c.member));
    if (c.wanted == "texts") keep(args.texts(c.member));
    EXPECT_EQ(error, c.error) << c.args;
  }
}

class CountingResource final : public Resource {
 public:
  // The counter is borrowed and must outlive the resource. The test declares it before the table,
  // so it is destroyed after it.
  explicit CountingResource(std::atomic<int>* closed) : closed_(closed) {}
  void close() override { ++*closed_; }

 private:
  std::atomic<int>* closed_;
};

TEST(ResourceTable, ClosedIdsAreNeverGivenAgain) {
  std::atomic<int> closed{0};
  ResourceTable table;
  const auto first = table.add(std::make_shared<CountingResource>(&closed));
  EXPECT_TRUE(table.close(first));
  // A second close is an error and must not reach the resource again, or the count at the end
  // would exceed 3.
  EXPECT_EQ(table.close(first).error(), "resource id " + std::to_string(first) + " is invalid");
  const auto second = table.add(std::make_shared<CountingResource>(&closed));
  EXPECT_NE(second, first);
  // A holder of the old id must get an error, not the resource added after it.
  EXPECT_EQ(table.get<CountingResource>(first).error(), "resource id " + std::to_string(first) + " is invalid");
  EXPECT_TRUE(table.get<CountingResource>(second));
  (void)table.add(std::make_shared<CountingResource>(&closed));
  // Closes the two resources still held; with the one closed by id that makes 3.
  table.close_all();
  EXPECT_EQ(closed.load(), 3);
  EXPECT_EQ(table.size(), 0U);
}

TEST(EventTargets, ReachOnlyTheirListeners) {
  auto target = [](TargetKind kind, std::optional<std::string> label) { return EventTarget{kind, std::move(label)}; };
  using K = TargetKind;
  struct Case {
    EventTarget sent_to;
    EventTarget listening;
    bool reaches;
  };
  // An unlabelled Any reaches every listener when sent to, but as a listener it does not hear what
  // is sent to Window "main". With a label, Any matches that label whatever the other kind is.
  // WebviewWindow and Webview match each other in both directions when their labels agree, whereas
  // Window and Webview do not.
  const Case cases[] = {
      {target(K::Any, std::nullopt), target(K::Window, "main"), true},
      {target(K::Any, std::nullopt), target(K::Any, std::nullopt), true},
      {target(K::Window, "main"), target(K::Any, std::nullopt), false},
      {target(K::Window, "main"), target(K::Window, "main"), true},
      {target(K::Window, "other"), target(K::Window, "main"), false},
      {target(K::Window, "main"), target(K::Webview, "main"), false},
      {target(K::WebviewWindow, "main"), target(K::Webview, "main"), true},
      {target(K::Webview, "main"), target(K::WebviewWindow, "main"), true},
      {target(K::Any, "main"), target(K::Webview, "main"), true},
      {target(K::Window, "main"), target(K::Any, "main"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_reaches(c.sent_to, c.listening), c.reaches)
        << static_cast<int>(c.sent_to.kind) << c.sent_to.label.value_or("-") << " -> "
        << static_cast<int>(c.listening.kind) << c.listening.label.value_or("-");
  }
  for (const char* name : {"a", "app://x", "fs-watch", "a_b/c:d"}) EXPECT_TRUE(is_valid_event_name(name)) << name;
  for (const char* name : {"", "bad name!", "a.b", "é"}) EXPECT_FALSE(is_valid_event_name(name)) << name;
}

class RecordingPage final : public PageLink {
 public:
  const std::string& webview_label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  ResourceTable& resources() override { return resources_; }
  std::uint64_t page_generation() const override { return generation; }
  void send_event(std::string, std::string) override {}
  // Keeps handler and message as one string, such as "7 {...}", so that a single comparison checks
  // both.
  void call_handler(std::uint64_t handler, std::string message) override {
    calls.push_back(std::to_string(handler) + " " + message);
  }

  // Public so that the test can play a reload by raising it.
  std::uint64_t generation = 0;
  std::vector<std::string> calls;

 private:
  std::string label_ = "main";
  ResourceTable resources_;
};

TEST(EventBus, ListenersOfAnEarlierPageHearNothing) {
  EventBus bus;
  auto page = std::make_shared<RecordingPage>();
  std::vector<std::string> native;
  // 7 is the handler number on the page's side; the returned id is the bus's own, and both turn up
  // in what the page receives.
  const auto id = bus.listen_page("x", EventTarget{}, page, 7);
  (void)bus.listen_native("x", EventTarget{}, [&](const std::string& payload) { native.push_back(payload); });
  // The result counts the listeners reached, here the page and the native one. The page gets the
  // payload embedded as JSON in an envelope with event and id, while the native listener gets the
  // bare payload text.
  EXPECT_EQ(bus.emit("x", R"({"n":1})"), 2U);
  EXPECT_EQ(page->calls, (std::vector<std::string>{"7 {\"event\":\"x\",\"id\":" + std::to_string(id) +
                                                   ",\"payload\":{\"n\":1}}"}));
  EXPECT_EQ(native, (std::vector<std::string>{R"({"n":1})"}));
  EXPECT_EQ(bus.emit("y", "null"), 0U);

  // The page reloaded: its handler numbers mean nothing any more.
  page->generation = 1;
  EXPECT_EQ(bus.emit("x", "2"), 1U);
  EXPECT_EQ(page->calls.size(), 1U);
  // The stale listener is no longer there to remove, and the one still counted is the native one.
  EXPECT_FALSE(bus.unlisten("x", id));
  EXPECT_EQ(bus.listener_count(), 1U);
}

}  // namespace
}  // namespace brindle::desktop::shell
