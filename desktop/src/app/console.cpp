#include "app/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace brindle::desktop::app {
namespace {

std::size_t out_lines = 0;

// Straight to the descriptor: stdio would cut a long line at its buffer's
// size. Whatever stdio still holds goes first, to keep the order.
void write_whole(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fflush(stream);
  const int fd = ::fileno(stream);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

void print_out(std::string_view line) {
  std::lock_guard lock(console_mutex());
  write_whole(stdout, line);
  ++out_lines;
}

void print_err(std::string_view line) {
  std::lock_guard lock(console_mutex());
  write_whole(stderr, line);
}

std::size_t out_lines_written() {
  std::lock_guard lock(console_mutex());
  return out_lines;
}

}  // namespace brindle::desktop::app
