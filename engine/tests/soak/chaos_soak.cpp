// The chaos soak, bounded: a daemon with a handful of services (numbered
// printers, one that ignores SIGTERM, scripts that crash at start under each
// restart mode, a program that daemonizes, a port listener, a static site)
// takes a random fault every few seconds for BRINDLE_SOAK_SECONDS (600 by
// default): the daemon, a service or a log relay killed outright, a service
// stopped and continued, a flood of idle connections, invalid manifests,
// concurrent restarts, a full data disk (a tmpfs filled up), with a log
// relay killed meanwhile. Throughout, no service runs twice; at the end, no
// numbered line is lost unannounced, doubled or glued inside a run, crash
// loops kept to their policy, the daemonizer runs, every service's log reads
// through the API, and nothing the daemonizer left outlives the daemon's
// SIGTERM.
//
// Run by `make soak` (ctest label soak), in namespaces of its own; not part
// of the default test run.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace brindle::soak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kSitePort = 18080;
constexpr std::uint16_t kListenerPort = 18101;
constexpr int kFlood = 300;
constexpr int kConcurrentRestarts = 10;
// The head stops inside a header value and the blank line that would end it never comes, so a
// server that reads it keeps waiting for the rest.
constexpr std::string_view kHalfHead = "GET / HTTP/1.1\r\nHost: x\r\nX-a: ";
constexpr std::string_view kRelayNotice = "[brindle-log-relay]";
// Longest wait for a state that is polled for, such as all printers running again or the full disk
// being reported.
constexpr std::chrono::seconds kSettle{60};
// The data directory's disk: room for every log of a run, filled on purpose.
constexpr std::string_view kDataDiskSize = "size=64m";
// Compared with the whole body of /readyz but for its closing newline, so a change in the daemon's
// wording fails the full disk fault.
constexpr std::string_view kFullDisk = "Data directory is not writable: No space left on device (os error 28)";

// The services that print numbered lines. Faults pick their victims here, and the checks at the
// end read these logs; the daemonizer is added by hand where it belongs too, since it prints no
// numbers.
const std::vector<std::string> kPrinters = {"p0", "p1", "p2", "stubborn"};
// These names must match the keys of the policies in the constructor, since the logs are looked up
// by them.
const std::vector<std::string> kCrashers = {"crash_never", "crash_limited", "crash_always"};
constexpr std::uint32_t kLimitedAttempts = 3;
// Forks, the child calls setsid, the first process exits 0: what it leaves
// runs outside its group, as a daemonizing program's master does.
constexpr std::string_view kDaemonizer = "daemonizer";
// The marker passed after the inner script becomes that shell's $0, so it stands in the command
// line of the process left behind and copies_of can find it.
constexpr std::string_view kDaemonizerScript =
    "#!/bin/sh\n(setsid sh -c 'while true; do sleep 0.2; done' \"$1\" &)\nexit 0\n";

// Text that is no number gives 0 through atol: the soak then starts, injects no fault and goes
// straight to the final checks.
std::chrono::seconds soak_duration() {
  const char* text = std::getenv("BRINDLE_SOAK_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::atol(text) : 600);
}

// Each line "soak-<name> <pid> <n>", n from 1; the marker argument names the
// service's copies in /proc.
std::string printer_script(bool ignores_term) {
  // $$ is the shell's own PID and n starts again with each process, so a PID together with its
  // numbers tells one run from the next. An ignored SIGTERM stays ignored in the sleep children as
  // well, so only SIGKILL ends that variant.
  return fmt::format("#!/bin/sh\n{}n=0\nwhile true; do n=$((n+1)); echo \"$1 $$ $n\"; sleep 0.05; done\n",
                     ignores_term ? "trap '' TERM\n" : "");
}

std::string marker_of(const std::string& name) { return "soak-" + name; }

struct Proc {
  int pid = 0;
  int ppid = 0;
  std::vector<std::string> args;
};

// Reads /proc once, process by process, so the result is no atomic snapshot: a process may end or
// fork while the scan runs. Every entry returned has at least one argument, which kill_a_relay
// relies on when it reads args[0].
std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testing::read_file(entry.path() / "stat");
    // The command name stands in parentheses and may hold a ')' itself, so the last one is the end
    // of the field. In "41 (sh) S 7 ..." the state is two characters after it and the parent's PID
    // four.
    const auto close = stat.rfind(')');
    // Zombies are passed over: a killed copy not yet reaped would otherwise count beside its
    // replacement.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    Proc p;
    p.pid = std::stoi(name);
    p.ppid = std::atoi(stat.c_str() + close + 4);
    std::string arg;
    for (const char c : testing::read_file(entry.path() / "cmdline")) {
      // Arguments in cmdline each end with a NUL, so one is complete only when the NUL is met.
      if (c == '\0') {
        p.args.push_back(std::exchange(arg, {}));
      } else {
        arg += c;
      }
    }
    // Kernel threads have an empty command line and are dropped here.
    if (!p.args.empty()) out.push_back(std::move(p));
  }
  return out;
}

bool has_arg(const Proc& p, const std::string& arg) {
  return std::find(p.args.begin(), p.args.end(), arg) != p.args.end();
}

// The service's running copies: processes with its marker whose parent has
// none (a shell's child between its fork and exec still shows the marker).
std::vector<int> copies_of(const std::vector<Proc>& all, const std::string& name) {
  const auto marker = marker_of(name);
  std::set<int> marked;
  for (const auto& p : all) {
    if (has_arg(p, marker)) marked.insert(p.pid);
  }
  std::vector<int> out;
  for (const auto& p : all) {
    if (marked.contains(p.pid) && !marked.contains(p.ppid)) out.push_back(p.pid);
  }
  return out;
}

// Returns a connected socket that the caller must close, or -1 when the socket or the connection
// fails; a socket that did not connect is closed here.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The faults and the final checks run one after another on the test's thread. Beside it runs the
// watcher, which reads only /proc and shares nothing but copies_ with it, so the other members
// need no lock. Restart threads live only inside their own fault and are joined there.
class Soak {
 public:
  // Builds the archives and the manifest, but starts nothing: run() posts the manifest once the
  // daemon listens.
  Soak() {
    // Serves a script as bin/server in an archive of its own and returns the URL for the service's
    // source.
    auto archive = [&](const std::string& name, const std::string& script) {
      archives_.set("/" + name + ".tar.gz",
                    testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                         {testing::file("bin/server", script, 0755)})));
      return archives_.url("/" + name + ".tar.gz");
    };
    const json exec_check = {{"method", "exec"}, {"command", {"true"}}, {"interval", "1s"}};
    const json quick_restart = {{"mode", "always"}, {"delay", "1s"}, {"max_delay", "2s"}};
    json services = json::object();
    for (const auto& name : kPrinters) {
      // The marker is the script's $1: it goes into each line printed and into the command line,
      // so the log check and the copy count both rest on it.
      services[name] = {{"label", name},
                        {"type", "binary"},
                        {"source", archive(name, printer_script(name == "stubborn"))},
                        {"binary", "bin/server"},
                        {"args", {marker_of(name)}},
                        {"health_check", exec_check},
                        {"restart", quick_restart},
                        {"shutdown_timeout", "1s"}};
    }
    const std::map<std::string, json> policies = {
        {"crash_never", {{"mode", "never"}}},
        {"crash_limited", {{"mode", "limited"}, {"attempts", kLimitedAttempts}, {"delay", "1s"}, {"max_delay", "2s"}}},
        {"crash_always", quick_restart}};
    for (const auto& [name, policy] : policies) {
      services[name] = {{"label", name},
                        {"type", "binary"},
                        {"source", archive(name, "#!/bin/sh\necho \"start $$\"\nexit 3\n")},
                        {"binary", "bin/server"},
                        {"health_check", exec_check},
                        {"restart", policy}};
    }
    services[std::string(kDaemonizer)] = {{"label", "Daemonizer"},
                                          {"type", "binary"},
                                          {"source", archive(std::string(kDaemonizer), std::string(kDaemonizerScript))},
                                          {"binary", "bin/server"},
                                          {"args", {marker_of(std::string(kDaemonizer))}},
                                          {"health_check", exec_check},
                                          {"restart", quick_restart},
                                          {"shutdown_timeout", "1s"}};
    services["listener"] = {
        {"label", "Listener"},
        {"type", "binary"},
        {"source", archive("listener", fmt::format("#!/bin/sh\nexec {} {}\n", BRINDLE_LISTENER_PATH, kListenerPort))},
        {"binary", "bin/server"},
        {"port", kListenerPort},
        {"health_check", {{"method", "tcp"}, {"port", kListenerPort}, {"interval", "1s"}}},
        {"restart", quick_restart}};
    archives_.set("/site.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                                      {testing::file("index.html", "<h1>site</h1>")})));
    services["site"] = {{"label", "Site"},
                        {"type", "static"},
                        {"source", archives_.url("/site.tar.gz")},
                        {"port", kSitePort},
                        {"health_check", {{"method", "http"}, {"endpoint", "/index.html"}, {"interval", "1s"}}}};
    // Version "1" is also what the invalid manifest fault looks for afterwards, to show that a
    // refused manifest replaced nothing.
    manifest_ = json{{"version", "1"}, {"services", services}};
  }

  // Used for the first start and after each SIGKILL, with the same data and cache directories, so
  // a new daemon meets what the last one left. A failed ASSERT returns only from here, and run()
  // looks for it after each fault.
  void start_daemon() {
    daemon_ = std::make_unique<testing::BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir_ / "data").string(),
                                 "--cache-dir", (dir_ / "cache").string(), "--reconcile-interval", "1s"},
        dir_.path(), fmt::format("daemon{}", ++daemon_starts_));
    const auto address = daemon_->wait_for_line("listening 127.0.0.1:", 60s);
    ASSERT_TRUE(address) << daemon_->err();
    api_port_ = static_cast<std::uint16_t>(std::stoi(*address));
  }

  testing::HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = {}) const {
    testing::HttpAsk ask{method, {"Content-Type: application/json"}, body};
    return testing::http_request(testing::loopback_url(api_port_, path), ask);
  }

  void run() {
    const auto data = dir_ / "data";
    // The mount point must exist before the mount, and the mount must come before the daemon
    // starts, or its files would land on the disk beneath.
    fs::create_directories(data);
    // The soak runs in a mount namespace of its own: the mount goes with it.
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, std::string(kDataDiskSize).c_str()), 0) << errno;
    start_daemon();
    ASSERT_EQ(api("POST", "/api/manifest", manifest_.dump()).status / 100, 2);
    // Faults begin only when all printers run, so that the first one has something to hit.
    ASSERT_TRUE(testing::eventually([&] { return printers_running(); }, kSettle, 500ms)) << daemon_->err();

    std::atomic<bool> watching{true};
    std::thread watcher([&] { watch_copies(watching); });
    const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    // The seed repeats the sequence of random choices, not the timing of the processes.
    fmt::print("soak: {} s, seed {}\n", soak_duration().count(), seed);
    std::map<std::string, int> done;
    for (const auto end = std::chrono::steady_clock::now() + soak_duration(); std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 5000)(random)));
      ++done[fault(random)];
      // Leaves the loop rather than the function: the watcher must still be stopped and joined,
      // since destroying a joinable std::thread ends the program.
      if (::testing::Test::HasFatalFailure()) break;
    }
    watching = false;
    watcher.join();
    for (const auto& [name, n] : done) fmt::print("soak: {} x {}\n", name, n);
    if (!read_latencies_ms_.empty()) {
      std::sort(read_latencies_ms_.begin(), read_latencies_ms_.end());
      // The index is rounded down and stays inside the vector: for 200 reads, 199 * 99 / 100 is
      // 197, the 198th smallest. The figures are printed only, no limit is asserted.
      const auto p99 = read_latencies_ms_[(read_latencies_ms_.size() - 1) * 99 / 100];
      fmt::print("soak: {} reads during concurrent restarts, p99 {:.1f} ms, worst {:.1f} ms\n",
                 read_latencies_ms_.size(), p99, read_latencies_ms_.back());
    }
    for (const auto& [outcome, n] : restart_answers_) fmt::print("soak: restart answered {} x {}\n", outcome, n);

    // The last fault may have left a service down, so the printers get time to come back before
    // anything is judged.
    ASSERT_TRUE(testing::eventually([&] { return printers_running(); }, kSettle, 500ms)) << daemon_->err();
    {
      std::lock_guard lock(copies_mutex_);
      EXPECT_TRUE(copies_.empty()) << copies_.size() << " scans saw two copies, the first: " << copies_.front();
    }
    for (const auto& name : kPrinters) check_numbered_lines(name);
    check_crash_loops();
    EXPECT_TRUE(testing::eventually([&] { return running(std::string(kDaemonizer)); }, kSettle, 500ms))
        << api("GET", "/api/services/daemonizer").body;
    for (const auto& [name, service] : manifest_["services"].items()) {
      const auto logs = api("GET", "/api/services/" + name + "/logs?lines=20");
      if (service["type"] == "binary") {
        EXPECT_EQ(logs.status, 200) << name << ": " << logs.body;
      } else {
        // For a service that is no binary, a refusal is accepted too; only a server error fails.
        EXPECT_LT(logs.status, 500) << name << ": " << logs.body;
      }
    }
    // Everything asked through the API must come before this. The daemonizer's processes are
    // looked for only after the daemon has exited, as until then it may still be stopping them.
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->err();
    const auto left = copies_of(processes(), std::string(kDaemonizer));
    EXPECT_TRUE(left.empty()) << "the daemonizer's processes outlived the daemon: " << fmt::format("{}", fmt::join(left, ", "));
  }

 private:
  bool running(const std::string& name) const {
    // With exceptions turned off, an answer that is not JSON gives a discarded value, which counts
    // as not running, so a poll just tries again.
    const auto s = json::parse(api("GET", "/api/services/" + name).body, nullptr, false);
    return !s.is_discarded() && s["status"]["state"] == "Running";
  }

  // True only when all of kPrinters are listed as Running. Any other status or an unreadable body
  // counts as no, which lets it be polled while the daemon is coming up.
  bool printers_running() const {
    const auto answer = api("GET", "/api/services");
    const auto list = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || list.is_discarded()) return false;
    std::size_t running = 0;
    for (const auto& s : list["data"]) {
      const auto name = s["name"].get<std::string>();
      if (std::find(kPrinters.begin(), kPrinters.end(), name) != kPrinters.end() && s["status"]["state"] == "Running") {
        ++running;
      }
    }
    return running == kPrinters.size();
  }

  // Runs on its own thread from before the first fault until after the last, and scans about every
  // 100 ms. One copy or none is fine, as services are killed on purpose; two at once are recorded,
  // and run() fails on them at the end.
  void watch_copies(const std::atomic<bool>& watching) {
    while (watching) {
      const auto all = processes();
      auto watched = kPrinters;
      watched.emplace_back(kDaemonizer);
      for (const auto& name : watched) {
        const auto pids = copies_of(all, name);
        if (pids.size() > 1) {
          std::lock_guard lock(copies_mutex_);
          copies_.push_back(fmt::format("{}: PIDs {}", name, fmt::join(pids, ", ")));
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The reference points into the list given, which must outlive its use and must not be empty, as
  // size() - 1 would wrap around.
  template <class Random>
  const std::string& pick(const std::vector<std::string>& from, Random& random) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  }

  template <class Random>
  void kill_a_relay(Random& random) {
    std::vector<int> relays;
    for (const auto& p : processes()) {
      // Relays carry no service marker, so they are known by the end of their program path, and
      // the one killed may belong to any service. With none running the fault does nothing.
      if (p.args[0].ends_with("brindle-log-relay")) relays.push_back(p.pid);
    }
    if (!relays.empty()) ::kill(relays[std::uniform_int_distribution<std::size_t>(0, relays.size() - 1)(random)], SIGKILL);
  }

  // One fault, chosen at random; its name.
  template <class Random>
  std::string fault(Random& random) {
    // Eight equally likely values for seven cases: 6 has no label of its own and is the one that
    // reaches default, the concurrent restarts.
    switch (std::uniform_int_distribution<int>(0, 7)(random)) {
      case 0: {
        daemon_->signal(SIGKILL);
        // A program ended by a signal is expected as 128 plus its number, 137 for SIGKILL. The
        // wait also makes sure the old daemon is gone before the next one opens the same
        // directories.
        EXPECT_EQ(daemon_->wait(20s), 128 + SIGKILL);
        start_daemon();
        return "daemon killed";
      }
      case 1: {
        const auto pids = copies_of(processes(), pick(kPrinters, random));
        for (const int pid : pids) ::kill(pid, SIGKILL);
        return "service killed";
      }
      case 2: {
        kill_a_relay(random);
        return "relay killed";
      }
      case 3: {
        const auto pids = copies_of(processes(), pick(kPrinters, random));
        // A stopped process is no zombie, so the watcher still counts it: a replacement started
        // beside it would show as a second copy. The same PIDs are continued after the pause.
        for (const int pid : pids) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(3s);
        for (const int pid : pids) ::kill(pid, SIGCONT);
        return "service stopped and continued";
      }
      case 4: {
        const bool site = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        std::vector<int> flood;
        for (int i = 0; i < kFlood; ++i) {
          const int fd = connect_to(site ? kSitePort : api_port_);
          // Ends the flood at the first refused connection and holds those already made.
          if (fd < 0) break;
          (void)::send(fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL);
          flood.push_back(fd);
        }
        std::this_thread::sleep_for(3s);
        for (const int fd : flood) ::close(fd);
        return site ? "site flooded" : "API flooded";
      }
      case 5: {
        // One variant is JSON cut off in the middle, the other parses but has version "2" and a
        // service with nothing but its type. Both must get a 4xx answer and leave the manifest in
        // place.
        const auto bad = std::uniform_int_distribution<int>(0, 1)(random) == 0
                             ? std::string("{\"version\": \"2\", \"services\": ")
                             : json{{"version", "2"}, {"services", {{"x", {{"type", "binary"}}}}}}.dump();
        const auto refused = api("POST", "/api/manifest", bad);
        EXPECT_EQ(refused.status / 100, 4) << refused.body;
        const auto current = json::parse(api("GET", "/api/manifest").body, nullptr, false);
        EXPECT_TRUE(!current.is_discarded() && current["version"] == "1") << current.dump();
        return "invalid manifest";
      }
      case 7: {
        // Noticed while the daemon runs, what runs left running, and left
        // again once the disk has room.
        testing::fill_file_system(dir_ / "data" / "filler");
        // An EXPECT also lets the code go on to remove the filler when the wait fails; otherwise
        // the disk would stay full for every later fault.
        EXPECT_TRUE(testing::eventually([&] {
          const auto ready = api("GET", "/readyz");
          return ready.status == 503 && ready.body == std::string(kFullDisk) + "\n";
        }, kSettle, 200ms)) << "the full disk was never shown";
        const bool relay = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        if (relay) kill_a_relay(random);
        std::this_thread::sleep_for(3s);
        fs::remove(dir_ / "data" / "filler");
        EXPECT_TRUE(testing::eventually([&] { return api("GET", "/readyz").status == 200; }, kSettle, 200ms))
            << "the full disk never ended";
        return relay ? "full disk, a relay killed" : "full disk";
      }
      default: {
        auto restartable = kPrinters;
        restartable.emplace_back(kDaemonizer);
        // Refers into restartable, which lives until the end of this case, past the joins of the
        // threads that read it.
        const auto& name = pick(restartable, random);
        std::vector<std::thread> askers;
        std::atomic<int> pending{kConcurrentRestarts};
        std::mutex answers_mutex;
        std::vector<testing::HttpAnswer> answers;
        for (int i = 0; i < kConcurrentRestarts; ++i) {
          askers.emplace_back([&] {
            auto answer = api("POST", "/api/services/" + name + "/restart");
            std::lock_guard lock(answers_mutex);
            answers.push_back(std::move(answer));
            // Counted down only after the answer is stored, so the reads below go on until all ten
            // answers are in.
            --pending;
          });
        }
        // Reads go on meanwhile and are timed: none waits behind the restarts.
        while (pending.load() > 0) {
          const auto asked = std::chrono::steady_clock::now();
          const auto listed = api("GET", "/api/services");
          const auto took = std::chrono::steady_clock::now() - asked;
          if (listed.status == 200) read_latencies_ms_.push_back(std::chrono::duration<double, std::milli>(took).count());
        }
        // After the joins nothing else touches answers, so it is read without the lock.
        for (auto& t : askers) t.join();
        // Each answer says what happened: restarted, joined, or why not.
        for (const auto& a : answers) {
          const auto body = json::parse(a.body, nullptr, false);
          const bool said = !body.is_discarded() && (a.status == 200 ? body.contains("outcome") : body.contains("error"));
          EXPECT_TRUE(said) << name << ": restart answered " << a.status << " " << a.body;
          // Counts by outcome for a 200 and by the status code as text for anything else.
          if (said) ++restart_answers_[a.status == 200 ? body["outcome"].get<std::string>() : std::to_string(a.status)];
        }
        return "concurrent restarts";
      }
    }
  }

  // The service's stdout log files, oldest first.
  std::vector<fs::path> stdout_logs(const std::string& name) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data", ec)) {
      const auto path = e.path().string();
      // The slashes make the name match a whole directory, so "p1" would not pick up a "p10".
      if (e.path().filename().string().starts_with("stdout.log") && path.find("/" + name + "/") != std::string::npos) {
        out.push_back(e.path());
      }
    }
    // stdout.log.2 before stdout.log.1 before stdout.log.
    auto rotation = [](const fs::path& p) {
      const auto n = p.filename().string().substr(std::string_view("stdout.log").size());
      // The number after the dot is the file's age: "stdout.log.2" gives 2, plain "stdout.log"
      // gives 0. Sorting from high to low puts the oldest first.
      return n.empty() ? 0 : std::atoi(n.c_str() + 1);
    };
    std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return rotation(a) > rotation(b); });
    return out;
  }

  // Every line, the relay's notices among them.
  std::vector<std::string> all_log_lines(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& file : stdout_logs(name)) {
      std::istringstream in(testing::read_file(file));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
      }
    }
    return out;
  }

  std::vector<std::string> log_lines(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& line : all_log_lines(name)) {
      if (!line.starts_with(kRelayNotice)) out.push_back(std::move(line));
    }
    return out;
  }

  // Each run's lines 1, 2, 3 ... in order: none lost unannounced, doubled
  // or glued. A run may end early (killed), never skip but where a notice
  // "[brindle-log-relay] N lines dropped" stands: the lines after it may skip
  // N in all, and the line before it may be one cut short (as may a run's
  // last line, when its relay was killed on the full disk).
  void check_numbered_lines(const std::string& name) const {
    const auto marker = marker_of(name);
    std::map<long, long> last;  // PID: its last number
    std::size_t lines = 0;
    std::uint64_t announced = 0;  // dropped lines not yet seen skipped
    std::uint64_t notices = 0;
    std::size_t cut = 0;
    std::vector<std::string> faults;
    const auto all = all_log_lines(name);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& line = all[i];
      if (line.starts_with(kRelayNotice)) {
        announced += std::strtoull(line.c_str() + kRelayNotice.size() + 1, nullptr, 10);
        ++notices;
        continue;
      }
      // A line cut short by the full disk stands before its notice, or, when
      // the relay was killed before it could say anything, ends its run.
      const auto next_pid = [&]() -> std::optional<long> {
        if (i + 1 >= all.size()) return std::nullopt;
        std::istringstream next(all[i + 1]);
        std::string who;
        long pid = 0;
        if (next >> who >> pid) return pid;
        return std::nullopt;
      }();
      const bool before_notice = i + 1 < all.size() && all[i + 1].starts_with(kRelayNotice);
      // The end of the log counts too: the printers still run while it is read, so its last line
      // may be half written.
      const bool before_new_run = i + 1 == all.size() || (next_pid && !last.contains(*next_pid));
      std::istringstream in(line);
      std::string who;
      long pid = 0;
      long n = 0;
      std::string rest;
      // A fourth word means two lines were glued: "soak-p0 41 12soak-p0 41 13" reads as number 12
      // and then finds more text.
      if (!(in >> who >> pid >> n) || who != marker || (in >> rest)) {
        if (before_notice || before_new_run) {
          ++cut;
        } else {
          faults.push_back("not a line of its own: " + line);
        }
        continue;
      }
      const long expected = last.contains(pid) ? last[pid] + 1 : 1;
      if (n != expected) {
        // A cut can fall inside the number and leave a line that still parses: 123 cut to 12 is
        // lower than expected. last keeps its old value then, so the run's next line is still
        // measured against the last whole one.
        if (before_notice || (before_new_run && n < expected)) {
          ++cut;
          continue;
        }
        // For a number that went back this wraps to a huge value, but n > expected is tested
        // first, so it is never used.
        const auto skipped = static_cast<std::uint64_t>(n - expected);
        if (n > expected && skipped <= announced) {
          announced -= skipped;
        } else {
          faults.push_back(fmt::format("PID {}: {} after {}", pid, n, expected - 1));
        }
      }
      ++lines;
      // Also set after a fault, so that one gap is reported once and not again for every line that
      // follows.
      last[pid] = n;
    }
    fmt::print("soak: {}: {} lines from {} runs, {} notices, {} lines cut short\n", name, lines, last.size(), notices,
               cut);
    // Without this an empty log would pass, as it has no faults.
    EXPECT_GT(lines, 0u) << name;
    EXPECT_TRUE(faults.empty()) << name << ": " << faults.size() << " faults, the first: " << faults.front();
  }

  void check_crash_loops() const {
    std::map<std::string, std::size_t> starts;
    for (const auto& name : kCrashers) {
      for (const auto& line : log_lines(name)) starts[name] += line.starts_with("start ") ? 1 : 0;
      fmt::print("soak: {} started {} times\n", name, starts[name]);
    }
    // Exactly one start in the whole soak: neither the crash nor a restart of the daemon may run
    // it again.
    EXPECT_EQ(starts["crash_never"], 1u);
    EXPECT_GE(starts["crash_limited"], 1u);
    // The first start and up to three restarts, so 4 at most.
    EXPECT_LE(starts["crash_limited"], 1u + kLimitedAttempts);
    EXPECT_GE(starts["crash_always"], 2u);
    const auto never = json::parse(api("GET", "/api/services/crash_never").body, nullptr, false);
    EXPECT_TRUE(!never.is_discarded() && never["status"]["state"] == "Failed") << never.dump();
  }

  // Members are destroyed in reverse order, so the daemon's object goes before the archive server
  // and the directory the daemon was given.
  testing::TempDir dir_;
  testing::HttpTestServer archives_;
  json manifest_;
  std::unique_ptr<testing::BackgroundProgram> daemon_;
  int daemon_starts_ = 0;
  std::uint16_t api_port_ = 0;
  std::mutex copies_mutex_;
  std::vector<std::string> copies_;
  // GET /api/services during the bursts of restarts, and what they answered.
  std::vector<double> read_latencies_ms_;
  std::map<std::string, int> restart_answers_;
};

TEST(ChaosSoak, NoCopyNoLostLineCrashLoopsKeptLogsReadable) {
  Soak soak;
  soak.run();
}

}  // namespace
}  // namespace brindle::soak
