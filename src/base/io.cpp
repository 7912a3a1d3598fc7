#include "base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel {

Error ReadFull(Reader& r, MutableByteView buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Error WriteAll(Writer& w, ByteView buf) {
  if (buf.empty()) return {};
  auto n = w.Write(buf);
  if (!n) return n.error();
  if (*n != buf.size()) return ErrShortWrite;
  return {};
}

Result<std::int64_t> Copy(Writer& dst, Reader& src) {
  Bytes buf(32 * 1024);
  std::int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return Unexpected(n.error());
    }
    if (Error e = WriteAll(dst, MutableByteView(buf).first(*n))) return Unexpected(e);
    total += static_cast<std::int64_t>(*n);
  }
}

Result<Bytes> ReadAll(Reader& r, std::size_t limit) {
  Bytes out;
  std::uint8_t chunk[16 * 1024];
  for (;;) {
    auto n = r.Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return Unexpected(n.error());
    }
    if (out.size() + *n > limit) return Unexpected(Error("read limit exceeded"));
    out.insert(out.end(), chunk, chunk + *n);
  }
}

BufReader::BufReader(Reader& src, std::size_t size) : src_(src), buf_(size == 0 ? 4096 : size) {}

Error BufReader::Fill() {
  if (err_) return err_;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = src_.Read(MutableByteView(buf_).subspan(end_));
  if (!n) {
    err_ = n.error();
    return err_;
  }
  end_ += *n;
  return {};
}

Result<std::size_t> BufReader::Read(MutableByteView buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    if (err_) return Unexpected(err_);
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) return src_.Read(buf);
    start_ = end_ = 0;
    if (Error e = Fill()) return Unexpected(e);
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::uint8_t> BufReader::ReadByte() {
  while (start_ == end_) {
    if (Error e = Fill()) return Unexpected(e);
  }
  return buf_[start_++];
}

Result<std::string> BufReader::ReadString(char delim) {
  std::string out;
  for (;;) {
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
    auto end = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto it = std::find(begin, end, static_cast<std::uint8_t>(delim));
    if (it != end) {
      out.append(begin, it + 1);
      start_ += static_cast<std::size_t>(it + 1 - begin);
      return out;
    }
    out.append(begin, end);
    start_ = end_ = 0;
    if (Error e = Fill()) {
      if (Is(e, ErrEOF) && !out.empty()) return out;
      return Unexpected(e);
    }
  }
}

Result<ByteView> BufReader::Peek(std::size_t n) {
  if (n > buf_.size()) return Unexpected(Error("bufio: buffer full"));
  while (end_ - start_ < n) {
    if (start_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (Error e = Fill()) {
      if (Is(e, ErrEOF) && end_ > start_) return Unexpected(ErrUnexpectedEOF);
      return Unexpected(e);
    }
  }
  return ByteView(buf_.data() + start_, n);
}

Result<std::size_t> BytesReader::Read(MutableByteView buf) {
  if (buf.empty()) return 0;
  if (pos_ >= data_.size()) return Unexpected(ErrEOF);
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> BytesWriter::Write(ByteView buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  return buf.size();
}

}  // namespace qel
