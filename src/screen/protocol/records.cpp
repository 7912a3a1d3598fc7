#include "screen/protocol/records.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "screen/protocol/types.h"

namespace qel::screen {

namespace {

using json = nlohmann::ordered_json;

Bytes dump(const json& j) {
  std::string s = DumpJson(j);
  return Bytes(s.begin(), s.end());
}

// The payload as a JSON object, or nothing when it is not one.
std::optional<nlohmann::json> parseObject(ByteView b) {
  auto j = ParseJson(AsString(b));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Reads one field; a value of the wrong type leaves the field at its zero value.
template <class T>
void read(const nlohmann::json& obj, std::string_view key, T& out) {
  T v = out;
  if (!ReadField(obj, key, v)) out = std::move(v);
}

void putIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putIfNotEmpty(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void putIfNotZero(json& j, const char* key, T v) {
  if (v != T{}) j[key] = v;
}

json frameV2Head(const FrameV2Meta& m) {
  json j = json::object();
  j["seq"] = m.Seq;
  j["codec"] = m.Codec;
  j["width"] = m.Width;
  j["height"] = m.Height;
  putIfNotZero(j, "view_w", m.ViewW);
  putIfNotZero(j, "view_h", m.ViewH);
  putIfNotEmpty(j, "backend", m.Backend);
  putIfNotZero(j, "keyframe", m.Keyframe);
  putIfNotZero(j, "timestamp_us", m.TimestampUS);
  putIfNotEmpty(j, "avc_codec", m.AvcCodec);
  putIfNotEmpty(j, "avcc", m.AvcC);
  return j;
}

FrameV2Meta frameV2FromJSON(const nlohmann::json& obj) {
  FrameV2Meta m;
  read(obj, "seq", m.Seq);
  read(obj, "codec", m.Codec);
  read(obj, "width", m.Width);
  read(obj, "height", m.Height);
  read(obj, "view_w", m.ViewW);
  read(obj, "view_h", m.ViewH);
  read(obj, "backend", m.Backend);
  read(obj, "keyframe", m.Keyframe);
  read(obj, "timestamp_us", m.TimestampUS);
  read(obj, "avc_codec", m.AvcCodec);
  read(obj, "avcc", m.AvcC);
  return m;
}

Bytes frameV2(ByteView sample, const FrameV2Meta& meta, bool browser) {
  Bytes head = dump(frameV2Head(meta));
  std::size_t h = std::min<std::size_t>(head.size(), 0xFFFF);
  Bytes out;
  out.reserve((browser ? 1 : 0) + 2 + h + sample.size());
  if (browser) out.push_back(20);
  out.push_back(static_cast<std::uint8_t>(h >> 8));
  out.push_back(static_cast<std::uint8_t>(h));
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(h));
  out.insert(out.end(), sample.begin(), sample.end());
  return out;
}

}  // namespace

std::string_view CursorKindName(std::uint8_t kind) {
  static constexpr std::string_view kNames[] = {
      "default",   "text", "wait",        "crosshair", "nwse-resize", "nesw-resize", "ew-resize",
      "ns-resize", "move", "not-allowed", "pointer",   "progress",    "help",        "none"};
  if (kind < std::size(kNames)) return kNames[kind];
  return "default";
}

Bytes EncodeHostStatus(std::string_view state, std::string_view desktop, std::string_view hint) {
  json j = json::object();
  j["state"] = std::string(state);
  if (!desktop.empty()) j["desktop"] = std::string(desktop);
  if (!hint.empty()) j["hint"] = std::string(hint);
  return dump(j);
}

HostStatus DecodeHostStatus(ByteView b) {
  HostStatus s;
  auto obj = parseObject(b);
  if (!obj) return s;
  read(*obj, "state", s.State);
  read(*obj, "desktop", s.Desktop);
  read(*obj, "hint", s.Hint);
  return s;
}

Bytes EncodeCapabilities(const Capabilities& c) {
  json j = json::object();
  j["protocol_version"] = c.ProtocolVersion == 0 ? ScreenProtocolVersion : c.ProtocolVersion;
  putIfNotEmpty(j, "role", c.Role);
  putIfNotEmpty(j, "codecs", c.Codecs);
  putIfNotEmpty(j, "capture_backends", c.CaptureBackends);
  putIfNotEmpty(j, "features", c.Features);
  putIfNotEmpty(j, "selected_backend", c.SelectedBackend);
  putIfNotEmpty(j, "selected_codec", c.SelectedCodec);
  return dump(j);
}

Capabilities DecodeCapabilities(ByteView b) {
  Capabilities c;
  auto obj = parseObject(b);
  if (!obj) return c;
  read(*obj, "protocol_version", c.ProtocolVersion);
  read(*obj, "role", c.Role);
  read(*obj, "codecs", c.Codecs);
  read(*obj, "capture_backends", c.CaptureBackends);
  read(*obj, "features", c.Features);
  read(*obj, "selected_backend", c.SelectedBackend);
  read(*obj, "selected_codec", c.SelectedCodec);
  return c;
}

Bytes EncodeFrameV2(ByteView sample, const FrameV2Meta& meta) {
  return frameV2(sample, meta, false);
}

Bytes EncodeBrowserFrameV2(ByteView sample, const FrameV2Meta& meta) {
  return frameV2(sample, meta, true);
}

FrameV2 DecodeFrameV2(ByteView b) {
  FrameV2 f;
  if (b.size() < 2) return f;
  std::size_t h = (std::size_t{b[0]} << 8) | b[1];
  if (b.size() < 2 + h) return f;
  if (auto obj = parseObject(b.subspan(2, h))) f.meta = frameV2FromJSON(*obj);
  f.sample = b.subspan(2 + h);
  return f;
}

Bytes EncodeInputAck(const InputAck& a, const Clock& clock) {
  std::int64_t ts = a.Timestamp;
  if (ts == 0) {
    ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
             .count();
  }
  json j = json::object();
  j["seq"] = a.Seq;
  j["applied"] = a.Applied;
  putIfNotZero(j, "x", a.X);
  putIfNotZero(j, "y", a.Y);
  putIfNotEmpty(j, "reason", a.Reason);
  putIfNotZero(j, "timestamp_ms", ts);
  return dump(j);
}

InputAck DecodeInputAck(ByteView b) {
  InputAck a;
  auto obj = parseObject(b);
  if (!obj) return a;
  read(*obj, "seq", a.Seq);
  read(*obj, "applied", a.Applied);
  read(*obj, "x", a.X);
  read(*obj, "y", a.Y);
  read(*obj, "reason", a.Reason);
  read(*obj, "timestamp_ms", a.Timestamp);
  return a;
}

Bytes EncodeStreamStats(const StreamStatsMessage& s) {
  json j = json::object();
  j["backend"] = s.Backend;
  putIfNotEmpty(j, "codec", s.Codec);
  j["frame_width"] = s.FrameWidth;
  j["frame_height"] = s.FrameHeight;
  j["jpeg_quality"] = s.JPEGQuality;
  j["target_fps"] = s.TargetFPS;
  j["actual_fps"] = s.ActualFPS;
  j["mbps"] = s.Mbps;
  j["avg_frame_kb"] = s.AvgFrameKB;
  j["capture_ms"] = s.CaptureMS;
  j["resize_ms"] = s.ResizeMS;
  j["encode_ms"] = s.EncodeMS;
  j["send_ms"] = s.SendMS;
  putIfNotZero(j, "skipped", s.Skipped);
  putIfNotZero(j, "held", s.Held);
  return dump(j);
}

StreamStatsMessage DecodeStreamStats(ByteView b) {
  StreamStatsMessage s;
  auto obj = parseObject(b);
  if (!obj) return s;
  read(*obj, "backend", s.Backend);
  read(*obj, "codec", s.Codec);
  read(*obj, "frame_width", s.FrameWidth);
  read(*obj, "frame_height", s.FrameHeight);
  read(*obj, "jpeg_quality", s.JPEGQuality);
  read(*obj, "target_fps", s.TargetFPS);
  read(*obj, "actual_fps", s.ActualFPS);
  read(*obj, "mbps", s.Mbps);
  read(*obj, "avg_frame_kb", s.AvgFrameKB);
  read(*obj, "capture_ms", s.CaptureMS);
  read(*obj, "resize_ms", s.ResizeMS);
  read(*obj, "encode_ms", s.EncodeMS);
  read(*obj, "send_ms", s.SendMS);
  read(*obj, "skipped", s.Skipped);
  read(*obj, "held", s.Held);
  return s;
}

Bytes EncodeCursorMessage(const CursorMessage& c) {
  json j = json::object();
  j["kind"] = c.Kind;
  j["css"] = c.CSS.empty() ? std::string(CursorKindName(c.Kind)) : c.CSS;
  putIfNotEmpty(j, "png", c.PNG);
  putIfNotZero(j, "hot_x", c.HotX);
  putIfNotZero(j, "hot_y", c.HotY);
  return dump(j);
}

CursorMessage DecodeCursorMessage(ByteView b) {
  CursorMessage c;
  if (b.empty()) {
    c.CSS = CursorKindName(0);
    return c;
  }
  if (b[0] == '{') {
    if (auto obj = parseObject(b)) {
      unsigned kind = 0;
      read(*obj, "kind", kind);
      if (kind <= 0xFF) c.Kind = static_cast<std::uint8_t>(kind);
      read(*obj, "css", c.CSS);
      read(*obj, "png", c.PNG);
      read(*obj, "hot_x", c.HotX);
      read(*obj, "hot_y", c.HotY);
      if (c.CSS.empty()) c.CSS = CursorKindName(c.Kind);
      return c;
    }
  }
  c.Kind = b[0];
  c.CSS = CursorKindName(c.Kind);
  return c;
}

Bytes EncodeWindowList(const std::vector<TaskWindow>& windows) {
  json list = json::array();
  for (const auto& w : windows) {
    json e = json::object();
    e["id"] = w.ID;
    e["title"] = w.Title;
    putIfNotEmpty(e, "app", w.App);
    putIfNotEmpty(e, "icon", w.Icon);
    list.push_back(std::move(e));
  }
  json j = json::object();
  j["windows"] = std::move(list);
  return dump(j);
}

Bytes EncodeStartMenu(const std::vector<StartApp>& apps) {
  json list = json::array();
  for (const auto& a : apps) {
    json e = json::object();
    e["name"] = a.Name;
    e["path"] = a.Path;
    putIfNotEmpty(e, "icon", a.Icon);
    list.push_back(std::move(e));
  }
  json j = json::object();
  j["apps"] = std::move(list);
  return dump(j);
}

Bytes EncodePicture(std::uint64_t handle) {
  json j = json::object();
  j["id"] = std::to_string(handle);
  return dump(j);
}

std::uint64_t DecodeSelectWindow(ByteView b) {
  std::string_view s = AsString(b);
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace qel::screen
