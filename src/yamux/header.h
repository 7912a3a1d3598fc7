// The yamux frame header, the protocol's constants and the package's errors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace qel::yamux {

// Every frame starts with this 12-byte header, all fields big-endian:
// version (1) | type (1) | flags (2) | stream id (4) | length (4).
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

// Frame types.
enum class MsgType : std::uint8_t {
  kData = 0,          // payload of `length` bytes follows
  kWindowUpdate = 1,  // `length` is the receive-window increment
  kPing = 2,          // stream id 0, `length` is an opaque value echoed back
  kGoAway = 3,        // stream id 0, `length` is the reason code
};

// Flag bits.
inline constexpr std::uint16_t kFlagSYN = 1 << 0;  // opens a stream / asks for a ping reply
inline constexpr std::uint16_t kFlagACK = 1 << 1;  // acknowledges a stream / answers a ping
inline constexpr std::uint16_t kFlagFIN = 1 << 2;  // half-closes the sender's direction
inline constexpr std::uint16_t kFlagRST = 1 << 3;  // resets the stream at once

// GoAway reason codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtoErr = 1;
inline constexpr std::uint32_t kGoAwayInternalErr = 2;

// Each new stream may receive this much before the first window update.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  std::uint8_t version = kProtoVersion;
  MsgType type = MsgType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool Has(std::uint16_t flag) const { return (flags & flag) == flag; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Encodes h into its 12 wire bytes.
HeaderBytes EncodeHeader(const Header& h);
// Decodes 12 wire bytes (does not validate version or type).
Header DecodeHeader(ByteView b);
// Checks version and type; ErrInvalidVersion or ErrInvalidMsgType.
Error ValidateHeader(const Header& h);
// "Vsn:0 Type:1 Flags:1 StreamID:3 Length:0", for logs.
std::string HeaderString(const Header& h);

// Errors of the package (compare with qel::Is).
extern const Error& ErrInvalidVersion;          // a frame with another protocol version
extern const Error& ErrInvalidMsgType;          // a frame of an unknown type
extern const Error& ErrSessionShutdown;         // the session has been shut down
extern const Error& ErrStreamsExhausted;        // no stream ids left
extern const Error& ErrDuplicateStream;         // the peer opened a stream id in use
extern const Error& ErrRecvWindowExceeded;      // the peer sent more than the window allows
extern const Error& ErrTimeout;                 // a ping or a stream open did not complete in time
extern const Error& ErrStreamClosed;            // writing after the stream was half-closed
extern const Error& ErrUnexpectedFlag;          // a FIN in a state that cannot take one
extern const Error& ErrRemoteGoAway;            // the peer accepts no new streams
extern const Error& ErrConnectionReset;         // the stream was reset
extern const Error& ErrConnectionWriteTimeout;  // a write to the connection took too long
extern const Error& ErrKeepAliveTimeout;        // a keep-alive ping was not answered in time
extern const Error& ErrProtocol;                // the peer reported a protocol error
extern const Error& ErrRemoteInternal;          // the peer reported an internal error
extern const Error& ErrUnexpectedGoAway;        // a GoAway with an unknown reason
extern const Error& ErrInvalidStreamID;         // the peer opened a stream id of our side

}  // namespace qel::yamux
