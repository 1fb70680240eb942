#pragma once
// How the engine hands a download (and an archive's unpacking) to the fetch
// helper program: its command line and the frames it reports on its pipe,
// kept in one place for both sides.
//
// A frame is a line "TAG LENGTH\n" followed by LENGTH bytes of payload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::utils {

inline constexpr std::string_view kFetchProgram = "brindle-fetch";

// The helper's only descriptor beside 0 to 2: the write end of its reports.
inline constexpr int kFetchReportFd = 3;

// No payload is longer: a body comes in frames of this size at most.
inline constexpr std::size_t kMaxFramePayload = std::size_t{1} << 20;

enum class FetchMode {
  // Downloads `url` to `path` unless that file exists, then unpacks it into
  // `destination` (`file_name` decides the format).
  Unpack,
  // Downloads `url` to `path`.
  File,
  // Sends the body of `url` on the pipe, stopping past `max_bytes`.
  Body,
  // Tests only: confined to `path`, tries a write there and one at
  // `destination` outside it, and a read of the CA store.
  SandboxProbe,
};

struct FetchCommand {
  FetchMode mode = FetchMode::Body;
  std::string url;
  std::filesystem::path path;
  std::string file_name;
  std::filesystem::path destination;
  std::chrono::milliseconds timeout{0};
  std::optional<std::uint64_t> max_bytes;

  // The one directory the helper may write below: none for a body.
  std::optional<std::filesystem::path> writable_dir() const;

  friend bool operator==(const FetchCommand&, const FetchCommand&) = default;
};

// The arguments after the program name, and their reading back; nothing for
// a command line the engine would not have written.
std::vector<std::string> fetch_arguments(const FetchCommand& command);
std::optional<FetchCommand> parse_fetch_arguments(std::span<const char* const> args);

enum class FrameTag {
  Progress,     // "RECEIVED TOTAL", TOTAL "-" when the server gave none
  Stage,        // "extracting": the download is behind, the unpacking begins
  Log,          // "LEVEL TARGET\nMESSAGE", LEVEL as log::Level's number
  ContentType,  // the body's Content-Type
  Body,         // the next bytes of the body
  Done,         // the outcome: the byte count for a file, empty otherwise
  Failed,       // the outcome: "STAGE KIND[ ERRNO]\nTEXT" (see fetch_client.cpp)
};

std::string frame_header(FrameTag tag, std::size_t length);

// "Response from '{url}' is larger than the limit of {max_bytes} bytes"
std::string response_too_large(std::string_view url, std::uint64_t max_bytes);
// "TAG LENGTH" without its line end; nothing for another line.
std::optional<std::pair<FrameTag, std::size_t>> parse_frame_header(std::string_view line);

}  // namespace brindle::utils
