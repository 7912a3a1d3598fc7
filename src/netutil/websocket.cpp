#include "netutil/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "netutil/conn_stream.h"
#include "netutil/dial.h"
#include "netutil/policy.h"

namespace qel::netutil {

namespace http = boost::beast::http;

namespace {

constexpr Duration kControlWriteWait = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;
// A frame's payload is read in steps of at most this many bytes.
constexpr std::size_t kPayloadStep = 1 << 20;

// True when the comma-separated header value holds token (any case).
bool HasToken(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view t = value.substr(start, comma - start);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (EqualFoldASCII(t, token)) return true;
    start = comma + 1;
  }
  return false;
}

bool ValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

bool IsControl(int opcode) {
  return opcode >= 8;
}

// The write lock: one frame at a time; control frames wait for it only until their deadline.
class WriteGate {
 public:
  bool Acquire(TimePoint deadline) {
    std::unique_lock lk(mu_);
    if (deadline == kNoDeadline) {
      cv_.wait(lk, [&] { return !busy_; });
    } else if (!cv_.wait_until(lk, deadline, [&] { return !busy_; })) {
      return false;
    }
    busy_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Holds the write gate for a scope.
class GateHold {
 public:
  explicit GateHold(WriteGate& g) : g_(g) {}
  ~GateHold() {
    if (held_) g_.Release();
  }
  bool Acquire(TimePoint deadline) { return held_ = g_.Acquire(deadline); }

 private:
  WriteGate& g_;
  bool held_ = false;
};

class WSConnImpl final : public WebSocket {
 public:
  WSConnImpl(ConnPtr conn, bool server, std::string buffered, std::string subprotocol)
      : conn_(std::move(conn)),
        server_(server),
        subprotocol_(std::move(subprotocol)),
        rbuf_(buffered.begin(), buffered.end()),
        rend_(rbuf_.size()) {}

  Result<Message> ReadMessage() override {
    std::lock_guard rl(read_mu_);
    if (read_err_) return Unexpected(read_err_);
    auto m = ReadOne();
    if (!m) read_err_ = m.error();
    return m;
  }

  Error WriteMessage(MessageType type, ByteView data) override {
    int op = static_cast<int>(type);
    if (IsControl(op)) {
      return WriteControl(type, data, WriteDeadline());
    }
    return WriteMessages(type, std::span<const ByteView>(&data, 1));
  }

  // The deadline set for writes.
  TimePoint WriteDeadline() {
    std::lock_guard lk(handler_mu_);
    return write_deadline_;
  }

  Error WriteControl(MessageType type, ByteView data, TimePoint deadline) override {
    int op = static_cast<int>(type);
    if (!IsControl(op) || op > 10) return Error("websocket: bad message type");
    if (data.size() > 125) return Error("websocket: invalid control frame");
    GateHold hold(write_gate_);
    if (!hold.Acquire(deadline)) return Wrap(ErrDeadlineExceeded, "websocket: write control");
    return WriteFrameLocked(op, data, deadline);
  }

  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(handler_mu_);
    write_deadline_ = t;
    return {};
  }

  void SetPingHandler(ControlHandler h) override {
    std::lock_guard lk(handler_mu_);
    ping_ = std::move(h);
  }
  void SetPongHandler(ControlHandler h) override {
    std::lock_guard lk(handler_mu_);
    pong_ = std::move(h);
  }
  void SetCloseHandler(CloseHandler h) override {
    std::lock_guard lk(handler_mu_);
    close_ = std::move(h);
  }
  void SetReadLimit(std::size_t limit) override { read_limit_ = limit; }

  Error Close() override { return conn_->Close(); }
  ConnPtr UnderlyingConn() const override { return conn_; }
  std::string Subprotocol() const override { return subprotocol_; }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  // Reads exactly out.size() bytes through the read buffer.
  Error ReadExact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (rpos_ == rend_) {
        if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
        auto got = conn_->Read(MutableByteView(rbuf_.data(), rbuf_.size()));
        if (!got) return got.error();
        rpos_ = 0;
        rend_ = *got;
        continue;
      }
      std::size_t take = std::min(n, rend_ - rpos_);
      std::memcpy(out, rbuf_.data() + rpos_, take);
      rpos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  Error ProtocolError(std::string_view what) {
    Bytes msg = FormatCloseMessage(kCloseProtocolError, what);
    (void)WriteControl(MessageType::kClose, msg, RealClock().Now() + kControlWriteWait);
    return Error("websocket: " + std::string(what));
  }

  Result<Message> ReadOne() {
    Message msg;
    bool in_message = false;
    for (;;) {
      std::uint8_t head[2];
      bool at_boundary = !in_message;
      if (Error e = ReadExact(head, 2)) {
        if (Is(e, ErrEOF) && at_boundary) {
          return Unexpected(Error(
              std::make_shared<CloseError>(kCloseAbnormalClosure, ErrUnexpectedEOF.Message()), e));
        }
        if (Is(e, ErrEOF)) return Unexpected(ErrUnexpectedEOF);
        return Unexpected(e);
      }
      bool fin = head[0] & 0x80;
      int rsv = head[0] & 0x70;
      int op = head[0] & 0x0F;
      bool masked = head[1] & 0x80;
      std::uint64_t len = head[1] & 0x7F;
      if (rsv) return Unexpected(ProtocolError("unexpected reserved bits"));
      if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
        return Unexpected(ProtocolError("unknown opcode " + std::to_string(op)));
      }
      if (IsControl(op) && (!fin || len > 125)) {
        return Unexpected(ProtocolError("invalid control frame"));
      }
      auto read = [&](std::uint8_t* p, std::size_t n) -> Error {
        Error e = ReadExact(p, n);
        if (Is(e, ErrEOF)) return ErrUnexpectedEOF;
        return e;
      };
      if (len == 126) {
        std::uint8_t ext[2];
        if (Error e = read(ext, 2)) return Unexpected(e);
        len = (std::uint64_t{ext[0]} << 8) | ext[1];
      } else if (len == 127) {
        std::uint8_t ext[8];
        if (Error e = read(ext, 8)) return Unexpected(e);
        len = 0;
        for (auto b : ext) len = (len << 8) | b;
        if (len >> 63) return Unexpected(ProtocolError("invalid frame length"));
      }
      if (masked != server_) {
        return Unexpected(ProtocolError(server_ ? "frame from client is not masked"
                                                : "frame from server is masked"));
      }
      std::uint8_t key[4] = {};
      if (masked) {
        if (Error e = read(key, 4)) return Unexpected(e);
      }
      if (op == 0 && !in_message) return Unexpected(ProtocolError("continuation after FIN"));
      if ((op == 1 || op == 2) && in_message) {
        return Unexpected(ProtocolError("data before FIN"));
      }
      std::size_t limit = read_limit_.load();
      if (!IsControl(op) && limit > 0 && msg.data.size() + len > limit) {
        Bytes close = FormatCloseMessage(kCloseMessageTooBig, "");
        (void)WriteControl(MessageType::kClose, close, RealClock().Now() + kControlWriteWait);
        return Unexpected(Error("websocket: read limit exceeded"));
      }
      Bytes control;
      Bytes& dst = IsControl(op) ? control : msg.data;
      std::size_t start = dst.size();
      // The header's length is the peer's claim: the buffer grows only as the bytes arrive.
      for (std::uint64_t left = len; left > 0;) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPayloadStep));
        std::size_t at = dst.size();
        dst.resize(at + step);
        if (Error e = read(dst.data() + at, step)) return Unexpected(e);
        left -= step;
      }
      if (masked) {
        for (std::size_t i = 0; i < len; ++i) dst[start + i] ^= key[i & 3];
      }
      if (op == 1 || op == 2) {
        msg.type = static_cast<MessageType>(op);
        in_message = true;
      }
      if (!IsControl(op)) {
        if (fin) return msg;
        continue;
      }
      if (Error e = HandleControl(op, control)) return Unexpected(e);
    }
  }

  Error HandleControl(int op, const Bytes& payload) {
    std::string_view text = AsString(payload);
    if (op == 9 || op == 10) {
      ControlHandler h;
      {
        std::lock_guard lk(handler_mu_);
        h = op == 9 ? ping_ : pong_;
      }
      if (h) return h(text);
      if (op == 10) return {};
      Error e = WriteControl(MessageType::kPong, payload, RealClock().Now() + kControlWriteWait);
      if (e && !Is(e, close_sent_) && !IsTimeout(e)) return e;
      return {};
    }
    int code = kCloseNoStatusReceived;
    std::string reason;
    if (payload.size() >= 2) {
      code = (payload[0] << 8) | payload[1];
      if (!ValidReceivedCloseCode(code))
        return ProtocolError("bad close code " + std::to_string(code));
      reason = std::string(text.substr(2));
      if (!ValidUTF8(reason)) return ProtocolError("invalid utf8 payload in close frame");
    }
    CloseHandler h;
    {
      std::lock_guard lk(handler_mu_);
      h = close_;
    }
    if (h) {
      if (Error e = h(code, reason)) return e;
    } else {
      Bytes reply = FormatCloseMessage(code, "");
      (void)WriteControl(MessageType::kClose, reply, RealClock().Now() + kControlWriteWait);
    }
    return Error(std::make_shared<CloseError>(code, reason));
  }

  Error WriteMessages(MessageType type, std::span<const ByteView> datas) override {
    int op = static_cast<int>(type);
    if (op != 1 && op != 2) return Error("websocket: bad message type");
    GateHold hold(write_gate_);
    hold.Acquire(kNoDeadline);
    TimePoint dl = WriteDeadline();
    if (write_err_) return write_err_;
    Bytes frames;
    std::size_t total = 0;
    for (ByteView d : datas) total += d.size() + 14;
    frames.reserve(total);
    for (ByteView d : datas) {
      if (Error e = AppendFrameLocked(frames, op, d)) return e;
    }
    return SendLocked(frames, op, dl);
  }

  // Sends one frame; the write gate is held.
  Error WriteFrameLocked(int op, ByteView data, TimePoint deadline) {
    if (write_err_) return write_err_;
    Bytes frame;
    frame.reserve(data.size() + 14);
    if (Error e = AppendFrameLocked(frame, op, data)) return e;
    return SendLocked(frame, op, deadline);
  }

  // Appends one frame of data to out (masked on the client side); the write gate is held.
  Error AppendFrameLocked(Bytes& out, int op, ByteView data) {
    out.push_back(static_cast<std::uint8_t>(0x80 | op));
    std::uint8_t mask_bit = server_ ? 0 : 0x80;
    if (data.size() < 126) {
      out.push_back(static_cast<std::uint8_t>(mask_bit | data.size()));
    } else if (data.size() <= 0xFFFF) {
      out.push_back(mask_bit | 126);
      out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(data.size()));
    } else {
      out.push_back(mask_bit | 127);
      for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(std::uint64_t{data.size()} >> (8 * i)));
      }
    }
    std::uint8_t key[4] = {};
    if (!server_) {
      if (Error e = NextMaskKeyLocked(key)) return e;
      out.insert(out.end(), key, key + 4);
    }
    std::size_t start = out.size();
    out.insert(out.end(), data.begin(), data.end());
    if (!server_) {
      for (std::size_t i = 0; i < data.size(); ++i) out[start + i] ^= key[i & 3];
    }
    return {};
  }

  // The next 4 bytes of the random generator's output; it is asked for a block of keys at a
  // time, as each call of it costs a system call. The write gate is held.
  Error NextMaskKeyLocked(std::uint8_t key[4]) {
    if (mask_off_ >= mask_pool_.size()) {
      if (RAND_bytes(mask_pool_.data(), static_cast<int>(mask_pool_.size())) != 1) {
        return Error("websocket: no random mask key");
      }
      mask_off_ = 0;
    }
    std::memcpy(key, mask_pool_.data() + mask_off_, 4);
    mask_off_ += 4;
    return {};
  }

  // Writes whole frames to the connection; the write gate is held.
  Error SendLocked(ByteView frames, int last_op, TimePoint deadline) {
    (void)conn_->SetWriteDeadline(deadline);
    if (Error e = WriteAll(*conn_, frames)) {
      write_err_ = e;
      return e;
    }
    if (last_op == 8) write_err_ = close_sent_;
    return {};
  }

  ConnPtr conn_;
  bool server_;
  std::string subprotocol_;

  std::mutex read_mu_;  // one reader
  Error read_err_;
  Bytes rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;

  WriteGate write_gate_;
  Error write_err_;                            // guarded by the write gate
  std::array<std::uint8_t, 256> mask_pool_{};  // mask keys not yet used, from mask_off_ on
  std::size_t mask_off_ = 256;                 // (both guarded by the write gate)
  const Error close_sent_{"websocket: close sent"};

  std::mutex handler_mu_;
  ControlHandler ping_, pong_;
  CloseHandler close_;
  TimePoint write_deadline_{};
  std::atomic<std::size_t> read_limit_{0};
};

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

}  // namespace

std::string CloseError::Message() const {
  std::string s = "websocket: close " + std::to_string(code_) + CloseCodeName(code_);
  if (!text_.empty()) s += ": " + text_;
  return s;
}

Bytes FormatCloseMessage(int code, std::string_view text) {
  if (code == kCloseNoStatusReceived) return {};
  Bytes out = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

WebSocketPtr NewWebSocket(ConnPtr conn, bool server, std::string buffered,
                          std::string subprotocol) {
  return std::make_shared<WSConnImpl>(std::move(conn), server, std::move(buffered),
                                      std::move(subprotocol));
}

std::string ComputeAcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(ByteView(md, len));
}

Result<DialResult> Dialer::Dial(const Context& ctx, std::string_view url,
                                const Header& header) const {
  auto parsed = ParseURL(url);
  if (!parsed) return Unexpected(parsed.error());
  URL u = *parsed;
  if (u.scheme == "http") u.scheme = "ws";
  if (u.scheme == "https") u.scheme = "wss";
  if ((u.scheme != "ws" && u.scheme != "wss") || u.host.empty()) {
    return Unexpected(Error("websocket: malformed ws or wss URL"));
  }
  for (const char* forbidden : {"Upgrade", "Connection", "Sec-Websocket-Key",
                                "Sec-Websocket-Version", "Sec-Websocket-Extensions"}) {
    if (header.Values(forbidden).size() > 0) {
      return Unexpected(
          Error(std::string("websocket: duplicate header not allowed: ") + forbidden));
    }
  }
  TimePoint deadline = kNoDeadline;
  if (handshake_timeout > Duration::zero()) deadline = RealClock().Now() + handshake_timeout;

  DialOptions d;
  d.proxy = proxy;
  d.tls = tls;
  auto dialed = DialTarget(ctx, u, d, deadline);
  if (!dialed) return Unexpected(MakeNetError(dialed.error()));
  ConnPtr conn = dialed->conn;
  auto unregister = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  auto fail = [&](Error e) {
    unregister();
    (void)conn->Close();
    if (ctx.Done()) e = ctx.Err();
    return Unexpected(MakeNetError(std::move(e)));
  };

  auto nonce = RandomBytes(16);
  if (!nonce) return fail(nonce.error());
  const std::string key = Base64Encode(*nonce);

  http::request<http::empty_body> req;
  req.version(11);
  req.method(http::verb::get);
  req.target(u.RequestURI());
  req.set(http::field::host, u.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  if (!subprotocols.empty()) {
    std::string list;
    for (const auto& p : subprotocols) list += (list.empty() ? "" : ", ") + p;
    req.set(http::field::sec_websocket_protocol, list);
  }
  if (u.user) {
    req.set(http::field::authorization,
            "Basic " + Base64Encode(u.user->username + ":" + u.user->password));
  }
  for (const auto& [k, v] : header.Entries()) {
    for (char c : k + v) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return fail(Error("websocket: invalid header field " + Quote(k)));
      }
    }
    if (EqualFoldASCII(k, "Host")) {
      req.set(http::field::host, v);
    } else {
      req.insert(k, v);
    }
  }

  detail::ConnStream stream(*conn);
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return fail(stream.last_error() ? stream.last_error() : Error(ec.message()));

  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(stream, buf, parser, ec);
  if (ec) {
    Error e = stream.last_error();
    if (ec == boost::asio::error::eof) e = ErrUnexpectedEOF;
    if (!e) e = Error("websocket: malformed handshake answer: " + ec.message());
    return fail(e);
  }
  const auto& res = parser.get();
  int status = static_cast<int>(res.result_int());
  Header answer;
  for (const auto& f : res) answer.Add(f.name_string(), f.value());
  bool ok = status == 101 && HasToken(answer.Get("Upgrade"), "websocket") &&
            HasToken(answer.Get("Connection"), "upgrade") &&
            answer.Get("Sec-WebSocket-Accept") == ComputeAcceptKey(key);
  if (!ok) {
    std::string body;
    if (!parser.is_done()) {
      body.resize(1024);
      parser.get().body().data = body.data();
      parser.get().body().size = body.size();
      http::read(stream, buf, parser, ec);
      body.resize(body.size() - parser.get().body().size);
    }
    unregister();
    (void)conn->Close();
    return Unexpected(Error(std::make_shared<HandshakeError>(status, answer, std::move(body))));
  }
  unregister();
  if (ctx.Done()) {
    (void)conn->Close();
    return Unexpected(MakeNetError(ctx.Err()));
  }
  (void)conn->SetDeadline(kNoDeadline);
  std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
  DialResult out;
  out.conn = NewWebSocket(conn, false, std::move(rest), answer.Get("Sec-WebSocket-Protocol"));
  out.status = status;
  out.header = std::move(answer);
  return out;
}

Dialer AgentDialer(bool insecure, Duration handshake) {
  Dialer d;
  d.handshake_timeout = handshake;
  d.tls = TLSClientConfig(insecure);
  d.proxy = AgentProxy;
  return d;
}

}  // namespace qel::netutil
