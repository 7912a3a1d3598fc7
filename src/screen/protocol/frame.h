// The screen stream frame: [type u8][payload length u32 big-endian][payload], read and written
// whole. Neither function locks: callers serialise writes on one stream and read from one task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/io.h"

namespace qel::screen {

extern const Error& errFrameTooLarge;  // "screen: frame too large"

// One message as read from a stream.
struct Msg {
  std::uint8_t type = 0;
  Bytes payload;
};

// Optional interface of a writer that frames messages itself (the message carrier).
class msgWriter {
 public:
  virtual ~msgWriter() = default;
  virtual Error WriteFrame(std::uint8_t type, ByteView payload) = 0;
};

// Optional interface of a reader that hands out whole frames itself (the message carrier).
class msgReader {
 public:
  virtual ~msgReader() = default;
  virtual Result<Msg> ReadFrame() = 0;
};

// Writes one frame in a single write, or hands it to the writer's WriteFrame when it has one.
// A payload too long for the u32 length field is refused with errFrameTooLarge.
Error WriteMsg(Writer& w, std::uint8_t type, ByteView payload);

// Reads one frame, or takes it from the reader's ReadFrame when it has one. Read errors are
// returned as they are (ErrEOF at a clean end); a length over MaxFramePayload gives
// ErrUnexpectedEOF before any payload is read.
Result<Msg> ReadMsg(Reader& r);

// frameBuf holds one assembled frame. Frames of up to 128 KiB use a buffer from a shared pool
// (safe for concurrent use) that goes back to the pool when the frameBuf is destroyed; larger
// frames get a buffer of their exact size. The payload must fit a u32 length (WriteMsg checks).
class frameBuf {
 public:
  frameBuf(std::uint8_t type, ByteView payload);
  ~frameBuf();
  frameBuf(frameBuf&& other) noexcept;
  frameBuf& operator=(frameBuf&&) = delete;
  frameBuf(const frameBuf&) = delete;
  frameBuf& operator=(const frameBuf&) = delete;

  // The whole frame: header and payload.
  ByteView Bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace qel::screen
