// desktop_commands_bench: the command channel's costs under Xvfb, in a
// desktop session of its own (desktop/tests/support/desktop-session):
// - the round trip of plugin:app|version from the page (promise to answer);
// - plugin:fs|read_file of 1 MiB and 10 MiB, Base64 included (the answer
//   decoded into bytes in the page), beside a fetch of the same bytes from
//   a blob: address: the application scheme answers from the asset table
//   only, so a blob: is the page's plain fetch of those bytes.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "hook_client.hpp"

namespace {

using brindle::bench::desktop::eval;
using brindle::bench::desktop::Json;
using brindle::bench::desktop::number;
namespace fs = std::filesystem;

constexpr int kRoundTrips = 2000;
// Reads per size: the hooks end a page script after 20 s.
constexpr int kReadsOf1MiB = 10;
constexpr int kReadsOf10MiB = 2;


int inside() {
  const fs::path hook_dir = fs::temp_directory_path() / "desktop-commands-bench";
  const fs::path control = hook_dir / "control.sock";
  fs::remove_all(hook_dir);
  fs::create_directories(hook_dir);
  // The hooks act only in a directory of this user's with mode 0700.
  fs::permissions(hook_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.qdx.brindle";
  fs::create_directories(data);
  for (int mib : {1, 10}) {
    std::ofstream out(data / (std::to_string(mib) + ".bin"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < mib; ++i) out << chunk;
  }
  ::setenv("BRINDLE_TEST_HOOK_DIR", hook_dir.c_str(), 1);
  ::setenv("BRINDLE_TEST_NO_STARTUP", "1", 1);
  const pid_t pid = brindle::bench::desktop::start_program(BRINDLE_DESKTOP_PATH);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (eval(control, "return window.__BRINDLE_SHELL__ === true && document.readyState === 'complete';") != true) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("the application did not become ready\n");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto trip = eval(control, "const t = performance.now(); for (let i = 0; i < " + std::to_string(kRoundTrips) +
                                "; ++i) await window.__BRINDLE_INVOKE__('plugin:app|version', {});"
                                "return (performance.now() - t) * 1000 / " + std::to_string(kRoundTrips) + ";");
  std::printf("plugin:app|version round trip: %.1f us per call (%d calls in a row)\n", number(trip), kRoundTrips);

  for (int mib : {1, 10}) {
    const std::string path = Json((data / (std::to_string(mib) + ".bin")).string()).dump();
    const std::string reads = std::to_string(mib == 1 ? kReadsOf1MiB : kReadsOf10MiB);
    auto command = eval(control, "const t = performance.now(); let n = 0; for (let i = 0; i < " + reads +
                                     "; ++i) { const text = await window.__BRINDLE_INVOKE__('plugin:fs|read_file', "
                                     "{ path: " + path + " }); const s = atob(text); const b = new Uint8Array(s.length);"
                                     " for (let j = 0; j < s.length; ++j) b[j] = s.charCodeAt(j); n = b.length; }"
                                     " return [(performance.now() - t) / " + reads + ", n];");
    auto blob = eval(control, "const text = await window.__BRINDLE_INVOKE__('plugin:fs|read_file', { path: " + path +
                                  " }); const s = atob(text); const b = new Uint8Array(s.length);"
                                  " for (let j = 0; j < s.length; ++j) b[j] = s.charCodeAt(j);"
                                  " const url = URL.createObjectURL(new Blob([b])); const t = performance.now();"
                                  " let n = 0; for (let i = 0; i < " + reads +
                                  "; ++i) n = (await (await fetch(url)).arrayBuffer()).byteLength;"
                                  " return [(performance.now() - t) / " + reads + ", n];");
    std::printf("plugin:fs|read_file of %d MiB with Base64: %.1f ms per read (%s bytes); a fetch of the same bytes "
                "from a blob: %.2f ms\n",
                mib, command.is_array() ? number(command[0]) : -1.0, command.is_array() ? command[1].dump().c_str() : "?",
                blob.is_array() ? number(blob[0]) : -1.0);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace

int main() { return brindle::bench::desktop::in_desktop_session(BRINDLE_DESKTOP_SESSION_PATH, false, inside); }
