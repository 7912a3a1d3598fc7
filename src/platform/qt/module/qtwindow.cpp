// The window system of platform/window.h on Qt Widgets, built as the module that
// platform/qt/qtwindow.cpp loads on first use: only the program's window mode maps Qt.
#include "platform/qt/module/qtwindow_module.h"

#include <xcb/xcb.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/procenv.h"

namespace qel::platform::qt {
namespace {

QColor toQ(RGB c) {
  return QColor(c.r, c.g, c.b);
}

QRect toQ(const Rect& r) {
  return QRect(r.left, r.top, r.Width(), r.Height());
}

// The outline of a shape drawn with a 1-pixel pen inside its rectangle, as GDI draws it.
QRectF inner(const Rect& r) {
  return QRectF(r.left + 0.5, r.top + 0.5, r.Width() - 1.0, r.Height() - 1.0);
}

// The application object, made once on the first caller's thread; null without a display.
QApplication* app() {
  static QApplication* a = []() -> QApplication* {
    const char* display = std::getenv("DISPLAY");
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (!qpa || !*qpa) {
      // Qt ends the process when its display does not answer: ask first.
      if (!display || !*display) return nullptr;
      xcb_connection_t* c = xcb_connect(display, nullptr);
      bool ok = c && !xcb_connection_has_error(c);
      if (c) xcb_disconnect(c);
      if (!ok) return nullptr;
    }
    // Qt warns on every start without a runtime folder; the user's own private one is made.
    (void)EnsureUserRuntimeDir();
    static int argc = 1;
    static char name[] = "qel-agent2";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

class QtCanvas final : public Canvas {
 public:
  explicit QtCanvas(QPainter& p) : p_(p) {}
  void FillRect(const Rect& r, RGB color) override { p_.fillRect(toQ(r), toQ(color)); }
  void RoundRect(const Rect& r, int radius, RGB pen, RGB fill) override {
    Shape(pen, fill);
    p_.drawRoundedRect(inner(r), radius / 2.0, radius / 2.0);
  }
  void Ellipse(const Rect& r, RGB pen, RGB fill) override {
    Shape(pen, fill);
    p_.drawEllipse(inner(r));
  }
  void Text(const Rect& r, std::string_view utf8, const FontSpec& font, RGB color,
            unsigned format) override {
    QFont f(QString::fromStdString(font.face));
    f.setPixelSize(font.pixel_height);
    f.setWeight(static_cast<QFont::Weight>(font.weight));
    f.setStyleStrategy(QFont::PreferAntialias);
    p_.setFont(f);
    p_.setPen(toQ(color));
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    int flags = (format & kTextCenter) ? Qt::AlignHCenter : Qt::AlignLeft;
    flags |= (format & kTextVCenter) ? Qt::AlignVCenter : Qt::AlignTop;
    if (format & kTextWordBreak) flags |= Qt::TextWordWrap;
    if (format & kTextSingleLine) {
      flags |= Qt::TextSingleLine;
      if (format & kTextEndEllipsis) {
        text = QFontMetrics(f).elidedText(text, Qt::ElideRight, r.Width());
      }
    }
    p_.drawText(toQ(r), flags, text);
  }
  void Image(int x, int y, int width, int height, ByteView bgrx) override {
    if (width <= 0 || height <= 0 || bgrx.size() < std::size_t(width) * height * 4) return;
    QImage img(bgrx.data(), width, height, width * 4, QImage::Format_RGB32);
    p_.drawImage(x, y, img);
  }

 private:
  void Shape(RGB pen, RGB fill) {
    p_.setRenderHint(QPainter::Antialiasing, true);
    p_.setPen(QPen(toQ(pen), 1));
    p_.setBrush(toQ(fill));
  }
  QPainter& p_;
};

class AppEvent final : public QEvent {
 public:
  explicit AppEvent(int id) : QEvent(kType), id(id) {}
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 1);
  int id;
};

class QtWindow;

class Widget final : public QWidget {
 public:
  Widget(QtWindow& owner, RGB background) : owner_(owner), background_(background) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void paintEvent(QPaintEvent*) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool event(QEvent* e) override;

 private:
  QtWindow& owner_;
  RGB background_;
};

class Button final : public QPushButton {
 public:
  Button(QtWindow& owner, const ButtonSpec& spec, QWidget* parent);
  void paintEvent(QPaintEvent* e) override;

 private:
  QtWindow& owner_;
  ButtonSpec spec_;
};

class QtWindow final : public Window {
 public:
  explicit QtWindow(const WindowSpec& spec) : proc_(spec.proc) {
    widget_ = new Widget(*this, spec.background);
    widget_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    widget_->setWindowTitle(QString::fromStdString(spec.title));
    widget_->setFixedSize(spec.outer.Width(), spec.outer.Height());
    widget_->move(spec.outer.left, spec.outer.top);
  }
  ~QtWindow() override { Destroy(); }

  Error AddButton(const ButtonSpec& spec) override {
    if (!widget_) return Error("window: destroyed");
    auto* b = new Button(*this, spec, widget_);
    b->show();
    return {};
  }
  Error SetIcon(const std::filesystem::path& ico) override {
    if (!widget_) return Error("window: destroyed");
    QIcon icon(QString::fromStdString(ico.string()));
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
      return Error("window: icon " + ico.string() + " does not load");
    }
    widget_->setWindowIcon(icon);
    return {};
  }
  void Show() override {
    if (widget_) widget_->show();
  }
  void Invalidate() override {
    if (widget_) widget_->update();
  }
  void Post(int id) override {
    std::lock_guard lk(mu_);
    if (widget_) QCoreApplication::postEvent(widget_, new AppEvent(id));
  }
  void SendClose() override { Deliver({.kind = MsgKind::kClose}); }
  void Destroy() override {
    QWidget* w = nullptr;
    {
      std::lock_guard lk(mu_);
      std::swap(w, widget_);
    }
    if (!w) return;
    w->hide();
    w->deleteLater();
    if (proc_) proc_(*this, {.kind = MsgKind::kDestroy});
  }
  std::int64_t DefaultProc(const WindowMessage& msg) override {
    if (msg.kind == MsgKind::kClose) Destroy();
    return 0;
  }
  Rect ClientRect() override {
    if (!widget_) return {};
    return Rect{0, 0, widget_->width(), widget_->height()};
  }

  // A message to the procedure while the window lives.
  std::int64_t Deliver(const WindowMessage& msg) {
    if (!widget_) return 0;
    if (!proc_) return DefaultProc(msg);
    return proc_(*this, msg);
  }

 private:
  WindowProc proc_;
  std::mutex mu_;              // widget_ against Post from other threads
  QWidget* widget_ = nullptr;  // null once destroyed
};

void Widget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QtCanvas canvas(p);
  if (owner_.Deliver({.kind = MsgKind::kEraseBackground, .canvas = &canvas}) == 0) {
    canvas.FillRect(Rect{0, 0, width(), height()}, background_);
  }
  owner_.Deliver({.kind = MsgKind::kPaint, .canvas = &canvas});
}

void Widget::closeEvent(QCloseEvent* e) {
  // The window stays until its procedure destroys it.
  e->ignore();
  owner_.Deliver({.kind = MsgKind::kClose});
}

void Widget::keyPressEvent(QKeyEvent* e) {
  // Alt+F4 closes the window as the system menu's Close does.
  if (e->key() == Qt::Key_F4 && (e->modifiers() & Qt::AltModifier)) {
    owner_.Deliver({.kind = MsgKind::kClose});
    return;
  }
  QWidget::keyPressEvent(e);
}

bool Widget::event(QEvent* e) {
  if (e->type() == AppEvent::kType) {
    owner_.Deliver({.kind = MsgKind::kApp, .id = static_cast<AppEvent*>(e)->id});
    return true;
  }
  return QWidget::event(e);
}

Button::Button(QtWindow& owner, const ButtonSpec& spec, QWidget* parent)
    : QPushButton(QString::fromStdString(spec.text), parent), owner_(owner), spec_(spec) {
  setGeometry(toQ(spec.rect));
  QFont f(QString::fromStdString(spec.font.face));
  f.setPixelSize(spec.font.pixel_height);
  f.setWeight(static_cast<QFont::Weight>(spec.font.weight));
  setFont(f);
  setFocusPolicy(spec.tab_stop ? Qt::StrongFocus : Qt::NoFocus);
  QObject::connect(this, &QPushButton::clicked, [this] {
    owner_.Deliver({.kind = MsgKind::kCommand, .id = spec_.id, .notify = kButtonClicked});
  });
}

void Button::paintEvent(QPaintEvent* e) {
  if (!spec_.owner_draw) {
    QPushButton::paintEvent(e);
    return;
  }
  QPainter p(this);
  QtCanvas canvas(p);
  owner_.Deliver({.kind = MsgKind::kDrawItem,
                  .id = spec_.id,
                  .selected = isDown(),
                  .item = Rect{0, 0, width(), height()},
                  .canvas = &canvas});
}

class QtWindowSystem final : public WindowSystem {
 public:
  Result<std::shared_ptr<Window>> NewWindow(const WindowSpec& spec) override {
    if (!app()) return Unexpected(Error("window: no display"));
    return std::make_shared<QtWindow>(spec);
  }
  Rect OuterRect(int width, int height) override {
    // The frame is the window manager's; its size is known only once the window shows.
    return Rect{0, 0, width, height};
  }
  Rect WorkArea() override {
    if (!app() || !QGuiApplication::primaryScreen()) return {};
    QRect r = QGuiApplication::primaryScreen()->availableGeometry();
    return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  Rect PrimaryScreen() override {
    if (!app() || !QGuiApplication::primaryScreen()) return {};
    QRect r = QGuiApplication::primaryScreen()->geometry();
    return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  void RunLoop() override {
    if (app()) QApplication::exec();
  }
  void PostQuit() override {
    if (!app()) return;
    QMetaObject::invokeMethod(
        app(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  void Alert(const std::string& title, const std::string& text) override {
    if (!app()) {
      std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
      return;
    }
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
  }
};

}  // namespace

}  // namespace qel::platform::qt

extern "C" __attribute__((visibility("default"))) qel::platform::WindowSystem* QelQtWindowSystem(
    int abi) {
  if (abi != qel::platform::qt::kWindowModuleABI) return nullptr;
  return new qel::platform::qt::QtWindowSystem();
}
