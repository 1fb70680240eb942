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
// The same whatever the growth, for the end of work whose memory is spread
// in pieces over the arenas, below the step but resident for good otherwise
// (the last of a batch of downloads).
void release_free_memory_now();

// Bounds the allocator to kAllocatorArenas arenas (M_ARENA_MAX, memory.cpp).
// glibc gives a thread that allocates while the others hold theirs an arena
// of its own, up to eight per core, and what is freed in one arena serves only
// the threads that use it: an engine of a few dozen mostly idle threads kept
// a megabyte and more of free memory spread over them. Threads keep their
// own cache of small blocks either way. Call once, before the threads start.
void bound_allocator_arenas();

}  // namespace brindle::utils::os
