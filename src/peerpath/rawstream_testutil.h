// Test helper: a connection that wraps another and has both optional carrier capabilities, as a
// QUIC-like stream does: it is one raw session stream, and it signals the transport's end.
#pragma once

#include <memory>
#include <optional>

#include "base/conn.h"
#include "peerpath/path.h"

namespace qel::peerpath::testing {

class RawStreamConn final : public Conn, public RawStreamer, public DoneNotifier {
 public:
  explicit RawStreamConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView b) override { return c_->Read(b); }
  Result<std::size_t> Write(ByteView b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  bool IsRawStream() const override { return true; }
  std::optional<Signal> connDone() const override { return done; }
  // Closed by the test to end the transport.
  Signal done;

 private:
  ConnPtr c_;
};

}  // namespace qel::peerpath::testing
