#include "utils/os/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace brindle::utils::os {
namespace {

constexpr std::uint64_t kTrimStep = 8 * 1024 * 1024;
// One: a second arena kept a few hundred kB of free pieces of its own, which
// the main arena's threads could not reuse; each thread's cache of small
// blocks already takes most allocations past the lock.
constexpr int kAllocatorArenas = 1;

// The resident set after the last trim, or lower when it has shrunk since.
std::atomic<std::uint64_t> resident_after_trim{0};
std::mutex trimming;

// From /proc/self/statm (pages: size, then resident); 0 when unreadable.
std::uint64_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  const std::uint64_t pages = std::strtoull(end, nullptr, 10);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void release_free_memory() {
  const std::uint64_t resident = resident_bytes();
  if (resident == 0) return;
  const std::uint64_t settled = resident_after_trim.load();
  if (resident < settled) {
    resident_after_trim.store(resident);
    return;
  }
  if (resident - settled < kTrimStep) return;
  release_free_memory_now();
}

void release_free_memory_now() {
  std::unique_lock lock(trimming, std::try_to_lock);
  if (!lock) return;  // another thread is at it
  ::malloc_trim(0);
  resident_after_trim.store(resident_bytes());
}

void bound_allocator_arenas() { ::mallopt(M_ARENA_MAX, kAllocatorArenas); }

}  // namespace brindle::utils::os
