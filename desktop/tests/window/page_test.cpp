// The page's side of the shell: events sent to every page of the
// application's origin and only there; the web process in its sandbox.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;

// A default entry, with pid 0, stands for "no such process": parent_of returns one when the pid is
// not in the list, and the walk up the ancestors ends on it.
struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string name;
};

// Takes one snapshot of /proc, each process with its parent's pid, so that the sandbox tests can
// climb from a web process to the application. A process that ends while the list is being made is
// left out, because its stat file can no longer be read.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // atoi gives 0 for names that do not start with a digit, such as "self" or "meminfo", so only
    // the process directories pass.
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")". From "42 (a) b) S 7" the name is "a) b", the state S and the parent 7.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessEntry p;
    p.pid = pid;
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid;
    out.push_back(p);
  }
  closedir(proc);
  return out;
}

TEST(Events, ReachThePagesListenersAndFailWithoutAPageOfTheApplication) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The listener is in place before anything is emitted, so the first event cannot be missed. The
  // list hangs on window so that a later eval can read it.
  ASSERT_TRUE(app.eval("window.__seen = []; window.__BRINDLE_EVENT__.listen('service:mode', p => __seen.push(p)); "
                       "return true;")
                  .is_boolean());
  // The payload is JSON text: the quotes belong to it, and the listener receives the parsed string
  // without them.
  auto sent = app.request({{"op", "emit"}, {"event", "service:mode"}, {"payload", "\"embedded\""}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  EXPECT_TRUE(eventually([&] { return app.eval("return __seen;") == Json::array({"embedded"}); }));
  EXPECT_EQ(app.records("events"), (std::vector<Json>{{{"event", "service:mode"}, {"payload", "embedded"}}}));

  // The same word without its quotes is not JSON, so the request must be refused. The default of
  // true makes an answer without "ok" fail the check as well.
  auto not_json = app.request({{"op", "emit"}, {"event", "service:mode"}, {"payload", "embedded"}});
  EXPECT_FALSE(not_json.value("ok", true));

  // A page of another origin is sent nothing, and the sender learns it.
  ASSERT_TRUE(app.request({{"op", "load_foreign"}, {"html", "<p>foreign</p>"}, {"base_uri", "http://foreign.invalid/"}})
                  .value("ok", false));
  // The event may only be sent once the foreign page has taken over; before that the application's
  // page would still be there to receive it.
  ASSERT_TRUE(eventually([&] { return app.eval("return location.href;") == "http://foreign.invalid/"; }));
  auto refused = app.request({{"op", "emit"}, {"event", "service:mode"}, {"payload", "\"external\""}});
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_EQ(refused.value("error", ""), "event service:mode: no web view shows the application's page");
}

// A foreign site on loopback once became the top page (its script ran and
// its alert was a native dialog titled "Brindle") whichever way the page
// left: the load was stopped only after it had started.
TEST(Navigation, ForeignSiteNeverBecomesTheTopPageNorSpeaksAsBrindle) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::brindle::testing::HttpTestServer site;
  // Each target serves this script, so a site page that did load would also call for a dialog,
  // which the empty dialog records at the end of the test rule out.
  const std::string spoof = "<script>alert('Brindle needs your password again')</script>";
  for (const char* target : {"/top.html", "/form.html", "/meta.html", "/frame.html"}) {
    site.set(target, {200, {{"Content-Type", "text/html"}}, spoof});
  }
  ::brindle::testing::TempDir dir;
  // The opener has to be in place before the application starts. It notes each address handed to
  // it in "opened", one on a line.
  AppOptions options;
  options.bin_dir = dir / "bin";
  std::filesystem::create_directories(*options.bin_dir);
  write_fake_opener(*options.bin_dir, dir / "opened");
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();

  struct Case {
    std::string target;
    std::string leave;  // the page's script that leaves for the address
  };
  // Four ways out of the page: a script's navigation, a POSTed form, a meta refresh, and a frame
  // that sets the location of the top page.
  const Case cases[] = {
      {"/top.html", "location.href = URL;"},
      {"/form.html",
       "const f = document.createElement('form'); f.method = 'POST'; f.action = URL; document.body.appendChild(f); "
       "f.submit();"},
      {"/meta.html",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + URL; "
       "document.head.appendChild(m);"},
      {"/frame.html",
       "const i = document.createElement('iframe'); i.srcdoc = '<script>top.location = ' + JSON.stringify(URL) + "
       "'</' + 'script>'; document.body.appendChild(i);"},
  };
  std::string expected_opened;
  for (const auto& c : cases) {
    const std::string url = site.url(c.target);
    ASSERT_TRUE(app.eval("const URL = '" + url + "'; " + c.leave + " return true;").is_boolean()) << c.target;
    // The expected text grows with each case, so the file must hold every address so far, in order
    // and once: after the form, the lines for /top.html and /form.html. An address opened twice
    // would never match.
    expected_opened += url + "\n";
    EXPECT_TRUE(eventually([&] { return ::brindle::testing::read_file(dir / "opened") == expected_opened; }))
        << c.target << ": " << ::brindle::testing::read_file(dir / "opened");
    // Checked after the opener has had the address, when the navigation has been decided: the site
    // itself was not asked for the page, not even by the form's POST.
    EXPECT_EQ(site.request_count(c.target), 0u) << c.target;
    EXPECT_EQ(app.eval("return location.href;"), "brindle://localhost/") << c.target;
    EXPECT_EQ(app.state()["uri"], "brindle://localhost/") << c.target;
  }

  // Dialogs speak for the application's own top frame only: a frame of
  // its origin, a data: frame and a foreign page are answered at once.
  const auto frame_answer = app.eval(R"JS(
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const r = [frame.contentWindow.confirm('from a frame'), frame.contentWindow.prompt('from a frame')];
    frame.remove();
    return r;)JS");
  // These are the values of a cancelled confirm and a cancelled prompt.
  EXPECT_EQ(frame_answer, Json::array({false, nullptr}));
  // alert blocks its script until it is answered, so the message posted after it proves that the
  // alert in the data: frame returned without a user.
  EXPECT_EQ(app.eval(R"JS(
    const frame = document.createElement('iframe');
    const done = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), { once: true }));
    frame.src = 'data:text/html,' + encodeURIComponent('<script>alert("from data"); parent.postMessage("done", "*")</' + 'script>');
    document.body.appendChild(frame);
    const r = await done;
    frame.remove();
    return r;)JS"),
            "done");
  ASSERT_TRUE(app.request({{"op", "load_foreign"}, {"html", spoof}, {"base_uri", "http://foreign.invalid/"}})
                  .value("ok", false));
  ASSERT_TRUE(eventually([&] { return app.eval("return location.href;") == "http://foreign.invalid/"; }));
  // confirm is reached only if the alert before it has returned; false is again the cancelled
  // answer.
  EXPECT_EQ(app.eval("alert('from the foreign page'); return confirm('and again');"), false);
  EXPECT_TRUE(app.records("dialogs").empty()) << app.records("dialogs").size();
}

TEST(Sandbox, WebProcessRunsBelowBubblewrap) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  // Without WebKit's sandbox there is no bwrap above the web process to look for, so the test is
  // skipped, not failed.
  if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") != nullptr) {
    GTEST_SKIP() << "the desktop session found no user namespaces";
  }
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto all = processes();
  auto parent_of = [&](int pid) {
    for (const auto& p : all) {
      if (p.pid == pid) return p;
    }
    return ProcessEntry{};
  };
  bool found = false;
  for (const auto& p : all) {
    // Linux cuts a process name to 15 characters, so "WebKitWebProcess" appears without its last
    // letter. rfind from position 0 tests for a prefix.
    if (p.name.rfind("WebKitWebProces", 0) != 0) continue;
    found = true;
    // Its ancestors up to the application: bwrap among them.
    bool below_bwrap = false;
    bool below_app = false;
    // With web process 30 below bwrap 20 below application 10, the walk marks bwrap at 20 and the
    // application at 10, then stops. A bwrap above the application therefore does not count.
    for (auto up = parent_of(p.ppid); up.pid > 1; up = parent_of(up.ppid)) {
      if (up.name == "bwrap") below_bwrap = true;
      if (up.pid == app.pid()) {
        below_app = true;
        break;
      }
    }
    EXPECT_TRUE(below_app) << "web process " << p.pid;
    EXPECT_TRUE(below_bwrap) << "web process " << p.pid;
  }
  // Without a web process the loop above checks nothing, and the test would pass empty.
  EXPECT_TRUE(found);
}

// No web-process extension: each web process maps only the system's
// libraries (WebKit's own injected bundle among them), none of the build's,
// the home's or a temporary directory's.
TEST(Sandbox, WebProcessLoadsNoExtensionOfItsOwn) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  int web_processes = 0;
  for (const auto& p : processes()) {
    if (p.name.rfind("WebKitWebProces", 0) != 0) continue;
    ++web_processes;
    std::ifstream maps("/proc/" + std::to_string(p.pid) + "/maps");
    // A library is mapped in several pieces, one line for each; the set names it once.
    std::set<std::string> foreign;
    for (std::string line; std::getline(maps, line);) {
      // The path is the last column and holds the first slash of the line. Anonymous memory and
      // entries such as [heap] have none and are passed over.
      const auto path_start = line.find('/');
      if (path_start == std::string::npos) continue;
      const std::string path = line.substr(path_start);
      if (path.find(".so") == std::string::npos) continue;
      // "/lib" has no closing slash so that /lib64 is admitted too.
      if (!path.starts_with("/usr/") && !path.starts_with("/lib")) foreign.insert(path);
    }
    // The message is built only when the check fails, so begin() is not dereferenced on an empty
    // set.
    EXPECT_TRUE(foreign.empty()) << "web process " << p.pid << ": " << *foreign.begin();
  }
  EXPECT_GT(web_processes, 0);
}

}  // namespace
}  // namespace brindle::desktop::testing
