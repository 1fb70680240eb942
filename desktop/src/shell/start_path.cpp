/*
 * Turns the program's real path into one through the update root's current link, but only after
 * the file system confirms that both lead to the same file. The result is computed at the first
 * call of start_path and kept, so a later change of the link does not alter it.
 */
#include "shell/start_path.hpp"

#include <system_error>
#include <vector>

namespace brindle::desktop::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionsDir = "versions";
constexpr const char* kCurrentLink = "current";

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

fs::path joined(const std::vector<fs::path>& parts, std::size_t from, std::size_t to) {
  fs::path out;
  for (std::size_t i = from; i < to; ++i) out /= parts[i];
  return out;
}

fs::path read_start_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return through_current_link(exe);
}

}  // namespace

fs::path through_current_link(const fs::path& file) {
  const std::vector<fs::path> parts(file.begin(), file.end());
  // <root> "versions" <v> <rest...>, with a root and at least one component
  // of <rest>; the last such "versions" first.
  for (std::size_t i = parts.size(); i-- > 1;) {
    // For /opt/app/versions/1.2/bin/x the match is at i = 3: the root is /opt/app, part 4 is the
    // version, and the rest from part 5 gives /opt/app/current/bin/x.
    if (i + 2 >= parts.size() || parts[i] != kVersionsDir) continue;
    const fs::path root = joined(parts, 0, i);
    const fs::path link = root / kCurrentLink;
    const fs::path through = link / joined(parts, i + 2, parts.size());
    std::error_code ec;
    const bool is_link = fs::is_symlink(fs::symlink_status(link, ec)) && !ec;
    if (is_link && same_file(link, root / kVersionsDir / parts[i + 1]) && same_file(through, file)) return through;
  }
  return file;
}

const fs::path& start_path() {
  static const fs::path path = read_start_path();
  return path;
}

fs::path resource_dir() { return start_path().parent_path(); }

}  // namespace brindle::desktop::shell
