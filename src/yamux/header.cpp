#include "yamux/header.h"

#include <fmt/format.h>

namespace qel::yamux {

namespace {

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = static_cast<std::uint8_t>(h.type);
  PutU16(&b[2], h.flags);
  PutU32(&b[4], h.stream_id);
  PutU32(&b[8], h.length);
  return b;
}

Header DecodeHeader(ByteView b) {
  Header h;
  h.version = b[0];
  h.type = static_cast<MsgType>(b[1]);
  h.flags = GetU16(&b[2]);
  h.stream_id = GetU32(&b[4]);
  h.length = GetU32(&b[8]);
  return h;
}

Error ValidateHeader(const Header& h) {
  if (h.version != kProtoVersion) return ErrInvalidVersion;
  if (static_cast<std::uint8_t>(h.type) > static_cast<std::uint8_t>(MsgType::kGoAway)) {
    return ErrInvalidMsgType;
  }
  return {};
}

std::string HeaderString(const Header& h) {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", h.version,
                     static_cast<int>(h.type), h.flags, h.stream_id, h.length);
}

const Error& ErrInvalidVersion = *new Error("yamux: invalid protocol version");
const Error& ErrInvalidMsgType = *new Error("yamux: invalid msg type");
const Error& ErrSessionShutdown = *new Error("yamux: session shutdown");
const Error& ErrStreamsExhausted = *new Error("yamux: streams exhausted");
const Error& ErrDuplicateStream = *new Error("yamux: duplicate stream initiated");
const Error& ErrRecvWindowExceeded = *new Error("yamux: recv window exceeded");
const Error& ErrTimeout = *new Error(TimeoutError("yamux: i/o deadline reached"));
const Error& ErrStreamClosed = *new Error("yamux: stream closed");
const Error& ErrUnexpectedFlag = *new Error("yamux: unexpected flag");
const Error& ErrRemoteGoAway = *new Error("yamux: remote end is not accepting connections");
const Error& ErrConnectionReset = *new Error("yamux: connection reset");
const Error& ErrConnectionWriteTimeout =
    *new Error(TimeoutError("yamux: connection write timeout"));
const Error& ErrKeepAliveTimeout = *new Error(TimeoutError("yamux: keepalive timeout"));
const Error& ErrProtocol = *new Error("yamux: protocol error");
const Error& ErrRemoteInternal = *new Error("yamux: remote yamux internal error");
const Error& ErrUnexpectedGoAway = *new Error("yamux: unexpected go away received");
const Error& ErrInvalidStreamID = *new Error("yamux: invalid stream id");

}  // namespace qel::yamux
