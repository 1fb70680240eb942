/*
 * Translates a FetchCommand to a command line and back, and frame tags to header lines and back.
 * fetch_arguments and parse_fetch_arguments are mirror images: the mode's name comes first and
 * each mode then has its own fixed order of values, so a change to one needs the same change in
 * the other. Both directions read the same two name tables. Parsing is strict: a wrong count, a
 * malformed number or an unknown name yields no value instead of a partly filled one.
 */
#include "utils/net/fetch_command.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "utils/text/whole_number.hpp"

namespace brindle::utils {
namespace {

// The names are the wire format: mode_name writes them and parse_fetch_arguments looks them up, so
// a new mode needs an entry here to work in either direction.
constexpr std::array<std::pair<FetchMode, std::string_view>, 4> kModes{{
    {FetchMode::Unpack, "unpack"},
    {FetchMode::File, "file"},
    {FetchMode::Body, "body"},
    {FetchMode::SandboxProbe, "sandbox-probe"},
}};

// A tag missing here would be written as an empty name, which parse_frame_header matches to
// nothing.
constexpr std::array<std::pair<FrameTag, std::string_view>, 7> kTags{{
    {FrameTag::Progress, "progress"},
    {FrameTag::Stage, "stage"},
    {FrameTag::Log, "log"},
    {FrameTag::ContentType, "content-type"},
    {FrameTag::Body, "body"},
    {FrameTag::Done, "done"},
    {FrameTag::Failed, "failed"},
}};

std::string_view mode_name(FetchMode mode) {
  for (const auto& [m, name] : kModes) {
    if (m == mode) return name;
  }
  return {};
}

std::string_view tag_name(FrameTag tag) {
  for (const auto& [t, name] : kTags) {
    if (t == tag) return name;
  }
  return {};
}

}  // namespace

// For the two download modes this is the directory that holds the file: "cache/a.zip" gives
// "cache", and a bare "a.zip" gives "." because its parent path would be empty.
std::optional<std::filesystem::path> FetchCommand::writable_dir() const {
  switch (mode) {
    case FetchMode::Unpack:
    case FetchMode::File: return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    case FetchMode::SandboxProbe: return path;
    case FetchMode::Body: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> fetch_arguments(const FetchCommand& c) {
  std::vector<std::string> args{std::string(mode_name(c.mode))};
  const std::string timeout = std::to_string(c.timeout.count());
  switch (c.mode) {
    case FetchMode::Unpack:
      args.insert(args.end(), {c.url, c.path.native(), c.file_name, c.destination.native(), timeout});
      break;
    case FetchMode::File: args.insert(args.end(), {c.url, c.path.native(), timeout}); break;
    case FetchMode::Body:
      // "-" stands for no limit; the slot is always filled, so the argument count stays fixed and
      // an absent limit differs from a limit of 0.
      args.insert(args.end(), {c.url, timeout, c.max_bytes ? std::to_string(*c.max_bytes) : std::string("-")});
      break;
    case FetchMode::SandboxProbe: args.insert(args.end(), {c.path.native(), c.destination.native()}); break;
  }
  return args;
}

std::optional<FetchCommand> parse_fetch_arguments(std::span<const char* const> args) {
  if (args.empty()) return std::nullopt;
  FetchCommand c;
  bool known = false;
  for (const auto& [mode, name] : kModes) {
    if (name == args[0]) {
      c.mode = mode;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // Stores the time-out as a side effect. Zero is accepted, a negative or malformed number is
  // refused.
  auto timeout = [&](std::string_view text) -> bool {
    auto ms = whole_number<std::int64_t>(text);
    if (!ms || *ms < 0) return false;
    c.timeout = std::chrono::milliseconds(*ms);
    return true;
  };
  switch (c.mode) {
    case FetchMode::Unpack:
      // The count includes the mode name: six is the name plus five values. It is tested first, so
      // the indexing after it stays in range.
      if (args.size() != 6 || !timeout(args[5])) return std::nullopt;
      c.url = args[1];
      c.path = args[2];
      c.file_name = args[3];
      c.destination = args[4];
      if (c.path.empty() || c.destination.empty()) return std::nullopt;
      return c;
    case FetchMode::File:
      if (args.size() != 4 || !timeout(args[3])) return std::nullopt;
      c.url = args[1];
      c.path = args[2];
      if (c.path.empty()) return std::nullopt;
      return c;
    case FetchMode::Body:
      if (args.size() != 4 || !timeout(args[2])) return std::nullopt;
      c.url = args[1];
      if (std::string_view(args[3]) != "-") {
        c.max_bytes = whole_number<std::uint64_t>(args[3]);
        // An unreadable limit leaves max_bytes empty, which would otherwise mean unlimited, so the
        // whole command is refused.
        if (!c.max_bytes) return std::nullopt;
      }
      return c;
    case FetchMode::SandboxProbe:
      if (args.size() != 3) return std::nullopt;
      c.path = args[1];
      c.destination = args[2];
      if (c.path.empty() || c.destination.empty()) return std::nullopt;
      return c;
  }
  return std::nullopt;
}

std::string response_too_large(std::string_view url, std::uint64_t max_bytes) {
  return fmt::format("Response from '{}' is larger than the limit of {} bytes", url, max_bytes);
}

// The length counts payload bytes only: a five-byte body frame starts with "body 5" and a newline.
std::string frame_header(FrameTag tag, std::size_t length) { return fmt::format("{} {}\n", tag_name(tag), length); }

// Splits at the first space, so "body 5" gives Body and 5. A length above kMaxFramePayload is
// refused here, before a reader could act on it.
std::optional<std::pair<FrameTag, std::size_t>> parse_frame_header(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto length = whole_number<std::size_t>(line.substr(space + 1));
  if (!length || *length > kMaxFramePayload) return std::nullopt;
  for (const auto& [tag, name] : kTags) {
    if (name == line.substr(0, space)) return std::pair{tag, *length};
  }
  return std::nullopt;
}

}  // namespace brindle::utils
