#include "utils/log/log_relay_command.hpp"

#include <charconv>
#include <cstdint>

namespace brindle::utils {
namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> log_relay_arguments(const LogRelayCommand& command) {
  return {std::to_string(command.limits.max_file_size), std::to_string(command.limits.max_files),
          command.stdout_log.native(), command.stderr_log.native()};
}

std::optional<LogRelayCommand> parse_log_relay_arguments(std::span<const char* const> args) {
  if (args.size() != 4) return std::nullopt;
  auto size = number<std::uint64_t>(args[0]);
  auto files = number<std::size_t>(args[1]);
  if (!size || !files) return std::nullopt;
  const std::string_view stdout_log = args[2];
  const std::string_view stderr_log = args[3];
  if (stdout_log.empty() || stderr_log.empty()) return std::nullopt;
  return LogRelayCommand{std::filesystem::path(stdout_log), std::filesystem::path(stderr_log), {*size, *files}};
}

}  // namespace brindle::utils
