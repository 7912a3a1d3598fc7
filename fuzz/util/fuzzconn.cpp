#include "util/fuzzconn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel::fuzz {

FixedConn::FixedConn(std::string input, std::size_t chunk, std::size_t write_limit)
    : input_(std::move(input)), chunk_(chunk), write_limit_(write_limit) {}

Result<std::size_t> FixedConn::Read(MutableByteView buf) {
  std::lock_guard g(mu_);
  if (closed_) return Unexpected(ErrClosed);
  if (buf.empty()) return 0;
  if (pos_ >= input_.size()) return Unexpected(ErrEOF);
  std::size_t n = std::min(buf.size(), input_.size() - pos_);
  if (chunk_ != 0) n = std::min(n, chunk_);
  std::memcpy(buf.data(), input_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> FixedConn::Write(ByteView buf) {
  std::lock_guard g(mu_);
  if (closed_) return Unexpected(ErrClosed);
  if (written_.size() + buf.size() > write_limit_) return Unexpected(ErrClosedPipe);
  written_.append(AsString(buf));
  return buf.size();
}

Error FixedConn::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  return {};
}

std::string FixedConn::Written() const {
  std::lock_guard g(mu_);
  return written_;
}

bool FixedConn::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

std::uint8_t Input::Byte() {
  if (rest_.empty()) return 0;
  auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::uint32_t Input::Below(std::uint32_t bound) {
  if (bound == 0) return 0;
  std::uint32_t v = 0;
  for (std::uint32_t range = bound - 1; range != 0 && !rest_.empty(); range >>= 8) {
    v = (v << 8) | Byte();
  }
  return v % bound;
}

std::string_view Input::Piece(std::size_t max) {
  std::size_t want = (std::size_t{Byte()} << 8) | Byte();
  std::size_t n = std::min({want, max, rest_.size()});
  std::string_view p = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return p;
}

std::string_view Input::Rest() {
  std::string_view r = rest_;
  rest_ = {};
  return r;
}

void Check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace qel::fuzz
