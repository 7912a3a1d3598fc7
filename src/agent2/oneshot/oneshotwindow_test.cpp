// The one-shot window on the scriptable window system: spaced digits, position, logo bounds and
// scaling, the painted layout and its status dot, the close action and the alerts.
#include <gtest/gtest.h>

#include "agent2/oneshot/oneshotwindow.h"

#include <thread>
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "platform/fake/fake_window.h"
#include "platform/namedmutex.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

using platform::DrawOp;
using platform::FakeWindow;
using platform::FakeWindowSystem;
using platform::MsgKind;
using platform::Rect;
using platform::RGB;

TEST(OneshotWindow, SpacedDigits) {
  struct Case {
    std::string text;
    int group;
    std::string want;
  } cases[] = {
      {"123456789", 3, "123 456 789"},
      {"654321", 3, "654 321"},
      {"1234567", 3, "123 456 7"},
      {"12-34 5a6", 3, "123 456"},
      {"abc", 3, "abc"},
      {"", 3, ""},
      {"123456", 0, "123456"},
      {"12 34", -1, "12 34"},
      {"1", 3, "1"},
      {"1234", 2, "12 34"},
      {"١٢٣", 3, "١٢٣"},  // no ASCII digits: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(spacedDigits(c.text, c.group), c.want) << c.text;
}

TEST(OneshotWindow, PositionIsCentredAndClampedToTheWorkArea) {
  struct Case {
    Rect work, screen;
    int w, h;
    Rect want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {0, 0, 1920, 1080}, 436, 470, {742, 285, 1178, 755}},
      {{100, 50, 1100, 850}, {0, 0, 1200, 900}, 400, 400, {400, 250, 800, 650}},
      // Smaller than the window: the corner sits at the work area's corner.
      {{100, 50, 400, 350}, {0, 0, 1200, 900}, 436, 470, {100, 50, 536, 520}},
      // No work area: the whole primary screen from (0, 0).
      {{}, {-1280, 0, 0, 1024}, 436, 470, {422, 277, 858, 747}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shotWindowRect(c.work, c.screen, c.w, c.h), c.want)
        << c.work.left << "," << c.work.top << " " << c.work.Width() << "x" << c.work.Height();
  }
}

ShotImage Blank(int w, int h) {
  return {w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
}
void Put(ShotImage& img, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a) {
  std::uint8_t* p = img.At(x, y);
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

TEST(OneshotWindow, LogoContentBounds) {
  struct Pixel {
    int x, y;
    std::uint8_t r, g, b, a;
  };
  struct Case {
    std::string name;
    std::vector<Pixel> pixels;
    Rect want;
  } cases[] = {
      {"empty: the whole image", {}, {0, 0, 20, 10}},
      {"one pixel", {{5, 3, 200, 0, 0, 255}}, {5, 3, 6, 4}},
      {"two corners", {{2, 1, 200, 0, 0, 255}, {17, 8, 0, 0, 200, 40}}, {2, 1, 18, 9}},
      {"faint and near-black pixels do not count",
       {{4, 4, 200, 0, 0, 255}, {0, 0, 255, 255, 255, 31}, {19, 9, 23, 23, 23, 255}},
       {4, 4, 5, 5}},
      {"dark but not near black counts",
       {{1, 1, 24, 0, 0, 255}, {3, 2, 200, 0, 0, 32}},
       {1, 1, 4, 3}},
  };
  for (const auto& c : cases) {
    auto img = Blank(20, 10);
    for (const auto& p : c.pixels) Put(img, p.x, p.y, p.r, p.g, p.b, p.a);
    EXPECT_EQ(shotContentBounds(img), c.want) << c.name;
  }
}

TEST(OneshotWindow, LogoBoxScalingAveragesCoveredArea) {
  // 4 × 2 to 2 × 1: each target pixel is the mean of a 2 × 2 block.
  auto img = Blank(4, 2);
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 2; ++y) Put(img, x, y, x < 2 ? 0 : 255, 10 * (x + y), 100, 255);
  }
  auto s = shotScaleBox(img, 2, 1);
  EXPECT_EQ((std::vector<int>(s.rgba.begin(), s.rgba.end())),
            (std::vector<int>{0, 10, 100, 255, 255, 30, 100, 255}));
  // 3 × 1 to 2 × 1: the middle pixel is split half and half (rounded to nearest).
  auto t = Blank(3, 1);
  Put(t, 0, 0, 0, 0, 0, 255);
  Put(t, 1, 0, 101, 0, 0, 255);
  Put(t, 2, 0, 200, 0, 0, 255);
  auto u = shotScaleBox(t, 2, 1);
  EXPECT_EQ(u.At(0, 0)[0], 34);   // (0 × 1 + 101 × 0.5) / 1.5 = 33.67
  EXPECT_EQ(u.At(1, 0)[0], 167);  // (101 × 0.5 + 200 × 1) / 1.5 = 166.8
  // Enlarging copies: 1 × 1 to 3 × 2.
  auto one = Blank(1, 1);
  Put(one, 0, 0, 9, 8, 7, 255);
  auto big = shotScaleBox(one, 3, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(big.rgba[i * 4], 9);
}

TEST(OneshotWindow, LogoIsFortyPixelsOfTheBrandOnWhite) {
  auto logo = loadOneshotLogo(shotBrandPNG());
  ASSERT_TRUE(logo);
  ASSERT_EQ(logo->size(), 40u * 40 * 4);
  auto px = [&](int x, int y) {
    const std::uint8_t* p = logo->data() + (y * 40 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The brand's blue (blue, green, red, 255) near the corner, the crop leaving a thin white
  // margin; the middle holds the white letter's ring.
  EXPECT_EQ(px(4, 20), (std::vector<int>{235, 99, 37, 255}));
  EXPECT_EQ(px(0, 0), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_FALSE(loadOneshotLogo(AsBytes("not a png")));
}

class OneshotWindowRun : public ::testing::Test {
 protected:
  void SetUp() override { clearOneshotStatus(); }
  void TearDown() override { clearOneshotStatus(); }
  // Runs the window with the given script; the number of close actions run.
  int Run(std::vector<std::function<void(FakeWindow&)>> script) {
    ws_.script = std::move(script);
    int closes = 0;
    runOneshotWindow(ws_, creds_, [&] { ++closes; });
    return closes;
  }
  fixtures::TempRoot root_;
  FakeWindowSystem ws_;
  OneshotCreds creds_{.code = "123456789", .password = "654321", .token = "t"};
};

TEST_F(OneshotWindowRun, WindowAndButtonAreMadeAsSpecified) {
  int closes = Run({[](FakeWindow& w) { w.SendClose(); }});
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(ws_.windows.size(), 1u);
  FakeWindow& w = *ws_.windows[0];
  EXPECT_EQ(w.spec().class_name, "QELOneshotWindow");
  EXPECT_EQ(w.spec().title, "QEL.GATEWAY 2.0");
  // 420 × 430 client, an 8-pixel frame and a 24-pixel caption, centred in 1920 × 1040.
  EXPECT_EQ(w.spec().outer, (Rect{742, 289, 742 + 436, 289 + 462}));
  ASSERT_EQ(w.buttons.size(), 1u);
  EXPECT_EQ(w.buttons[0].id, 101);
  EXPECT_EQ(w.buttons[0].text, "Закрыть доступ");
  EXPECT_EQ(w.buttons[0].rect, (Rect{22, 362, 398, 404}));
  EXPECT_EQ(w.buttons[0].font, (platform::FontSpec{"Segoe UI", 15, 600}));
  EXPECT_TRUE(w.buttons[0].owner_draw);
  EXPECT_TRUE(w.shown);
  EXPECT_EQ(w.icon.filename(), "qel-oneshot-app.ico");
  EXPECT_TRUE(w.destroyed);
  EXPECT_TRUE(ws_.quit);
}

// SIGINT and SIGTERM end the program's stop context: the window closes as by its close box.
TEST_F(OneshotWindowRun, EndOfStopClosesTheWindowAsTheCloseBoxDoes) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "ended before the window" : "ended while it shows");
    auto [stop, end] = WithCancel(Context());
    if (before) end();
    ws_.quit = false;
    ws_.script = {[end = end](FakeWindow&) { end(); }};
    int closes = 0;
    runOneshotWindow(
        ws_, creds_, [&] { ++closes; }, stop);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(ws_.windows.back()->destroyed);
    EXPECT_TRUE(ws_.quit);
  }
}

TEST_F(OneshotWindowRun, CloseActionRunsOnceForEveryWayOfClosing) {
  auto click = [](FakeWindow& w) {
    w.Deliver({.kind = MsgKind::kCommand, .id = 101, .notify = platform::kButtonClicked});
  };
  auto close_box = [](FakeWindow& w) { w.Deliver({.kind = MsgKind::kClose}); };
  struct Case {
    std::string name;
    std::vector<std::function<void(FakeWindow&)>> script;
  } cases[] = {
      {"button", {click, click}},
      // The close box and Alt+F4 both reach the window as the close message.
      {"close box", {close_box}},
      {"Alt+F4 twice", {close_box, close_box}},
      {"button then close box", {click, close_box}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_.quit = false;
    EXPECT_EQ(Run(c.script), 1);
    EXPECT_TRUE(ws_.windows.back()->destroyed);
  }
  // Other commands and other button ids do nothing.
  ws_.quit = false;
  EXPECT_EQ(Run({[](FakeWindow& w) {
              w.Deliver({.kind = MsgKind::kCommand, .id = 102, .notify = 0});
              w.Deliver({.kind = MsgKind::kCommand, .id = 101, .notify = 1});
            }}),
            0);
  EXPECT_FALSE(ws_.windows.back()->destroyed);
}

const DrawOp* FindText(const std::vector<DrawOp>& ops, std::string_view text) {
  for (const auto& op : ops) {
    if (op.kind == DrawOp::kText && op.text == text) return &op;
  }
  return nullptr;
}

TEST_F(OneshotWindowRun, PaintedLayout) {
  std::vector<DrawOp> ops;
  Run({[&](FakeWindow& w) { ops = w.Paint(); }, [](FakeWindow& w) { w.SendClose(); }});
  ASSERT_FALSE(ops.empty());
  // Erase, then the background of the client area.
  EXPECT_EQ(ops[0].kind, DrawOp::kFill);
  EXPECT_EQ(ops[0].rect, (Rect{0, 0, 4000, 4000}));
  EXPECT_EQ(ops[1].rect, (Rect{0, 0, 420, 430}));
  EXPECT_EQ(ops[1].fill, kShotColWhite);
  EXPECT_EQ(ops[2].kind, DrawOp::kImage);
  EXPECT_EQ(ops[2].rect, (Rect{22, 18, 62, 58}));
  const int W = 420 - 44;
  struct Want {
    std::string text;
    Rect rect;
    int size;
    RGB color;
    unsigned format;
  } wants[] = {
      {"QEL.GATEWAY 2.0", {72, 16, 72 + W - 50, 42}, 20, kShotColInk, 0x24},
      {"Разовый доступ", {72, 40, 72 + W - 50, 58}, 12, kShotColMuted, 0x8020},
      {"Сообщите код и пароль. Закрытие окна завершает доступ.",
       {22, 72, 22 + W, 108},
       12,
       kShotColMuted,
       0x10},
      {"Код", {22, 116, 22 + W, 134}, 12, kShotColMuted, 0x20},
      {"123 456 789", {38, 136, 38 + W - 32, 200}, 28, kShotColInk, 0x24},
      {"Пароль", {22, 212, 22 + W, 230}, 12, kShotColMuted, 0x20},
      {"654 321", {38, 232, 38 + W - 32, 296}, 28, kShotColInk, 0x24},
      {"Подключение…", {50, 312, 50 + W - 40, 348}, 12, kShotColInk, 0x8024},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.text);
    const DrawOp* op = FindText(ops, want.text);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->rect, want.rect);
    EXPECT_EQ(op->font.pixel_height, want.size);
    EXPECT_EQ(op->fill, want.color);
    EXPECT_EQ(op->format, want.format);
  }
  std::vector<Rect> boxes;
  for (const auto& op : ops) {
    if (op.kind == DrawOp::kRoundRect) boxes.push_back(op.rect);
  }
  EXPECT_EQ(boxes, (std::vector<Rect>{
                       {22, 136, 22 + W, 200}, {22, 232, 22 + W, 296}, {22, 312, 22 + W, 348}}));
}

TEST_F(OneshotWindowRun, StatusDotFollowsTheStatusText) {
  struct Case {
    std::optional<std::string> status;
    RGB dot;
  } cases[] = {
      {std::nullopt, kShotColWait},
      {std::string(kOneshotConnecting), kShotColWait},
      {std::string(kOneshotOnline), kShotColOnline},
      {std::string(kOneshotRetrying), kShotColWait},
      {std::string(kOneshotOnline), kShotColOnline},
  };
  std::vector<std::pair<RGB, std::string>> seen;
  std::vector<std::function<void(FakeWindow&)>> script;
  for (const auto& c : cases) {
    script.push_back([&, status = c.status](FakeWindow& w) {
      if (status) setOneshotStatus(*status);
      auto ops = w.Paint();
      RGB dot{};
      for (const auto& op : ops) {
        if (op.kind == DrawOp::kEllipse) {
          EXPECT_EQ(op.rect, (Rect{36, 326, 44, 334}));
          dot = op.fill;
        }
      }
      seen.emplace_back(dot, ops.back().text);
    });
  }
  script.push_back([](FakeWindow& w) { w.SendClose(); });
  Run(script);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].dot) << i;
    EXPECT_EQ(seen[i].second, cases[i].status.value_or(std::string(kOneshotConnecting))) << i;
  }
  // Each status set while the window lived asked it to repaint.
  EXPECT_EQ(ws_.windows.back()->invalidations, 4);
}

TEST_F(OneshotWindowRun, CloseButtonDrawing) {
  std::vector<DrawOp> up, down;
  Run({[&](FakeWindow& w) {
         up = w.DrawButton(101, false);
         down = w.DrawButton(101, true);
       },
       [](FakeWindow& w) { w.SendClose(); }});
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0].fill, kShotColWhite);
  EXPECT_EQ(up[1].kind, DrawOp::kRoundRect);
  EXPECT_EQ(up[1].rect, (Rect{0, 0, 376, 42}));
  EXPECT_EQ(up[1].fill, kShotColLine);
  EXPECT_EQ(up[1].pen, kShotColLine);
  EXPECT_EQ(up[2].text, "Закрыть доступ");
  EXPECT_EQ(up[2].format, 0x25u);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[1].fill, kShotColInput);
}

TEST_F(OneshotWindowRun, FailedCreationAlertsAndRunsTheCloseAction) {
  ws_.fail_create = true;
  EXPECT_EQ(Run({}), 1);
  ASSERT_EQ(ws_.alerts.size(), 1u);
  EXPECT_EQ(ws_.alerts[0].first, "QEL.GATEWAY 2.0");
  EXPECT_EQ(ws_.alerts[0].second, "Не удалось открыть окно разового доступа.");
}

TEST_F(OneshotWindowRun, WindowModeAgainstTheServer) {
  product::UseV2();
  auto s = controlserver::ControlServer::Start();
  ASSERT_TRUE(s);
  auto& srv = **s;
  OneshotRun run;
  run.hostname = "PC-3";
  {
    SCOPED_TRACE("a second start in the session");
    auto held = platform::NamedMutex::Create("Local\\QELGateway2Oneshot");
    ASSERT_TRUE(held);
    EXPECT_EQ(runOneshot(ws_, srv.HTTPURL(), false, run), 0);
    ASSERT_EQ(ws_.alerts.size(), 1u);
    EXPECT_EQ(ws_.alerts[0].second, "Разовый доступ уже запущен.");
    EXPECT_TRUE(ws_.windows.empty());
  }
  {
    SCOPED_TRACE("the server refuses");
    srv.Script({.path = "/api/oneshot/open", .status = 500, .body = "busy", .times = 1});
    EXPECT_EQ(runOneshot(ws_, srv.HTTPURL(), false, run), 0);
    ASSERT_EQ(ws_.alerts.size(), 2u);
    EXPECT_EQ(ws_.alerts[1].second, "Не удалось получить код:\nbusy");
  }
  {
    SCOPED_TRACE("served until the button closes it");
    std::vector<DrawOp> ops;
    ws_.script = {
        [&](FakeWindow& w) {
          // Wait for the control connection's first report, then paint.
          for (int i = 0; i < 500 && oneshotStatus() != kOneshotOnline; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ops = w.Paint();
        },
        [](FakeWindow& w) { w.Deliver({.kind = MsgKind::kCommand, .id = 101, .notify = 0}); }};
    EXPECT_EQ(runOneshot(ws_, srv.HTTPURL(), false, run), 0);
    auto all = srv.OneshotAccesses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].closed);
    EXPECT_TRUE(FindText(ops, spacedDigits(all[0].code, 3)));
    EXPECT_TRUE(FindText(ops, spacedDigits(all[0].password, 3)));
    EXPECT_TRUE(FindText(ops, kOneshotOnline));
    EXPECT_EQ(ws_.alerts.size(), 2u);
  }
}

}  // namespace
}  // namespace qel::agent2
