// The encode and send loop of a viewer stream: turns the capture thread's pictures into JPEG
// frames, JPEG rectangles or H.264 and sends them with the stream's statistics (internal to the
// host package).
#pragma once

#include <memory>

namespace qel::screen {

struct hostStream;

class encodeLoop {
 public:
  explicit encodeLoop(hostStream& s);
  // Gives back what the loop still holds and closes its encoder.
  ~encodeLoop();
  encodeLoop(const encodeLoop&) = delete;
  encodeLoop& operator=(const encodeLoop&) = delete;

  // Until the stream's reader or context ends.
  void Run();

 private:
  class steps;
  std::unique_ptr<steps> steps_;
};

}  // namespace qel::screen
