#include "filespage.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "engineclient.h"
#include "platform/env.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "theme.h"

namespace qel::app {

namespace {

const QString kDrives = QStringLiteral("Диски");

// A quotient of 10 or more as a whole number, a smaller one with one decimal.
QString scaled(double v, const char* unit) {
  const QString n = v >= 10 ? QString::number(std::llround(v)) : QString::number(v, 'f', 1);
  return n + QLatin1Char(' ') + QString::fromUtf8(unit);
}

qint64 jsonInt(const QJsonValue& v) {
  return v.isDouble() ? static_cast<qint64>(v.toDouble()) : 0;
}

bool matches(const QString& name, const QString& needle) {
  return needle.isEmpty() || name.toLower().contains(needle);
}

}  // namespace

QString fileBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" Б");
  if (n < 1048576) return scaled(double(n) / 1024.0, "КБ");
  return scaled(double(n) / 1048576.0, "МБ");
}

QString fileWhen(qint64 secs) {
  if (secs < 1) return {};
  return QDateTime::fromSecsSinceEpoch(secs).toLocalTime().toString(
      QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString panelHeading(const QString& title, const QString& name) {
  return name.isEmpty() ? title : title + QStringLiteral(": ") + name;
}

QString localComputerName() {
  const QString env = qEnvironmentVariable("COMPUTERNAME").trimmed();
  return env.isEmpty() ? QHostInfo::localHostName().trimmed() : env;
}

std::vector<DirRow> visibleRows(const std::vector<DirRow>& rows, const QString& filter, SortCol col,
                                bool ascending) {
  const QString needle = filter.trimmed().toLower();
  std::vector<DirRow> out;
  for (const DirRow& r : rows) {
    if (matches(r.name, needle)) out.push_back(r);
  }
  auto less = [col](const DirRow& a, const DirRow& b) {
    switch (col) {
      case SortCol::kSize:
        return a.size < b.size;
      case SortCol::kDate:
        return a.modified < b.modified;
      case SortCol::kName:
        break;
    }
    return a.name.toLower() < b.name.toLower();
  };
  std::stable_sort(out.begin(), out.end(), [&](const DirRow& a, const DirRow& b) {
    if (a.dir != b.dir) return a.dir;
    return ascending ? less(a, b) : less(b, a);
  });
  return out;
}

// The toolkit's disk: on Windows its drives are the lettered roots that exist.
std::vector<LocalDisk::Drive> LocalDisk::drives() const {
  std::vector<Drive> out;
  for (const QFileInfo& d : QDir::drives()) {
    QString root = QDir::toNativeSeparators(d.absoluteFilePath());
    QString name = root;
    if (name.size() > 1 && name.endsWith(QDir::separator())) name.chop(1);
    out.push_back({name, root});
  }
  return out;
}

bool LocalDisk::isDir(const QString& path) const {
  return QFileInfo(path).isDir();
}

bool LocalDisk::exists(const QString& path) const {
  return QFileInfo::exists(path);
}

bool LocalDisk::list(const QString& path, int limit, std::vector<DirRow>* out) const {
  QDir dir(path);
  if (!dir.exists() || !dir.isReadable()) return false;
  QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  while (it.hasNext() && int(out->size()) < limit) {
    const QFileInfo fi(it.next());
    const QString name = fi.fileName();
    if (name.isEmpty() || !fi.exists()) continue;  // a dangling link cannot be queried
    DirRow r;
    r.name = name;
    r.dir = fi.isDir();
    r.size = r.dir ? 0 : fi.size();
    r.modified = std::max<qint64>(0, fi.lastModified().toSecsSinceEpoch());
    out->push_back(std::move(r));
  }
  return true;
}

QString LocalDisk::parent(const QString& path) const {
  QDir d(path);
  if (d.isRoot() || !d.cdUp()) return path;
  return QDir::toNativeSeparators(d.absolutePath());
}

QString LocalDisk::profile() const {
  // The platform's %USERPROFILE%: the real variable where set, else its known folder.
  const auto v = platform::Getenv("USERPROFILE");
  return v ? QString::fromStdString(*v) : QString();
}

QString cutNote(bool cut, const QString& filter) {
  if (!cut) return {};
  const QString first = QString::number(kListLimit);
  return filter.trimmed().isEmpty()
             ? QStringLiteral("Показаны первые %1 записей папки, остальные не прочитаны").arg(first)
             : QStringLiteral("Поиск только среди первых %1 записей папки").arg(first);
}

QString emptyListText(const QString& filter, bool cut, const QString& message) {
  if (!filter.trimmed().isEmpty()) {
    return cut ? QStringLiteral("Ничего не найдено среди первых %1 записей").arg(kListLimit)
               : QStringLiteral("Ничего не найдено");
  }
  return message;
}

// One pane: heading, path line, controls, column headers and the list.
class FilesPane : public QWidget {
 public:
  struct Hooks {
    std::function<void()> up, refresh, copy;
    std::function<void(const QString&)> filter;
    std::function<void(SortCol)> sort;
    std::function<void(const DirRow&)> tap, enter;
  };

  FilesPane(bool left, Hooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
    setObjectName(left ? "localPane" : "remotePane");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);
    heading_ = new QLabel(this);
    heading_->setObjectName("heading");
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);
    path_ = new QLabel(this);
    path_->setObjectName("path");
    QFont small = path_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    path_->setFont(small);
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    copy_ =
        new QPushButton(left ? QStringLiteral("На удалённый") : QStringLiteral("На этот"), this);
    copy_->setObjectName("copy");
    copy_->setIcon(style()->standardIcon(left ? QStyle::SP_ArrowRight : QStyle::SP_ArrowLeft));
    copy_->setProperty("role", "outlined");
    search_ = new QLineEdit(this);
    search_->setObjectName("search");
    search_->setPlaceholderText(QStringLiteral("Поиск"));
    search_->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView),
                       QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    auto* up = new QToolButton(this);
    up->setObjectName("up");
    up->setToolTip(QStringLiteral("Вверх"));
    up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    auto* refresh = new QToolButton(this);
    refresh->setObjectName("refresh");
    refresh->setToolTip(QStringLiteral("Обновить"));
    refresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    auto* controls = new QHBoxLayout;
    if (left) {
      controls->addWidget(search_, 1);
      controls->addWidget(up);
      controls->addWidget(refresh);
      controls->addWidget(copy_);
    } else {
      controls->addWidget(copy_);
      controls->addWidget(search_, 1);
      controls->addWidget(up);
      controls->addWidget(refresh);
    }

    list_ = new QTreeWidget(this);
    list_->setObjectName("list");
    list_->setColumnCount(3);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setUniformRowHeights(true);
    list_->setHeaderLabels(
        {QStringLiteral("Имя"), QStringLiteral("Дата"), QStringLiteral("Размер")});
    list_->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    list_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    list_->header()->setSectionsClickable(true);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // The empty list: its reason and, where there is one, the way to the folder above.
    auto* emptyBox = new QWidget(this);
    auto* ev = new QVBoxLayout(emptyBox);
    empty_ = new QLabel(emptyBox);
    empty_->setObjectName("empty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    emptyUp_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogToParent),
                               QStringLiteral("Вверх"), emptyBox);
    emptyUp_->setObjectName("emptyUp");
    emptyUp_->setProperty("role", "outlined");
    ev->addStretch(1);
    ev->addWidget(empty_);
    ev->addWidget(emptyUp_, 0, Qt::AlignHCenter);
    ev->addStretch(1);
    stack_ = new QStackedWidget(this);
    stack_->addWidget(list_);
    stack_->addWidget(emptyBox);
    cut_ = new QLabel(this);
    cut_->setObjectName("cutNote");
    cut_->setWordWrap(true);
    cut_->setFont(small);

    v->addWidget(heading_);
    v->addWidget(path_);
    v->addLayout(controls);
    v->addWidget(stack_, 1);
    v->addWidget(cut_);

    connect(copy_, &QPushButton::clicked, this, [this] { hooks_.copy(); });
    connect(up, &QToolButton::clicked, this, [this] { hooks_.up(); });
    connect(emptyUp_, &QPushButton::clicked, this, [this] { hooks_.up(); });
    connect(refresh, &QToolButton::clicked, this, [this] { hooks_.refresh(); });
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
      if (!quiet_) hooks_.filter(t);
    });
    connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int i) {
      hooks_.sort(i == 1 ? SortCol::kDate : i == 2 ? SortCol::kSize : SortCol::kName);
    });
    connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* it, int) {
      if (const DirRow* r = rowOf(it)) hooks_.tap(*r);
    });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* it, int) {
      if (const DirRow* r = rowOf(it)) {
        const DirRow copy = *r;  // the list is rebuilt under it
        hooks_.enter(copy);
      }
    });
  }

  // Empties the search input without reporting it as a change.
  void clearSearch() {
    quiet_ = true;
    search_->clear();
    quiet_ = false;
  }

  // up: the folder shown has one above it.
  void show(const QString& heading, const QString& path, const std::vector<DirRow>& rows,
            const std::vector<QString>& selection, const QString& filter, SortCol col,
            bool ascending, const QString& message, bool cut, bool up) {
    heading_->setText(heading);
    path_->setText(path.isEmpty() ? QStringLiteral("…") : path);
    rows_ = visibleRows(rows, filter, col, ascending);
    list_->clear();
    const QColor highlight = themeColors().secondary_container;
    for (std::size_t i = 0; i < rows_.size(); i++) {
      const DirRow& r = rows_[i];
      auto* it = new QTreeWidgetItem(list_);
      it->setData(0, Qt::UserRole, qulonglong(i));
      it->setText(0, r.name);
      it->setIcon(0, style()->standardIcon(r.drive ? QStyle::SP_DriveHDIcon
                                           : r.dir ? QStyle::SP_DirIcon
                                                   : QStyle::SP_FileIcon));
      it->setText(1, fileWhen(r.modified));
      it->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
      if (!r.dir) it->setText(2, fileBytes(r.size));
      it->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
      if (std::find(selection.begin(), selection.end(), r.name) != selection.end()) {
        for (int c = 0; c < 3; c++) it->setBackground(c, highlight);
        it->setData(0, Qt::UserRole + 1, true);
      }
    }
    // The sorted column carries an arrow, upward for ascending.
    const int section = col == SortCol::kDate ? 1 : col == SortCol::kSize ? 2 : 0;
    const QString titles[] = {QStringLiteral("Имя"), QStringLiteral("Дата"),
                              QStringLiteral("Размер")};
    for (int c = 0; c < 3; c++) {
      QString t = titles[c];
      if (c == section) t += ascending ? QStringLiteral(" ↑") : QStringLiteral(" ↓");
      list_->headerItem()->setText(c, t);
    }
    empty_->setText(emptyListText(search_->text(), cut, message));
    emptyUp_->setVisible(up && search_->text().trimmed().isEmpty());
    cut_->setText(cutNote(cut, search_->text()));
    cut_->setVisible(cut);
    stack_->setCurrentIndex(rows_.empty() ? 1 : 0);
  }

  const std::vector<DirRow>& shown() const { return rows_; }
  QTreeWidget* list() const { return list_; }

 private:
  const DirRow* rowOf(QTreeWidgetItem* it) const {
    if (it == nullptr) return nullptr;
    const auto i = it->data(0, Qt::UserRole).toULongLong();
    return i < rows_.size() ? &rows_[i] : nullptr;
  }

  Hooks hooks_;
  QLabel *heading_, *path_, *empty_, *cut_;
  QPushButton *copy_, *emptyUp_;
  QLineEdit* search_;
  QTreeWidget* list_;
  QStackedWidget* stack_;
  std::vector<DirRow> rows_;
  bool quiet_ = false;
};

FilesPage::FilesPage(QString viewer_url, std::shared_ptr<SessionHost> host, QString remote_name,
                     QWidget* parent, std::shared_ptr<const LocalDisk> disk, AfterFunc after)
    : QWidget(parent),
      url_(std::move(viewer_url)),
      host_(host ? std::move(host) : std::make_shared<SessionHost>()),
      remote_name_(std::move(remote_name)),
      local_name_(localComputerName()),
      disk_(disk ? std::move(disk) : std::make_shared<LocalDisk>()),
      after_(after ? std::move(after) : qtAfter(this)) {
  setObjectName("FilesPage");
  FileTransfer::Hooks hooks;
  hooks.send = [this](std::uint8_t type, const QByteArray& payload) { sendMsg(type, payload); };
  hooks.after = after_;
  hooks.gate = [] { return Incoming::Take; };
  hooks.receiving = [this](const QString& name, int percent) {
    setStatus(progressText(name, percent));
  };
  hooks.received = [this](const ReceiveResult& r) { onReceived(r); };
  xfer_ = std::make_unique<FileTransfer>(filesFlavor(), std::move(hooks));

  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setContentsMargins(12, 6, 12, 6);
  status_->setTextFormat(Qt::PlainText);
  // The strip's line stays reserved while it is empty: a status coming and going moves no pane.
  QSizePolicy statusPolicy = status_->sizePolicy();
  statusPolicy.setRetainSizeWhenHidden(true);
  status_->setSizePolicy(statusPolicy);
  status_->setText(QStringLiteral(" "));
  status_->setMinimumHeight(status_->sizeHint().height());
  auto side = [this](Side s) {
    FilesPane::Hooks h;
    const bool left = s == Side::kLocal;
    h.up = [this, left] { left ? localUp() : remoteUp(); };
    h.refresh = [this, left] { left ? localRefresh() : remoteRefresh(); };
    h.copy = [this, left] { left ? copyRight() : copyLeft(); };
    h.filter = [this, s](const QString& t) { setFilter(s, t); };
    h.sort = [this, s](SortCol c) { sortBy(s, c); };
    h.tap = [this, s](const DirRow& r) {
      if (!r.dir) toggleSelected(s, r.name);
    };
    h.enter = [this, left](const DirRow& r) {
      if (!r.dir) return;
      left ? localEnter(r) : remoteEnter(r);
    };
    return h;
  };
  left_ = new FilesPane(true, side(Side::kLocal), this);
  right_ = new FilesPane(false, side(Side::kRemote), this);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  auto* panes = new QHBoxLayout;
  panes->setSpacing(0);
  panes->addWidget(left_, 1);
  panes->addWidget(divider);
  panes->addWidget(right_, 1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(status_);
  v->addLayout(panes, 1);

  hub_ = ViewerHub::listen(url_, this, [this](const HubEvent& e) { onHub(e); });
  openLocalDesktop();
}

FilesPage::~FilesPage() {
  if (answer_timer_) answer_timer_();
  if (pending_ && pending_->timer) pending_->timer();
  pending_.reset();
  xfer_.reset();  // an open incoming file is closed and left on disk
  ViewerHub::forget(url_, this);
  hub_ = nullptr;
}

void FilesPage::setStatus(const QString& text) {
  st_.statusLine = text;
  showStatus();  // the lists stay as they are: progress changes this once per chunk
}

void FilesPage::showStatus() {
  const QFontMetrics fm(status_->font());
  status_->setText(fm.elidedText(st_.statusLine, Qt::ElideRight, std::max(50, width() - 24)));
  status_->setToolTip(st_.statusLine);
  status_->setVisible(!st_.statusLine.isEmpty());
}

void FilesPage::resizeEvent(QResizeEvent*) {
  showStatus();
}

void FilesPage::rebuild() {
  showStatus();
  left_->show(panelHeading(QStringLiteral("Этот компьютер"), local_name_), st_.localPath,
              st_.localRows, st_.localSelection, st_.localFilter, st_.localSort, st_.localAscending,
              st_.localMessage, st_.localCut, !st_.localAtDrives && !st_.localPath.isEmpty());
  right_->show(panelHeading(QStringLiteral("Удалённый компьютер"), remote_name_), st_.remotePath,
               st_.remoteRows, st_.remoteSelection, st_.remoteFilter, st_.remoteSort,
               st_.remoteAscending, st_.remoteMessage, st_.remoteCut,
               !st_.remotePath.isEmpty() && st_.remotePath != kDrives);
}

// ---- Left pane ----

void FilesPage::openLocalDesktop() {
  const QString profile = disk_->profile();
  if (!profile.isEmpty()) {
    const QString desktop = joinName(profile, QStringLiteral("Desktop"));
    if (disk_->isDir(desktop)) return loadLocal(desktop);
    if (disk_->isDir(profile)) return loadLocal(profile);
  }
  loadLocalDrives();
}

void FilesPage::loadLocalDrives() {
  std::vector<DirRow> rows;
  for (const LocalDisk::Drive& d : disk_->drives()) {
    if (disk_->isDir(d.root)) rows.push_back({d.name, 0, true, true, 0});
  }
  left_->clearSearch();
  st_.localAtDrives = true;
  st_.localPath = kDrives;
  st_.localRows = std::move(rows);
  st_.localSelection.clear();
  st_.localFilter.clear();
  st_.localMessage = st_.localRows.empty() ? QStringLiteral("Дисков нет") : QString();
  st_.localCut = false;
  rebuild();
}

void FilesPage::loadLocal(const QString& path) {
  std::vector<DirRow> rows;
  // One entry past the limit tells whether the folder holds more than is shown.
  if (!disk_->list(path, kListLimit + 1, &rows)) {
    st_.localMessage = QStringLiteral("Нет доступа к папке");
    rebuild();
    return;
  }
  const bool cut = int(rows.size()) > kListLimit;
  if (cut) rows.resize(kListLimit);
  dropHidden(path, &rows);
  // Reading the shown folder again keeps the search and the still listed selection.
  const bool again = !st_.localAtDrives && path == st_.localPath;
  if (again) {
    keepListed(rows, &st_.localSelection);
  } else {
    left_->clearSearch();
    st_.localFilter.clear();
    st_.localSelection.clear();
  }
  st_.localAtDrives = false;
  st_.localPath = path;
  st_.localRows = std::move(rows);
  st_.localCut = cut;
  st_.localMessage = st_.localRows.empty() ? QStringLiteral("Папка пуста") : QString();
  rebuild();
}

void FilesPage::keepListed(const std::vector<DirRow>& rows, std::vector<QString>* selection) {
  std::erase_if(*selection, [&](const QString& name) {
    return std::none_of(rows.begin(), rows.end(), [&](const DirRow& r) { return r.name == name; });
  });
}

void FilesPage::dropHidden(const QString& folder, std::vector<DirRow>* rows) {
  if (rows->empty()) return;
  uichannel::ValueList paths;
  for (const DirRow& r : *rows) {
    paths.emplace_back(joinName(folder, r.name).toStdString());
  }
  std::optional<uichannel::ValueList> hidden;
  windowCall("hiddenPaths", uichannel::Value(std::move(paths)),
             [&](bool ok, const uichannel::Value& v) {
               if (const auto* l = v.Get<uichannel::ValueList>(); ok && l) hidden = *l;
             });
  if (!hidden || hidden->size() != rows->size()) return;
  std::vector<DirRow> kept;
  for (std::size_t i = 0; i < rows->size(); i++) {
    const bool* h = (*hidden)[i].Get<bool>();
    if (!(h && *h)) kept.push_back(std::move((*rows)[i]));
  }
  *rows = std::move(kept);
}

void FilesPage::localEnter(const DirRow& row) {
  if (row.drive) {
    for (const LocalDisk::Drive& d : disk_->drives()) {
      if (d.name == row.name) return loadLocal(d.root);
    }
    return loadLocal(joinName(row.name, QString()));
  }
  if (row.dir && !st_.localAtDrives) {
    loadLocal(joinName(st_.localPath, row.name));
  }
}

void FilesPage::localUp() {
  if (st_.localAtDrives || st_.localPath.isEmpty()) return;
  const QString& path = st_.localPath;
  if (path.size() > 3) {
    const QString up = disk_->parent(path);
    if (up != path) return loadLocal(up);
  }
  loadLocalDrives();
}

void FilesPage::localRefresh() {
  if (st_.localAtDrives) return loadLocalDrives();
  if (!st_.localPath.isEmpty()) loadLocal(st_.localPath);
}

// ---- Right pane ----

void FilesPage::onHub(const HubEvent& e) {
  if (std::holds_alternative<HubConnected>(e)) {
    QTimer::singleShot(0, this, [this] { askRemote(); });
    return;
  }
  const auto* text = std::get_if<QString>(&e);
  if (text == nullptr) return;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QString type = o.value(QLatin1String("type")).toString();
  if (type == QLatin1String("file_dir")) {
    showRemote(o);
  } else if (xfer_) {
    xfer_->handle(o);
  }
}

void FilesPage::sendMsg(std::uint8_t type, const QByteArray& payload) {
  if (hub_ == nullptr) return;
  Bytes b;
  screen::PutU8(b, type);
  screen::PutU32(b, static_cast<std::uint32_t>(payload.size()));
  QByteArray msg(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
  hub_->send(msg + payload);
}

void FilesPage::askRemote() {
  sendBrowse(screen::BrowseDesktop, QString());
  if (answer_timer_) answer_timer_();
  answer_timer_ = after_(kFirstListingWait, [this] {
    answer_timer_ = nullptr;
    if (!st_.remotePath.isEmpty()) return;
    st_.remoteMessage = QStringLiteral(
        "На этом компьютере ещё прежний агент. Список появится после его обновления.");
    rebuild();
  });
}

void FilesPage::sendBrowse(std::uint8_t kind, const QString& name) {
  sendMsg(screen::MsgFileBrowse, browseDirPayload(kind, name));
}

void FilesPage::showRemote(const QJsonObject& o) {
  if (answer_timer_) answer_timer_();
  answer_timer_ = nullptr;
  std::vector<DirRow> rows;
  for (const QJsonValue& v : o.value(QLatin1String("entries")).toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject e = v.toObject();
    DirRow r;
    r.name = e.value(QLatin1String("name")).toString().trimmed();
    if (r.name.isEmpty()) continue;
    r.size = jsonInt(e.value(QLatin1String("size")));
    r.dir = e.value(QLatin1String("dir")) == QJsonValue(true);
    r.drive = e.value(QLatin1String("drive")) == QJsonValue(true);
    r.modified = jsonInt(e.value(QLatin1String("modified")));
    rows.push_back(std::move(r));
  }
  const QString path = o.value(QLatin1String("path")).toString();
  const QString error = o.value(QLatin1String("error")).toString().trimmed();
  // The shown folder read again (a refresh, an upload's end) keeps the search and the still
  // listed selection.
  if (!path.isEmpty() && path == st_.remotePath) {
    keepListed(rows, &st_.remoteSelection);
  } else {
    right_->clearSearch();
    st_.remoteFilter.clear();
    st_.remoteSelection.clear();
  }
  st_.remotePath = path;
  st_.remoteRows = std::move(rows);
  st_.remoteCut = o.value(QLatin1String("cut")) == QJsonValue(true);
  if (!error.isEmpty()) {
    st_.remoteMessage = error.left(1).toUpper() + error.mid(1);
  } else if (st_.remoteRows.empty()) {
    st_.remoteMessage =
        path == kDrives ? QStringLiteral("Дисков нет") : QStringLiteral("Папка пуста");
  } else {
    st_.remoteMessage.clear();
  }
  rebuild();
}

void FilesPage::remoteEnter(const DirRow& row) {
  if (row.dir || row.drive) sendBrowse(screen::BrowseEnter, row.name);
}

void FilesPage::remoteUp() {
  if (st_.remotePath.isEmpty()) return;
  sendBrowse(st_.remotePath == kDrives ? screen::BrowseDrives : screen::BrowseUp, QString());
}

void FilesPage::remoteRefresh() {
  if (st_.remotePath.isEmpty()) return askRemote();
  refreshRemote();
}

void FilesPage::refreshRemote() {
  if (st_.remotePath.isEmpty()) return;
  sendBrowse(st_.remotePath == kDrives ? screen::BrowseDrives : screen::BrowseEnter, QString());
}

// ---- Both panes ----

void FilesPage::sortBy(Side side, SortCol col) {
  SortCol& now = side == Side::kLocal ? st_.localSort : st_.remoteSort;
  bool& asc = side == Side::kLocal ? st_.localAscending : st_.remoteAscending;
  if (now == col) {
    asc = !asc;
  } else {
    now = col;
    asc = col == SortCol::kName;
  }
  rebuild();
}

void FilesPage::toggleSelected(Side side, const QString& name) {
  auto& sel = side == Side::kLocal ? st_.localSelection : st_.remoteSelection;
  if (auto it = std::find(sel.begin(), sel.end(), name); it != sel.end()) {
    sel.erase(it);
  } else {
    sel.push_back(name);
  }
  rebuild();
}

void FilesPage::setFilter(Side side, const QString& text) {
  (side == Side::kLocal ? st_.localFilter : st_.remoteFilter) = text;
  rebuild();
}

// ---- Copies ----

namespace {

// The selected files of rows, in selection order, that the filter shows.
std::vector<QString> chosenFiles(const std::vector<QString>& selection,
                                 const std::vector<DirRow>& rows, const QString& filter) {
  const QString needle = filter.trimmed().toLower();
  std::vector<QString> out;
  for (const QString& name : selection) {
    if (!matches(name, needle)) continue;
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const DirRow& r) { return r.name == name; });
    if (it == rows.end() || it->dir) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

void FilesPage::copyRight() {
  if (st_.localAtDrives || st_.localPath.isEmpty()) {
    return setStatus(QStringLiteral("Откройте папку на этом компьютере"));
  }
  if (st_.remotePath.isEmpty() || st_.remotePath == kDrives) {
    return setStatus(QStringLiteral("Откройте папку на удалённом компьютере"));
  }
  const TransferPolicy policy = TransferPolicy::of(*host_);
  if (!policy.canUpload()) return setStatus(QStringLiteral("Отправка файлов выключена"));
  std::vector<QString> paths;
  for (const QString& name : chosenFiles(st_.localSelection, st_.localRows, st_.localFilter)) {
    if (policy.allowsName(name, false)) {
      paths.push_back(joinName(st_.localPath, name));
    } else {
      setStatus(name + QStringLiteral(": этот тип файла запрещён"));
    }
  }
  if (paths.empty()) return setStatus(QStringLiteral("Выберите файлы слева"));
  for (QString& p : paths) jobs_.push_back({std::move(p), {}});
  pump();
}

void FilesPage::copyLeft() {
  if (st_.localAtDrives || st_.localPath.isEmpty()) {
    return setStatus(QStringLiteral("Откройте папку на этом компьютере"));
  }
  if (!TransferPolicy::of(*host_).canDownload())
    return setStatus(QStringLiteral("Получение файлов выключено"));
  std::vector<QString> names = chosenFiles(st_.remoteSelection, st_.remoteRows, st_.remoteFilter);
  if (names.empty()) return setStatus(QStringLiteral("Выберите файлы справа"));
  for (QString& n : names) jobs_.push_back({{}, std::move(n)});
  pump();
}

void FilesPage::pump() {
  if (pumping_) return;
  pumping_ = true;
  runNext();
}

void FilesPage::runNext() {
  if (jobs_.empty()) {
    pumping_ = false;
    return;
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  // The next job starts from the event loop, never inside the last one's ending.
  QPointer<FilesPage> self(this);
  auto next = [self] {
    if (self) QTimer::singleShot(0, self, [self] { self->runNext(); });
  };
  if (!job.localPath.isEmpty()) {
    upload(job.localPath, next);
  } else {
    download(job.remoteName, next);
  }
}

void FilesPage::upload(const QString& path, std::function<void()> next) {
  const QString name = baseName(path);
  const qint64 size = QFileInfo(path).size();
  const TransferPolicy policy = TransferPolicy::of(*host_);
  if (policy.tooBig(size)) {
    setStatus(name + QStringLiteral(" больше разрешённого размера"));
    return next();
  }
  FileTransfer::Upload up;
  up.path = path;
  up.id = xfer_->nextId();
  up.start = browsePutPayload(up.id, std::uint64_t(size), name);
  up.startType = screen::MsgFilePut;
  up.policy = policy;
  QPointer<FilesPage> self(this);
  up.progress = [self, name](int percent) {
    if (self) self->setStatus(progressText(name, percent));
  };
  setStatus(progressText(name, 0));
  xfer_->sendFile(std::move(up), [self, name, next](const SendResult& r) {
    if (!self) return;
    switch (r.kind) {
      case SendResult::Done:
        self->setStatus(name + QStringLiteral(" скопирован"));
        self->refreshRemote();
        break;
      case SendResult::TooBig:
        self->setStatus(name + QStringLiteral(" больше разрешённого размера"));
        break;
      case SendResult::TimedOut:
        self->setStatus(QStringLiteral("Удалённый компьютер не ответил"));
        break;
      case SendResult::NotAFile:
        self->setStatus(name + QStringLiteral(": файл недоступен"));
        break;
      default:
        self->setStatus(cleanError(r.message));
        break;
    }
    next();
  });
}

void FilesPage::download(const QString& name, std::function<void()> next) {
  const QString target = localTarget(st_.localPath, name);
  if (target.isEmpty()) {
    setStatus(name + QStringLiteral(": в папке нет свободного имени"));
    return next();
  }
  xfer_->addSlot({name, target, false});
  setStatus(QStringLiteral("Копирование ") + name);
  pending_ = Pending{target, nullptr, std::move(next)};
  pending_->timer = after_(kDownloadWait, [this] {
    if (!pending_) return;
    pending_->timer = nullptr;
    // The host never sent it: a later file of that name must not land at this path.
    xfer_->dropSlot(pending_->target);
    endDownload(false, QString());
  });
  sendMsg(screen::MsgFileFetch, browseGetPayload(name));
}

void FilesPage::onReceived(const ReceiveResult& r) {
  if (!pending_ || r.path != pending_->target) return;
  switch (r.kind) {
    case ReceiveResult::Saved:
      return endDownload(true, QString());
    case ReceiveResult::Busy:
      return endDownload(false, QStringLiteral("занято"));
    case ReceiveResult::OpenFailed:
      return endDownload(false, QStringLiteral("не удалось сохранить"));
    case ReceiveResult::Failed:
      return endDownload(false, QStringLiteral("ошибка"));
  }
}

// Ends the waited download: a success shows the saved name and reloads the left pane; an empty
// error is the time-out.
void FilesPage::endDownload(bool ok, const QString& error) {
  Pending p = std::move(*pending_);
  pending_.reset();
  if (p.timer) p.timer();
  if (ok) {
    setStatus(QStringLiteral("Сохранено: ") + baseName(p.target));
    if (!st_.localPath.isEmpty() && !st_.localAtDrives) loadLocal(st_.localPath);
  } else if (error.isEmpty()) {
    setStatus(QStringLiteral("Файл не пришёл"));
  } else {
    setStatus(cleanError(error));
  }
  p.next();
}

}  // namespace qel::app
