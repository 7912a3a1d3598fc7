#include "screen/protocol/records.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/fields.h"
#include "base/json.h"

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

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
// A byte field: a number above 255 leaves it at its zero value too.
void read(const nlohmann::json& obj, std::string_view key, std::uint8_t& out) {
  unsigned v = out;
  read(obj, key, v);
  if (v <= 0xFF) out = static_cast<std::uint8_t>(v);
}

// Every record's fields in wire order; both directions walk these tables.
constexpr auto kHostStatusFields = std::tuple{
    MakeField("state", &HostStatus::State, Put::kAlways),
    MakeField("desktop", &HostStatus::Desktop),
    MakeField("hint", &HostStatus::Hint),
};

constexpr auto kCapabilitiesFields = std::tuple{
    MakeField("protocol_version", &Capabilities::ProtocolVersion, Put::kAlways),
    MakeField("role", &Capabilities::Role),
    MakeField("codecs", &Capabilities::Codecs),
    MakeField("capture_backends", &Capabilities::CaptureBackends),
    MakeField("features", &Capabilities::Features),
    MakeField("selected_backend", &Capabilities::SelectedBackend),
    MakeField("selected_codec", &Capabilities::SelectedCodec),
};

constexpr auto kFrameV2Fields = std::tuple{
    MakeField("seq", &FrameV2Meta::Seq, Put::kAlways),
    MakeField("codec", &FrameV2Meta::Codec, Put::kAlways),
    MakeField("width", &FrameV2Meta::Width, Put::kAlways),
    MakeField("height", &FrameV2Meta::Height, Put::kAlways),
    MakeField("view_w", &FrameV2Meta::ViewW),
    MakeField("view_h", &FrameV2Meta::ViewH),
    MakeField("backend", &FrameV2Meta::Backend),
    MakeField("keyframe", &FrameV2Meta::Keyframe),
    MakeField("timestamp_us", &FrameV2Meta::TimestampUS),
    MakeField("avc_codec", &FrameV2Meta::AvcCodec),
    MakeField("avcc", &FrameV2Meta::AvcC),
};

constexpr auto kInputAckFields = std::tuple{
    MakeField("seq", &InputAck::Seq, Put::kAlways),
    MakeField("applied", &InputAck::Applied, Put::kAlways),
    MakeField("x", &InputAck::X),
    MakeField("y", &InputAck::Y),
    MakeField("reason", &InputAck::Reason),
    MakeField("timestamp_ms", &InputAck::Timestamp),
};

constexpr auto kStreamStatsFields = std::tuple{
    MakeField("backend", &StreamStatsMessage::Backend, Put::kAlways),
    MakeField("codec", &StreamStatsMessage::Codec),
    MakeField("frame_width", &StreamStatsMessage::FrameWidth, Put::kAlways),
    MakeField("frame_height", &StreamStatsMessage::FrameHeight, Put::kAlways),
    MakeField("jpeg_quality", &StreamStatsMessage::JPEGQuality, Put::kAlways),
    MakeField("target_fps", &StreamStatsMessage::TargetFPS, Put::kAlways),
    MakeField("actual_fps", &StreamStatsMessage::ActualFPS, Put::kAlways),
    MakeField("mbps", &StreamStatsMessage::Mbps, Put::kAlways),
    MakeField("avg_frame_kb", &StreamStatsMessage::AvgFrameKB, Put::kAlways),
    MakeField("capture_ms", &StreamStatsMessage::CaptureMS, Put::kAlways),
    MakeField("resize_ms", &StreamStatsMessage::ResizeMS, Put::kAlways),
    MakeField("encode_ms", &StreamStatsMessage::EncodeMS, Put::kAlways),
    MakeField("send_ms", &StreamStatsMessage::SendMS, Put::kAlways),
    MakeField("skipped", &StreamStatsMessage::Skipped),
    MakeField("held", &StreamStatsMessage::Held),
};

constexpr auto kCursorFields = std::tuple{
    MakeField("kind", &CursorMessage::Kind, Put::kAlways),
    MakeField("css", &CursorMessage::CSS, Put::kAlways),
    MakeField("png", &CursorMessage::PNG),
    MakeField("hot_x", &CursorMessage::HotX),
    MakeField("hot_y", &CursorMessage::HotY),
};

constexpr auto kTaskWindowFields = std::tuple{
    MakeField("id", &TaskWindow::ID, Put::kAlways),
    MakeField("title", &TaskWindow::Title, Put::kAlways),
    MakeField("app", &TaskWindow::App),
    MakeField("icon", &TaskWindow::Icon),
};

constexpr auto kStartAppFields = std::tuple{
    MakeField("name", &StartApp::Name, Put::kAlways),
    MakeField("path", &StartApp::Path, Put::kAlways),
    MakeField("icon", &StartApp::Icon),
};

// The record as one JSON object: fields in table order, empty optional ones left out.
template <class R, class Table>
json toJSON(const R& r, const Table& table) {
  json j = json::object();
  ForEachField(table, [&](const auto& f) {
    const auto& v = r.*f.member;
    if (f.put == Put::kAlways || v != std::remove_cvref_t<decltype(v)>{}) j[f.key] = v;
  });
  return j;
}

template <class R, class Table>
Bytes encode(const R& r, const Table& table) {
  return dump(toJSON(r, table));
}

template <class R, class Table>
R fromJSON(const nlohmann::json& obj, const Table& table) {
  R r;
  ForEachField(table, [&](const auto& f) { read(obj, f.key, r.*f.member); });
  return r;
}

// The record read from a payload; all zero when the payload is not a JSON object.
template <class R, class Table>
R decode(ByteView b, const Table& table) {
  auto obj = parseObject(b);
  if (!obj) return R{};
  return fromJSON<R>(*obj, table);
}

// {"<key>": [records]}.
template <class R, class Table>
Bytes encodeList(const char* key, const std::vector<R>& records, const Table& table) {
  json list = json::array();
  for (const auto& r : records) list.push_back(toJSON(r, table));
  json j = json::object();
  j[key] = std::move(list);
  return dump(j);
}

Bytes frameV2(ByteView sample, const FrameV2Meta& meta, bool browser) {
  Bytes head = encode(meta, kFrameV2Fields);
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
  return encode(HostStatus{std::string(state), std::string(desktop), std::string(hint)},
                kHostStatusFields);
}

HostStatus DecodeHostStatus(ByteView b) {
  return decode<HostStatus>(b, kHostStatusFields);
}

Bytes EncodeCapabilities(const Capabilities& c) {
  Capabilities out = c;
  if (out.ProtocolVersion == 0) out.ProtocolVersion = ScreenProtocolVersion;
  return encode(out, kCapabilitiesFields);
}

Capabilities DecodeCapabilities(ByteView b) {
  return decode<Capabilities>(b, kCapabilitiesFields);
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
  if (auto obj = parseObject(b.subspan(2, h))) f.meta = fromJSON<FrameV2Meta>(*obj, kFrameV2Fields);
  f.sample = b.subspan(2 + h);
  return f;
}

Bytes EncodeInputAck(const InputAck& a, const Clock& clock) {
  InputAck out = a;
  if (out.Timestamp == 0) {
    out.Timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
            .count();
  }
  return encode(out, kInputAckFields);
}

InputAck DecodeInputAck(ByteView b) {
  return decode<InputAck>(b, kInputAckFields);
}

Bytes EncodeStreamStats(const StreamStatsMessage& s) {
  return encode(s, kStreamStatsFields);
}

StreamStatsMessage DecodeStreamStats(ByteView b) {
  return decode<StreamStatsMessage>(b, kStreamStatsFields);
}

Bytes EncodeCursorMessage(const CursorMessage& c) {
  CursorMessage out = c;
  if (out.CSS.empty()) out.CSS = CursorKindName(out.Kind);
  return encode(out, kCursorFields);
}

CursorMessage DecodeCursorMessage(ByteView b) {
  CursorMessage c;
  if (b.empty()) {
    c.CSS = CursorKindName(0);
    return c;
  }
  if (b[0] == '{') {
    if (auto obj = parseObject(b)) {
      c = fromJSON<CursorMessage>(*obj, kCursorFields);
      if (c.CSS.empty()) c.CSS = CursorKindName(c.Kind);
      return c;
    }
  }
  c.Kind = b[0];
  c.CSS = CursorKindName(c.Kind);
  return c;
}

Bytes EncodeWindowList(const std::vector<TaskWindow>& windows) {
  return encodeList("windows", windows, kTaskWindowFields);
}

Bytes EncodeStartMenu(const std::vector<StartApp>& apps) {
  return encodeList("apps", apps, kStartAppFields);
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

Bytes EncodeHello(int width, int height) {
  Bytes b;
  PutU16(b, static_cast<std::uint16_t>(width));
  PutU16(b, static_cast<std::uint16_t>(height));
  return b;
}

Bytes EncodeJPEGFrame(int width, int height, ByteView jpeg) {
  Bytes b;
  b.reserve(jpeg.size() + 4);
  PutU16(b, static_cast<std::uint16_t>(width));
  PutU16(b, static_cast<std::uint16_t>(height));
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

}  // namespace qel::screen
