// MemoryReturn: gives the heap memory that large answers leave behind back to the system. glibc keeps
// freed blocks in its arenas (one per group of threads) and on its own returns only the free top of
// each heap, so after a burst of concurrent large answers the process would stay near its peak for
// good; a task on a timer of its own trims the arenas (malloc_trim) whenever a notable amount of freed
// memory is held. Built and stopped by the wiring; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/timer.h"

namespace ds::app {

class MemoryReturn {
 public:
  // Looks every `period`; trims when at least `min_free` bytes are held free in the arenas.
  MemoryReturn(std::chrono::milliseconds period, std::size_t min_free);
  ~MemoryReturn();  // stops the timer
  // Ends the looking; idempotent.
  void Stop() { timer_.Stop(); }
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Bounds the allocator's arenas to one per core (glibc's default is eight per core): freed memory
  // spread over many arenas is reused by none of the others and fragments them. Call at program
  // start, before any thread exists.
  static void BoundArenas();
  // Bytes the allocator holds free (in its arenas, not returned to the system).
  static std::size_t HeldFree();
  // Trims now when at least `min_free` bytes are held free; true when it trimmed.
  static bool TrimIfWorthIt(std::size_t min_free);

 private:
  // Its own thread: a trim walks every arena and may take a while on a large heap, which would
  // hold up the chores of a shared timer.
  Timer timer_;
};

}  // namespace ds::app
