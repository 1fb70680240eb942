#pragma once
// The application's console lines. Tasks on several runtime workers write
// at once: each line goes out whole, with its line feed, in one write under
// one lock, so lines of different tasks never interleave, and is flushed at
// once, so a pipe loses none of them when the process ends with _exit.
#include <cstddef>
#include <mutex>
#include <string_view>

namespace brindle::desktop::app {

void print_out(std::string_view line);
void print_err(std::string_view line);

// Held by whoever must keep every other line out for a moment (the restart
// replaces the process image).
std::mutex& console_mutex();

// Lines written to standard output so far (the test build records it).
std::size_t out_lines_written();

}  // namespace brindle::desktop::app
