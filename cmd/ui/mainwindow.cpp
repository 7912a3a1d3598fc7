#include "ui/mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/clipboard.h"

namespace qel::ui {
namespace {

const QString kAllFiles = QStringLiteral("Все файлы (*)");

class qtDialogs : public uichannel::FileDialogs {
 public:
  explicit qtDialogs(QWidget* owner) : owner_(owner) {}
  std::vector<std::string> PickFiles() override {
    std::vector<std::string> out;
    for (const QString& f :
         QFileDialog::getOpenFileNames(owner_, QString(), QString(), kAllFiles)) {
      out.push_back(f.toStdString());
    }
    return out;
  }
  std::optional<std::string> SaveFile(const std::string& name) override {
    QString f =
        QFileDialog::getSaveFileName(owner_, QString(), QString::fromStdString(name), kAllFiles);
    if (f.isEmpty()) return std::nullopt;
    return f.toStdString();
  }
  std::optional<std::string> PickFolder() override {
    QString d = QFileDialog::getExistingDirectory(owner_, QStringLiteral("Куда сохранить файлы"));
    if (d.isEmpty()) return std::nullopt;
    return d.toStdString();
  }

 private:
  QWidget* owner_;
};

QCursor cursorOf(const uichannel::CursorImage& c) {
  // Blue, green, red, alpha in memory is Qt's ARGB32 on little-endian machines; pixels the mask
  // marks transparent lose their colour.
  QImage img(c.width, c.height, QImage::Format_ARGB32);
  for (int y = 0; y < c.height; y++) {
    auto* row = img.scanLine(y);
    std::memcpy(row, c.bgra.data() + static_cast<std::size_t>(y) * c.width * 4,
                static_cast<std::size_t>(c.width) * 4);
    for (int x = 0; x < c.width; x++) {
      if (c.mask[static_cast<std::size_t>(y) * c.mask_stride + x / 8] & (0x80 >> (x % 8))) {
        std::memset(row + x * 4, 0, 4);
      }
    }
  }
  return QCursor(QPixmap::fromImage(img), c.hot_x, c.hot_y);
}

}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xd0));
    p.drawRoundedRect(QRectF(0, 0, size, size), 3.5 * s, 3.5 * s);
    // The monitor: a screen with a dark picture, its stand and foot.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(2.5 * s, 3 * s, 11 * s, 7.5 * s), 1 * s, 1 * s);
    p.setBrush(QColor(0x1f, 0x5f, 0xd0));
    p.drawRect(QRectF(3.75 * s, 4.25 * s, 8.5 * s, 5 * s));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7 * s, 10.5 * s, 2 * s, 1.75 * s));
    p.drawRoundedRect(QRectF(5 * s, 12 * s, 6 * s, 1.25 * s), 0.5 * s, 0.5 * s);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

MainWindow::MainWindow(const QString& title, std::shared_ptr<platform::Clipboard> clipboard)
    : content_(new QWidget(this)), clipboard_(std::move(clipboard)) {
  setWindowTitle(title);
  setWindowIcon(ApplicationIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  move(10, 10);
  resize(1280, 720);
  setAcceptDrops(true);
  dialogs_ = std::make_unique<qtDialogs>(this);
  methods_ = std::make_unique<uichannel::WindowMethods>(channel_, *this, *dialogs_,
                                                        clipboard_.get(), textures_);
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
          [this] { methods_->ClipboardChanged(); });
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  release();
  // The UI's widgets call the window channel as they go: they are destroyed here, while the
  // channel still lives, not after the members as the base class would.
  delete content_;
  content_ = nullptr;
}

void MainWindow::release() {
  if (!methods_) return;
  qApp->removeEventFilter(this);
  disconnect(QApplication::clipboard(), nullptr, this, nullptr);
  methods_->Release();
  if (override_cursor_) QApplication::restoreOverrideCursor();
  override_cursor_ = false;
}

void MainWindow::closeEvent(QCloseEvent* e) {
  release();
  e->accept();
}

uichannel::Placement MainWindow::SavePlacement() {
  QRect g = normalGeometry();
  return {g.x(), g.y(), g.width(), g.height(), isMaximized()};
}

void MainWindow::ShowFullscreen() {
  // The monitor nearest to the window (the window's own place when none is known). A window
  // manager is told of the full-screen state; the window also covers the monitor itself, so that
  // it does so where no window manager runs.
  const QScreen* monitor = screen();
  const QRect cover = monitor ? monitor->geometry() : geometry();
  showFullScreen();
  setGeometry(cover);
}

bool MainWindow::ToolkitHoldsClipboard() {
  // What the UI writes goes through the toolkit's clipboard (remote text); reading it back
  // through the platform's connection would wait for this thread to answer itself.
  return QApplication::clipboard()->ownsClipboard();
}

void MainWindow::RestorePlacement(const uichannel::Placement& p) {
  showNormal();
  setGeometry(p.x, p.y, p.width, p.height);
  if (p.maximized) showMaximized();
}

void MainWindow::RemoteCursorChanged() {
  cursor_generation_++;
  applyCursor();
}

void MainWindow::applyCursor() {
  const uichannel::CursorImage* c = methods_ ? methods_->ActiveCursor() : nullptr;
  bool inside = false;
  if (c) {
    // The picture rectangle is in physical pixels of the content area.
    QPointF p = content_->mapFromGlobal(QCursor::pos()) * content_->devicePixelRatioF();
    inside = content_->rect().contains(content_->mapFromGlobal(QCursor::pos())) &&
             methods_->Picture().Contains(static_cast<int>(p.x()), static_cast<int>(p.y()));
  }
  if (!inside) {
    if (override_cursor_) QApplication::restoreOverrideCursor();
    override_cursor_ = false;
    return;
  }
  if (override_cursor_ && shown_generation_ == cursor_generation_) return;
  QCursor qc = cursorOf(*c);
  if (override_cursor_) {
    QApplication::changeOverrideCursor(qc);
  } else {
    QApplication::setOverrideCursor(qc);
  }
  override_cursor_ = true;
  shown_generation_ = cursor_generation_;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::Enter:
    case QEvent::Leave:
      if (methods_ && methods_->ActiveCursor()) applyCursor();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, e);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
  std::vector<std::string> paths;
  for (const QUrl& u : e->mimeData()->urls()) {
    if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
  }
  QPointF p = content_->mapFrom(this, e->position().toPoint()) * content_->devicePixelRatioF();
  methods_->FilesDropped(static_cast<int>(p.x()), static_cast<int>(p.y()), paths);
  e->acceptProposedAction();
}

}  // namespace qel::ui
