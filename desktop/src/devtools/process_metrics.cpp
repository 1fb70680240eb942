/*
 * Takes a fresh reading of this process's uptime, memory, processor time, threads and descriptors.
 * The sources under /proc/self and getrusage are read one after another and independently, so one
 * that fails leaves its own figures at 0 and the others are still filled in. No state is kept
 * between calls.
 */
#include "devtools/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "utils/os/read_file.hpp"

namespace brindle::desktop::devtools {
namespace {

constexpr std::size_t kProcFileLimit = 64 * 1024;

// Rounds down: 1 s and 250999 us give 1250 ms.
std::uint64_t milliseconds_of(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000 + static_cast<std::uint64_t>(tv.tv_usec) / 1000;
}

// The numeric field `number` (1-based, as proc(5) counts) of a stat line.
// The command name (field 2) may hold spaces and parentheses: fields are
// counted from after its last ")".
std::uint64_t stat_field(std::string_view stat, int number) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = stat.substr(close + 1);
  // The command name is field 2, so the first word after it counts as 3: in "7 (a) b) S 1", field
  // 3 is "S" and field 4 is "1".
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    // An empty word means the newline or the end of the text, so a field number beyond the line
    // gives 0.
    if (start == i) break;
    if (++field == number) {
      std::uint64_t value = 0;
      std::from_chars(rest.data() + start, rest.data() + i, value);
      return value;
    }
  }
  return 0;
}

std::uint32_t count_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint32_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; descriptors are listed by number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessMetrics read_process_metrics() {
  ProcessMetrics m;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (auto stat = utils::os::read_whole_file("/proc/self/stat", kProcFileLimit); stat && ticks_per_second > 0) {
    // Field 20 is the thread count and field 22 the start time in clock ticks since boot.
    // Multiplying before dividing keeps the part below a second: 12345 ticks at 100 a second are
    // 123450 ms.
    m.threads = static_cast<std::uint32_t>(stat_field(*stat, 20));
    // Both in the boot-time clock, which counts suspended time as proc does.
    const std::uint64_t started_ms = stat_field(*stat, 22) * 1000 / static_cast<std::uint64_t>(ticks_per_second);
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
      const std::uint64_t now_ms =
          static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
      // The difference is unsigned, so a start that is not in the past gives 0 instead of wrapping
      // to a huge uptime.
      m.uptime_ms = now_ms > started_ms ? now_ms - started_ms : 0;
    }
  }
  if (auto statm = utils::os::read_whole_file("/proc/self/statm", kProcFileLimit)) {
    std::string_view text = *statm;
    // The second number in statm is the resident size in pages: "5000 1200 300" with 4096-byte
    // pages gives 1200 * 4096 = 4915200 bytes.
    auto space = text.find(' ');
    std::uint64_t resident_pages = 0;
    if (space != std::string_view::npos) {
      auto second = text.substr(space + 1);
      std::from_chars(second.data(), second.data() + second.size(), resident_pages);
    }
    m.rss_bytes = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    m.cpu_user_ms = milliseconds_of(usage.ru_utime);
    m.cpu_system_ms = milliseconds_of(usage.ru_stime);
  }
  m.open_fds = count_open_descriptors();
  return m;
}

}  // namespace brindle::desktop::devtools
