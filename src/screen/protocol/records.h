// JSON records carried by screen stream messages, with their encoders and decoders, and the two
// binary payloads of a picture's size (hello and a whole JPEG frame).
// Encoders write compact JSON in a fixed field order, leaving out the fields marked optional when
// they are empty. Decoders match keys without regard to case, ignore unknown keys and leave a
// field at its zero value when it is missing or of the wrong type; a payload that is not a JSON
// object reads as all zero. Every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io.h"

namespace qel::screen {

// Capabilities (MsgCapabilities, 19).
struct Capabilities {
  int ProtocolVersion = 0;                   // "protocol_version", always (0 is written as 2)
  std::string Role;                          // "role": "host" or "viewer"
  std::vector<std::string> Codecs;           // "codecs": "h264", "jpeg"
  std::vector<std::string> CaptureBackends;  // "capture_backends"
  std::vector<std::string> Features;         // "features"
  std::string SelectedBackend;               // "selected_backend"
  std::string SelectedCodec;                 // "selected_codec"
  bool operator==(const Capabilities&) const = default;
};

// HostStatus (MsgHostStatus, 18).
struct HostStatus {
  std::string State;    // "state", always
  std::string Desktop;  // "desktop"
  std::string Hint;     // "hint"
  bool operator==(const HostStatus&) const = default;
};

// InputAck (MsgInputAck, 21).
struct InputAck {
  std::uint64_t Seq = 0;       // "seq", always
  bool Applied = false;        // "applied", always
  std::int64_t X = 0, Y = 0;   // "x", "y"
  std::string Reason;          // "reason"
  std::int64_t Timestamp = 0;  // "timestamp_ms", Unix milliseconds
  bool operator==(const InputAck&) const = default;
};

// CursorMessage (MsgCursor, 23).
struct CursorMessage {
  std::uint8_t Kind = 0;            // "kind", always
  std::string CSS;                  // "css", always (the kind's name when empty)
  std::string PNG;                  // "png": base64 of a PNG of the cursor
  std::int64_t HotX = 0, HotY = 0;  // "hot_x", "hot_y"
  bool operator==(const CursorMessage&) const = default;
};

// FrameV2Meta: the JSON head of an H.264 frame (MsgFrameV2, 20).
struct FrameV2Meta {
  std::uint64_t Seq = 0;               // "seq", always
  std::string Codec;                   // "codec", always
  std::int64_t Width = 0, Height = 0;  // "width", "height", always
  std::int64_t ViewW = 0, ViewH = 0;   // "view_w", "view_h"
  std::string Backend;                 // "backend"
  bool Keyframe = false;               // "keyframe"
  std::int64_t TimestampUS = 0;        // "timestamp_us"
  std::string AvcCodec;                // "avc_codec"
  std::string AvcC;                    // "avcc": base64 with padding
  bool operator==(const FrameV2Meta&) const = default;
};

// StreamStatsMessage (MsgStreamStats, 22).
struct StreamStatsMessage {
  std::string Backend;  // "backend", always
  std::string Codec;    // "codec"
  std::int64_t FrameWidth = 0, FrameHeight = 0, JPEGQuality = 0, TargetFPS = 0;  // always
  double ActualFPS = 0, Mbps = 0, AvgFrameKB = 0, CaptureMS = 0, ResizeMS = 0, EncodeMS = 0,
         SendMS = 0;         // always
  std::int64_t Skipped = 0;  // "skipped"
  bool Held = false;         // "held"
  bool operator==(const StreamStatsMessage&) const = default;
};

// One taskbar window of MsgWindows (26).
struct TaskWindow {
  std::string ID;     // "id": window handle as decimal text, always
  std::string Title;  // "title", always
  std::string App;    // "app"
  std::string Icon;   // "icon": base64 PNG
  bool operator==(const TaskWindow&) const = default;
};

// One start-menu entry of MsgStartMenu (29).
struct StartApp {
  std::string Name;  // "name", always
  std::string Path;  // "path", always
  std::string Icon;  // "icon": base64 PNG
  bool operator==(const StartApp&) const = default;
};

// The CSS name of a cursor kind ("default" for kinds without one).
std::string_view CursorKindName(std::uint8_t kind);

Bytes EncodeHostStatus(std::string_view state, std::string_view desktop, std::string_view hint);
HostStatus DecodeHostStatus(ByteView b);

Bytes EncodeCapabilities(const Capabilities& c);
Capabilities DecodeCapabilities(ByteView b);

// The H.264 envelope: u16 head length, FrameV2Meta JSON, then the sample.
Bytes EncodeFrameV2(ByteView sample, const FrameV2Meta& meta);
// The same with the leading byte 20, as the viewer page receives it.
Bytes EncodeBrowserFrameV2(ByteView sample, const FrameV2Meta& meta);
struct FrameV2 {
  ByteView sample;  // points into the decoded payload
  FrameV2Meta meta;
};
FrameV2 DecodeFrameV2(ByteView b);

// Fills in the wall-clock time in Unix milliseconds when the ack's Timestamp is 0.
Bytes EncodeInputAck(const InputAck& a, const Clock& clock = RealClock());
InputAck DecodeInputAck(ByteView b);

Bytes EncodeStreamStats(const StreamStatsMessage& s);
StreamStatsMessage DecodeStreamStats(ByteView b);

Bytes EncodeCursorMessage(const CursorMessage& c);
CursorMessage DecodeCursorMessage(ByteView b);

// {"windows": [...]}.
Bytes EncodeWindowList(const std::vector<TaskWindow>& windows);
// {"apps": [...]}.
Bytes EncodeStartMenu(const std::vector<StartApp>& apps);
// {"id": handle as decimal text}.
Bytes EncodePicture(std::uint64_t handle);
// A window handle given as decimal text (MsgSelectWindow, MsgCloseWindow); 0 when empty or
// unreadable.
std::uint64_t DecodeSelectWindow(ByteView b);

// Hello (MsgHello, 4): u16 width, u16 height of the display.
Bytes EncodeHello(int width, int height);
// A whole frame (MsgFrame, 1): u16 width, u16 height, then the JPEG.
Bytes EncodeJPEGFrame(int width, int height, ByteView jpeg);

}  // namespace qel::screen
