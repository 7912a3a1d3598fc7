#include "agent2/oneshot/oneshotwindow.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/knownfolders.h"

namespace qel::agent2 {
namespace {

using platform::Canvas;
using platform::FontSpec;
using platform::MsgKind;
using platform::Rect;
using platform::RGB;
using platform::Window;
using platform::WindowMessage;

constexpr const char* kCloseText = "Закрыть доступ";
constexpr Rect kCloseRect{22, 362, 22 + 376, 362 + 42};

// The theme's fonts.
const FontSpec kFontTitle{"Segoe UI", 20, 650};
const FontSpec kFontSub{"Segoe UI", 12, 400};
const FontSpec kFontValue{"Segoe UI", 28, 650};
const FontSpec kFontButton{"Segoe UI", 15, 600};

Rect box(int x, int y, int w, int h) {
  return Rect{x, y, x + w, y + h};
}

// The window's state, shared by the window procedure and the access loop.
struct ShotState {
  std::mutex mu;
  platform::WindowSystem* ws = nullptr;  // the window's system while it runs
  std::shared_ptr<Window> hwnd;          // set once the window exists
  std::optional<std::string> status;     // none until first set
  std::function<void()> close_fn;        // run at most once
  std::string code_shown, pass_shown;    // as given; spaced when painted
};

ShotState& state() {
  static ShotState s;
  return s;
}

// The logo, made once per process on first use.
const std::optional<Bytes>& shotLogo() {
  static const std::optional<Bytes> logo = loadOneshotLogo(shotBrandPNG());
  return logo;
}

std::optional<ShotImage> decodePNG(ByteView png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  ShotImage out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

std::int64_t oneshotWndProc(Window& w, const WindowMessage& m) {
  ShotState& s = state();
  switch (m.kind) {
    case MsgKind::kDestroy:
      if (s.ws) s.ws->PostQuit();
      return 0;
    case MsgKind::kPaint:
      shotPaintWindow(*m.canvas, w.ClientRect());
      return 0;
    case MsgKind::kClose: {
      std::function<void()> fn;
      {
        std::lock_guard lk(s.mu);
        std::swap(fn, s.close_fn);
      }
      if (fn) fn();
      w.Destroy();
      return 0;
    }
    case MsgKind::kEraseBackground:
      m.canvas->FillRect(Rect{0, 0, 4000, 4000}, kShotColWhite);
      return 1;
    case MsgKind::kDrawItem:
      if (m.id != kShotIDClose) return w.DefaultProc(m);
      shotDrawClose(*m.canvas, m.item, m.selected);
      return 1;
    case MsgKind::kCommand:
      if (m.id == kShotIDClose && m.notify == platform::kButtonClicked) {
        w.SendClose();
        return 0;
      }
      return w.DefaultProc(m);
    case MsgKind::kApp:
      if (m.id == kShotWMStatus) {
        w.Invalidate();
        return 0;
      }
      if (m.id == kShotWMEnd) {
        w.SendClose();
        return 0;
      }
      return w.DefaultProc(m);
  }
  return w.DefaultProc(m);
}

// The icon file written to the temporary folder; empty when that fails.
std::filesystem::path shotIconFile() {
  ByteView ico = shotBrandICO();
  if (ico.size() <= 15) return {};
  auto temp = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  if (!temp) return {};
  auto path = *temp / "qel-oneshot-app.ico";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  if (!out) return {};
  return path;
}

}  // namespace

std::string spacedDigits(std::string_view text, int group) {
  if (group <= 0) return std::string(text);
  std::string out;
  int kept = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') continue;
    if (kept > 0 && kept % group == 0) out.push_back(' ');
    out.push_back(ch);
    ++kept;
  }
  if (kept == 0) return std::string(text);
  return out;
}

Rect shotWindowRect(const Rect& work_area, const Rect& screen, int outer_w, int outer_h) {
  Rect work = work_area;
  if (work.Empty()) work = Rect{0, 0, screen.Width(), screen.Height()};
  int x = std::max(work.left + (work.Width() - outer_w) / 2, work.left);
  int y = std::max(work.top + (work.Height() - outer_h) / 2, work.top);
  return Rect{x, y, x + outer_w, y + outer_h};
}

Rect shotContentBounds(const ShotImage& img) {
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.At(x, y);
      bool near_black = p[0] <= 23 && p[1] <= 23 && p[2] <= 23;
      if (p[3] < 32 || near_black) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return Rect{0, 0, img.width, img.height};
  return Rect{x0, y0, x1 + 1, y1 + 1};
}

ShotImage shotScaleBox(const ShotImage& img, int width, int height) {
  ShotImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  if (img.width <= 0 || img.height <= 0 || width <= 0 || height <= 0) return out;
  const double sx = double(img.width) / width, sy = double(img.height) / height;
  for (int ty = 0; ty < height; ++ty) {
    const double fy0 = ty * sy, fy1 = (ty + 1) * sy;
    for (int tx = 0; tx < width; ++tx) {
      const double fx0 = tx * sx, fx1 = (tx + 1) * sx;
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (int y = int(fy0); y < img.height && y < fy1; ++y) {
        const double wy = std::min(fy1, y + 1.0) - std::max(fy0, double(y));
        if (wy <= 0) continue;
        for (int x = int(fx0); x < img.width && x < fx1; ++x) {
          const double wx = std::min(fx1, x + 1.0) - std::max(fx0, double(x));
          if (wx <= 0) continue;
          const std::uint8_t* p = img.At(x, y);
          for (int c = 0; c < 4; ++c) acc[c] += p[c] * wx * wy;
          area += wx * wy;
        }
      }
      std::uint8_t* q = out.At(tx, ty);
      for (int c = 0; c < 4; ++c) {
        q[c] = static_cast<std::uint8_t>(
            std::clamp(std::lround(area > 0 ? acc[c] / area : 0.0), 0L, 255L));
      }
    }
  }
  return out;
}

std::optional<Bytes> loadOneshotLogo(ByteView png) {
  auto decoded = decodePNG(png);
  if (!decoded) return std::nullopt;
  ShotImage img = std::move(*decoded);
  // Faint and near-black pixels are background.
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.At(x, y);
      if (p[3] < 16 || (p[0] < 24 && p[1] < 24 && p[2] < 24)) p[0] = p[1] = p[2] = p[3] = 0;
    }
  }
  // Over opaque white.
  ShotImage white = img;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      std::uint8_t* p = white.At(x, y);
      const int a = p[3];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
      p[3] = 255;
    }
  }
  Rect b = shotContentBounds(img);
  if (b.Width() > 8 && b.Height() > 8) {
    const int margin = std::max(2, b.Width() / 18);
    b = Rect{b.left - margin, b.top - margin, b.right + margin, b.bottom + margin}.Intersect(
        Rect{0, 0, img.width, img.height});
    ShotImage crop{b.Width(), b.Height(),
                   std::vector<std::uint8_t>(std::size_t(b.Width()) * b.Height() * 4)};
    for (int y = 0; y < crop.height; ++y) {
      std::copy_n(white.At(b.left, b.top + y), std::size_t(crop.width) * 4, crop.At(0, y));
    }
    white = std::move(crop);
  }
  ShotImage scaled = shotScaleBox(white, kShotLogoN, kShotLogoN);
  Bytes bgrx(std::size_t(kShotLogoN) * kShotLogoN * 4);
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = scaled.rgba[i + 2];
    bgrx[i + 1] = scaled.rgba[i + 1];
    bgrx[i + 2] = scaled.rgba[i];
    bgrx[i + 3] = 255;
  }
  return bgrx;
}

void setOneshotStatus(std::string text) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lk(state().mu);
    state().status = std::move(text);
    w = state().hwnd;
  }
  if (w) w->Post(kShotWMStatus);
}

std::optional<std::string> oneshotStatus() {
  std::lock_guard lk(state().mu);
  return state().status;
}

void clearOneshotStatus() {
  std::lock_guard lk(state().mu);
  state().status.reset();
}

void shotPaintWindow(Canvas& c, const Rect& client) {
  std::string code, pass, status;
  {
    std::lock_guard lk(state().mu);
    code = state().code_shown;
    pass = state().pass_shown;
    status = state().status.value_or(std::string(kOneshotConnecting));
  }
  using platform::kTextEndEllipsis;
  using platform::kTextSingleLine;
  using platform::kTextVCenter;
  using platform::kTextWordBreak;
  const int W = client.Width() < 244 ? 200 : client.Width() - 44;
  c.FillRect(client, kShotColWhite);
  if (const auto& logo = shotLogo()) {
    c.Image(22, 18, kShotLogoN, kShotLogoN, *logo);
  } else {
    c.RoundRect(box(22, 18, 40, 40), 8, kShotColLogo, kShotColLogo);
  }
  c.Text(box(72, 16, W - 50, 26), kShotTitle, kFontTitle, kShotColInk,
         kTextSingleLine | kTextVCenter);
  c.Text(box(72, 40, W - 50, 18), "Разовый доступ", kFontSub, kShotColMuted,
         kTextSingleLine | kTextEndEllipsis);
  c.Text(box(22, 72, W, 36), "Сообщите код и пароль. Закрытие окна завершает доступ.", kFontSub,
         kShotColMuted, kTextWordBreak);
  auto field = [&](int top, const char* label, const std::string& value) {
    c.Text(box(22, top, W, 18), label, kFontSub, kShotColMuted, kTextSingleLine);
    c.RoundRect(box(22, top + 20, W, 64), 16, kShotColInput, kShotColWhite);
    c.Text(box(38, top + 20, W - 32, 64), spacedDigits(value, 3), kFontValue, kShotColInk,
           kTextSingleLine | kTextVCenter);
  };
  field(116, "Код", code);
  field(212, "Пароль", pass);
  c.RoundRect(box(22, 312, W, 36), 16, kShotColStatus, kShotColStatus);
  RGB dot = status.starts_with("В сети") ? kShotColOnline : kShotColWait;
  c.Ellipse(box(36, 326, 8, 8), dot, dot);
  c.Text(box(50, 312, W - 40, 36), status, kFontSub, kShotColInk,
         kTextSingleLine | kTextVCenter | kTextEndEllipsis);
}

void shotDrawClose(Canvas& c, const Rect& item, bool pressed) {
  c.FillRect(item, kShotColWhite);
  RGB col = pressed ? kShotColInput : kShotColLine;
  c.RoundRect(item, 16, col, col);
  c.Text(item, kCloseText, kFontButton, kShotColInk,
         platform::kTextCenter | platform::kTextVCenter | platform::kTextSingleLine);
}

void runOneshotWindow(platform::WindowSystem& ws, const OneshotCreds& creds,
                      std::function<void()> close_action, const Context& stop) {
  ShotState& s = state();
  {
    std::lock_guard lk(s.mu);
    s.ws = &ws;
    s.close_fn = std::move(close_action);
    s.code_shown = creds.code;
    s.pass_shown = creds.password;
  }
  (void)shotLogo();
  Rect outer = ws.OuterRect(kShotClientW, kShotClientH);
  Rect pos = shotWindowRect(ws.WorkArea(), ws.PrimaryScreen(), outer.Width(), outer.Height());
  auto w = ws.NewWindow({.class_name = kShotClass,
                         .title = kShotTitle,
                         .outer = pos,
                         .background = kShotColWhite,
                         .proc = oneshotWndProc});
  if (!w) {
    oneshotAlert(ws, "Не удалось открыть окно разового доступа.");
    std::function<void()> fn;
    {
      std::lock_guard lk(s.mu);
      std::swap(fn, s.close_fn);
    }
    if (fn) fn();
    return;
  }
  {
    std::lock_guard lk(s.mu);
    s.hwnd = *w;
  }
  if (auto ico = shotIconFile(); !ico.empty()) (void)(*w)->SetIcon(ico);
  (void)(*w)->AddButton({.id = kShotIDClose,
                         .text = kCloseText,
                         .rect = kCloseRect,
                         .font = kFontButton,
                         .owner_draw = true,
                         .tab_stop = true});
  (*w)->Show();
  // Posted: the close runs on the window's thread, whichever thread ends stop.
  ScopedAfterFunc on_stop(stop, [win = *w] { win->Post(kShotWMEnd); });
  // The loop ends with the quit message that destroying the window posts.
  ws.RunLoop();
  std::lock_guard lk(s.mu);
  s.hwnd.reset();
  s.ws = nullptr;
}

void oneshotAlert(platform::WindowSystem& ws, const std::string& text) {
  ws.Alert(kShotTitle, text);
}

int runOneshot(platform::WindowSystem& ws, const std::string& server_flag, bool allow_insecure,
               const OneshotRun& run) {
  OneshotStart start = startOneshot(server_flag, allow_insecure, run);
  if (start.held_elsewhere) {
    oneshotAlert(ws, "Разовый доступ уже запущен.");
    return 0;
  }
  const std::string& hostname = start.hostname;
  const Result<OneshotOpened>& opened = start.opened;
  if (!opened) {
    oneshotAlert(ws, "Не удалось получить код:\n" + opened.error().Message());
    return 0;
  }
  const OneshotCreds& creds = opened->creds;
  Logger log = oneshotLogger();
  // The prompts and notices of the access log through the default logger.
  SetDefaultLogger(log);
  log.Info(
      "oneshot open",
      {{"server", opened->server}, {"code", maskedCode(creds.code)}, {"device", creds.device_id}});
  auto [ctx, cancel] = WithCancel(Context());
  setOneshotStatus(std::string(kOneshotConnecting));
  OneshotLoopArgs la{opened->server, creds.token, hostname, opened->insecure,
                     [](const std::string& s) { setOneshotStatus(s); }};
  std::jthread loop([&, ctx = ctx] { runOneshotLoop(ctx, log, la, run); });
  runOneshotWindow(
      ws, creds,
      [&, cancel = cancel] {
        (void)waitAnswersSent(run.close_limit);
        cancel();
        closeOneshotSession(log, opened->server, creds.token, opened->insecure, run.close_limit);
      },
      run.stop);
  // A loop that ended without a close leaves the access open on the server.
  cancel();
  loop.join();
  return 0;
}

}  // namespace qel::agent2
