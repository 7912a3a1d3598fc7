// Test helpers: a peer that speaks yamux frame by frame, and a capture of the session's log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/pipe.h"
#include "yamux/config.h"
#include "yamux/header.h"
#include "yamux/session.h"

namespace qel::yamux::testing {

inline Header H(MsgType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Header h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  return h;
}

inline std::string Hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Collects log lines; safe for several threads.
class LogCapture final : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override {
    std::lock_guard lk(mu_);
    text_.append(AsString(buf));
    return buf.size();
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct Frame {
  Header h;
  Bytes body;
  bool ok = false;  // false when nothing arrived (time-out or end of stream)
};

// The far end of a pipe, driven by the test one frame at a time. Every read gives up after 5 s
// of real time so a broken session fails the test instead of hanging it.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<PipeConn> conn) : conn_(std::move(conn)) {}

  PipeConn& conn() { return *conn_; }

  void SendRaw(ByteView b) { ASSERT_FALSE(WriteAll(*conn_, b)); }
  void Send(const Header& h, ByteView body = {}) {
    auto b = EncodeHeader(h);
    Bytes all(b.begin(), b.end());
    all.insert(all.end(), body.begin(), body.end());
    SendRaw(all);
  }

  // The next frame the session wrote.
  Frame Next() {
    Frame f;
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    HeaderBytes hb;
    if (Error e = ReadFull(*conn_, hb)) {
      last_error_ = e;
      return f;
    }
    f.h = DecodeHeader(hb);
    if (f.h.type == MsgType::kData && f.h.length > 0) {
      f.body.resize(f.h.length);
      if (Error e = ReadFull(*conn_, f.body)) {
        last_error_ = e;
        return f;
      }
    }
    f.ok = true;
    return f;
  }

  // Like Next, as the 12 header bytes in hex (golden comparisons).
  std::string NextHex() {
    Frame f = Next();
    if (!f.ok) return "none: " + last_error_.Message();
    auto b = EncodeHeader(f.h);
    return Hex(b) + Hex(f.body);
  }

  // Sends a ping and returns every frame that arrived before its answer: all the session wrote
  // in response to what it had received before.
  std::vector<Frame> Sync() {
    std::uint32_t id = next_ping_++;
    Send(H(MsgType::kPing, kFlagSYN, 0, id));
    std::vector<Frame> before;
    for (int i = 0; i < 10000; ++i) {
      Frame f = Next();
      if (!f.ok) {
        ADD_FAILURE() << "no ping answer: " << last_error_.Message();
        break;
      }
      if (f.h.type == MsgType::kPing && f.h.Has(kFlagACK) && f.h.length == id) break;
      before.push_back(std::move(f));
    }
    return before;
  }

  // True once the session closed its end (reads end of stream), within 5 s.
  bool SeesEnd() {
    for (int i = 0; i < 10000; ++i) {
      Frame f = Next();
      if (!f.ok) return Is(last_error_, ErrEOF);
    }
    return false;
  }

  const Error& last_error() const { return last_error_; }

 private:
  std::shared_ptr<PipeConn> conn_;
  std::uint32_t next_ping_ = 1000;
  Error last_error_;
};

// A configuration for tests: keep-alive off, the log dropped (MakeWire captures it).
inline Config TestConfig(Clock* clock = &RealClock()) {
  Config c = DefaultConfig();
  c.enable_keep_alive = false;
  c.log_output = DiscardWriter();
  c.clock = clock;
  return c;
}

// A session on one end of a pipe and a raw peer on the other.
struct Wire {
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

inline Wire MakeWire(bool client, Config config, PipeOptions opts = {}) {
  Wire w;
  config.log_output = w.log;
  auto [a, b] = Pipe(opts);
  auto s = client ? Client(a, config) : Server(a, config);
  EXPECT_TRUE(s.has_value());
  if (s) w.session = *s;
  w.peer = std::make_unique<RawPeer>(b);
  return w;
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(((i * 2654435761u) >> 13) ^ seed);
  }
  return b;
}

}  // namespace qel::yamux::testing
