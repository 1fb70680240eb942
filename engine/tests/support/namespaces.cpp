#include "support/namespaces.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brindle::testing {
namespace {

constexpr const char* kInsideVariable = "BRINDLE_TEST_IN_NAMESPACES";

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool unshare_available() {
  return std::system("command -v unshare >/dev/null 2>&1") == 0;
}

}  // namespace

bool inside_namespaces() {
  const char* value = std::getenv(kInsideVariable);
  return value != nullptr && std::string(value) == "1";
}

NamespaceRun run_in_namespaces() {
  if (inside_namespaces()) return NamespaceRun::Inside;
  if (geteuid() != 0 || !unshare_available()) return NamespaceRun::Unavailable;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test program: " << ec.message();
    return NamespaceRun::Done;
  }
  std::string command = std::string(kInsideVariable) + "=1 unshare -n -p -f --mount-proc -- " +
                        shell_quote(BRINDLE_TEST_INIT_PATH) + " " + shell_quote(self.string()) +
                        " --gtest_color=no " + shell_quote("--gtest_filter=" + filter) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run unshare";
    return NamespaceRun::Done;
  }
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  int status = pclose(pipe);
  // A filter that matched nothing also exits 0, so the inner run must say
  // it passed this one test.
  bool passed = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                output.find("[  PASSED  ] 1 test") != std::string::npos;
  if (!passed) ADD_FAILURE() << "the run in its own namespaces failed:\n" << output;
  return NamespaceRun::Done;
}

}  // namespace brindle::testing
