#include "common/memory_trim.hpp"

#include <malloc.h>

#include <climits>

namespace common {

namespace {

int Clamp(std::size_t n) {
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

void TuneAllocator(const MemoryOptions& options) {
  if (options.arenas > 0) mallopt(M_ARENA_MAX, Clamp(options.arenas));
  if (options.mmap_threshold > 0) mallopt(M_MMAP_THRESHOLD, Clamp(options.mmap_threshold));
}

std::size_t TrimFreedMemory(std::size_t slack) {
  const struct mallinfo2 info = mallinfo2();
  // fordblks: free bytes in the arenas' chunks, the part a trim can give back.
  if (info.fordblks <= slack) return 0;
  malloc_trim(0);
  return info.fordblks;
}

}  // namespace common
