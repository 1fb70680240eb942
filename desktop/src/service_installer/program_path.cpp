#include "service_installer/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "shell/start_path.hpp"
#include "utils/text/text.hpp"

namespace brindle::desktop::service_installer {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return utils::utf8_lossy(path.native()); }

error::Unexpected<std::string> refused(std::string_view prefix, const fs::path& path) {
  return error::unexpected(std::string(prefix) + display(path));
}

// A user other than this one (or root) owns it, or group or others may write it.
bool others_may_change(const struct stat& st) {
  const bool foreign_owner = st.st_uid != 0 && st.st_uid != ::geteuid();
  return foreign_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// What systemd refuses in an executable's name (its "special characters"),
// what it refuses in a unit file at all (text that is not UTF-8), and what
// its parser strips from the end of a condition's value.
bool nameable_in_unit(const std::string& path) {
  if (!utils::is_valid_utf8(path)) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return path.empty() || (path.back() != ' ');
}

// As the kernel resolves it (R/.. is the parent of R's target), so it is the
// file that the presence test found.
std::optional<fs::path> real_path(const fs::path& candidate) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

error::Unexpected<std::string> unnameable(const fs::path& path) {
  return error::unexpected(std::string(kCannotBeNamed) + utils::debug_quote(display(path)));
}

}  // namespace

TextResult<fs::path> unit_program_path(const fs::path& candidate) {
  const auto resolved = real_path(candidate);
  if (!resolved) return refused(kNotRegularExecutable, candidate);
  const fs::path& real = *resolved;
  if (!nameable_in_unit(real.native())) return unnameable(real);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real.c_str(), X_OK) != 0) {
    return refused(kNotRegularExecutable, real);
  }
  if (others_may_change(st)) return refused(kProgramWritable, real);
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) return refused(kDirectoryWritable, dir);
    // A sticky directory (/tmp) lets no one else replace what they do not own.
    const bool sticky = (dir_st.st_mode & S_ISVTX) != 0 && (dir_st.st_uid == 0 || dir_st.st_uid == ::geteuid());
    if (others_may_change(dir_st) && !sticky) return refused(kDirectoryWritable, dir);
    if (dir == dir.root_path()) break;
  }
  const fs::path named = shell::through_current_link(real);
  if (!nameable_in_unit(named.native())) return unnameable(named);
  return named;
}

}  // namespace brindle::desktop::service_installer
