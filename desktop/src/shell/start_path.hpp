#pragma once
// Where the running application lies, as the rest of the system names it.
//
// An update installs each version in <root>/versions/<v>/ and points the link
// <root>/current at the one in use. The kernel names the running program by
// its real path (inside versions/<v>), which a later update would leave
// behind; paths taken from it (resources, the daemon's program in a unit
// file) go through <root>/current instead, so they follow the next update.
#include <filesystem>

namespace brindle::desktop::shell {

// The running program's path: /proc/self/exe, read once (empty when it cannot
// be read), through its update root's `current` link where it has one.
const std::filesystem::path& start_path();

// The directory of start_path(): the application's files lie beside it.
std::filesystem::path resource_dir();

// `file` as <root>/current/<rest> when it is <root>/versions/<v>/<rest>,
// <root>/current is a link that leads to <root>/versions/<v> and
// <root>/current/<rest> is the same file (device and inode); else `file`
// itself. A path with several "versions" components takes the last that fits.
std::filesystem::path through_current_link(const std::filesystem::path& file);

}  // namespace brindle::desktop::shell
