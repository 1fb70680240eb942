#pragma once
// The daemon setup flow: brings the engine daemon to a running, healthy
// user service and does no more than that needs: nothing when the service
// is installed and the daemon answers, a start when it is installed but
// silent, an installation otherwise (a first one, or one over a service
// that cannot be brought up). Progress goes out as `service:` events, the
// end is success or one text. Nothing is rolled back, and two runs at once
// are not serialised: each drives the manager by itself.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "service_installer/probes.hpp"

namespace brindle::desktop::service_installer {

inline constexpr std::string_view kCheckingEvent = "service:checking";
inline constexpr std::string_view kCheckingMessage = "Checking service status";
inline constexpr std::string_view kInstallingEvent = "service:installing";
inline constexpr std::string_view kReinstallingMessage = "Reinstalling service";
inline constexpr std::string_view kInstallingMessage = "Installing service";
inline constexpr std::string_view kReadyEvent = "service:ready";
inline constexpr std::string_view kAlreadyRunningMessage = "Service already running";
inline constexpr std::string_view kStartedMessage = "Service started";
inline constexpr std::string_view kReadyMessage = "Service ready";

// Followed by the resolver's text.
inline constexpr std::string_view kResourceDirFailed = "Failed to get resource dir: ";
// The resolver's text when the program's own path cannot be read.
inline constexpr std::string_view kNoResourceDir = "the program's own path cannot be read";
// Followed by the two candidates, each after a line feed and two blanks.
inline constexpr std::string_view kBinaryNotFound = "Binary not found at:";

// The daemon's program files that may lie in or above the resource
// directory R, in order of preference: R/../../binaries/<name> (as written,
// never normalised) and R/brindle.
std::vector<std::filesystem::path> daemon_program_candidates(const std::filesystem::path& resource_dir);

// The first candidate whose status, following links, can be read (a
// directory counts: the install then refuses it), or the text naming both.
TextResult<std::filesystem::path> find_daemon_program(const std::filesystem::path& resource_dir);

// What the flow uses of the application: its events and its resource
// directory.
struct SetupSite {
  ServiceEventSink events;
  std::function<TextResult<std::filesystem::path>()> resource_dir;
  ManagerDetector detect = native_service_manager();
};

runtime::Task<OperationResult> setup_daemon_service_internal(SetupSite site);

}  // namespace brindle::desktop::service_installer
