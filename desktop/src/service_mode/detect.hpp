#pragma once
// The mode choice at start: the engine daemon's service when it is
// installed and answers, else the engine inside this process.
#include <functional>
#include <string_view>

#include "runtime/task.hpp"
#include "service_installer/service_manager.hpp"
#include "service_mode/service_mode.hpp"

namespace brindle::desktop::service_mode {

inline constexpr std::string_view kDetecting = "🔍 Detecting service mode...";
inline constexpr std::string_view kExternalFound = "✅ External service found in system service manager";
// Followed by "healthy" or "not healthy".
inline constexpr std::string_view kHealthLine = "🏥 External service health check: ";
inline constexpr std::string_view kUsingExternal = "📡 Using external Brindle service";
// The warning sign is U+26A0 U+FE0F, then two spaces.
inline constexpr std::string_view kInstalledNotHealthy =
    "\u26a0\ufe0f  External service installed but not healthy, will use embedded mode";
inline constexpr std::string_view kNotInstalled = "❌ No external service installation found";
// Followed by the installation check's error text.
inline constexpr std::string_view kCheckFailed = "\u26a0\ufe0f  Error checking service installation: ";
inline constexpr std::string_view kUsingEmbedded = "💻 Using embedded Brindle mode";

// One console line, without its line feed.
using LinePrinter = std::function<void(std::string_view line)>;

// Never fails: every failure of the probes chooses Embedded. Probes the
// daemon's health only when its service is installed. Progress to `print`.
runtime::Task<ServiceMode> detect_service_mode(
    LinePrinter print, service_installer::ManagerDetector detect = service_installer::native_service_manager());

}  // namespace brindle::desktop::service_mode
