#include "relay/wsconn.h"

#include <algorithm>
#include <cstring>

namespace qel::relay {

WSConn::WSConn(netutil::WebSocketPtr ws, Clock& clock) : conn_(std::move(ws)), clock_(clock) {}

Result<std::size_t> WSConn::Read(MutableByteView buf) {
  if (roff_ >= rbuf_.size()) {
    // The idle limit applies only while waiting for a new message.
    (void)conn_->SetReadDeadline(clock_.Now() + kReadIdle);
    auto m = conn_->ReadMessage();
    if (!m) return Unexpected(m.error());
    rbuf_ = std::move(m->data);
    roff_ = 0;
  }
  std::size_t n = std::min(buf.size(), rbuf_.size() - roff_);
  if (n > 0) std::memcpy(buf.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  return n;
}

Result<std::size_t> WSConn::Write(ByteView data) {
  if (Error e = conn_->WriteMessage(netutil::MessageType::kBinary, data)) return Unexpected(e);
  return data.size();
}

Error WSConn::WriteEach(std::span<const ByteView> bufs) {
  return conn_->WriteMessages(netutil::MessageType::kBinary, bufs);
}

Error WSConn::Close() {
  return conn_->Close();
}

}  // namespace qel::relay
