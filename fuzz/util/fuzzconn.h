// Helpers of the fuzz targets: a connection that serves fixed bytes, and a reader of the fuzz
// input that hands out pieces of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/conn.h"

namespace qel::fuzz {

// A connection whose reads return the given bytes, at most chunk bytes at a time (0: all that
// fits), then end of stream (ErrEOF); writes are kept, up to write_limit bytes, past which they
// fail with ErrClosedPipe. Deadlines are accepted and ignored: nothing ever blocks. Safe to use
// from several threads.
class FixedConn final : public Conn {
 public:
  explicit FixedConn(std::string input, std::size_t chunk = 0, std::size_t write_limit = 1 << 20);
  Result<std::size_t> Read(MutableByteView buf) override;
  Result<std::size_t> Write(ByteView buf) override;
  Error Close() override;
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  std::string Written() const;
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::size_t write_limit_;
  std::string written_;
  bool closed_ = false;
};

// Takes pieces off the front of the fuzz input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  // One byte (0 once the input is used up).
  std::uint8_t Byte();
  // A number in [0, bound) from up to four bytes (0 when bound is 0).
  std::uint32_t Below(std::uint32_t bound);
  // A piece whose length comes from the next two bytes, at most max bytes.
  std::string_view Piece(std::size_t max);
  // All that is left.
  std::string_view Rest();
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Aborts with a message when cond is false: the fuzzer records the input as a crash.
void Check(bool cond, const char* what);

}  // namespace qel::fuzz
