// The window chips, the start tile's logo and the start-menu dialog on the Xvfb, with
// screenshots.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/theme.h"
#include "app/windowchips.h"

namespace qel::app {
namespace {

using testutil::saveScreenshot;
using testutil::waitFor;

// A 32 px icon: a coloured disc, as PNG bytes.
QByteArray disc(QColor c) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 28, 28);
  }
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

int near(const QImage& shot, QColor c) {
  int n = 0;
  for (int y = 0; y < shot.height(); y++) {
    for (int x = 0; x < shot.width(); x++) {
      QColor p = shot.pixelColor(x, y);
      n += std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
               std::abs(p.blue() - c.blue()) <
           12;
    }
  }
  return n;
}

TEST(WindowChipsE2E, ChipsAndStartMenuAsShown) {
  QWidget window;
  applyTheme(&window);
  window.resize(960, 640);
  auto* v = new QVBoxLayout(&window);
  auto* row = new QHBoxLayout();
  row->addWidget(new WindowsMark(&window));
  row->addWidget(new QLabel("Пуск", &window));
  row->addStretch(1);
  v->addLayout(row);
  auto* strip = new WindowChipStrip(&window);
  v->addWidget(strip);
  v->addStretch(1);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString red = QString::fromLatin1(disc(QColor(0xDC, 0x26, 0x26)).toBase64());
  const QString green = QString::fromLatin1(disc(QColor(0x16, 0xA3, 0x4A)).toBase64());
  QList<TaskWindowRef> windows = {
      {"101", "Отчёт за квартал.docx — Word", "winword.exe", red},
      {"102", "Письмо поставщику — Word", "WINWORD.EXE", ""},
      {"201", "Калькулятор", "calc.exe", green},
      {"301", "Проводник", "", ""},
      {"401", "", "", ""},
      {"501", "Терминал", "cmd.exe", "bm90IGEgcG5n"},
  };
  strip->setWindows(windows, QString("201"));
  QImage shot = saveScreenshot(window, "window-chips");
  EXPECT_GT(near(shot, QColor::fromRgba(0xFF0078D4)), 60);  // the logo's four squares
  EXPECT_GT(near(shot, QColor::fromRgba(0xFF2563EB)), 80);  // the chosen chip's border
  EXPECT_GT(near(shot, QColor(0xDC, 0x26, 0x26)), 100);     // the Word icon
  EXPECT_GT(near(shot, QColor(0x16, 0xA3, 0x4A)), 100);     // the calculator icon

  std::optional<QString> chosen;
  auto* menu = new StartMenuDialog(&window, std::nullopt,
                                   [&](std::optional<QString> p) { chosen = p.value_or("-"); });
  menu->open();
  saveScreenshot(window, "start-menu-waiting");
  menu->setApps(QList<StartAppRef>{
      {"Блокнот", "C:\\ProgramData\\Start\\notepad.lnk", disc(QColor(0x25, 0x63, 0xEB))},
      {"Калькулятор", "C:\\ProgramData\\Start\\calc.lnk", disc(QColor(0x16, 0xA3, 0x4A))},
      {"Командная строка", "C:\\ProgramData\\Start\\cmd.lnk", std::nullopt},
      {"Очень длинное название приложения, которое не помещается в одну строку списка",
       "C:\\long.lnk", std::nullopt},
      {"Paint", "C:\\paint.lnk", std::nullopt},
  });
  QTest::qWait(50);
  saveScreenshot(window, "start-menu");
  auto* search = menu->findChild<QLineEdit*>("startSearch");
  search->setText("КАЛ");
  QTest::qWait(50);
  saveScreenshot(window, "start-menu-search");
  QTest::keyClick(search, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, "-");
}

}  // namespace
}  // namespace qel::app
