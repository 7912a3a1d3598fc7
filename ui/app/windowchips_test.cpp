#include "app/windowchips.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;
using testutil::waitFor;

QByteArray pngOf(QColor c, int size = 8) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(c);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}
QString b64(const QByteArray& b) {
  return QString::fromLatin1(b.toBase64());
}

TEST(GroupTaskApps, GroupsByTrimmedLowerCasedProgramOrWindowId) {
  const QList<TaskWindowRef> windows = {
      {"1", "Документ", " Word.exe ", ""},   {"2", "Без программы", "", "ICON-A"},
      {"3", "Второй", "word.EXE", "ICON-W"}, {"4", "Ещё без", "  ", ""},
      {"5", "Третий", "WORD.EXE", "ICON-X"},
  };
  const QList<TaskAppGroup> g = groupTaskApps(windows);
  ASSERT_EQ(g.size(), 3);
  EXPECT_EQ(s(g[0].key), "word.exe");
  // The icon comes from the group's first window that has one, not from its first window.
  EXPECT_EQ(s(g[0].icon), "ICON-W");
  ASSERT_EQ(g[0].windows.size(), 3);
  EXPECT_EQ(s(g[0].windows[0].id), "1");
  EXPECT_EQ(s(g[0].windows[1].id), "3");
  EXPECT_EQ(s(g[0].windows[2].id), "5");
  EXPECT_EQ(s(g[1].key), "2");
  EXPECT_EQ(s(g[1].icon), "ICON-A");
  EXPECT_EQ(s(g[2].key), "4");
  EXPECT_TRUE(g[2].icon.isEmpty());
  EXPECT_TRUE(groupTaskApps({}).isEmpty());
}

TEST(TaskWindowIcon, GivesTheIconOfTheWindowsGroup) {
  const QList<TaskWindowRef> windows = {
      {"1", "a", "app", ""}, {"2", "b", "app", "I"}, {"3", "c", "other", ""}};
  EXPECT_EQ(s(taskWindowIcon(windows, "1")), "I");
  EXPECT_EQ(s(taskWindowIcon(windows, "2")), "I");
  EXPECT_EQ(s(taskWindowIcon(windows, "3")), "");
  EXPECT_EQ(s(taskWindowIcon(windows, "9")), "");
}

TEST(PngIconBytes, AcceptsOnlyBase64ThatStartsLikeAPng) {
  const QByteArray png = pngOf(Qt::red);
  struct Case {
    QString text;
    std::optional<QByteArray> want;
  };
  const QByteArray nine("\x89PNGxxxxx", 9);
  const Case cases[] = {
      {"", std::nullopt},
      {"@@not base64@@", std::nullopt},
      {b64(QByteArray("\x89PNGxxxx", 8)), std::nullopt},  // 8 bytes: too short
      {b64(nine), nine},
      {b64("GIF89a-not-a-png"), std::nullopt},
      {b64(QByteArray("\x89QNGxxxxx", 9)), std::nullopt},
      {b64(png), png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(s(c.text));
    EXPECT_EQ(pngIconBytes(c.text), c.want);
  }
}

TEST(StartAppIcon, DrawsThePngOrTheNamesLetter) {
  QImage icon = startAppIcon({"Блокнот", "p", pngOf(Qt::red)}).toImage();
  EXPECT_EQ(icon.size(), QSize(24, 24));
  EXPECT_EQ(icon.pixelColor(12, 12), QColor(Qt::red));
  // No icon: a letter box, so some dark grey pixels and a transparent corner.
  QImage letter = startAppIcon({"блокнот", "p", std::nullopt}).toImage();
  EXPECT_EQ(letter.size(), QSize(24, 24));
  EXPECT_EQ(letter.pixelColor(0, 0).alpha(), 0);
  int dark = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) dark += letter.pixelColor(x, y).alpha() > 200;
  EXPECT_GT(dark, 10);
  // A PNG that does not draw leaves the place empty (no letter).
  QImage broken = startAppIcon({"Блокнот", "p", QByteArray("\x89PNG-broken", 11)}).toImage();
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(broken.pixelColor(x, y).alpha(), 0);
}

TEST(WindowsMark, FourSquaresFillTheAreaWithAGap) {
  WindowsMark mark;
  EXPECT_EQ(mark.size(), QSize(16, 16));
  QImage img(160, 160, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    paintWindowsMark(p, 160, 160);
  }
  const QColor blue = QColor::fromRgba(0xFF0078D4);
  // Square width (160 - 1.6) / 2 = 79.2: the gap lies between 79.2 and 80.8.
  for (QPoint at : {QPoint(40, 40), QPoint(120, 40), QPoint(40, 120), QPoint(120, 120),
                    QPoint(78, 40), QPoint(82, 120), QPoint(40, 78), QPoint(120, 82)})
    EXPECT_EQ(img.pixelColor(at), blue) << at.x() << "," << at.y();
  EXPECT_LT(img.pixelColor(80, 40).alpha(), 128);
  EXPECT_LT(img.pixelColor(40, 80).alpha(), 128);
}

// The chip strip, shown offscreen.
class ChipStripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strip_.resize(400, 112);
    strip_.onPick = [this](const QString& id) { picks_.append(id); };
    strip_.onClose = [this](const QStringList& ids) { closes_.append(ids); };
    strip_.show();
  }
  QList<QWidget*> chips() const {
    QList<QWidget*> out;
    for (QWidget* w : strip_.widget()->findChildren<QWidget*>("chip", Qt::FindDirectChildrenOnly))
      out.append(w);
    return out;
  }
  QWidget* face(int i) const { return chips()[i]->findChild<QWidget*>("chipFace"); }
  QWidget* mark(int i) const { return chips()[i]->findChild<QWidget*>("chipClose"); }

  WindowChipStrip strip_;
  QStringList picks_;
  QList<QStringList> closes_;
};

TEST_F(ChipStripTest, OneWindowPicksItsWindowAndSeveralOpenAMenu) {
  const QString icon = b64(pngOf(Qt::green));
  strip_.setWindows({{"11", "Отчёт.docx", "word", ""},
                     {"12", "Письмо", "WORD ", icon},
                     {"20", "калькулятор", "calc", ""}},
                    QString("12"));
  ASSERT_EQ(chips().size(), 2);
  EXPECT_EQ(s(face(0)->toolTip()), "Несколько окон");
  EXPECT_EQ(s(mark(0)->toolTip()), "Закрыть окна");
  EXPECT_TRUE(face(0)->property("chosen").toBool());
  EXPECT_EQ(s(face(1)->toolTip()), "калькулятор");
  EXPECT_EQ(s(mark(1)->toolTip()), "Закрыть");
  EXPECT_FALSE(face(1)->property("chosen").toBool());
  // The single window's chip shows the letter of its title; the group its icon.
  EXPECT_EQ(s(face(1)->property("letter").toString()), "К");
  EXPECT_EQ(s(face(0)->property("letter").toString()), "");

  QTest::mouseClick(face(1), Qt::LeftButton);
  EXPECT_EQ(picks_, QStringList{"20"});

  QTest::mouseClick(face(0), Qt::LeftButton);
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = strip_.findChild<QMenu*>("chipMenu")) != nullptr; }));
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(s(menu->actions()[0]->text()), "Отчёт.docx");
  EXPECT_EQ(s(menu->actions()[1]->text()), "Письмо");
  menu->actions()[0]->trigger();
  EXPECT_EQ(picks_, (QStringList{"20", "11"}));

  // Closing reports every window of the group at once, in order.
  QTest::mouseClick(mark(0), Qt::LeftButton);
  QTest::mouseClick(mark(1), Qt::LeftButton);
  ASSERT_EQ(closes_.size(), 2);
  EXPECT_EQ(closes_[0], (QStringList{"11", "12"}));
  EXPECT_EQ(closes_[1], QStringList{"20"});
}

TEST(ChipLabels, AsFewLettersAsTellDifferentTitlesApart) {
  struct {
    QStringList titles;
    QStringList want;
  } cases[] = {
      {{"калькулятор"}, {"К"}},
      {{"xterm", "xclock", "xeyes"}, {"Xt", "Xc", "Xe"}},
      {{"Terminal", "terminal", "Files"}, {"T", "T", "F"}},   // the same title cannot differ
      {{"report-1", "report-2", "  "}, {"Rep", "Rep", "?"}},  // at most three letters
      {{"ab", "a"}, {"Ab", "A"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chipLabels(c.titles), c.want) << s(c.titles.join(","));
}

TEST_F(ChipStripTest, ChipsWithoutIconsOfDifferentWindowsLookDifferent) {
  const QString icon = b64(pngOf(Qt::green));
  strip_.setWindows({{"1", "xterm", "xterm", ""},
                     {"2", "xclock", "xclock", ""},
                     {"3", "xeyes", "xeyes", ""},
                     {"4", "xedit", "xedit", icon}},
                    std::nullopt);
  ASSERT_EQ(chips().size(), 4);
  EXPECT_EQ(s(face(0)->property("letter").toString()), "Xt");
  EXPECT_EQ(s(face(1)->property("letter").toString()), "Xc");
  EXPECT_EQ(s(face(2)->property("letter").toString()), "Xe");
  EXPECT_EQ(s(face(3)->property("letter").toString()), "");  // the icon shows
  // The faces are drawn differently.
  EXPECT_NE(face(0)->grab().toImage(), face(1)->grab().toImage());
}

// Chips placed while the strip was narrow move into one row once it is wide.
TEST_F(ChipStripTest, ChipsWrapAgainWhenTheStripWidens) {
  strip_.resize(70, 112);
  strip_.setWindows({{"1", "a", "a", ""}, {"2", "b", "b", ""}, {"3", "c", "c", ""}}, std::nullopt);
  ASSERT_EQ(chips().size(), 3);
  EXPECT_GT(chips()[1]->y(), chips()[0]->y());  // one chip a row
  strip_.resize(400, 112);
  ASSERT_TRUE(waitFor([&] { return chips()[2]->y() == chips()[0]->y(); })) << chips()[2]->y();
  EXPECT_GT(chips()[2]->x(), chips()[1]->x());
  EXPECT_LT(strip_.height(), 112);  // one row high
}

TEST_F(ChipStripTest, BadIconsShowTheLetterAndTheCacheFollowsTheIconText) {
  const QString good = b64(pngOf(Qt::blue));
  const QString broken = b64(QByteArray("\x89PNG-but-not-really", 19));
  strip_.setWindows({{"1", "  paint", "mspaint", broken}, {"2", "", "x", "@@"}}, std::nullopt);
  ASSERT_EQ(chips().size(), 2);
  EXPECT_EQ(s(face(0)->property("letter").toString()), "P");
  EXPECT_EQ(s(face(1)->property("letter").toString()), "?");
  EXPECT_EQ(strip_.iconCacheSize(), 2);
  // A new list with another icon for the same program replaces the entry; the old key stays.
  strip_.setWindows({{"1", "paint", "mspaint", good}}, std::nullopt);
  EXPECT_EQ(s(face(0)->property("letter").toString()), "");
  EXPECT_EQ(strip_.iconCacheSize(), 2);
  TaskAppGroup g{"mspaint", good, {}};
  EXPECT_EQ(strip_.pngFor(g), pngIconBytes(good));
}

TEST_F(ChipStripTest, ManyChipsWrapAndScrollKeepingThePosition) {
  QList<TaskWindowRef> many;
  for (int i = 0; i < 40; ++i)
    many.append({QString::number(i), "w", "app" + QString::number(i), ""});
  strip_.setWindows(many, std::nullopt);
  EXPECT_LE(strip_.height(), 112);
  EXPECT_EQ(strip_.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QScrollBar* bar = strip_.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // Rows wrap: the first chip of the second row starts below the first, 8 px apart.
  QList<QWidget*> c = chips();
  int second_row = -1;
  for (int i = 1; i < c.size(); ++i) {
    if (c[i]->y() > c[0]->y()) {
      second_row = i;
      break;
    }
  }
  ASSERT_GT(second_row, 0);
  EXPECT_EQ(c[second_row]->x(), 0);
  EXPECT_EQ(c[second_row]->y(), c[0]->y() + c[0]->height() + 8);
  EXPECT_EQ(c[1]->x(), c[0]->width() + 8);
  bar->setValue(bar->maximum() / 2);
  const int at = bar->value();
  strip_.setWindows(many, QString("3"));
  EXPECT_EQ(bar->value(), at);
}

// The start-menu dialog over a window.
class StartMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(800, 600);
    window_.show();
  }
  StartMenuDialog* open(std::optional<QList<StartAppRef>> apps) {
    auto* d = new StartMenuDialog(&window_, std::move(apps),
                                  [this](std::optional<QString> p) { results_.append(p); });
    d->open();
    return d;
  }
  QStringList rows(StartMenuDialog* d) {
    QStringList out;
    if (auto* list = d->findChild<QListWidget*>("startList")) {
      for (int i = 0; i < list->count(); ++i) out.append(list->item(i)->text());
    }
    return out;
  }
  QString emptyText(StartMenuDialog* d) {
    QLabel* l = d->findChild<QLabel*>("startEmpty");
    return l ? l->text() : QString();
  }

  QWidget window_;
  QList<std::optional<QString>> results_;
};

TEST_F(StartMenuTest, SearchesIgnoringCaseAndBlanksAndEndsWithThePath) {
  const QList<StartAppRef> apps = {{"Блокнот", "C:\\n.lnk", std::nullopt},
                                   {"Калькулятор", "C:\\c.lnk", pngOf(Qt::red)},
                                   {"Word", "C:\\w.lnk", std::nullopt}};
  StartMenuDialog* d = open(std::nullopt);
  EXPECT_NE(d->findChild<QProgressBar*>("startProgress"), nullptr);
  EXPECT_FALSE(d->findChild<QLineEdit*>("startSearch")->isVisible());
  d->setApps(apps);
  QTest::qWait(1);
  auto* search = d->findChild<QLineEdit*>("startSearch");
  EXPECT_TRUE(search->isVisible());
  EXPECT_EQ(s(search->placeholderText()), "Найти приложение");
  EXPECT_TRUE(search->hasFocus());
  EXPECT_EQ(rows(d), (QStringList{"Блокнот", "Калькулятор", "Word"}));
  search->setText("  КАЛЬК ");
  EXPECT_EQ(s(d->query()), "  КАЛЬК ");
  EXPECT_EQ(rows(d), QStringList{"Калькулятор"});
  search->setText("нет такого");
  EXPECT_EQ(s(emptyText(d)), "Ничего не найдено");
  search->setText("o");
  QTest::qWait(1);
  auto* list = d->findChild<QListWidget*>("startList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 1);  // a Latin o: the Cyrillic о of the others does not match
  EXPECT_EQ(s(list->item(0)->text()), "Word");
  QPointer<StartMenuDialog> alive(d);
  emit list->itemClicked(list->item(0));
  ASSERT_EQ(results_.size(), 1);
  EXPECT_EQ(results_[0], QString("C:\\w.lnk"));
  EXPECT_TRUE(waitFor([&] { return !alive; }));
}

TEST_F(StartMenuTest, EmptyMenuAndClosingGiveNoResult) {
  StartMenuDialog* d = open(QList<StartAppRef>{});
  EXPECT_EQ(s(emptyText(d)), "Меню Пуск недоступно");
  d->findChild<QLineEdit*>("startSearch")->setText("x");
  EXPECT_EQ(s(emptyText(d)), "Меню Пуск недоступно");
  d->findChild<QPushButton*>("close")->click();
  ASSERT_EQ(results_.size(), 1);
  EXPECT_FALSE(results_[0].has_value());
  // A click on the shade outside the dialog closes it too.
  StartMenuDialog* again = open(QList<StartAppRef>{{"a", "p", std::nullopt}});
  QTest::mouseClick(again, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_EQ(results_.size(), 2);
  EXPECT_FALSE(results_[1].has_value());
}

}  // namespace
}  // namespace qel::app
