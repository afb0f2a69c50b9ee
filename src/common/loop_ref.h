// One of the HTTP server's event loops (an io_context run by a single thread), as asynchronous clients
// see it: work they start on it (a Redis round trip over the loop's own connection) completes on the same
// thread, without a hand-off. `serial` is unique per loop over the process's life, so a new loop at a
// reused address or index is told apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace ds {

struct LoopRef {
  boost::asio::io_context* context = nullptr;
  size_t index = 0;
  uint64_t serial = 0;
};

}  // namespace ds
