#pragma once
// devtools.json: where a running application's inspector can be found.
// Written 0600 into the run-time directory, read by brindle-inspect.
//   {"pid":1234,"port":3033,"schema":"brindle.devtools.v1"}
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace brindle::desktop::devtools {

inline constexpr std::string_view kDiscoveryFileName = "devtools.json";
inline constexpr std::string_view kSchema = "brindle.devtools.v1";

struct DiscoveryRecord {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

std::string discovery_json(const DiscoveryRecord& record);

// Replaces dir/devtools.json in one rename, so a reader never sees half of it.
error::Expected<void, std::string> write_discovery_file(const std::filesystem::path& dir,
                                                        const DiscoveryRecord& record);

// The record of a file of this user's own that names kSchema.
error::Expected<DiscoveryRecord, std::string> read_discovery_file(const std::filesystem::path& path);

// The single-instance guard's directory: $XDG_RUNTIME_DIR/<identifier> when
// that variable names an absolute path, else <temporary
// directory>/<identifier>-<uid>.
std::filesystem::path runtime_directory(std::string_view identifier);

}  // namespace brindle::desktop::devtools
