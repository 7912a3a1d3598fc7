// Byte streams: reader and writer interfaces with Go's io semantics and small exact helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reader: Read fills up to buf.size() bytes and returns how many (at least 1 when buf is not
// empty), or an error; end of stream is ErrEOF with no bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(MutableByteView buf) = 0;
};

// Writer: Write writes all of buf or returns an error (a partial write is an error).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(ByteView buf) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when nothing was read, ErrUnexpectedEOF when the stream
// ended part way.
Error ReadFull(Reader& r, MutableByteView buf);
// Writes all of buf.
Error WriteAll(Writer& w, ByteView buf);
inline Error WriteString(Writer& w, std::string_view s) {
  return WriteAll(w, AsBytes(s));
}
// Copies until end of stream; returns the byte count (end of stream is not an error).
Result<std::int64_t> Copy(Writer& dst, Reader& src);
// Reads to end of stream; fails with "read limit exceeded" past limit bytes.
Result<Bytes> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// The process's standard input, one read at a time; end of input is ErrEOF.
std::shared_ptr<Reader> StandardInput();

// BufReader buffers a Reader (Go's bufio.Reader).
class BufReader final : public Reader {
 public:
  explicit BufReader(Reader& src, std::size_t size = 64 * 1024);
  Result<std::size_t> Read(MutableByteView buf) override;
  Result<std::uint8_t> ReadByte();
  // Bytes up to and including delim; at end of stream the rest, then ErrEOF.
  Result<std::string> ReadString(char delim);
  // The next n bytes without consuming them (n at most the buffer size).
  Result<ByteView> Peek(std::size_t n);
  std::size_t Buffered() const { return end_ - start_; }

 private:
  Error Fill();
  Reader& src_;
  Bytes buf_;
  std::size_t start_ = 0, end_ = 0;
  Error err_;
};

// An in-memory reader over a byte buffer, and a writer that appends to one.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(ByteView data) : data_(data) {}
  Result<std::size_t> Read(MutableByteView buf) override;
  std::size_t Remaining() const { return data_.size() - pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

class BytesWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override;
  Bytes& data() { return data_; }

 private:
  Bytes data_;
};

}  // namespace qel
