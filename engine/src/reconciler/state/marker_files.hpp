#pragma once
// The blocking file work of the instance store, one call per step, so that
// each runs as one job on the blocking pool. No cache, no parsing, no logging
// of outcomes: the store decides what a failure means.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kMarkerFileName = "instance.json";
inline constexpr std::string_view kServicesDirName = "services";

// The manifest's rule for service names (manifest::is_usable_service_name):
// a name is used as one directory name and must never reach outside the
// services directory.
bool is_plain_component(std::string_view name);

// A status query that follows symbolic links; any failure counts as missing.
bool path_exists(const std::filesystem::path& path);

// Why a marker's text could not be had. Only a fault of the file itself is a
// reason to set the marker aside: a marker the system failed to read (out of
// descriptors or memory, an I/O or permission error) may be sound and the
// only record of a running child.
enum class MarkerFault {
  Missing,  // no file at the path (or it went away)
  Content,  // not a regular file, larger than the cap, not UTF-8
  System,   // anything else the system refused; a later read may succeed
};

struct MarkerReadError {
  MarkerFault fault = MarkerFault::System;
  BrindleError error;  // "Failed to read marker file: {error}"
};

template <class T>
using MarkerRead = error::Expected<T, MarkerReadError>;

// Creates the directory and its missing parents; `failed` leads the message.
Result<void> create_directories(const std::filesystem::path& dir, std::string_view failed);

// The whole file as UTF-8 text (a regular file only, with a size cap).
MarkerRead<std::string> read_marker_text(const std::filesystem::path& path);

// Writes `text` to a fresh temporary file in the marker's directory (mode
// 0600, since markers hold service environments), syncs it, renames it over
// the marker and syncs the directory. The temporary file never outlives a
// failure. A failed step's errno goes to `failed_errno` when given.
Result<void> write_marker_atomically(const std::filesystem::path& marker_path, std::string_view text,
                                     int* failed_errno = nullptr);

// unlink(2); the I/O error's text on failure.
error::Expected<void, std::string> remove_file(const std::filesystem::path& path);

// Renames a marker that cannot be read to "instance.json.corrupt-<UTC time>"
// beside it, never over another file: it may be the only record of a child
// that still runs. The new path, or the I/O error's text.
error::Expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& marker_path);

// Removes the directory when its first read finds no entry (or fails);
// a directory holding anything, or one that cannot be opened, stays.
void remove_dir_if_empty(const std::filesystem::path& dir);

// One service directory of a listing, in the order the directory yields them.
struct ScannedDir {
  std::filesystem::path path;
  bool valid_name = true;  // the final name is UTF-8
  std::string name;
  std::filesystem::path marker_path;
  MarkerRead<std::string> text;  // the marker's text, or read_marker_text's failure
};

// Lists the services directory: entries that are no directory (following
// links) or hold no marker file are left out. A missing directory holds no
// marker (a reset of the data removes it). Fails with "Failed to read
// services directory: {error}" when it cannot be opened, with the Io error
// when reading an entry fails, and with "Failed to read service directory
// {path}: {error}" when an entry's type cannot be told (an entry skipped
// then could hide a running service's marker).
Result<std::vector<ScannedDir>> scan_services_dir(const std::filesystem::path& services_dir);

// The entry `name` of the services directory as that listing would give it;
// nothing where the listing would leave it out (gone, no directory, no
// marker file). Fails as the listing does for an entry.
Result<std::optional<ScannedDir>> scan_service_dir(const std::filesystem::path& services_dir, const std::string& name);

}  // namespace brindle::reconciler
