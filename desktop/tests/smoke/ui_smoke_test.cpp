// ui_smoke: the application's real page in its real window, one run of the
// application for the whole program (ctest runs it in a desktop session of
// its own with openbox, in its own network and PID namespaces, so that a
// recorder can hold 7333).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;

// A loopback HTTP recorder on 127.0.0.1:7333 standing in for the engine's
// API: "/probe" answers "recorded" to the web view's origin; every other
// path 503, so that the page's start-up gate keeps waiting.
class Recorder {
 public:
  // A failed bind is only noted, for SetUp to report. The thread starts all the same and ends at
  // once, because accepting on a socket that does not listen fails.
  Recorder() {
    // Close-on-exec keeps the application, started later as a child, from inheriting the listening
    // socket.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7333);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(listener_, 64) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread blocked in accept4; its failed call ends serve, and only then
  // can the join return.
  ~Recorder() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  // The Origin header of each request for path.
  std::vector<std::string> origins_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [p, origin] : seen_) {
      if (p == path) out.push_back(origin);
    }
    return out;
  }

 private:
  // Serves one client at a time with a single answer for each connection, so nothing of one
  // request can run into the next.
  void serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. If the client stops early, what has arrived is still recorded, perhaps with an
      // empty path.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::smatch match;
      std::string path, origin;
      // Takes the second word of the request line: "GET /probe HTTP/1.1" gives "/probe".
      if (std::regex_search(head, match, std::regex("^[A-Z]+ (\\S+)"))) path = match[1];
      if (std::regex_search(head, match, std::regex("\r\n[Oo]rigin: ([^\r]*)"))) origin = match[1];
      {
        // Recorded before the answer is sent, so a page that has read its answer can count on
        // origins_of listing the request.
        std::lock_guard lock(mutex_);
        seen_.emplace_back(path, origin);
      }
      const bool probe = path == "/probe";
      const std::string body = probe ? "recorded" : "starting";
      // The caller's origin is echoed because the page's fetch is cross-origin: without that
      // header the browser would withhold the answer from the script.
      std::string answer = std::string("HTTP/1.1 ") + (probe ? "200 OK" : "503 Service Unavailable") +
                           "\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: " +
                           (origin.empty() ? "*" : origin) + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  bool bound_ = false;
  // Started in the constructor's body, when mutex_ and seen_ below are already built.
  std::thread thread_;
  std::mutex mutex_;
  // Path and Origin of each request in order of arrival; the serving thread writes it and the
  // tests read it, both under mutex_.
  std::vector<std::pair<std::string, std::string>> seen_;
};

// One application serves all the tests, and they build on each other in the order written: the
// opener's list grows, the page is changed and finally replaced, and the window is resized last. A
// test moved or run out of order may meet another state than it expects.
class UiSmoke : public ::testing::Test {
 protected:
  // The recorder comes first so that the page's earliest requests find it, and the opener is
  // written before the application that is given its directory starts.
  static void SetUpTestSuite() {
    recorder = new Recorder();
    dir = new ::brindle::testing::TempDir();
    write_fake_opener(*dir / "bin", *dir / "opened");
    AppOptions options;
    options.bin_dir = *dir / "bin";
    app = new DesktopApp(options);
    ready = app->wait_until_ready();
    auto ids = windows_named("Brindle");
    // Left empty unless exactly one window matches, which SetUp then reports.
    if (ids.size() == 1) window = ids.front();
  }
  // The application goes first, as it still uses the directory and the recorder while it runs.
  static void TearDownTestSuite() {
    delete app;
    delete dir;
    delete recorder;
  }
  // Checked before each test, so that a failed start shows up as a failure with its cause instead
  // of as odd results later.
  void SetUp() override {
    ASSERT_TRUE(recorder->bound()) << "7333 is taken";
    ASSERT_TRUE(ready) << app->err();
    ASSERT_FALSE(window.empty());
  }
  // One address per line, as the fake opener wrote them. A file that does not exist yet reads as
  // an empty list.
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::ifstream in(*dir / "opened");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Empty when the tool fails or either number is absent from its output, so callers can poll it.
  static std::optional<std::pair<int, int>> inner_size() {
    auto info = run_tool("xwininfo -id " + window);
    std::smatch w, h;
    if (!info || !std::regex_search(*info, w, std::regex("Width: (\\d+)")) ||
        !std::regex_search(*info, h, std::regex("Height: (\\d+)"))) {
      return std::nullopt;
    }
    return std::make_pair(std::stoi(w[1]), std::stoi(h[1]));
  }

  // Static because GoogleTest makes a new fixture object for each test.
  static inline Recorder* recorder = nullptr;
  static inline ::brindle::testing::TempDir* dir = nullptr;
  static inline DesktopApp* app = nullptr;
  static inline bool ready = false;
  static inline std::string window;
};

// First: a secure page's fetch of the engine's plain-HTTP loopback address
// is no mixed content for WebKit, and it carries the web view's origin.
TEST_F(UiSmoke, A_LoopbackFetchArrivesWithTheWebViewsOriginAndItsAnswerIsRead) {
  auto answer = app->eval("const r = await fetch('http://127.0.0.1:7333/probe'); return await r.text();");
  EXPECT_EQ(answer, "recorded");
  // Comparing the whole list also shows that the page made exactly one request.
  EXPECT_EQ(recorder->origins_of("/probe"), (std::vector<std::string>{"brindle://localhost"}));
  // The counterpart: a connection that fails rejects the fetch with a TypeError, so a text answer
  // above means that something replied.
  auto closed = app->eval("try { await fetch('http://127.0.0.1:9/'); return 'answered'; } "
                          "catch (error) { return error.name; }");
  EXPECT_EQ(closed, "TypeError");
}

TEST_F(UiSmoke, B_OneWindowBrindleOfItsSizeClassAndIcon) {
  EXPECT_EQ(windows_named("Brindle").size(), 1u);
  EXPECT_EQ(inner_size(), std::make_optional(std::make_pair(1200, 800)));
  // xprop prints the instance name first and the class name second.
  EXPECT_EQ(run_tool("xprop -id " + window + " WM_CLASS"),
            std::make_optional(std::string("WM_CLASS(STRING) = \"brindle-desktop\", \"Brindle\"\n")));
  auto icon = run_tool("xprop -id " + window + " _NET_WM_ICON");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->starts_with("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32):")) << icon->substr(0, 80);
}

TEST_F(UiSmoke, C_PageIsTheApplicationsInASecureContextWithTheFlag) {
  EXPECT_EQ(app->eval("return document.title;"), "Brindle");
  EXPECT_EQ(app->eval("return isSecureContext;"), true);
  EXPECT_EQ(app->eval("return window.__BRINDLE_SHELL__;"), true);
  EXPECT_EQ(app->eval("return location.origin;"), "brindle://localhost");
  // The text depends on the page's scripts, so it is polled. The type is checked first because get
  // would throw on an answer that is no string.
  EXPECT_TRUE(eventually([] {
    auto text = app->eval("return document.body.innerText;");
    return text.is_string() && text.get<std::string>().find("Starting Brindle service...") != std::string::npos;
  })) << app->eval("return document.body.innerText;");
}

TEST_F(UiSmoke, D_CommandsOutsideTheGrantAreRefused) {
  // The page's invoke function rejects with the bare text, so the error itself is returned and not
  // its message.
  auto refused = app->eval("try { await window.__BRINDLE_INVOKE__('plugin:window|set_title', {}); return 'ran'; } "
                           "catch (error) { return error; }");
  EXPECT_EQ(refused, "Command plugin:window|set_title not allowed by ACL");
}

TEST_F(UiSmoke, E_OpenUrlGoesToTheOpenerWithExactlyTheAddress) {
  auto answer = app->eval("return await window.__BRINDLE_INVOKE__('plugin:opener|open_url', "
                          "{url: 'http://localhost:9/x'});");
  EXPECT_EQ(answer, nullptr);
  // The whole list must match, so the opener ran once and nothing was opened before. It is polled
  // since the address reaches the file outside the page's call.
  EXPECT_TRUE(eventually([] { return opened() == std::vector<std::string>{"http://localhost:9/x"}; }));
}

TEST_F(UiSmoke, F_LinkElsewhereLeavesThePageAndReachesTheOpener) {
  ASSERT_TRUE(app->eval("const a = document.createElement('a'); a.href = 'https://example.invalid/'; "
                        "a.textContent = 'away'; document.body.appendChild(a); a.click(); return true;")
                  .is_boolean());
  // Searched for, not compared as a whole, because the address from the test before is already
  // listed.
  EXPECT_TRUE(eventually([] {
    auto lines = opened();
    return std::find(lines.begin(), lines.end(), "https://example.invalid/") != lines.end();
  }));
  // The page stays, with its shell: the load elsewhere was stopped as it began.
  EXPECT_TRUE(eventually([] {
    return app->eval("return [location.href, window.__BRINDLE_SHELL__];") ==
               Json::array({"brindle://localhost/", true}) &&
           app->state()["uri"] == "brindle://localhost/";
  })) << app->eval("return [location.href, window.__BRINDLE_SHELL__];") << " " << app->state()["uri"];
}

// Fault found here: WebKit keeps a stopped load's address as the view's,
// and the channel, which took the caller's origin from it, then refused
// the application's own page.
TEST_F(UiSmoke, F2_ChannelStillServesThePageAfterALoadElsewhereWasStopped) {
  // An address used nowhere else, so that its line in the opener's list can come only from this
  // call.
  auto answer = app->eval("return await window.__BRINDLE_INVOKE__('plugin:opener|open_url', "
                          "{url: 'http://localhost:9/after-stop'});");
  EXPECT_EQ(answer, nullptr);
  EXPECT_TRUE(eventually([] {
    auto lines = opened();
    return std::find(lines.begin(), lines.end(), "http://localhost:9/after-stop") != lines.end();
  }));
}

TEST_F(UiSmoke, G_CrossOriginFrameFindsNoChannelAndIsRefused) {
  // A data: frame has an opaque origin: cross-origin to the page.
  auto report = app->eval(R"JS(
    const frame = document.createElement('iframe');
    const answered = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), { once: true }));
    frame.src = 'data:text/html,' + encodeURIComponent('<script>(async () => {' +
      'const r = { flag: typeof window.__BRINDLE_SHELL__, invoke: typeof window.__BRINDLE_INVOKE__ };' +
      'try { parent.__BRINDLE_INVOKE__; r.parent = "reachable"; } catch (e) { r.parent = e.name; }' +
      'try { await window.webkit.messageHandlers.brindle.postMessage({ cmd: "plugin:opener|open_url", args: { url: "http://localhost:9/frame" } }); r.channel = "ran"; }' +
      'catch (e) { r.channel = e.message; }' +
      'parent.postMessage(JSON.stringify(r), "*"); })();</' + 'script>');
    document.body.appendChild(frame);
    const r = JSON.parse(await answered);
    frame.remove();
    return r;)JS");
  // The empty default makes a missing member fail the comparison instead of throwing. The frame
  // sees neither of the page's globals and may not read them from its parent, yet it can post to
  // the message handler; there the refusal has to come from the application's side.
  EXPECT_EQ(report.value("flag", ""), "undefined") << report.dump();
  EXPECT_EQ(report.value("invoke", ""), "undefined");
  EXPECT_EQ(report.value("parent", ""), "SecurityError");
  EXPECT_EQ(report.value("channel", ""), "Command plugin:opener|open_url not allowed by ACL");
  auto lines = opened();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "http://localhost:9/frame"), lines.end());
}

TEST_F(UiSmoke, H_CopyFromThePageReachesTheClipboard) {
  // The process id makes the text new for this run, so an earlier clipboard content cannot pass.
  const std::string text = "brindle smoke copy " + std::to_string(::getpid());
  // A button over the whole page, so that a click anywhere on the window hits it.
  ASSERT_TRUE(app->eval("const b = document.createElement('button'); b.id = 'copy'; b.textContent = 'copy'; "
                        "b.style = 'position:fixed;inset:0;z-index:99999'; window.__copied = null; "
                        "b.onclick = () => navigator.clipboard.writeText('" + text + "')"
                        ".then(() => { window.__copied = 'ok'; }, e => { window.__copied = String(e); }); "
                        "document.body.appendChild(b); return true;")
                  .is_boolean());
  // WebKit allows the clipboard write only in response to a user's gesture, so a real click is
  // sent to the window instead of calling click() in the script. The point is the middle of the
  // 1200 by 800 window.
  EXPECT_TRUE(click_in(window, 600, 400, [] { return app->eval("return window.__copied;") == "ok"; }))
      << app->eval("return window.__copied;");
  // Read by a separate program, which shows that the text left the web view for the desktop's
  // clipboard.
  EXPECT_TRUE(eventually([&] { return run_tool("xclip -selection clipboard -o") == std::make_optional(text); }));
  // The button covers the whole page and would otherwise hide it in the screenshot that follows.
  EXPECT_EQ(app->eval("document.getElementById('copy').remove(); return true;"), true);
}

TEST_F(UiSmoke, I_ScreenshotIsNotBlank) {
  // Two animation frames: what the earlier cases changed has been painted.
  ASSERT_EQ(app->eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"),
            true);
  const auto shot = *dir / "window.png";
  int colours = 0;
  // A blank picture has a single colour, so two are enough. The count is stored for the failure
  // message, and the picture is taken again until it passes or time runs out.
  EXPECT_TRUE(eventually([&] { return (colours = screenshot_colours(window, shot)) > 1; })) << colours << " colours";
  if (const char* keep = std::getenv("BRINDLE_SMOKE_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(UiSmoke, J_ForeignPageHasNoFlagAndItsMessageIsRefused) {
  // Replaces the application's page for good: whatever runs after this can use the window, but no
  // longer the page.
  ASSERT_TRUE(app->request({{"op", "load_foreign"}, {"html", "<p>foreign</p>"}, {"base_uri", "http://foreign.invalid/"}})
                  .value("ok", false));
  // The request is answered independently of the load, so the new address is awaited before the
  // page is questioned.
  ASSERT_TRUE(eventually([] { return app->eval("return location.href;") == "http://foreign.invalid/"; }));
  EXPECT_EQ(app->eval("return typeof window.__BRINDLE_SHELL__;"), "undefined");
  EXPECT_EQ(app->eval("return typeof window.__BRINDLE_INVOKE__;"), "undefined");
  // Goes straight to WebKit's message handler, past the shell's missing functions. This channel
  // rejects with an Error object, so its message is compared.
  auto refused = app->eval("try { await window.webkit.messageHandlers.brindle.postMessage("
                           "{ cmd: 'plugin:opener|open_url', args: { url: 'http://localhost:9/foreign' } }); "
                           "return 'ran'; } catch (error) { return error.message; }");
  EXPECT_EQ(refused, "Command plugin:opener|open_url not allowed by ACL");
  // Nothing listens for the shell's own call events on a foreign page.
  EXPECT_EQ(app->eval("document.dispatchEvent(new CustomEvent('brindle:invoke', { detail: JSON.stringify("
                      "{ id: 1, cmd: 'plugin:opener|open_url', args: { url: 'http://localhost:9/forged' } }) })); "
                      "await new Promise(r => setTimeout(r, 500)); return true;"),
            true);
  // Read after the half second waited in the page, which gives a forged call time to reach the
  // opener if one got through.
  auto lines = opened();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "http://localhost:9/foreign"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "http://localhost:9/forged"), lines.end());
}

TEST_F(UiSmoke, K_UnderTheWindowManagerTheWindowStaysAboveItsMinimumSize) {
  // A size above the minimum is taken, which shows the requests arrive.
  ASSERT_TRUE(run_tool("xdotool windowsize " + window + " 1100 750"));
  // The window manager acts on the request in its own time, so the size is polled.
  ASSERT_TRUE(eventually([] { return inner_size() == std::make_optional(std::make_pair(1100, 750)); }))
      << inner_size()->first << "x" << inner_size()->second;
  // Below the minimum in both directions, so each side is put to the test.
  ASSERT_TRUE(run_tool("xdotool windowsize " + window + " 500 500"));
  // Whatever the window manager makes of it, given time to act.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto size = inner_size();
  ASSERT_TRUE(size);
  // Lower bounds only: a window manager may shrink the window to 1000 by 700 or leave it at 1100
  // by 750, and both keep the rule.
  EXPECT_GE(size->first, 1000);
  EXPECT_GE(size->second, 700);
}

}  // namespace
}  // namespace brindle::desktop::testing
