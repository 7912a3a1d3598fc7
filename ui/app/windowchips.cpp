#include "app/windowchips.h"

#include <QAbstractButton>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/theme.h"

namespace qel::app {

namespace {

constexpr int kFace = 44;
constexpr int kMark = 16;
constexpr int kGap = 8;
constexpr int kRightFree = 12;
constexpr int kBottomFree = 4;
constexpr int kStripMax = 112;
// A chip is its face with the close mark over the top-right corner, sticking out by half.
constexpr int kChipW = kFace + kMark / 2;
constexpr int kChipH = kFace + kMark / 2;

QString groupKey(const TaskWindowRef& w) {
  QString app = w.app.trimmed().toLower();
  return app.isEmpty() ? w.id : app;
}

// The upper-cased first letter of a text, "?" for an empty one.
QString letterOf(const QString& text) {
  QString t = text.trimmed();
  return t.isEmpty() ? QString("?") : t.left(1).toUpper();
}

QPixmap letterBox(const QString& letter, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(size * 2 / 3);
  p.setFont(f);
  p.setPen(themeColors().ink_chip);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, letter);
  return pm;
}

// A 16 px check mark for the chosen window's menu item; a blank one for the others.
QIcon checkIcon(bool checked) {
  QPixmap pm(kMark, kMark);
  pm.fill(Qt::transparent);
  if (checked) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(themeColors().primary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({{3, 8.5}, {6.5, 12}, {13, 4.5}}));
  }
  return QIcon(pm);
}

// The face of a chip: the tile with the program's glyph, highlighted for the chosen window.
class ChipFace : public QAbstractButton {
 public:
  ChipFace(QPixmap glyph, QString letter, bool chosen, bool several, QWidget* parent)
      : QAbstractButton(parent),
        glyph_(std::move(glyph)),
        letter_(std::move(letter)),
        chosen_(chosen),
        several_(several) {
    setFixedSize(kFace, kFace);
    setCursor(Qt::PointingHandCursor);
  }
  bool chosen() const { return chosen_; }
  bool hasGlyph() const { return !glyph_.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double border = chosen_ ? 2 : 1;
    QRectF r = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    const ThemeColors c = themeColors();
    p.setPen(QPen(chosen_ ? c.primary : c.panel_border, border));
    p.setBrush(chosen_ ? c.chip_chosen : c.panel);
    p.drawRoundedRect(r, 12, 12);
    QRect centre((width() - 24) / 2, (height() - 24) / 2, 24, 24);
    if (!glyph_.isNull()) {
      p.drawPixmap(centre, glyph_);
    } else {
      // One letter as large as an icon; two or three smaller, so that they fit the face.
      QFont f = p.font();
      f.setBold(true);
      f.setPixelSize(letter_.size() <= 1 ? 18 : letter_.size() == 2 ? 15 : 12);
      p.setFont(f);
      p.setPen(c.ink_chip);
      p.drawText(rect().adjusted(3, 0, -3, 0), Qt::AlignCenter, letter_);
    }
    if (several_) {
      // The badge: a white circle with a drop-down arrow at the bottom-right corner.
      QRectF b(width() - 15, height() - 15, 13, 13);
      p.setPen(QPen(c.chip_badge_border, 1));
      p.setBrush(c.card);
      p.drawEllipse(b);
      p.setPen(Qt::NoPen);
      p.setBrush(c.ink_chip);
      QPointF c = b.center();
      p.drawPolygon(
          QPolygonF({{c.x() - 3, c.y() - 1.5}, {c.x() + 3, c.y() - 1.5}, {c.x(), c.y() + 2}}));
    }
  }

 private:
  QPixmap glyph_;
  QString letter_;
  bool chosen_, several_;
};

// The close mark: a white circle with a thin grey border and a close cross.
class CloseMark : public QAbstractButton {
 public:
  explicit CloseMark(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(kMark, kMark);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(themeColors().chip_close_border, 1));
    p.setBrush(themeColors().card);
    p.drawEllipse(QRectF(0.5, 0.5, kMark - 1, kMark - 1));
    // The 12 px close icon: a cross inside its centre.
    p.setPen(QPen(themeColors().ink_chip, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5, 5), QPointF(11, 11));
    p.drawLine(QPointF(11, 5), QPointF(5, 11));
  }
};

// The strip's content: the chips in wrapping rows.
class ChipFlow : public QWidget {
 public:
  explicit ChipFlow(QWidget* parent) : QWidget(parent) {}
  void place(int width) {
    int x = 0, y = 0;
    const int room = std::max(kChipW, width - kRightFree);
    for (QObject* o : children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w) continue;
      if (x > 0 && x + kChipW > room) {
        x = 0;
        y += kChipH + kGap;
      }
      w->move(x, y);
      x += kChipW + kGap;
    }
    int h = children().isEmpty() ? 0 : y + kChipH + kBottomFree;
    setFixedSize(width, h);
  }
};

}  // namespace

QList<TaskAppGroup> groupTaskApps(const QList<TaskWindowRef>& windows) {
  QList<TaskAppGroup> groups;
  QMap<QString, int> at;
  for (const TaskWindowRef& w : windows) {
    const QString key = groupKey(w);
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.insert(key, static_cast<int>(groups.size()));
      groups.append(TaskAppGroup{key, {}, {}});
    }
    TaskAppGroup& g = groups[*it];
    g.windows.append(w);
    if (!w.icon.isEmpty() && g.icon.isEmpty()) g.icon = w.icon;
  }
  return groups;
}

QStringList chipLabels(const QStringList& titles) {
  constexpr int kMostLetters = 3;
  QStringList trimmed;
  for (const QString& t : titles) trimmed.append(t.trimmed());
  auto label = [](const QString& t, int n) {
    return t.isEmpty() ? QStringLiteral("?") : t.left(1).toUpper() + t.mid(1, n - 1);
  };
  // The fewest letters with which no two different titles look alike.
  int n = 1;
  for (; n < kMostLetters; n++) {
    QMap<QString, QString> seen;  // label, lower-cased, to the title it came from
    bool clash = false;
    for (const QString& t : trimmed) {
      if (t.isEmpty()) continue;
      const QString key = label(t, n).toLower();
      auto it = seen.find(key);
      if (it != seen.end() && it->compare(t, Qt::CaseInsensitive) != 0) clash = true;
      seen.insert(key, t);
    }
    if (!clash) break;
  }
  QStringList out;
  for (const QString& t : trimmed) out.append(label(t, n));
  return out;
}

QString taskWindowIcon(const QList<TaskWindowRef>& windows, const QString& id) {
  for (const TaskAppGroup& g : groupTaskApps(windows)) {
    if (g.icon.isEmpty()) continue;
    for (const TaskWindowRef& w : g.windows) {
      if (w.id == id) return g.icon;
    }
  }
  return {};
}

std::optional<QByteArray> pngIconBytes(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(
      text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& b = *decoded;
  if (b.size() < 9) return std::nullopt;
  if (static_cast<unsigned char>(b[0]) != 0x89 || b[1] != 'P') return std::nullopt;
  return b;
}

QPixmap startAppIcon(const StartAppRef& app) {
  if (app.icon) {
    QPixmap pm;
    QPixmap out(24, 24);
    out.fill(Qt::transparent);
    if (pm.loadFromData(*app.icon, "PNG")) {
      QPainter p(&out);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawPixmap(QRect(0, 0, 24, 24), pm);
    }
    return out;
  }
  return letterBox(letterOf(app.name), 24);
}

// --- WindowChipStrip ---

WindowChipStrip::WindowChipStrip(QWidget* parent) : QScrollArea(parent) {
  setObjectName("windowChips");
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMaximumHeight(kStripMax);
  setWidgetResizable(false);
  setWidget(new ChipFlow(this));
  widget()->setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
}

void WindowChipStrip::setWindows(const QList<TaskWindowRef>& windows,
                                 std::optional<QString> chosen_id) {
  if (built_ && windows == windows_ && chosen_id == chosen_) return;
  built_ = true;
  windows_ = windows;
  chosen_ = std::move(chosen_id);
  rebuild();
}

const std::optional<QByteArray>& WindowChipStrip::pngFor(const TaskAppGroup& group) {
  auto it = icon_cache_.find(group.key);
  if (it == icon_cache_.end() || it->first != group.icon) {
    it = icon_cache_.insert(group.key, {group.icon, pngIconBytes(group.icon)});
  }
  return it->second;
}

void WindowChipStrip::rebuild() {
  const int scroll = verticalScrollBar()->value();
  auto* flow = static_cast<ChipFlow*>(widget());
  for (QWidget* w : flow->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete w;
  const QList<TaskAppGroup> groups = groupTaskApps(windows_);
  // Chips without an icon show letters of their titles, enough to tell them apart.
  QStringList titles;
  QList<int> lettered;
  for (int i = 0; i < groups.size(); i++) {
    if (chipGlyph(groups[i]).isNull()) {
      lettered.append(i);
      titles.append(groups[i].windows.first().title);
    }
  }
  const QStringList labels = chipLabels(titles);
  for (int i = 0; i < groups.size(); i++) {
    const int at = lettered.indexOf(i);
    appButton(groups[i], at < 0 ? QString() : labels[at], flow)->show();
  }
  placeChips();
  verticalScrollBar()->setValue(scroll);
}

void WindowChipStrip::placeChips() {
  auto* flow = static_cast<ChipFlow*>(widget());
  flow->place(viewport()->width());
  const int h = std::min(kStripMax, flow->height());
  setFixedHeight(std::max(h, 0));
}

void WindowChipStrip::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  if (widget()->width() != viewport()->width()) placeChips();
}

QPixmap WindowChipStrip::chipGlyph(const TaskAppGroup& group) {
  QPixmap glyph;
  if (const auto& bytes = pngFor(group)) {
    QPixmap pm;
    if (pm.loadFromData(*bytes, "PNG"))
      glyph = pm.scaled(24, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return glyph;
}

QWidget* WindowChipStrip::appButton(const TaskAppGroup& group, const QString& label,
                                    QWidget* parent) {
  auto* chip = new QWidget(parent);
  chip->setObjectName("chip");
  chip->setProperty("key", group.key);
  chip->setFixedSize(kChipW, kChipH);
  const bool several = group.windows.size() >= 2;
  bool chosen = false;
  for (const TaskWindowRef& w : group.windows) chosen = chosen || (chosen_ && w.id == *chosen_);
  const QPixmap glyph = chipGlyph(group);
  auto* face = new ChipFace(glyph, label, chosen, several, chip);
  face->setObjectName("chipFace");
  face->setProperty("chosen", chosen);
  face->setProperty("letter", glyph.isNull() ? label : QString());
  face->move(0, kMark / 2);
  QStringList ids;
  for (const TaskWindowRef& w : group.windows) ids.append(w.id);
  if (several) {
    face->setToolTip("Несколько окон");
    QList<TaskWindowRef> list = group.windows;
    connect(face, &QAbstractButton::clicked, this, [this, face, list] {
      auto* menu = new QMenu(this);
      menu->setObjectName("chipMenu");
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->setStyleSheet(
          "QMenu::item { min-height: 48px; padding: 0 16px 0 3px; }"
          "QMenu::icon { padding-left: 3px; }");
      const QFontMetrics fm(menu->font());
      for (const TaskWindowRef& w : list) {
        const bool checked = chosen_ && w.id == *chosen_;
        QString title = fm.elidedText(w.title.simplified(), Qt::ElideRight, 320);
        QAction* a = menu->addAction(checkIcon(checked), title);
        a->setData(w.id);
        connect(a, &QAction::triggered, this, [this, id = w.id] {
          if (onPick) onPick(id);
        });
      }
      menu->popup(face->mapToGlobal(QPoint(0, face->height())));
    });
  } else {
    face->setToolTip(group.windows.first().title);
    connect(face, &QAbstractButton::clicked, this, [this, id = group.windows.first().id] {
      if (onPick) onPick(id);
    });
  }
  auto* mark = new CloseMark(chip);
  mark->setObjectName("chipClose");
  mark->setToolTip(several ? "Закрыть окна" : "Закрыть");
  mark->move(kChipW - kMark, 0);
  mark->raise();
  connect(mark, &QAbstractButton::clicked, this, [this, ids] {
    if (onClose) onClose(ids);
  });
  return chip;
}

// --- StartMenuDialog ---

StartMenuDialog::StartMenuDialog(QWidget* owner, std::optional<QList<StartAppRef>> apps,
                                 std::function<void(std::optional<QString>)> done)
    : OverlayDialog(owner, "Пуск", true), apps_(std::move(apps)), done_(std::move(done)) {
  setObjectName("startMenu");
  body_ = new QWidget(card());
  body_->setFixedSize(420, 420);
  content()->addWidget(body_);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  search_ = new QLineEdit(body_);
  search_->setObjectName("startSearch");
  search_->setPlaceholderText("Найти приложение");
  QPixmap glass(16, 16);
  glass.fill(Qt::transparent);
  {
    QPainter p(&glass);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(themeColors().ink_chip, 1.6));
    p.drawEllipse(QRectF(2, 2, 8.5, 8.5));
    p.drawLine(QPointF(9.5, 9.5), QPointF(14, 14));
  }
  search_->addAction(QIcon(glass), QLineEdit::LeadingPosition);
  search_->setStyleSheet("QLineEdit { padding: 4px 8px; }");
  v->addWidget(search_);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
    query_ = t;
    render();
  });
  actions()->addStretch(1);
  auto* close = new QPushButton("Закрыть", card());
  close->setObjectName("close");
  close->setProperty("role", "text");
  close->setAutoDefault(false);
  actions()->addWidget(close);
  connect(close, &QPushButton::clicked, this, [this] { finish(false); });
  connect(this, &OverlayDialog::finished, this, [this](bool) {
    if (done_) done_(chosen_);
  });
  render();
}

void StartMenuDialog::setApps(std::optional<QList<StartAppRef>> apps) {
  apps_ = std::move(apps);
  render();
}

void StartMenuDialog::choose(const QString& path) {
  chosen_ = path;
  finish(true);
}

void StartMenuDialog::render() {
  auto* v = static_cast<QVBoxLayout*>(body_->layout());
  // Everything below the search input is rebuilt.
  while (v->count() > 1) {
    QLayoutItem* item = v->takeAt(1);
    delete item->widget();
    delete item;
  }
  if (!apps_) {
    search_->hide();
    auto* progress = new QProgressBar(body_);
    progress->setObjectName("startProgress");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    v->addStretch(1);
    v->addWidget(progress, 0, Qt::AlignCenter);
    v->addStretch(1);
    return;
  }
  if (!search_live_) {
    search_live_ = true;
    search_->show();
    search_->setFocus();
  }
  const QString needle = query_.trimmed().toLower();
  QList<const StartAppRef*> hits;
  for (const StartAppRef& a : *apps_) {
    if (needle.isEmpty() || a.name.toLower().contains(needle)) hits.append(&a);
  }
  if (hits.isEmpty()) {
    auto* none = new QLabel(apps_->isEmpty() ? "Меню Пуск недоступно" : "Ничего не найдено", body_);
    none->setObjectName("startEmpty");
    none->setAlignment(Qt::AlignCenter);
    v->addWidget(none, 1);
    return;
  }
  auto* list = new QListWidget(body_);
  list->setObjectName("startList");
  list->setIconSize(QSize(24, 24));
  list->setFrameShape(QFrame::NoFrame);
  list->setTextElideMode(Qt::ElideRight);
  list->setUniformItemSizes(true);
  for (const StartAppRef* a : hits) {
    auto* item = new QListWidgetItem(QIcon(startAppIcon(*a)), a->name, list);
    item->setData(Qt::UserRole, a->path);
    item->setSizeHint(QSize(0, 36));
  }
  connect(list, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole).toString()); });
  v->addWidget(list, 1);
}

// --- WindowsMark ---

void paintWindowsMark(QPainter& p, double w, double h) {
  constexpr double gap = 1.6;
  const double sw = (w - gap) / 2, sh = (h - gap) / 2;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(themeColors().start_button);
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 2; ++col) {
      p.drawRoundedRect(QRectF(col * (sw + gap), row * (sh + gap), sw, sh), 1, 1);
    }
  }
}

WindowsMark::WindowsMark(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
}

void WindowsMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintWindowsMark(p, width(), height());
}

}  // namespace qel::app
