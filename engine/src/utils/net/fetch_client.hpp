#pragma once
// The engine's side of the fetch helper (brindle-fetch): every download and
// every unpacking runs in that program, so that libcurl and libarchive are
// never mapped into the engine and a hostile archive can harm no more than
// one confined, short-lived process. run_fetch starts it, follows its
// reports and returns its outcome with the texts the engine always gave.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/net/fetch_command.hpp"

namespace brindle::utils {

struct FetchProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // the server's Content-Length
};

// Called on the awaiting task's strand, between its waits.
struct FetchObserver {
  std::function<void(pid_t)> started;
  std::function<void(const FetchProgress&)> progress;
  // "downloaded" once the archive is complete, "extracting" as its
  // unpacking begins.
  std::function<void(std::string_view)> stage;
};

enum class FetchStage { Download, Extract };

struct FetchFailure {
  FetchStage stage = FetchStage::Download;
  // As the download or the unpacking in the engine gave it: Network or Io
  // for a download, FileSystem (the archive's path) for an unpacking.
  BrindleError error;
};

struct FetchReply {
  std::string body;  // Body; SandboxProbe: the probe's findings
  std::optional<std::string> content_type;
  std::uint64_t written = 0;  // File and Unpack: the bytes downloaded
};

using FetchResult = error::Expected<FetchReply, FetchFailure>;

// Beside the engine's own executable, else at the path it is installed to;
// the failure says where it looked.
error::Expected<std::filesystem::path, std::string> find_fetch_program();

// A helper that ends without its outcome (killed, crashed past its limits)
// fails the stage it was in: "Failed to download from '{url}': brindle-fetch
// was killed by signal 9", "Failed to extract tar.gz: …". A cancelled wait
// ends the helper (SIGTERM to its group, SIGKILL after a grace period) and
// reaps it before the cancellation goes on; the helper's unfinished file or
// tree never carries its final name.
runtime::Task<FetchResult> run_fetch(FetchCommand command, FetchObserver observer = {});

}  // namespace brindle::utils
