// Websocket connections (RFC 6455) over any Conn: the client dialer of the control and relay
// websockets, and the server side for local servers and test fixtures.
//
// One thread may read while another writes; WriteControl may be called from any thread at any
// time. Control frames that arrive run their handlers inside ReadMessage, on the reading thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "netutil/http.h"
#include "netutil/proxy.h"
#include "netutil/tls.h"

namespace qel::netutil {

enum class MessageType : int { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseMessageTooBig = 1009;

struct Message {
  MessageType type = MessageType::kBinary;
  Bytes data;
};

// The error of a read that met a close frame (or lost the connection at a frame boundary,
// code 1006): "websocket: close 1000 (normal): bye".
class CloseError final : public ErrorDetail {
 public:
  CloseError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& Text() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// The payload of a close frame.
Bytes FormatCloseMessage(int code, std::string_view text);

class WebSocket {
 public:
  using ControlHandler = std::function<Error(std::string_view payload)>;
  using CloseHandler = std::function<Error(int code, std::string_view text)>;

  virtual ~WebSocket() = default;

  // The next text or binary message. Control frames in between run their handlers; a handler's
  // error, a close frame (CloseError) or a network error ends the connection for reading.
  virtual Result<Message> ReadMessage() = 0;
  // Sends one message (data types as one frame; control types as WriteControl with the write
  // deadline).
  virtual Error WriteMessage(MessageType type, ByteView data) = 0;
  // Sends one data message of the type per buffer, in order, as WriteMessage would one by one;
  // this one sends all their frames in one write to the connection.
  virtual Error WriteMessages(MessageType type, std::span<const ByteView> datas) {
    for (ByteView d : datas) {
      if (Error e = WriteMessage(type, d)) return e;
    }
    return {};
  }
  // Sends a close, ping or pong frame; waits for the write lock at most until deadline.
  virtual Error WriteControl(MessageType type, ByteView data, TimePoint deadline) = 0;

  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  // Handlers; null restores the default: a ping is answered with a pong of the same payload,
  // a pong does nothing, a close frame is answered with a close frame of the same code.
  virtual void SetPingHandler(ControlHandler handler) = 0;
  virtual void SetPongHandler(ControlHandler handler) = 0;
  virtual void SetCloseHandler(CloseHandler handler) = 0;
  // Largest message accepted (0: no limit); a larger one fails the read with code 1009.
  virtual void SetReadLimit(std::size_t limit) = 0;

  // Closes the network connection at once, without a closing handshake; wakes blocked calls.
  virtual Error Close() = 0;
  virtual ConnPtr UnderlyingConn() const = 0;
  virtual std::string Subprotocol() const = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// A websocket over an open connection after the handshake. buffered holds bytes already read
// past the handshake. The server side expects masked frames and sends unmasked ones.
WebSocketPtr NewWebSocket(ConnPtr conn, bool server, std::string buffered = {},
                          std::string subprotocol = {});

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string ComputeAcceptKey(std::string_view key);

// The answer to a failed upgrade: "websocket: bad handshake", with what the server sent.
class HandshakeError final : public ErrorDetail {
 public:
  HandshakeError(int status, Header header, std::string body)
      : status_(status), header_(std::move(header)), body_(std::move(body)) {}
  std::string Message() const override { return "websocket: bad handshake"; }
  int Status() const { return status_; }
  const Header& ResponseHeader() const { return header_; }
  // At most the first 1024 bytes of the answer's body.
  const std::string& Body() const { return body_; }

 private:
  int status_;
  Header header_;
  std::string body_;
};

struct DialResult {
  WebSocketPtr conn;
  int status = 0;  // 101
  Header header;   // the upgrade answer's header
};

// A websocket client. The handshake time-out bounds the TCP connect, the proxy, TLS and the
// upgrade together. Failures before an HTTP answer are network errors (IsTransportError).
struct Dialer {
  Duration handshake_timeout{};  // 0: only ctx limits the handshake
  TLSConfig tls;
  ProxyFunc proxy;  // null: always direct
  std::vector<std::string> subprotocols;

  // Dials a ws:// or wss:// URL (http and https are taken as ws and wss) with extra request
  // headers.
  Result<DialResult> Dial(const Context& ctx, std::string_view url,
                          const Header& header = {}) const;
};

// The agent's dialer: handshake time-out, TLSClientConfig(insecure) and AgentProxy.
Dialer AgentDialer(bool insecure, Duration handshake);

}  // namespace qel::netutil
