// HeavyLane: big answers take turns on the processors, so that they cannot crowd out small ones.
//
// Reading and writing a result of many megabytes is processor work (cell conversion, JSON text,
// copies) that a request can keep up for seconds. Six such readings on a two-core machine take both
// cores, and a one-row request of another project then waits for a turn of the scheduler behind each
// of them, many times over its usual time. A reading that has passed `heavy_bytes` of cells therefore
// reads on only while it holds a turn of the lane, and gives the turn back after each further
// `step_bytes`, so the heavy readings go round robin through `turns` turns (by default half the
// cores) while the other requests keep the rest of the machine. A heavy reading waiting for its turn
// holds no processor, and its database stops sending once the socket's buffers are full.
//
//   HeavyLane lane({.turns = 1});
//   HeavyLane::Turn turn;
//   ...  // per row: lane.Pace(turn, bytes_so_far);  the turn is given back when `turn` is destroyed
//
// Thread-safe; the lane must outlive its turns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/thread_annotations.h"

namespace ds::provider {

struct HeavyLaneOptions {
  int turns = 1;                                   // heavy readings that read at once
  std::size_t heavy_bytes = std::size_t{4} << 20;  // cell bytes after which a reading counts as heavy
  std::size_t step_bytes = std::size_t{1} << 20;   // cell bytes read per turn
};

class HeavyLane {
 public:
  // One reading's place in the lane. Move-only; gives its turn back when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }
    void Release();

   private:
    friend class HeavyLane;
    HeavyLane* lane_ = nullptr;  // set while the turn is held
    std::size_t until_ = 0;      // bytes at which the turn is given back
  };

  explicit HeavyLane(HeavyLaneOptions options);
  HeavyLane(const HeavyLane&) = delete;
  HeavyLane& operator=(const HeavyLane&) = delete;

  // Called before reading on with `bytes` of cells read so far: past the heavy mark, waits for a turn
  // (or keeps the one held until its step is read, then queues again behind the other heavy readings).
  void Pace(Turn& turn, std::size_t bytes);

  const HeavyLaneOptions& options() const { return options_; }

 private:
  void Take(Turn& turn, std::size_t bytes);
  void Give();

  const HeavyLaneOptions options_;
  Mutex mu_;
  CondVar turn_free_;
  int free_ GUARDED_BY(mu_);
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // handed to each reading that starts to wait
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;      // the oldest ticket not yet given a turn
};

}  // namespace ds::provider
