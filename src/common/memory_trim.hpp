// Memory that a burst of work freed goes back to the system. glibc keeps freed pages in its
// arenas (by default up to eight per core, one taken by each thread that allocates at once) and
// on its own returns only the free top of each heap, so after a flood of large bodies or a bulk
// run the process would keep its peak size. Fewer arenas hold fewer stranded pages, a fixed
// threshold keeps large buffers in mappings of their own, and a periodic trim hands back
// what the arenas still hold.
#pragma once

#include <cstddef>

namespace common {

struct MemoryOptions {
  // Allocator arenas: each one can hold freed pages until the next trim; the handler threads
  // share them with little contention (malloc_arenas).
  std::size_t arenas = 4;
  // Allocations from this size get a mapping of their own, unmapped when freed; glibc would
  // otherwise raise the threshold after each large free and keep later bodies in the arenas.
  std::size_t mmap_threshold = 1u << 20;
  // A trim runs when the arenas hold more freed bytes than this (malloc_trim_slack): a trim of
  // a few freed pages is not worth the arena locks it takes.
  std::size_t trim_slack = 8u << 20;
};

// Sets the allocator's arenas and mapping threshold; call first, before any thread starts.
void TuneAllocator(const MemoryOptions& options);

// One trim pass, for a periodic job: returns the freed bytes the arenas held before it (0 when
// under the slack, and then nothing was trimmed).
std::size_t TrimFreedMemory(std::size_t slack);

}  // namespace common
