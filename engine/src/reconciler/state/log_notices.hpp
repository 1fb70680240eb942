#pragma once
// The notices of dropped log lines that a log relay could not write before
// it ended (its service ended while the disk was full): kept by log file
// until that file takes them, so that a gap in a log never goes unsaid.
// In memory only: a relay reports to the engine that started it.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/text/time.hpp"

namespace brindle::reconciler {

struct KeptNotice {
  utils::Timestamp at{};
  std::string text;  // kDroppedLinesNotice, without its line end
};

// Shared by the relay watches, the starts, the cycle and the log listing; a
// plain mutex held for map work only, never across a file operation.
class LogNotices {
 public:
  void keep(std::filesystem::path log, std::string text, utils::Timestamp at = utils::now_utc());
  // The notices kept for `log`, oldest first.
  std::vector<KeptNotice> kept(const std::filesystem::path& log) const;
  bool empty() const;
  // Appends each kept notice to its log, as a line of its own, and forgets
  // those written; the others stay for the next try. `only`: these logs
  // alone (a service about to start), else all. Blocks on file work.
  void write_out(const std::vector<std::filesystem::path>& only = {});

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::vector<KeptNotice>> by_log_;
};

}  // namespace brindle::reconciler
