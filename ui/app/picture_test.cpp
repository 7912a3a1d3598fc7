#include "picture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <vector>

#include "app_testutil.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

using testutil::waitFor;

QByteArray toQ(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

Bytes head(std::uint8_t kind, int w, int h) {
  Bytes b;
  screen::PutU8(b, kind);
  screen::PutU16(b, std::uint16_t(w));
  screen::PutU16(b, std::uint16_t(h));
  return b;
}

// Message 30 of one colour, with extra trailing bytes (4: a delay).
QByteArray raw(int w, int h, std::uint8_t red, int extra = 0, std::uint32_t delay = 0) {
  Bytes b = head(30, w, h);
  for (int i = 0; i < w * h; i++) b.insert(b.end(), {red, 10, 20, 255});
  if (extra == 4) {
    screen::PutU32(b, delay);
  } else {
    b.insert(b.end(), std::size_t(extra), 0);
  }
  return toQ(b);
}

QByteArray jpeg(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  QByteArray data;
  QBuffer buf(&data);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 95);
  Bytes b = head(1, w, h);
  return toQ(b) + data;
}

QByteArray note(int w, int h, std::uint32_t seq, std::uint32_t offset, std::uint32_t slot,
                int delay = -1) {
  Bytes b = head(31, w, h);
  screen::PutU32(b, seq);
  screen::PutU8(b, 0);
  screen::PutU32(b, offset);
  screen::PutU32(b, slot);
  if (delay >= 0) screen::PutU32(b, std::uint32_t(delay));
  return toQ(b);
}

TEST(ShmNote, Parse) {
  auto n = readShmFrame(note(4, 2, 7, 96, 32));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->seq, 7u);
  EXPECT_EQ(n->offset, 96u);
  EXPECT_EQ(n->w, 4);
  EXPECT_EQ(n->h, 2);
  EXPECT_EQ(n->delay, -1);
  EXPECT_EQ(readShmFrame(note(4, 2, 7, 96, 32) + "xyz")->delay, -1);  // 21 bytes
  EXPECT_EQ(readShmFrame(note(4, 2, 7, 96, 32, 42))->delay, 42);
  EXPECT_FALSE(readShmFrame(note(4, 2, 7, 96, 31)));  // slot below w*h*4
  EXPECT_FALSE(readShmFrame(note(0, 2, 7, 96, 32)));
  EXPECT_FALSE(readShmFrame(note(4, 2, 7, 96, 32).left(17)));
  QByteArray wrong = note(4, 2, 7, 96, 32);
  wrong[0] = 30;
  EXPECT_FALSE(readShmFrame(wrong));
}

TEST(PaintWindow, FirstReportAfterOneSecondAndThreeFramesThenEveryFive) {
  PaintWindow w;
  const std::int64_t s = 1'000'000;
  EXPECT_FALSE(w.note(2000, 3000, 10, 0));
  EXPECT_FALSE(w.note(2000, 3000, 11, 2 * s));  // 2 frames only
  w.overwritten();
  auto r = w.note(5000, 6000, -1, 2 * s);
  ASSERT_TRUE(r);
  // 3 frames in 2 s; delay mean 10.5 rounds away from zero.
  EXPECT_EQ(testutil::s(*r),
            "fps=1.5 decode_ms=3.0 max_decode_ms=5.0 age_ms=4.0 delta_ms=11 max_delta_ms=11 "
            "overwritten=1");
  // Later: every 5 s, one frame is enough; no delays give -1.
  EXPECT_FALSE(w.note(1000, 1000, -1, 6 * s));
  r = w.note(1000, 1000, -1, 7 * s);
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::s(*r),
            "fps=0.4 decode_ms=1.0 max_decode_ms=1.0 age_ms=1.0 delta_ms=-1 max_delta_ms=-1 "
            "overwritten=0");
  // A new stream waits for 1 s and 3 frames again.
  w.reset();
  EXPECT_FALSE(w.note(1, 1, 1, 10 * s));
  EXPECT_FALSE(w.note(1, 1, 1, 16 * s));
  EXPECT_TRUE(w.note(1, 1, 1, 16 * s));
}

TEST(PaintLog, AppendsATimestampedLine) {
  QTemporaryDir dir;
  qputenv("LOCALAPPDATA", dir.path().toUtf8());
  appendPaintLog(QStringLiteral("fps=1.0 x"));
  appendPaintLog(QStringLiteral("fps=2.0 y"));
  qunsetenv("LOCALAPPDATA");
  // Not set: the platform's own folder, as the variable names it there.
  auto local = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  ASSERT_TRUE(local) << local.error().Message();
  QFile there(QString::fromStdString((*local / "QEL" / "ui-paint.log").string()));
  there.remove();
  appendPaintLog(QStringLiteral("fps=3.0 platform"));
  ASSERT_TRUE(there.open(QIODevice::ReadOnly));
  EXPECT_TRUE(there.readAll().endsWith("fps=3.0 platform\n"));
  ASSERT_FALSE(platform::Unsetenv("LOCALAPPDATA"));
  appendPaintLog(QStringLiteral("nowhere"));  // no folder: nothing, no error
  ASSERT_FALSE(platform::Setenv("LOCALAPPDATA", local->string()));
  QFile f(QDir(dir.path()).filePath("QEL/ui-paint.log"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[2].isEmpty());
  const QRegularExpression re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? fps=2\.0 y$)");
  EXPECT_TRUE(re.match(lines[1]).hasMatch()) << testutil::s(lines[1]);
}

class PictureTest : public ::testing::Test {
 protected:
  PictureTest()
      : picture_(
            Picture::Hooks{
                [this] { return target_; },
                [this](std::uint8_t type, QByteArray p) {
                  sent_.push_back({type, p});
                },
                [this] {
                  shown_.push_back(picture_.image().isNull() ? -1
                                                             : qRed(picture_.image().pixel(0, 0)));
                },
                [this](const QString& prefix, const ShmNote& n, std::function<void(bool)> done) {
                  pushes_.push_back(
                      QStringLiteral("%1_%2@%3").arg(prefix).arg(n.seq).arg(n.offset));
                  done(push_ok_);
                },
                [this] { return now_us_; }},
            nullptr) {}

  QString target_ = QStringLiteral("0");
  std::vector<std::pair<std::uint8_t, QByteArray>> sent_;
  std::vector<int> shown_;  // red of the top-left pixel of each shown frame (-1: texture)
  std::vector<QString> pushes_;
  bool push_ok_ = true;
  std::int64_t now_us_ = 1;
  Picture picture_;
};

TEST_F(PictureTest, FramesWaitForThePictureConfirmation) {
  picture_.onBinary(raw(2, 2, 200));
  waitFor([] { return false; }, 30);
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(picture_.decoding());

  picture_.pictureId = QStringLiteral("77");  // another window's picture
  picture_.onBinary(raw(2, 2, 200));
  EXPECT_FALSE(picture_.decoding());

  picture_.pictureId = QStringLiteral("0");
  picture_.onBinary(raw(2, 0, 200));           // zero height
  picture_.onBinary(raw(2, 2, 200).left(20));  // short
  picture_.onBinary(QByteArray("\x1e\x00\x02\x00", 4));
  EXPECT_FALSE(picture_.decoding());
  picture_.onBinary(raw(2, 2, 200));
  ASSERT_TRUE(waitFor([&] { return shown_.size() == 1; }));
  EXPECT_EQ(shown_[0], 200);
  EXPECT_EQ(picture_.frameWidth(), 2);
  EXPECT_EQ(picture_.frameHeight(), 2);
  EXPECT_FALSE(picture_.viaTexture());
}

TEST_F(PictureTest, JpegIsDecodedAndAStaleDecodeIsDropped) {
  picture_.pictureId = QStringLiteral("0");
  picture_.onBinary(jpeg(16, 8, QColor(250, 0, 0)));
  ASSERT_TRUE(waitFor([&] { return shown_.size() == 1; }));
  EXPECT_GT(shown_[0], 230);
  EXPECT_EQ(picture_.image().width(), 16);

  picture_.onBinary(jpeg(16, 8, QColor(0, 0, 250)));
  picture_.invalidate();  // the target changed while it decoded
  picture_.onBinary(QByteArray("\x01\x00\x10\x00\x08garbage", 12));
  waitFor([] { return false; }, 100);
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_GT(qRed(picture_.image().pixel(0, 0)), 230);  // the picture stays
}

TEST_F(PictureTest, RawFramesArrivingDuringADecodeKeepOnlyTheNewest) {
  picture_.pictureId = QStringLiteral("0");
  const std::int64_t s = 1'000'000;
  picture_.onBinary(raw(64, 64, 10, 4, 30));
  ASSERT_TRUE(picture_.decoding());
  picture_.onBinary(raw(64, 64, 20, 3));  // 1 to 3 extra bytes: no delay
  picture_.onBinary(raw(64, 64, 30));
  picture_.onBinary(raw(64, 64, 40, 4, 50));
  ASSERT_TRUE(waitFor([&] { return shown_.size() == 2 && !picture_.decoding(); }));
  EXPECT_EQ(shown_, (std::vector<int>{10, 40}));
  EXPECT_FALSE(picture_.hasPending());

  now_us_ += s;
  picture_.onBinary(raw(64, 64, 60));
  ASSERT_TRUE(waitFor([&] { return !sent_.empty(); }));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, 43);
  const QString report = QString::fromUtf8(sent_[0].second);
  EXPECT_TRUE(report.startsWith("fps=3.0 ")) << testutil::s(report);
  EXPECT_TRUE(report.endsWith(" delta_ms=40 max_delta_ms=50 overwritten=2")) << testutil::s(report);
}

TEST_F(PictureTest, InvalidateDropsTheWaitingRawFrame) {
  picture_.pictureId = QStringLiteral("0");
  picture_.onBinary(raw(64, 64, 10));
  picture_.onBinary(raw(64, 64, 20));
  picture_.invalidate();
  ASSERT_TRUE(waitFor([&] { return !picture_.decoding(); }));
  waitFor([] { return false; }, 30);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(PictureTest, SharedMemoryNotesGoToTheRunnerOncePerFrame) {
  picture_.pictureId = QStringLiteral("0");
  picture_.textureAvailable = true;
  picture_.onBinary(note(4, 2, 1, 0, 32));  // no prefix yet (no hello)
  EXPECT_TRUE(pushes_.empty());

  picture_.shmPrefix = QStringLiteral("qel_shm_test_a");
  picture_.onBinary(note(4, 2, 1, 0, 32));
  picture_.onBinary(note(4, 2, 1, 0, 32));  // the same frame again
  picture_.onBinary(note(4, 2, 1, 32, 32));
  EXPECT_EQ(pushes_, (std::vector<QString>{"qel_shm_test_a_1@0", "qel_shm_test_a_1@32"}));
  EXPECT_TRUE(picture_.viaTexture());
  EXPECT_EQ(picture_.frameWidth(), 4);
  EXPECT_EQ(shown_.size(), 3u);

  // A failed push forgets the frame, so it may be pushed again.
  push_ok_ = false;
  picture_.onBinary(note(4, 2, 2, 0, 32));
  picture_.onBinary(note(4, 2, 2, 0, 32));
  EXPECT_EQ(pushes_.size(), 4u);

  picture_.textureAvailable = false;  // no texture in this process: ignored
  picture_.onBinary(note(4, 2, 3, 0, 32));
  EXPECT_EQ(pushes_.size(), 4u);
}

}  // namespace
}  // namespace qel::app
