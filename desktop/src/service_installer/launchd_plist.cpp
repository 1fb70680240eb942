/*
 * Renders the launchd property list by putting the program's path, escaped for XML, into a fixed
 * template.
 */
#include "service_installer/launchd_plist.hpp"

#include "utils/text/text.hpp"

namespace brindle::desktop::service_installer {
namespace {

// The strings after the program repeat daemon_arguments() in operations.cpp, so a change to either
// list belongs in both.
constexpr std::string_view kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>com.qdx.brindle</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>BINARY_PATH_PLACEHOLDER</string>\n"
    "        <string>run</string>\n"
    "        <string>--api-enabled</string>\n"
    "        <string>--api-port</string>\n"
    "        <string>7333</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>KeepAlive</key>\n"
    "    <true/>\n"
    "    <key>AssociatedBundleIdentifiers</key>\n"
    "    <array>\n"
    "        <string>com.qdx.brindle</string>\n"
    "    </array>\n"
    "</dict>\n"
    "</plist>";

// Works one character at a time, so the '&' of an entity it has just written is not escaped again:
// "a&<b" becomes "a&amp;&lt;b". Quotes may stay, since the result is element text and not an
// attribute value.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string render_launchd_plist(const std::filesystem::path& program) {
  const std::string path = xml_text(utils::utf8_lossy(program.native()));
  std::string out(kTemplate);
  // The search resumes behind the inserted path; a path that itself contained the placeholder
  // would otherwise be replaced without end.
  for (auto at = out.find(kBinaryPathPlaceholder); at != std::string::npos;
       at = out.find(kBinaryPathPlaceholder, at + path.size())) {
    out.replace(at, kBinaryPathPlaceholder.size(), path);
  }
  return out;
}

}  // namespace brindle::desktop::service_installer
