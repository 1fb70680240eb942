#pragma once
// How long the daemon tests wait for a daemon and its services.
#include <chrono>

namespace brindle::daemon {

// A daemon's start and its services' health take their time on a loaded machine.
inline constexpr std::chrono::seconds kDaemonLimit{120};
inline constexpr std::chrono::milliseconds kDaemonPoll{200};

}  // namespace brindle::daemon
