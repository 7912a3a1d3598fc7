// The blocking connection interface that every transport implements, so transports stack.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/io.h"

namespace qel {

// A network address: network ("tcp", "udp", "pipe", ...) and its text ("127.0.0.1:80").
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// The zero time point means "no deadline".
inline constexpr TimePoint kNoDeadline{};

// Conn is a full-duplex byte stream with deadlines.
// - Read and Write may be called from different threads at once; Close from any thread,
//   and it wakes a blocked Read or Write, which then fail with ErrClosed.
// - A deadline is an absolute time; an operation pending at or started after it fails with an
//   error for which IsTimeout() is true (ErrDeadlineExceeded), and the connection stays usable:
//   setting a new deadline makes it work again. Changing a deadline affects a pending call.
class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  virtual Error SetDeadline(TimePoint t) {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// Optional capability: close the sending half, so the peer reads end of stream.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseWrite() = 0;
};

// Optional capability: writes several buffers, in order, as if they were one (all of them, or
// an error), without joining them first.
class VectorWriter {
 public:
  virtual ~VectorWriter() = default;
  virtual Error WriteVec(std::span<const ByteView> bufs) = 0;
};

// Optional capability: writes the buffers in order, each as a Write of its own would write it (on
// a carrier of messages, one message each), all of them or an error, in one go where the
// carrier can (one system call instead of one per buffer).
class EachWriter {
 public:
  virtual ~EachWriter() = default;
  virtual Error WriteEach(std::span<const ByteView> bufs) = 0;
};

// Optional capability: reads into several buffers in one call, filling them in order, as Read
// does one (at least one byte unless the buffers are all empty; end of stream as ErrEOF). Like a
// Read it may return fewer bytes than the buffers hold; it fills at most the first 8 that are
// not empty.
class VectorReader {
 public:
  virtual ~VectorReader() = default;
  virtual Result<std::size_t> ReadVec(std::span<const MutableByteView> bufs) = 0;
  // Like ReadVec, but never waits (and so ignores the read deadline): takes only bytes that have
  // already arrived, and returns 0 when none have yet (the buffers not all empty). End of stream
  // is ErrEOF, as for ReadVec.
  virtual Result<std::size_t> ReadVecNow(std::span<const MutableByteView> bufs) = 0;
};

// Optional capability of a Conn built on another: the connection below it.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ConnPtr Underlying() const = 0;
};

template <class Cap>
Cap* Capability(Conn& c) {
  return dynamic_cast<Cap*>(&c);
}

// Writes the buffers in order, each as a write of its own (on a carrier of messages, one message
// each): in one go where c is an EachWriter, else one WriteAll each.
inline Error WriteParts(Conn& c, std::span<const ByteView> bufs) {
  if (auto* each = Capability<EachWriter>(c)) return each->WriteEach(bufs);
  for (ByteView b : bufs) {
    if (Error e = WriteAll(c, b)) return e;
  }
  return {};
}

}  // namespace qel
