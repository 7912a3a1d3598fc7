#include "screen/protocol/frame.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "screen/protocol/types.h"

namespace qel::screen {

const Error& errFrameTooLarge = *new Error("screen: frame too large");

namespace {

constexpr std::size_t kHeaderLen = 5;
// Frames up to this size use pooled buffers; the pool holds nothing larger.
constexpr std::size_t kPoolMaxFrame = 128 * 1024;
// New pooled buffers start with this capacity.
constexpr std::size_t kPoolNewCap = 64 * 1024;
// Idle buffers kept at most; beyond this a returned buffer is freed.
constexpr std::size_t kPoolMaxIdle = 64;

struct pooledBuf {
  std::uint8_t* data;
  std::size_t cap;
};

// framePool: idle frame buffers shared by every stream of the process.
class framePool {
 public:
  ~framePool() {
    for (auto& b : idle_) delete[] b.data;
  }
  pooledBuf Get() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        pooledBuf b = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    return {new std::uint8_t[kPoolNewCap], kPoolNewCap};
  }
  void Put(pooledBuf b) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < kPoolMaxIdle) {
        idle_.push_back(b);
        return;
      }
    }
    delete[] b.data;
  }

 private:
  std::mutex mu_;
  std::vector<pooledBuf> idle_;
};

framePool& pool() {
  static framePool* p = new framePool();  // never destroyed: frames may be freed at exit
  return *p;
}

void putHeader(std::uint8_t* out, std::uint8_t type, std::size_t n) {
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
}

}  // namespace

frameBuf::frameBuf(std::uint8_t type, ByteView payload) {
  size_ = payload.size() + kHeaderLen;
  if (size_ <= kPoolMaxFrame) {
    pooledBuf b = pool().Get();
    if (b.cap >= size_) {
      data_ = b.data;
      cap_ = b.cap;
    } else {
      pool().Put(b);
    }
  }
  if (data_ == nullptr) {
    data_ = new std::uint8_t[size_];
    cap_ = size_;
  }
  putHeader(data_, type, payload.size());
  if (!payload.empty()) std::memcpy(data_ + kHeaderLen, payload.data(), payload.size());
}

frameBuf::frameBuf(frameBuf&& other) noexcept
    : data_(other.data_), size_(other.size_), cap_(other.cap_) {
  other.data_ = nullptr;
  other.size_ = other.cap_ = 0;
}

frameBuf::~frameBuf() {
  if (data_ == nullptr) return;
  if (cap_ >= 1 && cap_ <= kPoolMaxFrame) {
    pool().Put({data_, cap_});
  } else {
    delete[] data_;
  }
}

Error WriteMsg(Writer& w, std::uint8_t type, ByteView payload) {
  if (auto* fw = dynamic_cast<msgWriter*>(&w)) return fw->WriteFrame(type, payload);
  if (payload.size() > 0xFFFFFFFFull) return errFrameTooLarge;
  frameBuf fb(type, payload);
  auto n = w.Write(fb.Bytes());
  if (!n) return n.error();
  return {};
}

Result<Msg> ReadMsg(Reader& r) {
  if (auto* fr = dynamic_cast<msgReader*>(&r)) return fr->ReadFrame();
  std::array<std::uint8_t, kHeaderLen> head;
  if (Error e = ReadFull(r, head)) return Unexpected(e);
  std::uint32_t n = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                    (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
  if (n > MaxFramePayload) return Unexpected(ErrUnexpectedEOF);
  Msg m;
  m.type = head[0];
  if (n == 0) return m;
  m.payload.resize(n);
  if (Error e = ReadFull(r, m.payload)) return Unexpected(e);
  return m;
}

}  // namespace qel::screen
