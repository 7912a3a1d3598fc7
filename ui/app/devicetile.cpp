#include "app/devicetile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/expresswarmup.h"
#include "app/spinner.h"
#include "app/theme.h"

namespace qel::app {

namespace {

// A round dot of a colour, for the status line.
class Dot : public QWidget {
 public:
  Dot(QColor c, QWidget* parent) : QWidget(parent), c_(c) { setFixedSize(10, 10); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c_);
    p.drawEllipse(rect().adjusted(1, 1, -1, -1));
  }

 private:
  QColor c_;
};

}  // namespace

TileLooks tileLooks(const DeviceRecord& d, const ExpressWarmup& express, const QString& busy,
                    bool marked) {
  const bool on = d.online(), offered = express.offered(d);
  const bool lit = express.shown() && express.live(d.id);
  TileLooks l;
  l.window = !on || !offered                             ? "disabled"
             : express.shown() && express.creating(d.id) ? "busy"
             : lit                                       ? "lit"
                                                         : "enabled";
  l.windowTip = !on        ? "Компьютер не в сети"
                : !offered ? "Экспресс-доступ недоступен"
                : lit      ? "Закрыть экспресс-доступ"
                           : "Экспресс-доступ";
  // This PC's own screen would show the operator his own window, endlessly mirrored.
  l.screen = busy == d.id + ":screen" ? "busy" : on && !d.thisPc ? "enabled" : "disabled";
  l.rdp = busy == d.id + ":rdp" ? "busy" : marked || (on && d.rdpReady) ? "enabled" : "disabled";
  l.rdpMarked = marked;
  return l;
}

TileSlot::TileSlot(const TileHost* host, DeviceRecord d, QWidget* parent)
    : QFrame(parent), host_(host), d_(std::move(d)) {
  setObjectName("tile-" + d_.id);
  setFixedHeight(kTileHeight);
  setMaximumWidth(kTileMaxWidth);
}

void TileSlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors c = themeColors();
  p.setPen(selected_ ? QPen(c.primary, 2) : QPen(c.tile_border, 1));
  p.setBrush(selected_ ? c.selection : c.tile);
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
}

void TileSlot::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) host_->select(d_.id);
}

namespace {

// The tile's description line: a flat button whose height follows its layout, so that a note
// that wraps to its second line gets the room for it.
class NoteButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int w) const override {
    return layout() ? layout()->totalHeightForWidth(w) : QPushButton::heightForWidth(w);
  }
  QSize sizeHint() const override {
    return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint();
  }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
  }
};

// A mode button in one of its looks: enabled, disabled, lit or busy.
QPushButton* modeButton(const QString& text, const char* name, const QString& look,
                        QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setProperty("look", look);
  b->setEnabled(look == "enabled" || look == "lit");
  b->setProperty("role", look == "lit" ? "filled" : "tonal");
  b->setStyleSheet("QPushButton { padding: 4px 16px; min-width: 56px; border-radius: 14px; }");
  if (look == "busy") {
    // The text gives way to a turning indicator; the button keeps its size.
    const QSize size = b->sizeHint();
    b->setText({});
    b->setMinimumSize(size);
    auto* spinner = new Spinner(16, themeColors().primary, b);
    spinner->setObjectName("busy");
    auto* l = new QHBoxLayout(b);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(spinner, 0, Qt::AlignCenter);
  }
  return b;
}

}  // namespace

void TileSlot::fill() {
  built_ = true;
  if (const DeviceRecord* now = host_->device(d_.id)) d_ = *now;
  // The old content may be what is being pressed: it leaves the tile now and goes later.
  if (body_) {
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto* outer = layout() ? static_cast<QVBoxLayout*>(layout()) : new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(body_);
  QWidget* self = body_;
  const QString id = d_.id;
  const bool on = d_.online();
  const bool selected = host_->selected(id);
  selected_ = selected;
  update();
  auto* h = new QHBoxLayout(self);
  h->setContentsMargins(14, 12, 12, 12);
  auto* left = new QVBoxLayout;
  left->setSpacing(6);
  auto* title = new QLabel(deviceName(d_), self);
  title->setObjectName("title");
  title->setStyleSheet("font-size: 15px; font-weight: 600;");
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addWidget(title, 1);
  // What kind of entry this is, where it is not an agent of another computer: a badge beside
  // the title, so that the tile's rows and buttons stay where every other tile has them.
  if (const QString kind = deviceKind(d_); !kind.isEmpty()) {
    auto* kindText = new QLabel(kind, self);
    kindText->setObjectName("kind");
    kindText->setStyleSheet(
        QString("font-size: 11px; font-weight: 600; color: %1; background: %2;"
                " border-radius: 6px; padding: 1px 6px;")
            .arg(themeCss(themeColors().on_kind), themeCss(themeColors().kind)));
    titleRow->addWidget(kindText, 0, Qt::AlignVCenter);
  }
  left->addLayout(titleRow);
  const QString note = deviceNote(d_);
  auto* noteButton = new NoteButton(self);
  noteButton->setObjectName("note");
  noteButton->setFlat(true);
  noteButton->setCursor(Qt::PointingHandCursor);
  noteButton->setStyleSheet(
      "QPushButton { text-align: left; padding: 0; border: none; min-height: 0; }");
  QSizePolicy notePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  notePolicy.setHeightForWidth(true);
  noteButton->setSizePolicy(notePolicy);
  auto* noteRow = new QHBoxLayout(noteButton);
  noteRow->setContentsMargins(0, 0, 0, 0);
  auto* pencil = new QLabel(QString::fromUtf8("✎"), noteButton);
  auto* noteText = new QLabel(note.isEmpty() ? "Добавить описание" : note, noteButton);
  noteText->setObjectName("noteText");
  noteText->setWordWrap(true);
  noteText->setMaximumHeight(noteText->fontMetrics().lineSpacing() * 2 + 2);
  if (note.isEmpty()) {
    noteText->setStyleSheet(
        QString("color: %1; font-style: italic;").arg(themeCss(themeColors().text_muted)));
  }
  for (QLabel* l : {pencil, noteText}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  noteRow->addWidget(pencil, 0, Qt::AlignTop);
  noteRow->addWidget(noteText, 1);
  QObject::connect(noteButton, &QPushButton::clicked, this,
                   [host = host_, id] { host->editNote(id); });
  left->addWidget(noteButton);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(new Dot(on ? themeColors().online : themeColors().offline, self));
  QString status = host_->hasTab(id) ? "Сеанс открыт" : !on ? "Не в сети" : "В сети";
  if (selected) status += " · выбран";
  auto* statusText = new QLabel(status, self);
  statusText->setObjectName("status");
  statusRow->addWidget(statusText, 1);
  left->addLayout(statusRow);
  left->addStretch(1);
  h->addLayout(left, 1);

  auto* modes = new QVBoxLayout;
  modes->setSpacing(6);
  const TileLooks looks = host_->looks(d_);
  auto* express = modeButton("Окно", "window", looks.window, this);
  express->setToolTip(looks.windowTip);
  QObject::connect(express, &QPushButton::clicked, this,
                   [host = host_, d = d_] { host->window(d); });
  modes->addWidget(express);
  auto* screen = modeButton("Экран", "screen", looks.screen, this);
  if (d_.thisPc) screen->setToolTip("Это этот компьютер");
  QObject::connect(screen, &QPushButton::clicked, this,
                   [host = host_, d = d_] { host->screen(d); });
  modes->addWidget(screen);
  auto* rdp = modeButton(looks.rdpMarked ? "RDP ✓" : "RDP", "rdp", looks.rdp, this);
  QObject::connect(rdp, &QPushButton::clicked, this, [host = host_, d = d_] { host->rdp(d); });
  modes->addWidget(rdp);
  modes->addStretch(1);
  h->addLayout(modes);
  body_->show();
}

}  // namespace qel::app
