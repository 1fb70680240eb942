#include "support/another_user.hpp"

#include <filesystem>

namespace brindle::testing {
namespace {

namespace fs = std::filesystem;

// A copy that the other user may run: the build tree may be closed to it.
std::string squatter_copy(const TempDir& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(bin, fs::perms(0755));
  const fs::path program = bin / "brindle-test-squatter";
  fs::copy_file(BRINDLE_SQUATTER_PATH, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms(0755));
  return program.string();
}

std::string id_option(const char* name) { return std::string(name) + std::to_string(kAnotherUser); }

}  // namespace

AnotherUsersServer::AnotherUsersServer(const std::string& address, std::uint16_t port)
    : program_("/usr/bin/setpriv",
               {id_option("--reuid="), id_option("--regid="), "--clear-groups", squatter_copy(dir_), address,
                std::to_string(port)},
               dir_.path(), "squatter") {}

std::uint16_t AnotherUsersServer::wait_ready() {
  const auto ready = program_.wait_for_line("ready ", std::chrono::minutes(2));
  return ready ? static_cast<std::uint16_t>(std::stoi(*ready)) : 0;
}

std::vector<std::string> AnotherUsersServer::requests() const {
  std::vector<std::string> out;
  const std::string text = program_.out();
  constexpr std::string_view kPrefix = "request ";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(kPrefix)) out.push_back(line.substr(kPrefix.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace brindle::testing
