#include "app/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace ds::app {

MemoryReturn::MemoryReturn(std::chrono::milliseconds period, std::size_t min_free) {
  timer_.Every(period, [min_free] {
    TrimIfWorthIt(min_free);
    return true;
  });
}

MemoryReturn::~MemoryReturn() {
  timer_.Stop();
}

void MemoryReturn::BoundArenas() {
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

std::size_t MemoryReturn::HeldFree() {
  // Free chunks of all arenas (fordblks) less the top chunks glibc already trims itself (keepcost
  // counts the main arena's only, so this errs towards trimming).
  const struct mallinfo2 mi = mallinfo2();
  return mi.fordblks > mi.keepcost ? mi.fordblks - mi.keepcost : 0;
}

bool MemoryReturn::TrimIfWorthIt(std::size_t min_free) {
  if (HeldFree() < min_free) return false;
  malloc_trim(0);
  return true;
}

}  // namespace ds::app
