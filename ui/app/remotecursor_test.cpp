#include "remotecursor.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uichannel/window_channel.h"

namespace qel::app {
namespace {

using uichannel::MethodCall;
using uichannel::MethodReply;

QString pngOf(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(c);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

class Cursor : public ::testing::Test {
 protected:
  Cursor() {
    channel.SetMethodHandler([this](const MethodCall& c) {
      calls.push_back(c);
      if (c.method == "setRemoteCursor" && refuse) return MethodReply::Failure("bad", "refused");
      return MethodReply::Success();
    });
  }
  std::vector<std::string> methods() {
    std::vector<std::string> m;
    for (auto& c : calls) m.push_back(c.method);
    calls.clear();
    return m;
  }
  uichannel::WindowChannel channel;
  std::vector<MethodCall> calls;
  std::vector<Qt::CursorShape> shapes;
  bool refuse = false;
  RemoteCursor cursor{&channel, [this](Qt::CursorShape s) { shapes.push_back(s); }};
};

TEST(CursorTables, SystemShapes) {
  const std::pair<const char*, Qt::CursorShape> cases[] = {{"text", Qt::IBeamCursor},
                                                           {"wait", Qt::WaitCursor},
                                                           {"crosshair", Qt::CrossCursor},
                                                           {"nwse-resize", Qt::SizeFDiagCursor},
                                                           {"nesw-resize", Qt::SizeBDiagCursor},
                                                           {"ew-resize", Qt::SizeHorCursor},
                                                           {"ns-resize", Qt::SizeVerCursor},
                                                           {"move", Qt::SizeAllCursor},
                                                           {"not-allowed", Qt::ForbiddenCursor},
                                                           {"pointer", Qt::PointingHandCursor},
                                                           {"progress", Qt::BusyCursor},
                                                           {"help", Qt::WhatsThisCursor},
                                                           {"none", Qt::BlankCursor},
                                                           {"default", Qt::ArrowCursor},
                                                           {"zoom-in", Qt::ArrowCursor},
                                                           {"", Qt::ArrowCursor}};
  for (auto [css, shape] : cases) EXPECT_EQ(systemCursor(css), shape) << css;
  EXPECT_TRUE(cursorIsCustom(15, "x"));
  EXPECT_FALSE(cursorIsCustom(15, ""));
  EXPECT_FALSE(cursorIsCustom(1, "x"));
}

TEST(CursorTables, PngSizeAndPixelOrder) {
  auto png = [](int w, int h) { return QByteArray::fromBase64(pngOf(w, h, Qt::red).toLatin1()); };
  EXPECT_EQ(pngSize(png(32, 16)), (std::pair{32, 16}));
  EXPECT_EQ(pngSize(png(256, 256)), (std::pair{256, 256}));
  EXPECT_FALSE(pngSize(png(257, 10)));
  EXPECT_FALSE(pngSize(png(32, 32).left(23)));
  EXPECT_FALSE(pngSize(QByteArray(40, 'x')));
  EXPECT_EQ(rgbaPremulToBgra(QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9)),
            (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST_F(Cursor, StandardCursorClearsTheRunnerCursorAndSetsTheShape) {
  cursor.applyRemoteCursor({{"css", "text"}, {"kind", 1}});
  EXPECT_EQ(methods(), std::vector<std::string>{"clearRemoteCursor"});
  EXPECT_EQ(shapes, std::vector{Qt::IBeamCursor});
  EXPECT_EQ(cursor.cursorCss(), "text");
}

TEST_F(Cursor, CustomCursorGoesToTheRunnerAsBgra) {
  const QString png = pngOf(2, 3, QColor(10, 20, 30, 255));
  cursor.applyRemoteCursor(
      {{"css", "default"}, {"kind", 15}, {"png", png}, {"hot_x", 1}, {"hot_y", 2}});
  ASSERT_EQ(calls.size(), 1u);
  const MethodCall& c = calls[0];
  EXPECT_EQ(c.method, "setRemoteCursor");
  EXPECT_EQ(uichannel::IntArg(c.args.Find("width")), 2);
  EXPECT_EQ(uichannel::IntArg(c.args.Find("height")), 3);
  EXPECT_EQ(uichannel::IntArg(c.args.Find("hotX")), 1);
  EXPECT_EQ(uichannel::IntArg(c.args.Find("hotY")), 2);
  const Bytes* px = c.args.Find("pixels")->Get<Bytes>();
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(px->size(), 2u * 3 * 4);
  EXPECT_EQ((Bytes(px->begin(), px->begin() + 4)), (Bytes{30, 20, 10, 255}));
  EXPECT_EQ(shapes, std::vector{Qt::BlankCursor});
  EXPECT_EQ(cursor.appliedPng(), png);
  calls.clear();
  // The same picture again while it is installed: nothing to do.
  cursor.applyRemoteCursor({{"kind", 15}, {"png", png}});
  EXPECT_TRUE(calls.empty());
}

TEST_F(Cursor, BadOrRefusedCursorsFallBackToTheArrow) {
  const QString cases[] = {pngOf(300, 300, Qt::blue), "@@not base64@@",
                           QString::fromLatin1(QByteArray("not a png at all, longer").toBase64())};
  for (const QString& png : cases) {
    cursor.applyRemoteCursor({{"css", "pointer"}, {"kind", 10}});
    methods();
    cursor.applyRemoteCursor({{"kind", 15}, {"png", png}});
    EXPECT_EQ(methods(), std::vector<std::string>{"clearRemoteCursor"});
    EXPECT_EQ(cursor.pointerShape(), Qt::ArrowCursor);
    EXPECT_FALSE(cursor.cursorPng());  // forgotten
  }
  refuse = true;
  cursor.applyRemoteCursor({{"kind", 15}, {"png", pngOf(8, 8, Qt::red)}});
  EXPECT_EQ(methods(), (std::vector<std::string>{"setRemoteCursor", "clearRemoteCursor"}));
  EXPECT_EQ(cursor.pointerShape(), Qt::ArrowCursor);
  EXPECT_FALSE(cursor.appliedPng());
}

TEST_F(Cursor, InactivePageKeepsTheCursorForLater) {
  const QString png = pngOf(4, 4, Qt::green);
  cursor.applyRemoteCursor({{"kind", 15}, {"png", png}, {"hot_x", 3}});
  cursor.reportRect({10, 20, 300, 200});
  methods();
  cursor.setActive(false);
  cursor.releasePictureCursor();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "clearRemoteCursor");
  EXPECT_EQ(calls[1].method, "remoteCursorRect");
  for (const char* k : {"x", "y", "w", "h"}) EXPECT_EQ(uichannel::IntArg(calls[1].args.Find(k)), 0);
  calls.clear();
  EXPECT_EQ(cursor.pointerShape(), Qt::ArrowCursor);
  // A new cursor while inactive is only stored.
  cursor.applyRemoteCursor({{"kind", 15}, {"png", png}, {"hot_x", 2}});
  EXPECT_TRUE(calls.empty());
  cursor.setActive(true);
  cursor.restorePictureCursor();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "setRemoteCursor");
  EXPECT_EQ(uichannel::IntArg(calls[0].args.Find("hotX")), 2);
  calls.clear();
  // The rectangle is sent again after the release, and only when it changes.
  cursor.reportRect({10, 20, 300, 200});
  cursor.reportRect({10, 20, 300, 200});
  EXPECT_EQ(methods(), std::vector<std::string>{"remoteCursorRect"});
}

TEST_F(Cursor, RestoreWithNothingStoredDoesNothing) {
  cursor.restorePictureCursor();
  EXPECT_TRUE(calls.empty());
}

TEST_F(Cursor, TheLaterOfTwoCursorsWins) {
  // The runner answers the first install by delivering a newer cursor message.
  bool nested = false;
  channel.SetMethodHandler([&](const MethodCall& c) {
    calls.push_back(c);
    if (c.method == "setRemoteCursor" && !nested) {
      nested = true;
      cursor.applyRemoteCursor({{"css", "move"}, {"kind", 8}});
    }
    return MethodReply::Success();
  });
  cursor.applyRemoteCursor({{"kind", 15}, {"png", pngOf(4, 4, Qt::red)}});
  EXPECT_EQ(cursor.pointerShape(), Qt::SizeAllCursor);
  EXPECT_FALSE(cursor.appliedPng());
  // The stale install is cleared again after it succeeded.
  EXPECT_EQ(methods(), (std::vector<std::string>{"setRemoteCursor", "clearRemoteCursor",
                                                 "clearRemoteCursor"}));
}

}  // namespace
}  // namespace qel::app
