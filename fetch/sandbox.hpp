#pragma once
// The fetch helper's confinement, with the kernel's own means: no new
// privileges, Landlock (writes below one directory only, reads of the
// libraries, the CA store and the resolver's files), and limits on memory
// and processor time.
#include <filesystem>
#include <optional>
#include <string>

#include "error/expected.hpp"

namespace brindle::fetch {

// Address space and processor time: a hostile archive or server ends the
// helper, never the machine's memory.
inline constexpr unsigned long long kMemoryLimitBytes = 1ULL << 30;
inline constexpr unsigned long kCpuLimitSeconds = 600;

enum class Confinement { Landlock, WithoutLandlock };

// Applies all of it to the calling process. `writable`: the one directory
// whose tree may be written (created, removed, renamed within); nothing when
// the helper writes no file. Without Landlock in the kernel the rest still
// applies and the answer says so (the engine logs that once); any other
// failure refuses to go on.
error::Expected<Confinement, std::string> confine(const std::optional<std::filesystem::path>& writable);

// The first CA bundle of the usual places that exists, for the probe.
std::optional<std::filesystem::path> ca_bundle();

}  // namespace brindle::fetch
