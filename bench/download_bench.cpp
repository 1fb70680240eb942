// Downloading a 200 MB body from the loopback test server: the whole body in
// memory and the body streamed to a file, beside curl -o of the same URL.
// Each variant runs in a fresh child process (this program re-executed), so
// that its peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"
#include "utils/net/downloader.hpp"

namespace {

// Used three times: the size the server generates, the size a child insists on, and the base of
// the MiB/s figure. Changing it here keeps them in step.
constexpr std::uint64_t kBodySize = 200ull * 1024 * 1024;

// Child side: one download, exit status 0 on success.
int run_child(const std::string& mode, const std::string& url, const std::string& path) {
  auto downloader = brindle::utils::Downloader::create();
  if (!downloader) {
    std::fprintf(stderr, "%s\n", downloader.error().to_string().c_str());
    return 1;
  }
  brindle::runtime::Runtime rt;
  if (mode == "bytes") {
    auto body = rt.block_on(downloader->download_bytes(url));
    // Three ways to fail: no result from block_on, a result holding an error, or a body of the
    // wrong length. Only the second has a message of its own; the others print "download failed".
    if (!body || !*body || (*body)->size() != kBodySize) {
      std::fprintf(stderr, "%s\n", body && !*body ? (*body).error().to_string().c_str() : "download failed");
      return 1;
    }
    return 0;
  }
  auto written = rt.block_on(downloader->download_to_file(url, path));
  if (!written || !*written || **written != kBodySize) {
    std::fprintf(stderr, "%s\n", written && !*written ? (*written).error().to_string().c_str() : "download failed");
    return 1;
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// Runs one command and measures it from before the fork to its exit, so process start-up is
// included for curl and for this program alike. The argument array is built before the fork,
// leaving the child nothing to do but execv.
Figures run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copies(argv);
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    // Status 127 makes a failed execv show up as `ok == false`. _Exit skips the exit handlers and
    // the stdio buffers copied from the parent.
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would give the maximum over
  // all those waited for. Linux counts ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  f.peak_rss_kib = usage.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

void print(std::string_view name, const Figures& f) {
  if (!f.ok) {
    fmt::print("{:<28} failed\n", name);
    return;
  }
  const double mib = static_cast<double>(kBodySize) / (1024.0 * 1024.0);
  fmt::print("{:<28} {:>7.2f} s {:>9.1f} MiB/s {:>9.1f} MiB peak RSS\n", name, f.seconds, mib / f.seconds,
             static_cast<double>(f.peak_rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The "--child" variants below pass exactly five arguments, counting the program's name. The
  // memory variant fills the path with "-", which run_child() does not use in that mode.
  if (argc == 5 && std::string(argv[1]) == "--child") return run_child(argv[2], argv[3], argv[4]);

  brindle::testing::HttpTestServer server;
  brindle::testing::HttpReply reply;
  reply.generated_size = kBodySize;
  server.set("/big", reply);
  const std::string url = server.url("/big");
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("download_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "ours.bin").string();
  const std::string theirs = (dir / "curl.bin").string();
  // execv does not search PATH, so the children need the full path of the running binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  fmt::print("GET of {} MiB from 127.0.0.1 (best of 3 runs each)\n", kBodySize >> 20);
  struct Variant {
    std::string name;
    std::vector<std::string> argv;
  };
  const Variant variants[] = {
      {"download_bytes (memory)", {self, "--child", "bytes", url, "-"}},
      {"download_to_file", {self, "--child", "file", url, ours}},
      {"curl -o file", {"/usr/bin/curl", "-s", "-o", theirs, url}},
      {"curl -o /dev/null", {"/usr/bin/curl", "-s", "-o", "/dev/null", url}},
  };
  // The first success replaces the default `best`, whose `ok` is false; after that only a shorter
  // time does. Runs of 0.52, 0.48 and 0.50 s keep the second, with that run's own peak RSS. One
  // failure ends the variant and is what gets printed.
  for (const auto& v : variants) {
    Figures best;
    for (int i = 0; i < 3; ++i) {
      Figures f = run(v.argv);
      if (!f.ok) {
        best = f;
        break;
      }
      if (!best.ok || f.seconds < best.seconds) best = f;
    }
    print(v.name, best);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
