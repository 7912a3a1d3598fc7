// An in-memory connection pair for tests, with optional latency, short reads and failure.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/conn.h"

namespace qel {

struct PipeOptions {
  // Each write becomes readable this long after it was written (real time).
  Duration latency{};
  // When non-zero, a Read returns at most this many bytes (exercises short reads).
  std::size_t max_read_chunk = 0;
  // When non-zero, bytes buffered per direction before Write blocks (back-pressure).
  std::size_t buffer_limit = 0;
};

// PipeConn is one end of a Pipe; Break makes both ends fail, as a lost connection.
class PipeConn : public Conn, public HalfCloser {
 public:
  // Both ends fail every later call with err (default: "connection reset by peer").
  virtual void Break(Error err = {}) = 0;
  // While cut, the pair behaves as a path whose packets are dropped: writes succeed (up to the
  // buffer limit) but nothing written, nor a close, reaches the other end, and no error is seen.
  // Lifting the cut delivers what was held, as a network that comes back would.
  virtual void Cut(bool on) = 0;
};

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(PipeOptions opts = {});

}  // namespace qel
