#include "toolbar.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <map>
#include <set>

#include "app_testutil.h"
#include "clipboardshare.h"
#include "layoutcheck_testutil.h"
#include "quality.h"
#include "screenpage.h"
#include "uichannel/window_channel.h"
#include "viewer_testutil.h"

namespace qel::app {
namespace {

using testutil::FakeViewer;
using testutil::s;
using testutil::waitFor;

std::vector<QString> ids(const ToolbarState& st) {
  std::vector<QString> out;
  for (const ToolbarControl& c : toolbarControls(st)) out.push_back(c.id);
  return out;
}

const ToolbarControl& control(const std::vector<ToolbarControl>& cs, const QString& id) {
  for (const ToolbarControl& c : cs) {
    if (c.id == id) return c;
  }
  static ToolbarControl none;
  ADD_FAILURE() << "no control " << s(id);
  return none;
}

TEST(Toolbar, ControlsFollowThePageState) {
  ToolbarState st;
  st.hasFiles = true;
  EXPECT_EQ(ids(st),
            (std::vector<QString>{"labels", "orientation", "quality", "view", "text", "files",
                                  "cad", "clipboard", "printer", "fullscreen", "end"}));
  st.liveLabel = "24 fps · H.264";
  st.monitors = {{0, 1920, 1080, true, false}, {1, 1280, 1024, false, true}};
  st.verticalBar = true;
  st.fileStrip = true;
  EXPECT_EQ(ids(st), (std::vector<QString>{"labels", "orientation", "pin", "live", "files-strip",
                                           "quality", "view", "text", "files", "monitor", "cad",
                                           "clipboard", "printer", "fullscreen", "end"}));
  auto cs = toolbarControls(st);
  EXPECT_EQ(s(control(cs, "monitor").tooltip), "Монитор 2");
  EXPECT_EQ(s(*control(cs, "monitor").label), "2");
  EXPECT_TRUE(control(cs, "monitor").on);
  EXPECT_FALSE(control(cs, "labels").label.has_value());  // the switches never carry labels
  EXPECT_TRUE(control(cs, "end").danger);

  // A window tab: no file strip, file panel, monitor menu or Ctrl+Alt+Del; compact buttons.
  st.windowTab = true;
  st.iconBar = true;
  st.printersPending = true;
  st.quality = "max";
  st.view = "custom";
  st.fullscreen = true;
  EXPECT_EQ(ids(st), (std::vector<QString>{"labels", "orientation", "live", "quality", "view",
                                           "text", "clipboard", "printer", "fullscreen", "end"}));
  cs = toolbarControls(st);
  for (const ToolbarControl& c : cs) EXPECT_FALSE(c.label.has_value()) << s(c.id);
  EXPECT_FALSE(control(cs, "printer").tappable);
  EXPECT_EQ(s(control(cs, "quality").tooltip), "Качество: Макс");
  EXPECT_TRUE(control(cs, "quality").on);
  EXPECT_EQ(s(control(cs, "view").tooltip), "Вид: Масштаб");
  EXPECT_EQ(s(control(cs, "fullscreen").tooltip), "Выйти из полного экрана");
  EXPECT_EQ(s(control(cs, "labels").tooltip), "Кнопки с подписями");
  EXPECT_EQ(s(control(cs, "orientation").tooltip), "Горизонтальный");
}

TEST(Toolbar, MenuEntriesAndMarks) {
  auto q = qualityMenuEntries("med");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(s(q[2].text), "Среднее");
  for (auto& e : q) EXPECT_EQ(e.marked, e.value == "med");

  auto v = viewMenuEntries("custom");
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(s(v[0].text), "Авто (по высоте)");
  EXPECT_TRUE(v[4].divider);
  EXPECT_EQ(s(v[5].text), "Уменьшить −");
  EXPECT_EQ(s(v[6].value), "zoom-in");
  for (auto& e : v) EXPECT_FALSE(e.marked);
  EXPECT_TRUE(viewMenuEntries("fit")[2].marked);

  std::vector<HostMonitor> ms{{0, 1920, 1080, true, false}, {3, 800, 600, false, false}};
  auto m = monitorMenuEntries(ms);
  EXPECT_EQ(s(m[0].text), "Монитор 1  1920×1080 · основной");
  EXPECT_EQ(s(m[1].text), "Монитор 4  800×600");
  EXPECT_FALSE(m[0].marked || m[1].marked);
  EXPECT_EQ(currentMonitor(ms), 0);  // none selected: the first
  ms[0].selected = ms[1].selected = true;
  EXPECT_EQ(currentMonitor(ms), 1);  // the last selected
  EXPECT_EQ(currentMonitor({}), -1);
}

TEST(Toolbar, ConnectionLines) {
  EXPECT_EQ(connectionLines("24 fps · H.264"), (QStringList{"24", "fps", "H.264"}));
  EXPECT_EQ(connectionLines("24 fps"), (QStringList{"24", "fps"}));
  EXPECT_EQ(connectionLines("  7   fps  now · JPEG "), (QStringList{"7", "fps now", "JPEG"}));
  EXPECT_EQ(connectionLines(" · "), (QStringList{" · "}));
}

// Where each control of a toolbar stands, laid out as the workbench strip holds it (a scroll area
// that stretches the bar to its width) or, for the plaque, at the bar's own size.
std::map<QString, QRect> placesOf(const ToolbarState& st, bool plaque) {
  ToolbarActions none;
  QScrollArea strip;
  strip.setWidgetResizable(true);
  strip.resize(1400, 48);
  QWidget* bar = buildToolbar(st, none, plaque);
  if (plaque) {
    bar->setParent(&strip);
    bar->resize(bar->sizeHint());
  } else {
    strip.setWidget(bar);
  }
  strip.show();
  bar->layout()->activate();
  QCoreApplication::processEvents();
  std::map<QString, QRect> out;
  for (QWidget* w : bar->findChildren<QWidget*>()) {
    const QString id = w->property("control").toString();
    if (!id.isEmpty()) out[id] = QRect(w->mapTo(bar, QPoint(0, 0)), w->size());
  }
  out["bar"] = QRect(QPoint(0, 0), bar->size());
  return out;
}

TEST(Toolbar, ControlsStayPutWhenTheLiveLabelOrAMenuLabelChanges) {
  struct Look {
    const char* name;
    bool iconBar, verticalBar, plaque;
  };
  const Look looks[] = {{"strip with labels", false, false, false},
                        {"compact strip", true, false, false},
                        {"vertical compact side bar", true, true, false},
                        {"compact plaque", true, false, true},
                        {"plaque with labels", false, false, true}};
  // What changes while a session runs: the label arrives, its rate and codec change, the direct
  // path rings it; the operator picks another view or quality; full screen renames its button.
  const std::function<void(ToolbarState&)> changes[] = {
      [](ToolbarState& st) { st.liveLabel = "1 fps · H.264"; },
      [](ToolbarState& st) { st.liveLabel = "24 fps"; },
      [](ToolbarState& st) {
        st.liveLabel = "120 fps · JPEG";
        st.directPath = true;
      },
      [](ToolbarState& st) { st.view = "custom"; },
      [](ToolbarState& st) { st.view = "one"; },
      [](ToolbarState& st) { st.quality = "high"; },
      [](ToolbarState& st) { st.fullscreen = true; },
  };
  for (const Look& look : looks) {
    ToolbarState before;
    before.iconBar = look.iconBar;
    before.verticalBar = look.verticalBar;
    const auto was = placesOf(before, look.plaque);
    ASSERT_TRUE(was.contains("end")) << look.name;
    for (std::size_t i = 0; i < std::size(changes); i++) {
      ToolbarState after = before;
      changes[i](after);
      const auto now = placesOf(after, look.plaque);
      for (const char* id :
           {"quality", "view", "text", "cad", "clipboard", "printer", "fullscreen", "end", "bar"}) {
        EXPECT_EQ(now.at(id), was.at(id)) << look.name << ", change " << i << ": " << id;
      }
      if (!after.liveLabel.isEmpty()) {
        EXPECT_TRUE(now.contains("live")) << look.name;
      }
    }
  }
}

QAbstractButton* button(QWidget* bar, const char* id);

TEST(Toolbar, InAWideStripEveryButtonKeepsItsOwnWidthAndIconsStandEvenlyBeforeTheirLabels) {
  ToolbarActions none;
  ToolbarState st;
  st.liveLabel = "24 fps · H.264";
  QScrollArea strip;
  strip.setWidgetResizable(true);
  strip.resize(2400, 40);
  QWidget* bar = buildToolbar(st, none, false);
  strip.setWidget(bar);
  strip.show();
  bar->layout()->activate();
  QCoreApplication::processEvents();
  // The two layout switches are icons only: 16 px and 8 px on each side.
  for (const char* id : {"labels", "orientation"}) {
    QAbstractButton* b = button(bar, id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(b->width(), 32) << id;
  }
  // Each labelled button: its icon box, then the same gap before the label.
  std::set<int> gaps;
  for (auto* face : bar->findChildren<QWidget*>("chromeFace")) {
    auto* icon = face->findChild<QLabel*>("icon");
    auto* label = face->findChild<QLabel*>("chromeLabel");
    if (!icon || !label) continue;
    EXPECT_EQ(icon->width(), 16) << s(label->text());
    gaps.insert(label->x() - icon->geometry().right() - 1);
    // The glyph is drawn at the icon's 16 px: its ink spans the box one way or the other.
    QImage glyph(icon->size(), QImage::Format_ARGB32);
    glyph.fill(Qt::white);
    icon->render(&glyph, QPoint(), QRegion(), QWidget::DrawChildren);
    QRect ink;
    for (int y = 0; y < glyph.height(); y++) {
      for (int x = 0; x < glyph.width(); x++) {
        if (qGray(glyph.pixel(x, y)) < 200) ink |= QRect(x, y, 1, 1);
      }
    }
    EXPECT_GE(std::max(ink.width(), ink.height()), 14) << s(icon->text());
  }
  EXPECT_EQ(gaps, std::set<int>{6});
  // The toolbar takes only the room it needs: in the wide strip its items stay 2 px apart.
  std::vector<QRect> items;
  for (int i = 0; i < bar->layout()->count(); i++) {
    if (QWidget* w = bar->layout()->itemAt(i)->widget(); w && w->isVisible()) {
      items.push_back(w->geometry());
    }
  }
  ASSERT_GT(items.size(), 5u);
  for (std::size_t i = 1; i < items.size(); i++) {
    EXPECT_EQ(items[i].left() - items[i - 1].right() - 1, 2) << i;
  }
  // The live label's pill is round at its ends: its corner shows what lies under it.
  auto* pill = bar->findChild<QWidget*>("livePill");
  ASSERT_NE(pill, nullptr);
  const QImage img = pill->grab().toImage();
  const QColor fill = img.pixelColor(img.height() / 2, 2);
  EXPECT_NE(img.pixelColor(0, 0), fill);
  EXPECT_EQ(img.pixelColor(2, img.height() / 2), fill);
}

// The columns of an image that hold a pixel darker than a light background.
std::vector<bool> inkColumns(const QImage& img) {
  std::vector<bool> ink(std::size_t(img.width()), false);
  for (int x = 0; x < img.width(); x++) {
    for (int y = 0; y < img.height(); y++) {
      if (qGray(img.pixel(x, y)) < 200) ink[std::size_t(x)] = true;
    }
  }
  return ink;
}

// What the operator sees: the same blank between an icon's ink and its label's ink in every
// button, also in one kept wider for a longer label ("Авто" in the room of "Среднее").
TEST(Toolbar, ThePaintedGapBetweenIconAndLabelIsTheSameInEveryButton) {
  ToolbarActions none;
  ToolbarState st;
  std::unique_ptr<QWidget> bar(buildToolbar(st, none, false));
  bar->resize(bar->sizeHint());
  bar->layout()->activate();
  std::map<int, QString> gaps;
  for (const char* id : {"quality", "view", "text", "cad", "clipboard", "printer", "fullscreen"}) {
    QAbstractButton* b = button(bar.get(), id);
    ASSERT_NE(b, nullptr) << id;
    QImage face(b->size(), QImage::Format_ARGB32);
    face.fill(Qt::white);
    b->render(&face, QPoint(), QRegion(), QWidget::DrawChildren);
    const auto ink = inkColumns(face);
    auto* icon = b->findChild<QLabel*>("icon");
    auto* label = b->findChild<QLabel*>("chromeLabel");
    ASSERT_TRUE(icon && label) << id;
    const QRect ir(icon->mapTo(b, QPoint(0, 0)), icon->size());
    const QRect lr(label->mapTo(b, QPoint(0, 0)), label->size());
    int icon_end = -1, label_start = -1;
    for (int x = ir.left(); x <= ir.right(); x++) {
      if (ink[std::size_t(x)]) icon_end = x;
    }
    for (int x = lr.left(); x <= lr.right() && label_start < 0; x++) {
      if (ink[std::size_t(x)]) label_start = x;
    }
    ASSERT_TRUE(icon_end >= 0 && label_start >= 0) << id;
    gaps[label_start - icon_end] += QString(id) + " ";
  }
  // Glyphs and first letters carry side bearings of their own: a few pixels, never a label's
  // spare room.
  EXPECT_LE(gaps.rbegin()->first - gaps.begin()->first, 4)
      << gaps.begin()->first << " " << s(gaps.begin()->second) << "/ " << gaps.rbegin()->first
      << " " << s(gaps.rbegin()->second);
}

// The messages the viewer got, as (type, payload).
std::vector<std::pair<int, QByteArray>> messages(const FakeViewer& v) {
  std::vector<std::pair<int, QByteArray>> out;
  for (const QByteArray& m : v.binaries()) {
    if (m.size() >= 5) out.emplace_back(std::uint8_t(m[0]), m.mid(5));
  }
  return out;
}

QAbstractButton* button(QWidget* bar, const char* id) {
  for (auto* b : bar->findChildren<QAbstractButton*>()) {
    if (b->property("control").toString() == id) return b;
  }
  return nullptr;
}

struct ToolbarPage {
  testutil::RecordingWindow window;
  FakeViewer viewer;
  int files = 0, ended = 0, clip = 0, printers = 0;
  std::unique_ptr<ScreenPage> page;
  ToolbarPage() {
    ScreenPageParams p;
    p.title = "Бухгалтерия";
    p.viewerUrl = viewer.url();
    p.onEnd = [this] { ++ended; };
    p.onFiles = [this] { ++files; };
    page = std::make_unique<ScreenPage>(std::move(p));
    page->clipboardSwitch = [this](ScreenPage&) { ++clip; };
    page->printerSwitch = [this](ScreenPage&) { ++printers; };
    page->resize(900, 600);
    page->show();
    EXPECT_TRUE(waitFor([&] { return viewer.binaries().size() >= 3; }));
  }
  ~ToolbarPage() { page.reset(); }
  void trigger(QWidget* bar, const char* control, const char* menu, const QString& value) {
    QAbstractButton* b = button(bar, control);
    ASSERT_NE(b, nullptr) << control;
    auto* m = b->findChild<QMenu*>(menu);
    ASSERT_NE(m, nullptr) << menu;
    for (QAction* a : m->actions()) {
      if (a->data().toString() == value) return a->trigger();
    }
    ADD_FAILURE() << "no entry " << s(value);
  }
};

TEST(ToolbarPage, MenusAndButtonsActOnThePage) {
  ToolbarPage t;
  std::unique_ptr<QWidget> bar(t.page->toolbar());
  t.trigger(bar.get(), "quality", "qualityMenu", "high");
  EXPECT_EQ(s(t.page->quality().mode()), "high");
  ASSERT_TRUE(waitFor([&] {
    return !messages(t.viewer).empty() &&
           messages(t.viewer).back() == std::make_pair(5, QByteArray("\x07\x80\x55\x1e", 4));
  }));

  // Zooming in from the fitted view switches to the custom scale (the picture is 1600 wide).
  t.viewer.broadcastText(R"({"type":"hello","w":1600,"h":900})");
  ASSERT_TRUE(waitFor([&] { return t.page->helloWidth() == 1600; }));
  bar.reset(t.page->toolbar());
  const double fit = t.page->pictureRect().width() / 1600;
  t.trigger(bar.get(), "view", "viewMenu", "zoom-in");
  EXPECT_EQ(s(t.page->view()), "custom");
  EXPECT_NEAR(t.page->zoom(), fit * 1.1, 1e-9);
  bar.reset(t.page->toolbar());
  EXPECT_EQ(s(button(bar.get(), "view")->toolTip()), "Вид: Масштаб");
  for (QAction* a : button(bar.get(), "view")->findChild<QMenu*>("viewMenu")->actions()) {
    EXPECT_FALSE(a->isChecked()) << s(a->text());
  }
  t.trigger(bar.get(), "view", "viewMenu", "one");
  EXPECT_EQ(s(t.page->view()), "one");
  EXPECT_DOUBLE_EQ(t.page->zoom(), 1.0);
  EXPECT_EQ(t.page->pictureRect().width(), 1600);

  // The monitor menu appears with the monitors message and selects with message 9.
  EXPECT_EQ(button(bar.get(), "monitor"), nullptr);
  t.viewer.broadcastText(
      R"({"type":"monitors","displays":[{"index":0,"w":1600,"h":900,"primary":true,"selected":true},{"index":1,"w":1280,"h":1024}]})");
  ASSERT_TRUE(waitFor([&] { return t.page->monitors().size() == 2; }));
  bar.reset(t.page->toolbar());
  t.trigger(bar.get(), "monitor", "monitorMenu", "1");
  ASSERT_TRUE(waitFor(
      [&] { return messages(t.viewer).back() == std::make_pair(9, QByteArray("\x01", 1)); }));

  // Ctrl+Alt+Del: the bar says it was sent only when the host's answer says so; a pointer's
  // ack answers nothing.
  button(bar.get(), "cad")->click();
  ASSERT_TRUE(waitFor(
      [&] { return messages(t.viewer).back() == std::make_pair(24, QByteArray("\x01", 1)); }));
  EXPECT_EQ(s(t.page->barText()), "");
  t.viewer.broadcastText(R"({"type":"input_ack","ack":{"seq":7,"applied":true,"x":5,"y":9}})");
  t.viewer.broadcastText(
      R"({"type":"input_ack","ack":{"seq":8,"applied":false,"reason":"sas.dll: not available"}})");
  ASSERT_TRUE(waitFor([&] { return !t.page->barText().isEmpty(); }));
  EXPECT_EQ(s(t.page->barText()), "Не удалось отправить Ctrl+Alt+Del на удалённый ПК");
  button(bar.get(), "cad")->click();
  t.viewer.broadcastText(R"({"type":"input_ack","ack":{"seq":9,"applied":true}})");
  ASSERT_TRUE(
      waitFor([&] { return s(t.page->barText()) == "Ctrl+Alt+Del отправлен на удалённый ПК"; }));
  EXPECT_TRUE(t.page->findChild<QLabel*>("messageBar")->isVisible());

  button(bar.get(), "files")->click();
  button(bar.get(), "clipboard")->click();
  button(bar.get(), "printer")->click();
  button(bar.get(), "end")->click();
  EXPECT_EQ(t.files, 1);
  EXPECT_EQ(t.clip, 1);
  EXPECT_EQ(t.printers, 1);
  EXPECT_EQ(t.ended, 1);

  t.page->setPrinters(false, true);  // a switch-on request waits: the button cannot be tapped
  bar.reset(t.page->toolbar());
  EXPECT_FALSE(button(bar.get(), "printer")->isEnabled());

  button(bar.get(), "text")->click();
  EXPECT_TRUE(t.page->crispText());
}

TEST(ToolbarPage, VerticalBarStandsBesideThePicture) {
  ToolbarPage t;
  QWidget* area = t.page->pictureArea();
  EXPECT_EQ(area->x(), 0);
  t.page->toggleVerticalBar();
  EXPECT_TRUE(t.page->verticalBar());
  EXPECT_TRUE(t.page->iconBar());  // the vertical bar starts compact
  auto* side = t.page->findChild<QWidget*>("sideBar");
  ASSERT_TRUE(side && side->isVisible());
  EXPECT_GT(area->x(), 0);
  EXPECT_EQ(area->x(), side->width());
  // Labels back on: the pin joins the switches.
  t.page->toggleIconBar();
  std::unique_ptr<QWidget> bar(t.page->toolbar());
  EXPECT_NE(button(bar.get(), "pin"), nullptr);
  t.page->toggleVerticalBar();
  EXPECT_FALSE(side->isVisible());
  EXPECT_EQ(area->x(), 0);
}

TEST(ToolbarPage, PlaqueShowsInFullScreenAndHidesAfterItsDelay) {
  // Off every window: a pointer an earlier test left where the strip comes would hover it.
  QCursor::setPos(-1000, -1000);
  ToolbarPage t;
  t.page->toggleWindow();
  ASSERT_TRUE(t.page->fullscreen());
  EXPECT_TRUE(t.page->plaqueShown());
  auto* plaque = t.page->findChild<QWidget*>("plaque");
  ASSERT_NE(plaque, nullptr);
  EXPECT_TRUE(plaque->isVisible());
  EXPECT_NE(plaque->findChild<QWidget*>("plaqueToolbar"), nullptr);
  EXPECT_EQ(s(plaque->findChild<QLabel*>("plaqueHandle")->toolTip()), "Бухгалтерия");
  auto* timer = t.page->findChild<QTimer*>("plaqueTimer");
  ASSERT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 2500);
  timer->start(1);  // the delay itself is not waited out
  ASSERT_TRUE(waitFor([&] { return !t.page->plaqueShown(); }));
  // It fades and slides out before it is gone.
  EXPECT_TRUE(plaque->isVisible());
  ASSERT_TRUE(waitFor([&] { return !plaque->isVisible(); }));

  // The pointer on the strip shows it and keeps it.
  t.page->setPlaqueHover(true);
  EXPECT_TRUE(t.page->plaqueShown());
  EXPECT_FALSE(timer->isActive());
  t.page->setPlaqueHover(false);
  EXPECT_TRUE(timer->isActive());

  // Pinned: never hides.
  t.page->togglePlaquePin();
  EXPECT_FALSE(timer->isActive());
  t.page->togglePlaquePin();
  EXPECT_TRUE(timer->isActive());

  // A vertical plaque dragged into the right half rests at the right edge.
  t.page->toggleVerticalBar();
  t.page->plaqueDragStart();
  t.page->dragPlaque({10000, 20});
  EXPECT_EQ(t.page->plaqueOffset(), QPointF(t.page->pictureArea()->width() - 72, 20));
  t.page->plaqueDragEnd();
  t.page->findChild<QTimer*>("plaqueTimer")->start(1);
  ASSERT_TRUE(waitFor([&] { return !t.page->plaqueShown(); }));
  EXPECT_FALSE(t.page->plaqueAtStart());
  auto* strip = t.page->findChild<QWidget*>("plaqueStrip");
  EXPECT_EQ(strip->geometry().right(), t.page->pictureArea()->width() - 1);

  // Leaving full screen hides a shown plaque at once.
  t.page->setPlaqueHover(true);
  t.page->leaveFullscreen();
  EXPECT_FALSE(t.page->plaqueShown());
  EXPECT_FALSE(strip->isVisible());
}

TEST(ToolbarPage, AToolbarWiderThanTheScreenScrollsSidewaysOnThePlaque) {
  QCursor::setPos(-1000, -1000);
  ToolbarPage t;
  t.page->resize(640, 480);
  t.page->toggleWindow();
  t.page->togglePlaquePin();
  ASSERT_TRUE(t.page->fullscreen());
  QWidget* plaque = nullptr;
  ASSERT_TRUE(waitFor([&] {
    plaque = t.page->findChild<QWidget*>("plaque");
    return plaque && plaque->isVisible();
  }));
  auto* scroll = plaque->findChild<QScrollArea*>("plaqueScroll");
  ASSERT_NE(scroll, nullptr);
  QWidget* bar = scroll->widget();
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(waitFor([&] { return plaque->width() <= t.page->pictureArea()->width() + 24; }));
  // The buttons keep their width: the row is wider than what is shown and scrolls.
  EXPECT_GE(bar->width(), bar->sizeHint().width());
  EXPECT_GT(bar->width(), scroll->viewport()->width());
  EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_EQ(testutil::clippedLabels(plaque).join("; ").toStdString(), "");
}

// A menu opened from the side bar or the plaque stays open and applies its pick when the
// toolbar is rebuilt under it (the live label changes while the operator chooses).
TEST(ToolbarPage, AMenuPickAppliesWhenTheToolbarIsRebuiltWhileItIsOpen) {
  QCursor::setPos(-1000, -1000);
  for (const char* where : {"sideBar", "plaque"}) {
    ToolbarPage t;
    if (std::string(where) == "sideBar") {
      t.page->toggleVerticalBar();
    } else {
      t.page->toggleWindow();
      t.page->togglePlaquePin();
      ASSERT_TRUE(t.page->fullscreen());
    }
    auto shown = [&]() -> QWidget* {
      for (QWidget* w : t.page->findChildren<QWidget*>(where)) {
        if (w->isVisible()) return w;
      }
      return nullptr;
    };
    QTest::qWait(20);
    QWidget* holder = shown();
    ASSERT_NE(holder, nullptr) << where;
    QPointer<QAbstractButton> view = button(holder, "view");
    ASSERT_NE(view, nullptr) << where;
    QPointer<QWidget> oldBar = view->parentWidget();
    view->click();
    QPointer<QMenu> menu = view->findChild<QMenu*>("viewMenu");
    ASSERT_TRUE(menu && waitFor([&] { return menu->isVisible(); })) << where;

    t.viewer.broadcastText(R"({"type":"stream_stats","stats":{"actual_fps":7,"codec":"h264"}})");
    ASSERT_TRUE(waitFor([&] { return t.page->liveLabel() == "7 fps · H.264"; })) << where;
    QTest::qWait(50);  // the replaced toolbar's deletion would run now
    ASSERT_TRUE(menu && menu->isVisible()) << where << ": the menu went with the old toolbar";

    QAction* one = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->data().toString() == "one") one = a;
    }
    ASSERT_NE(one, nullptr);
    const QPoint at = menu->actionGeometry(one).center();
    QTest::mouseMove(menu, at);
    QTest::mouseClick(menu, Qt::LeftButton, {}, at);
    EXPECT_EQ(s(t.page->view()), "one") << where;
    // The old toolbar and its menu go once the pick is over.
    EXPECT_TRUE(waitFor([&] { return !menu && !oldBar; })) << where;
    holder = shown();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(s(button(holder, "view")->toolTip()), "Вид: 100%") << where;
  }
}

// The live label follows the frame rate about every second: a button pressed while it changes
// is the one released, so the click acts.
TEST(ToolbarPage, AButtonPressedWhileTheLiveLabelChangesTakesTheClick) {
  QCursor::setPos(-1000, -1000);
  ToolbarPage t;
  t.page->toggleVerticalBar();
  QWidget* side = nullptr;
  ASSERT_TRUE(waitFor([&] {
    side = t.page->findChild<QWidget*>("sideBar");
    return side && side->isVisible();
  }));
  QPointer<QAbstractButton> printer = button(side, "printer");
  ASSERT_TRUE(printer);
  QTest::mousePress(printer, Qt::LeftButton);
  t.viewer.broadcastText(R"({"type":"stream_stats","stats":{"actual_fps":7,"codec":"h264"}})");
  ASSERT_TRUE(waitFor([&] { return t.page->liveLabel() == "7 fps · H.264"; }));
  QTest::qWait(50);  // a replaced toolbar's deletion would run now
  ASSERT_TRUE(printer) << "the live label rebuilt the toolbar under the pointer";
  QTest::mouseRelease(printer, Qt::LeftButton);
  EXPECT_EQ(t.printers, 1);
  // The label itself shows the new rate.
  auto* pill = side->findChild<QWidget*>("liveSlot");
  ASSERT_NE(pill, nullptr);
  bool seen = false;
  for (QLabel* l : pill->findChildren<QLabel*>()) seen = seen || l->text().contains("7");
  for (QWidget* w : pill->findChildren<QWidget*>()) {
    seen = seen || w->toolTip().contains("7 fps");
  }
  EXPECT_TRUE(seen);
}

TEST(ToolbarPage, ClipboardButtonDrivesTheClipboardModule) {
  testutil::RecordingWindow window;
  FakeViewer viewer;
  ScreenPageParams p;
  p.viewerUrl = viewer.url();
  ScreenPage page(std::move(p));
  std::unique_ptr<QWidget> bar(page.toolbar());
  EXPECT_EQ(s(button(bar.get(), "clipboard")->toolTip()),
            "Текст и файлы, не больше лимита из админки");
  button(bar.get(), "clipboard")->click();
  EXPECT_FALSE(page.clipboard().clipboardOn());
  EXPECT_EQ(s(page.barText()), "Буфер обмена выключен");  // the switch's notice on the page
  bar.reset(page.toolbar());
  EXPECT_EQ(s(button(bar.get(), "clipboard")->toolTip()), "Буфер обмена выключен");
  button(bar.get(), "clipboard")->click();
  EXPECT_EQ(s(page.barText()), "Буфер включён: текст и файлы");
}

}  // namespace
}  // namespace qel::app
