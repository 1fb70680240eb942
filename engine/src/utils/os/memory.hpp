#pragma once
// Giving the allocator's free memory back to the system.

namespace brindle::utils::os {

// glibc keeps what an operation freed (in the arena of each thread that
// allocated it) for later reuse, so after a large manifest the process stays
// near its peak. This returns the free pages to the system, but only once the
// resident set has grown by kTrimStep (memory.cpp) since it last did: a trim
// walks every arena and takes milliseconds, too much for each small
// operation. Callers: after work that may have handled megabytes.
void release_free_memory();

}  // namespace brindle::utils::os
