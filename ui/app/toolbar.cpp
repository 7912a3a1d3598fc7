#include "toolbar.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWidgetAction>

#include <memory>

#include "placement.h"
#include "theme.h"

namespace qel::app {
namespace {

// A pill-shaped surface; the colours come from the face inside it.
class ChromeButton : public QAbstractButton {
 public:
  explicit ChromeButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // As wide as its face: a wide band gives its room to no button.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    flash_.setSingleShot(true);
    flash_.setInterval(200);
    QObject::connect(&flash_, &QTimer::timeout, this, [this] { update(); });
    QObject::connect(this, &QAbstractButton::pressed, this, [this] {
      flash_.start();
      update();
    });
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!flash_.isActive() && !isDown() && !underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(themeShade(flash_.isActive() || isDown() ? 36 : 14));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  QTimer flash_;
};

class Face : public QWidget {
 public:
  Face(QColor bg, QWidget* parent) : QWidget(parent), bg_(bg) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (bg_.alpha() == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(bg_);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }

 private:
  QColor bg_;
};

// The live label's pill: round ends at any height, with an optional 2 px ring.
class Pill : public QWidget {
 public:
  Pill(QColor bg, std::optional<QColor> ring, QWidget* parent)
      : QWidget(parent), bg_(bg), ring_(ring) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(ring_ ? QPen(*ring_, 2) : Qt::NoPen);
    p.setBrush(bg_);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.drawRoundedRect(r, r.height() / 2.0, r.height() / 2.0);
  }

 private:
  QColor bg_;
  std::optional<QColor> ring_;
};

// An icon glyph whose ink is scaled to fit a 16 px square centred in the widget.
class Glyph : public QLabel {
 public:
  Glyph(const QString& icon, QColor fg, QWidget* parent) : QLabel(icon, parent), fg_(fg) {}
  QSize sizeHint() const override { return {16, 16}; }
  QSize minimumSizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QFont f = font();
    f.setPixelSize(16);
    const QRectF ink = QFontMetricsF(f).tightBoundingRect(text());
    if (ink.isEmpty()) return;
    const double scale = std::min(16.0 / ink.width(), 16.0 / ink.height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(f);
    p.setPen(fg_);
    p.translate(QRectF(rect()).center());
    p.scale(scale, scale);
    p.translate(-ink.center());
    p.drawText(QPointF(0, 0), text());
  }

 private:
  QColor fg_;
};

// The live label as a pill, a column of lines or a dot.
QWidget* liveWidget(const ToolbarState& s, bool plaque, QWidget* parent) {
  const QString ring =
      s.directPath ? QStringLiteral("border: 2px solid %1;").arg(themeCss(themeColors().primary))
                   : QStringLiteral("border: none;");
  if (plaque && s.iconBar) {
    auto* dot = new QLabel(parent);
    dot->setObjectName("connectionDot");
    dot->setFixedSize(s.directPath ? 14 : 10, s.directPath ? 14 : 10);
    dot->setStyleSheet(QStringLiteral("background:%1; border-radius:%2px; %3")
                           .arg(themeCss(themeColors().live))
                           .arg(dot->width() / 2)
                           .arg(ring));
    dot->setToolTip(s.liveLabel + (s.directPath ? QStringLiteral(" · прямой канал") : QString()));
    dot->setContentsMargins(8, 8, 8, 8);
    return dot;
  }
  const QString text = QStringLiteral("color:%1; font-size:11px; font-weight:bold; border:none;")
                           .arg(themeCss(themeColors().on_live));
  QWidget* box = nullptr;
  if (s.verticalBar && s.iconBar) {
    box = new QWidget(parent);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setObjectName("connectionColumn");
    box->setStyleSheet(QStringLiteral("#connectionColumn { background:%1; border-radius:8px; %2 }")
                           .arg(themeCss(themeColors().live_container), ring));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(0);
    for (const QString& line : connectionLines(s.liveLabel)) {
      QLabel* l = chromeLabel(line, text, false, box);
      v->addWidget(l, 0, Qt::AlignHCenter);
    }
  } else {
    // Painted, not styled: a style's corner radius above half the height is drawn square.
    box = new Pill(themeColors().live_container,
                   s.directPath ? std::optional<QColor>(themeColors().primary) : std::nullopt,
                   parent);
    box->setObjectName("livePill");
    box->setFixedHeight(22);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(8, 4, 6, 4);
    h->setSpacing(6);
    auto* dot = new QLabel(box);
    dot->setFixedSize(6, 6);
    dot->setStyleSheet(
        QStringLiteral("background:%1; border-radius:3px;").arg(themeCss(themeColors().live)));
    h->addWidget(dot);
    h->addWidget(chromeLabel(s.liveLabel, text, false, box));
  }
  if (s.directPath) box->setToolTip(QStringLiteral("Прямой канал"));
  return box;
}

// The live label in a slot that keeps the room of the widest label the stream gives (three-digit
// frame rate, codec name, direct-path ring): the label appearing or changing moves no other
// control of the toolbar.
QWidget* liveSlot(const ToolbarState& s, bool plaque, QWidget* parent) {
  QSize room;
  for (const char* label : {"000 fps · H.264", "000 fps · JPEG"}) {
    ToolbarState widest = s;
    widest.liveLabel = QString::fromUtf8(label);
    widest.directPath = true;
    std::unique_ptr<QWidget> probe(liveWidget(widest, plaque, nullptr));
    room = room.expandedTo(probe->sizeHint());
  }
  auto* slot = new QWidget(parent);
  slot->setObjectName("liveSlot");
  auto* l = new QHBoxLayout(slot);
  l->setContentsMargins(0, 0, 0, 0);
  if (!s.liveLabel.isEmpty()) {
    QWidget* live = liveWidget(s, plaque, slot);
    live->setProperty("control", "live");
    l->addWidget(live, 0, Qt::AlignCenter);
    room = room.expandedTo(live->sizeHint());
  }
  slot->setFixedSize(room);
  return slot;
}

// A menu of marked entries; choosing one calls pick with its value.
QMenu* entriesMenu(const QString& name, const std::vector<MenuEntry>& entries,
                   std::function<void(const QString&)> pick, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(name);
  for (const MenuEntry& e : entries) {
    if (e.divider) {
      menu->addSeparator();
      continue;
    }
    auto* action = new QWidgetAction(menu);
    QWidget* row = menuMark(e.text, e.marked);
    row->setMinimumHeight(48);
    action->setDefaultWidget(row);
    action->setText(e.text);
    action->setData(e.value);
    action->setCheckable(true);
    action->setChecked(e.marked);
    QObject::connect(action, &QAction::triggered, menu, [pick, value = e.value] {
      if (pick) pick(value);
    });
    menu->addAction(action);
  }
  return menu;
}

}  // namespace

void updateLiveLabel(QWidget* bar, const ToolbarState& s, bool plaque) {
  auto* slot = bar ? bar->findChild<QWidget*>("liveSlot") : nullptr;
  if (!slot || !slot->layout()) return;
  while (QLayoutItem* item = slot->layout()->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (s.liveLabel.isEmpty()) return;
  QWidget* live = liveWidget(s, plaque, slot);
  live->setProperty("control", "live");
  static_cast<QHBoxLayout*>(slot->layout())->addWidget(live, 0, Qt::AlignCenter);
  // The slot keeps the room of the widest label; one wider still gets its own.
  slot->setFixedSize(slot->size().expandedTo(live->sizeHint()));
  live->show();
}

std::vector<ToolbarControl> toolbarControls(const ToolbarState& s) {
  std::vector<ToolbarControl> c;
  auto label = [&](const QString& text) -> std::optional<QString> {
    if (s.iconBar) return std::nullopt;
    return text;
  };
  c.push_back({"labels", s.iconBar ? "☰" : "▦",
               s.iconBar ? "Кнопки с подписями" : "Компактные кнопки", std::nullopt, s.iconBar});
  c.push_back({"orientation", s.verticalBar ? "▥" : "▤",
               s.verticalBar ? "Горизонтальный" : "Вертикальный", std::nullopt, s.verticalBar});
  if (s.verticalBar && !s.iconBar) {
    c.push_back({"pin", s.plaquePinned ? "●" : "○",
                 s.plaquePinned ? "Панель закреплена" : "Закрепить панель", std::nullopt,
                 s.plaquePinned});
  }
  if (!s.liveLabel.isEmpty()) {
    c.push_back({"live", "", s.liveLabel, std::nullopt, false, false, false});
  }
  if (!s.windowTab && s.fileStrip) {
    c.push_back({"files-strip", "", "", std::nullopt, false, false, false});
  }
  c.push_back({"quality", "◐", "Качество: " + qualityLabel(s.quality),
               label(qualityLabel(s.quality)), s.quality != QLatin1String("auto")});
  c.push_back({"view", "⤢", "Вид: " + viewLabel(s.view), label(viewLabel(s.view)),
               s.view != QLatin1String("fit")});
  c.push_back(
      {"text", "T", s.crispText ? "Чёткий текст" : "Сглаживание", label("Текст"), s.crispText});
  if (!s.windowTab && s.hasFiles) {
    c.push_back({"files", "❏", "Панель файлов: этот компьютер и удалённый", label("Файлы")});
  }
  if (!s.windowTab && !s.monitors.empty()) {
    const QString n =
        QString::number(s.monitors[std::size_t(currentMonitor(s.monitors))].index + 1);
    c.push_back({"monitor", "▭", "Монитор " + n, label(n), true});
  }
  if (!s.windowTab) {
    c.push_back({"cad", "⌨", "Ctrl+Alt+Del на удалённом ПК", label("Ctrl+Alt+Del")});
  }
  c.push_back(
      {"clipboard", "✂",
       s.clipboardOn ? "Текст и файлы, не больше лимита из админки" : "Буфер обмена выключен",
       label("Буфер"), s.clipboardOn});
  c.push_back({"printer", "⊟",
               s.printersOn ? "Проброс принтера включён" : "Проброс принтера выключен",
               label("Принтер"), s.printersOn, false, !s.printersPending});
  c.push_back({"fullscreen", s.fullscreen ? "⊡" : "⬚",
               s.fullscreen ? "Выйти из полного экрана" : "Полный экран",
               label(s.fullscreen ? "Окно" : "Экран"), s.fullscreen});
  c.push_back({"end", "■", "Завершить сеанс", label("Завершить"), false, true});
  return c;
}

std::vector<MenuEntry> qualityMenuEntries(const QString& quality) {
  std::vector<MenuEntry> out;
  for (const char* mode : {"auto", "low", "med", "high", "max"}) {
    const QString m = QString::fromLatin1(mode);
    out.push_back({qualityLabel(m), m, m == quality});
  }
  return out;
}

std::vector<MenuEntry> viewMenuEntries(const QString& view) {
  std::vector<MenuEntry> out{
      {"Авто (по высоте)", "auto"}, {"100%", "one"}, {"Вписать", "fit"}, {"Заполнить", "fill"}};
  for (MenuEntry& e : out) e.marked = e.value == view;
  out.push_back({{}, {}, false, true});
  out.push_back({"Уменьшить −", "zoom-out"});
  out.push_back({"Увеличить +", "zoom-in"});
  return out;
}

std::vector<MenuEntry> monitorMenuEntries(const std::vector<HostMonitor>& monitors) {
  std::vector<MenuEntry> out;
  for (const HostMonitor& m : monitors) {
    QString text = QStringLiteral("Монитор %1  %2×%3").arg(m.index + 1).arg(m.w).arg(m.h);
    if (m.primary) text += QStringLiteral(" · основной");
    out.push_back({text, QString::number(m.index), m.selected});
  }
  return out;
}

int currentMonitor(const std::vector<HostMonitor>& monitors) {
  for (int i = int(monitors.size()) - 1; i >= 0; --i) {
    if (monitors[std::size_t(i)].selected) return i;
  }
  return monitors.empty() ? -1 : 0;
}

QStringList connectionLines(const QString& label) {
  const QStringList parts = label.split(QStringLiteral(" · "));
  const QStringList words =
      parts.value(0).trimmed().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
  QStringList lines;
  if (!words.isEmpty() && !words[0].isEmpty()) lines << words[0];
  if (words.size() >= 2) lines << words.mid(1).join(' ');
  if (parts.size() >= 2 && !parts[1].trimmed().isEmpty()) lines << parts[1].trimmed();
  if (lines.isEmpty()) lines << label;
  return lines;
}

QWidget* chromeFace(const QString& icon, const std::optional<QString>& label, bool on, bool danger,
                    QWidget* parent) {
  const QColor fg = danger ? themeColors().danger : on ? themeColors().primary : themeColors().ink;
  const QColor bg = danger ? themeColors().danger_container
                    : on   ? themeColors().selection
                           : QColor(Qt::transparent);
  auto* face = new Face(bg, parent);
  face->setObjectName("chromeFace");
  face->setFixedHeight(32);
  auto* h = new QHBoxLayout(face);
  h->setContentsMargins(label ? 4 : 8, 0, label ? 4 : 8, 0);
  h->setSpacing(0);
  // The icon is 16 px: the glyph's ink is scaled into a 16 px square, so that every icon, wide
  // or narrow, stands the same 6 px before its label.
  auto* glyph = new Glyph(icon, fg, face);
  glyph->setObjectName("icon");
  glyph->setFixedSize(16, 16);
  h->addWidget(glyph);
  if (label) h->addSpacing(6);
  if (label) {
    QLabel* text = chromeLabel(
        *label, QStringLiteral("color:%1; font-size:12px; font-weight:600;").arg(themeCss(fg)),
        false, face);
    // Right after the icon: a button kept wide for its longest label leaves the room at its end.
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->addWidget(text);
    h->addSpacing(22);
  }
  return face;
}

QAbstractButton* chromeButton(const QString& icon, std::function<void()> tap,
                              const QString& tooltip, const std::optional<QString>& label, bool on,
                              bool danger, QWidget* parent) {
  auto* b = new ChromeButton(parent);
  b->setToolTip(tooltip);
  b->setText(label.value_or(QString()));
  b->setChecked(on);
  auto* l = new QHBoxLayout(b);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(chromeFace(icon, label, on, danger, b));
  b->setFixedHeight(32);
  if (tap) {
    QObject::connect(b, &QAbstractButton::clicked, b, [tap] { tap(); });
  } else {
    b->setEnabled(false);
  }
  return b;
}

QLabel* chromeLabel(const QString& text, const QString& style, bool elide, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName("chromeLabel");
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(style + QStringLiteral(" margin:0; padding:0;"));
  l->setWordWrap(false);
  if (elide) l->setMinimumWidth(0);
  return l;
}

QWidget* menuMark(const QString& text, bool current, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("menuMark");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(12, 0, 16, 0);
  h->setSpacing(8);
  auto* check = new QLabel(QStringLiteral("✓"), row);
  check->setFixedWidth(16);
  check->setStyleSheet(
      current ? QStringLiteral("color:%1; font-weight:bold;").arg(themeCss(themeColors().primary))
              : QStringLiteral("color:transparent;"));
  auto* label = new QLabel(text, row);
  label->setStyleSheet(
      current ? QStringLiteral("color:%1; font-weight:bold;").arg(themeCss(themeColors().primary))
              : QStringLiteral("color:%1; font-weight:500;").arg(themeCss(themeColors().ink)));
  h->addWidget(check);
  h->addWidget(label, 1);
  return row;
}

QWidget* buildToolbar(const ToolbarState& s, const ToolbarActions& a, bool plaque,
                      QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(plaque ? "plaqueToolbar" : "toolbar");
  QBoxLayout* box = s.verticalBar ? static_cast<QBoxLayout*>(new QVBoxLayout(bar))
                                  : static_cast<QBoxLayout*>(new QHBoxLayout(bar));
  box->setContentsMargins(2, 2, 2, 2);
  box->setSpacing(2);
  const Qt::Alignment across =
      s.verticalBar ? (s.iconBar ? Qt::AlignHCenter : Qt::AlignLeft) : Qt::AlignVCenter;
  QHBoxLayout* switches = nullptr;  // controls 1..3 share one row when the pin is shown
  const bool pinShown = s.verticalBar && !s.iconBar;
  if (pinShown) {
    switches = new QHBoxLayout;
    switches->setSpacing(2);
    box->addLayout(switches);
  }
  // A button whose label changes with the page's state keeps the width of its widest label,
  // so that a pick moves none of the controls after it.
  auto keepRoom = [&](QAbstractButton* b, const ToolbarControl& c) {
    if (!c.label) return;
    QStringList texts;
    if (c.id == "quality") {
      for (const char* m : {"auto", "low", "med", "high", "max"}) {
        texts << qualityLabel(QString::fromLatin1(m));
      }
    } else if (c.id == "view") {
      for (const char* m : {"auto", "one", "fit", "fill", "custom"}) {
        texts << viewLabel(QString::fromLatin1(m));
      }
    } else if (c.id == "fullscreen") {
      texts << QStringLiteral("Экран") << QStringLiteral("Окно");
    } else {
      return;
    }
    int width = b->sizeHint().width();
    for (const QString& text : texts) {
      std::unique_ptr<QWidget> probe(chromeFace(c.icon, text, c.on, c.danger));
      width = std::max(width, probe->sizeHint().width());
    }
    b->setFixedWidth(width);
  };
  auto menuButton = [&](const ToolbarControl& c, QMenu* menu) {
    QAbstractButton* b = chromeButton(
        c.icon, [] {}, c.tooltip, c.label, c.on, false, bar);
    keepRoom(b, c);
    menu->setParent(b, menu->windowFlags());
    QObject::connect(b, &QAbstractButton::clicked, b,
                     [b, menu] { menu->popup(b->mapToGlobal(QPoint(0, b->height()))); });
    return b;
  };
  bool liveAdded = false;
  for (const ToolbarControl& c : toolbarControls(s)) {
    QWidget* w = nullptr;
    // The live label's slot stands after the switches whether or not a label is there yet.
    const bool switch_ = c.id == "labels" || c.id == "orientation" || c.id == "pin";
    if (!liveAdded && !switch_) {
      liveAdded = true;
      box->addWidget(liveSlot(s, plaque, bar), 0, across);
      if (c.id == "live") continue;
    }
    std::function<void()> tap;
    if (c.id == "labels") tap = a.toggleIconBar;
    if (c.id == "orientation") tap = a.toggleVerticalBar;
    if (c.id == "pin") tap = a.togglePlaquePin;
    if (c.id == "text") tap = a.toggleCrispText;
    if (c.id == "files") tap = a.files;
    if (c.id == "cad") tap = a.cad;
    if (c.id == "clipboard") tap = a.clipboard;
    if (c.id == "printer" && c.tappable) tap = a.printers;
    if (c.id == "fullscreen") tap = a.fullscreen;
    if (c.id == "end") tap = a.end;
    if (c.id == "files-strip") {
      if (!a.fileStrip) continue;
      w = a.fileStrip(bar);
    } else if (c.id == "quality") {
      w = menuButton(c,
                     entriesMenu("qualityMenu", qualityMenuEntries(s.quality), a.setQuality, bar));
    } else if (c.id == "view") {
      w = menuButton(c, entriesMenu("viewMenu", viewMenuEntries(s.view), a.view, bar));
    } else if (c.id == "monitor") {
      auto pick = [f = a.selectMonitor](const QString& v) {
        if (f) f(v.toInt());
      };
      w = menuButton(c, entriesMenu("monitorMenu", monitorMenuEntries(s.monitors), pick, bar));
    } else {
      if (!tap) tap = [] {};
      auto* b = chromeButton(c.icon, tap, c.tooltip, c.label, c.on, c.danger, bar);
      keepRoom(b, c);
      if (!c.tappable) b->setEnabled(false);
      w = b;
    }
    w->setProperty("control", c.id);
    if (switches && (c.id == "labels" || c.id == "orientation" || c.id == "pin")) {
      switches->addWidget(w);
    } else {
      box->addWidget(w, 0, across);
    }
  }
  // The toolbar takes only the room it needs: a wider strip or side bar leaves the rest after it.
  box->addStretch(1);
  bar->adjustSize();
  return bar;
}

void retireToolbar(QWidget* old) {
  if (!old) return;
  old->hide();
  for (QMenu* menu : old->findChildren<QMenu*>()) {
    if (!menu->isVisible()) continue;
    // The menu emits aboutToHide before it runs the picked entry; the deletion waits for the
    // event loop, so the pick runs first.
    QPointer<QWidget> keep(old);
    QObject::connect(menu, &QMenu::aboutToHide, menu, [keep] {
      if (keep) keep->deleteLater();
    });
    return;
  }
  old->deleteLater();
}

}  // namespace qel::app
