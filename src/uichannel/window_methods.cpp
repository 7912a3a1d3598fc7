#include "uichannel/window_methods.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/clipboard.h"
#include "platform/fileattr.h"
#include "screen/capture/png.h"
#include "screen/clipboard/clipboard.h"
#include "uichannel/texture.h"
#include "uichannel/window_channel.h"

namespace qel::uichannel {
namespace {

constexpr std::uint32_t kCfBitmap = 2;
constexpr std::uint32_t kCfDib = 8;
constexpr std::uint8_t kPngMagic[4] = {0x89, 'P', 'N', 'G'};

MethodReply badArgs(std::string message) {
  return MethodReply::Failure("bad_args", std::move(message));
}

bool hasKeys(const Value& m, std::initializer_list<std::string_view> keys) {
  if (!m.Get<ValueMap>()) return false;
  for (auto k : keys) {
    if (!m.Find(k)) return false;
  }
  return true;
}

std::optional<std::uint32_t> pngFormat(platform::Clipboard& cb) {
  auto f = cb.RegisterFormat("PNG");
  if (!f) return std::nullopt;
  return *f;
}

std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<Bytes> DibToPng(ByteView dib) {
  if (dib.size() < 40) return std::nullopt;
  std::uint32_t header = le32(dib, 0);
  auto w = static_cast<std::int32_t>(le32(dib, 4));
  auto h = static_cast<std::int32_t>(le32(dib, 8));
  unsigned bits = dib[14] | dib[15] << 8;
  std::uint32_t compression = le32(dib, 16);
  std::uint32_t colors = le32(dib, 32);
  bool topDown = h < 0;
  std::int64_t height = topDown ? -static_cast<std::int64_t>(h) : h;
  if (header < 40 || header > dib.size() || w <= 0 || height <= 0 || w > 32768 || height > 32768 ||
      (bits != 24 && bits != 32) || !(compression == 0 || (compression == 3 && bits == 32))) {
    return std::nullopt;
  }
  std::uint64_t start = header + static_cast<std::uint64_t>(colors) * 4;
  if (compression == 3 && header == 40) start += 12;  // the three colour masks
  std::uint64_t stride = (static_cast<std::uint64_t>(w) * bits / 8 + 3) / 4 * 4;
  if (start + stride * static_cast<std::uint64_t>(height) > dib.size()) return std::nullopt;
  screen::RGBAImage img(screen::Rect{0, 0, w, static_cast<int>(height)});
  bool anyAlpha = false;
  for (std::int64_t y = 0; y < height; y++) {
    const std::uint8_t* src = dib.data() + start + stride * (topDown ? y : height - 1 - y);
    std::uint8_t* dst = img.Row(static_cast<int>(y));
    for (int x = 0; x < w; x++, src += bits / 8, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = bits == 32 ? src[3] : 255;
      anyAlpha = anyAlpha || (bits == 32 && src[3] != 0);
    }
  }
  // A 32-bit bitmap without any alpha is an opaque picture (screen copies leave it 0).
  if (bits == 32 && !anyAlpha) {
    for (int y = 0; y < static_cast<int>(height); y++) {
      std::uint8_t* row = img.Row(y);
      for (int x = 0; x < w; x++) row[x * 4 + 3] = 255;
    }
  }
  auto png = screen::EncodePNG(img);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::optional<CursorImage> BuildCursorImage(ByteView pixels, int w, int h, int hot_x, int hot_y) {
  if (w < 1 || w > 256 || h < 1 || h > 256) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  if (pixels.size() < n) return std::nullopt;
  CursorImage c;
  c.width = w;
  c.height = h;
  c.hot_x = std::clamp(hot_x, 0, w - 1);
  c.hot_y = std::clamp(hot_y, 0, h - 1);
  c.bgra.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n));
  c.mask_stride = (w + 15) / 16 * 2;
  c.mask.assign(static_cast<std::size_t>(c.mask_stride) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      std::uint8_t alpha = c.bgra[(static_cast<std::size_t>(y) * w + x) * 4 + 3];
      if (alpha < 16) {
        c.mask[static_cast<std::size_t>(y) * c.mask_stride + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return c;
}

WindowMethods::WindowMethods(WindowChannel& channel, WindowHost& host, FileDialogs& dialogs,
                             platform::Clipboard* clipboard, TextureRegistry& textures)
    : channel_(&channel),
      host_(host),
      dialogs_(dialogs),
      clipboard_(clipboard),
      textures_(textures) {
  channel_->SetMethodHandler([this](const MethodCall& c) { return Handle(c); });
}

WindowMethods::~WindowMethods() {
  Release();
}

const CursorImage* WindowMethods::ActiveCursor() const {
  return cursor_ ? &*cursor_ : nullptr;
}

void WindowMethods::Release() {
  if (!channel_) return;
  if (saved_) setFullscreen(Value(false));
  if (cursor_) {
    cursor_.reset();
    host_.RemoteCursorChanged();
  }
  textures_.Release();
  channel_->SetMethodHandler(nullptr);
  channel_ = nullptr;
}

MethodReply WindowMethods::Handle(const MethodCall& call) {
  const std::string& m = call.method;
  const Value& a = call.args;
  if (m == "setFullscreen") return setFullscreen(a);
  if (m == "remoteCursorRect") return remoteCursorRect(a);
  if (m == "clearRemoteCursor") {
    if (cursor_) {
      cursor_.reset();
      host_.RemoteCursorChanged();
    }
    return MethodReply::Success();
  }
  if (m == "setRemoteCursor") return setRemoteCursor(a);
  if (m == "clipboardFiles") {
    ValueList out;
    if (clipboard_ && !host_.ToolkitHoldsClipboard()) {
      for (auto& p : screen::ClipboardFiles(*clipboard_)) out.emplace_back(std::move(p));
    }
    return MethodReply::Success(std::move(out));
  }
  if (m == "clipboardProbe") return clipboardProbe();
  if (m == "clipboardImage") return clipboardImage();
  if (m == "setClipboardFiles") return setClipboardFiles(a);
  if (m == "hiddenPaths") {
    ValueList out;
    if (const ValueList* l = a.Get<ValueList>()) {
      for (const Value& e : *l) {
        const std::string* s = e.Get<std::string>();
        out.emplace_back(s && !s->empty() && platform::IsHiddenPath(std::filesystem::path(*s)));
      }
    }
    return MethodReply::Success(std::move(out));
  }
  if (m == "pickFiles") {
    ValueList out;
    for (auto& p : dialogs_.PickFiles()) out.emplace_back(std::move(p));
    return MethodReply::Success(std::move(out));
  }
  if (m == "saveFile") {
    std::string name;
    if (const Value* n = a.Find("name")) {
      if (const std::string* s = n->Get<std::string>(); s && s->size() <= 32767) name = *s;
    }
    auto p = dialogs_.SaveFile(name);
    if (!p || p->empty()) return MethodReply::Success();
    return MethodReply::Success(*p);
  }
  if (m == "createVideoTexture") {
    std::int64_t id = textures_.CreateVideoTexture();
    if (id < 0) return MethodReply::Failure("texture", "video texture was not created");
    return MethodReply::Success(id);
  }
  if (m == "updateVideoFrame") return updateVideoFrame(a);
  if (m == "pickFolder") {
    auto p = dialogs_.PickFolder();
    if (!p || p->empty()) return MethodReply::Success();
    return MethodReply::Success(*p);
  }
  if (m == "engineStatus") {
    return MethodReply::Success(
        ValueMap{{"state", Value(engine_state_)}, {"message", Value(engine_message_)}});
  }
  return MethodReply::NotImplemented();
}

void WindowMethods::SetEngineStatus(std::string state, std::string message) {
  engine_state_ = std::move(state);
  engine_message_ = std::move(message);
}

MethodReply WindowMethods::setFullscreen(const Value& arg) {
  const bool* on = arg.Get<bool>();
  if (!on) return badArgs("expected bool");
  if (*on && !saved_) {
    saved_ = host_.SavePlacement();
    host_.ShowFullscreen();
  } else if (!*on && saved_) {
    Placement p = *saved_;
    saved_.reset();
    host_.RestorePlacement(p);
  }
  return MethodReply::Success();
}

MethodReply WindowMethods::remoteCursorRect(const Value& arg) {
  if (!hasKeys(arg, {"x", "y", "w", "h"})) return badArgs("expected rect");
  std::int32_t x = IntArg(arg.Find("x")), y = IntArg(arg.Find("y"));
  std::int32_t w = IntArg(arg.Find("w")), h = IntArg(arg.Find("h"));
  // Computed in 64 bits: a rectangle reaching past the 32-bit range ends at its edge.
  auto edge = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(a) + b, INT32_MIN, INT32_MAX));
  };
  picture_ = {x, y, edge(x, w), edge(y, h)};
  host_.RemoteCursorChanged();
  return MethodReply::Success();
}

MethodReply WindowMethods::setRemoteCursor(const Value& arg) {
  const Value* px = arg.Find("pixels");
  if (!px || !px->Get<Bytes>() || !hasKeys(arg, {"width", "height", "hotX", "hotY"})) {
    return badArgs("expected cursor bitmap");
  }
  auto c =
      BuildCursorImage(*px->Get<Bytes>(), IntArg(arg.Find("width")), IntArg(arg.Find("height")),
                       IntArg(arg.Find("hotX")), IntArg(arg.Find("hotY")));
  if (c) {
    cursor_ = std::move(*c);
    host_.RemoteCursorChanged();
  }
  return MethodReply::Success();
}

MethodReply WindowMethods::clipboardProbe() {
  ValueMap out{{"seq", Value(std::int64_t{0})}, {"files", Value(false)}, {"image", Value(false)}};
  if (clipboard_ && host_.ToolkitHoldsClipboard()) {
    out["seq"] = Value(static_cast<std::int64_t>(clipboard_->SequenceNumber()));
  } else if (clipboard_) {
    platform::Clipboard& cb = *clipboard_;
    bool files = cb.IsFormatAvailable(platform::kCfHDrop);
    auto png = pngFormat(cb);
    bool picture = (png && cb.IsFormatAvailable(*png)) || cb.IsFormatAvailable(kCfDib) ||
                   cb.IsFormatAvailable(kCfBitmap);
    out["seq"] = Value(static_cast<std::int64_t>(cb.SequenceNumber()));
    out["files"] = Value(files);
    out["image"] = Value(!files && picture);
  }
  return MethodReply::Success(std::move(out));
}

MethodReply WindowMethods::clipboardImage() {
  MethodReply none = MethodReply::Success(Bytes{});
  if (!clipboard_ || host_.ToolkitHoldsClipboard()) return none;
  platform::Clipboard& cb = *clipboard_;
  if (cb.IsFormatAvailable(platform::kCfHDrop)) return none;
  auto png = pngFormat(cb);
  bool hasPng = png && cb.IsFormatAvailable(*png);
  if (!hasPng && !cb.IsFormatAvailable(kCfDib) && !cb.IsFormatAvailable(kCfBitmap)) return none;
  if (cb.Open()) return none;
  Result<Bytes> data = hasPng ? cb.GetData(*png) : Unexpected(Error("no PNG"));
  // The bitmap, as a device-independent bitmap (the clipboard converts a bitmap into one).
  Result<Bytes> dib = cb.GetData(kCfDib);
  cb.Close();
  MethodReply tooBig = MethodReply::Failure("too_big", "картинка больше 16 МБ");
  if (data) {
    if (data->size() > kClipboardImageLimit) return tooBig;
    if (data->size() > 7 && std::memcmp(data->data(), kPngMagic, 4) == 0) {
      return MethodReply::Success(std::move(*data));
    }
  }
  if (!dib) return none;
  auto encoded = DibToPng(*dib);
  if (!encoded) return none;
  if (encoded->size() > kClipboardImageLimit) return tooBig;
  return MethodReply::Success(std::move(*encoded));
}

MethodReply WindowMethods::setClipboardFiles(const Value& arg) {
  MethodReply fail = MethodReply::Failure("clipboard", "не удалось положить файлы в буфер");
  const ValueList* l = arg.Get<ValueList>();
  if (!l || !clipboard_) return fail;
  std::vector<std::string> paths;
  for (const Value& e : *l) {
    if (const std::string* s = e.Get<std::string>(); s && !s->empty()) paths.push_back(*s);
  }
  if (paths.empty()) return fail;
  if (screen::SetClipboardFiles(*clipboard_, paths)) return fail;
  return MethodReply::Success();
}

MethodReply WindowMethods::updateVideoFrame(const Value& arg) {
  const Value* prefix = arg.Find("prefix");
  if (!textures_.Registered() || !prefix || !prefix->Get<std::string>() ||
      !hasKeys(arg, {"seq", "offset", "w", "h"})) {
    return badArgs("expected a video frame slot");
  }
  auto seq = static_cast<std::uint32_t>(IntArg(arg.Find("seq")));
  auto offset = static_cast<std::uint32_t>(IntArg(arg.Find("offset")));
  if (textures_.PublishFrame(*prefix->Get<std::string>(), seq, offset, IntArg(arg.Find("w")),
                             IntArg(arg.Find("h")))) {
    return MethodReply::Failure("texture", "video frame was not published");
  }
  return MethodReply::Success();
}

void WindowMethods::ClipboardChanged() {
  if (channel_) channel_->SendEvent("clipboardChanged", Value());
}

void WindowMethods::FilesDropped(int x, int y, const std::vector<std::string>& paths) {
  if (!channel_ || !picture_.Contains(x, y)) return;
  ValueList out;
  for (std::size_t i = 0; i < paths.size() && i < kMaxDroppedFiles; i++) {
    if (!paths[i].empty()) out.emplace_back(paths[i]);
  }
  if (!out.empty()) channel_->SendEvent("filesDropped", Value(std::move(out)));
}

}  // namespace qel::uichannel
