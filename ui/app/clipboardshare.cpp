#include "clipboardshare.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "platform/knownfolders.h"
#include "screen/protocol/types.h"
#include "uichannel/window_channel.h"
#include "viewerhub.h"

namespace qel::app {

namespace {

// The page that receives the window's dropped files and clipboard changes, and the channel
// whose event handler sends them there.
QPointer<ClipboardShare>& dropPage() {
  static QPointer<ClipboardShare> page;
  return page;
}

QStringList textsOf(const uichannel::Value& v) {
  QStringList out;
  if (const auto* list = v.Get<uichannel::ValueList>()) {
    for (const uichannel::Value& e : *list) {
      if (const auto* s = e.Get<std::string>(); s && !s->empty()) {
        out << QString::fromStdString(*s);
      }
    }
  }
  return out;
}

std::int64_t intOf(const uichannel::Value* v) {
  if (!v) return 0;
  if (const auto* i = v->Get<std::int32_t>()) return *i;
  if (const auto* l = v->Get<std::int64_t>()) return *l;
  return 0;
}

// The first max bytes of UTF-8, without a character cut in two at the end.
QByteArray cutUtf8(QByteArray u, qint64 max) {
  if (u.size() <= max) return u;
  qsizetype n = qsizetype(max);
  while (n > 0 && (static_cast<unsigned char>(u[n]) & 0xC0) == 0x80) --n;
  u.truncate(n);
  return u;
}

// The window's events go to the file-drop page. Setting the handler again changes nothing, so
// each page sets it on the channel current when it is made.
void installFileDrops() {
  uichannel::WindowChannel* ch = currentWindowChannel();
  if (ch == nullptr) return;
  ch->SetEventHandler([](const uichannel::MethodCall& call) {
    ClipboardShare* page = dropPage();
    if (page == nullptr) return;
    if (call.method == "filesDropped") {
      if (call.args.Get<uichannel::ValueList>()) page->acceptDropped(textsOf(call.args));
    } else if (call.method == "clipboardChanged") {
      page->onLocalClipboard();
    }
  });
}

// One slot per offered file in folder, each at a free path of its plain name (also when the
// offer names one file twice); empty when a file has no free path left.
std::vector<SaveSlot> slotsIn(const QString& folder, const std::vector<OfferFile>& files) {
  std::vector<SaveSlot> list;
  for (const OfferFile& f : files) {
    // One name offered twice gets the next free name for the second file.
    const QString path = localTarget(folder, f.name, [&](const QString& p) {
      return std::any_of(list.begin(), list.end(), [&](const SaveSlot& s) { return s.path == p; });
    });
    if (path.isEmpty()) return {};
    list.push_back(SaveSlot{f.name, path, false});
  }
  return list;
}

}  // namespace

QString clipSig(const QStringList& paths) {
  return paths.join(QChar(0x0001));
}

ClipboardShare::ClipboardShare(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {
  if (!hooks_.after) hooks_.after = qtAfter(this);
  if (!hooks_.readText) {
    hooks_.readText = [] { return QGuiApplication::clipboard()->text(); };
  }
  if (!hooks_.writeText) {
    hooks_.writeText = [](const QString& t) { QGuiApplication::clipboard()->setText(t); };
  }
  if (hooks_.tempDir.isEmpty()) {
    // The user's own temporary folder of the platform (%TEMP%), never the machine's shared one.
    auto temp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
    if (temp) hooks_.tempDir = QString::fromStdString(temp->string());
  }
  FileTransfer::Hooks fh;
  fh.send = [this](std::uint8_t type, const QByteArray& p) {
    if (hooks_.send) hooks_.send(type, p);
  };
  fh.after = hooks_.after;
  fh.gate = [this] {
    if (!whole()) return Incoming::Ignore;
    return policy_.canDownload() ? Incoming::Take : Incoming::Refuse;
  };
  fh.receiving = [this](const QString& name, int pct) {
    if (!clipboardTake_) setTransfer(progressText(name, pct));
  };
  fh.received = [this](const ReceiveResult& r) { onReceived(r); };
  ft_ = std::make_unique<FileTransfer>(screenFlavor(), std::move(fh));

  installFileDrops();
  claimFiles();
  if (hooks_.pollEvery.count() > 0) {
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, [this] { pollLocalFiles(); });
    poll_->start(hooks_.pollEvery);
  }
}

ClipboardShare::~ClipboardShare() {
  *alive_ = false;
  if (dropPage() == this) dropPage() = nullptr;
}

bool ClipboardShare::alive() const {
  return *alive_;
}

bool ClipboardShare::whole() const {
  return !hooks_.wholeScreen || hooks_.wholeScreen();
}

void ClipboardShare::claimFiles() {
  installFileDrops();
  const bool active = !hooks_.active || hooks_.active();
  if (active && whole()) {
    dropPage() = this;
  } else if (dropPage() == this) {
    dropPage() = nullptr;
  }
}

bool ClipboardShare::isDropPage() const {
  return dropPage() == this;
}

void ClipboardShare::setTransfer(const QString& text) {
  transferText_ = text;
  if (hooks_.host) hooks_.host->ping();
  emit changed();
}

bool ClipboardShare::handleText(const QJsonObject& msg) {
  const QString type = msg.value(QLatin1String("type")).toString();
  if (type == QLatin1String("clipboard")) {
    if (!on_) return true;
    const QJsonValue t = msg.value(QLatin1String("text"));
    const QString text = t.isString() ? t.toString() : QString();
    if (!text.isEmpty() && text != lastSentText_) hooks_.writeText(text);
    return true;
  }
  if (type == QLatin1String("file_offer")) {
    onFileOffer(msg);
    return true;
  }
  if (type == QLatin1String("policy")) {
    policy_ = TransferPolicy::fromMessage(msg, policy_);
    if (hooks_.host) policy_.storeIn(*hooks_.host);
    emit changed();
    return true;
  }
  return ft_->handle(msg);
}

// ---- The button and the strip.

void ClipboardShare::toggleClipboard() {
  on_ = !on_;
  emit changed();
  if (hooks_.notice) {
    hooks_.notice(on_ ? QStringLiteral("Буфер включён: текст и файлы")
                      : QStringLiteral("Буфер обмена выключен"));
  }
  if (on_ && offerGen_) {
    const auto gen = offerGen_;
    auto files = std::move(offerFiles_);
    offerGen_.reset();
    offerFiles_.clear();
    takeClipboardOffer(gen, std::move(files));
  }
}

QString ClipboardShare::buttonTip() const {
  return on_ ? QStringLiteral("Текст и файлы, не больше лимита из админки")
             : QStringLiteral("Буфер обмена выключен");
}

bool ClipboardShare::showsStrip() const {
  return whole() && (!transferText_.isEmpty() || offerPending());
}

QWidget* ClipboardShare::fileStrip(QWidget* parent) {
  auto* strip = new QWidget(parent);
  strip->setObjectName("fileStrip");
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* label = new QLabel(strip);
  label->setObjectName("transferText");
  label->setMaximumWidth(240);
  label->setText(QFontMetrics(label->font()).elidedText(transferText_, Qt::ElideRight, 240));
  label->setToolTip(transferText_);
  row->addWidget(label);
  if (offerPending()) {
    QPointer<ClipboardShare> self(this);
    auto* save = new QPushButton(QStringLiteral("Сохранить"), strip);
    save->setObjectName("offerSave");
    save->setFlat(true);
    connect(save, &QPushButton::clicked, this, [self] {
      if (self) self->acceptOffer();
    });
    auto* later = new QPushButton(QStringLiteral("Не сейчас"), strip);
    later->setObjectName("offerLater");
    later->setFlat(true);
    connect(later, &QPushButton::clicked, this, [self] {
      if (self) self->declineOffer();
    });
    row->addWidget(save);
    row->addWidget(later);
  }
  return strip;
}

// ---- Text.

void ClipboardShare::sendClip(const QString& text) {
  if (text.isEmpty()) return;
  const QByteArray bytes = cutUtf8(text.toUtf8(), kMaxTextBytes);
  lastSentText_ = text;
  if (hooks_.send) hooks_.send(screen::MsgClipboard, bytes);
}

void ClipboardShare::chord() {
  if (hooks_.pasteChord) hooks_.pasteChord();
}

void ClipboardShare::pasteTextThenChord() {
  if (on_) {
    std::weak_ptr<bool> alive = alive_;
    const QString text = hooks_.readText();
    if (alive.expired() || !*alive.lock()) return;
    if (!text.isEmpty()) sendClip(text);
  }
  chord();
}

// ---- Local files and pictures.

QStringList ClipboardShare::localClipboardFiles() {
  QStringList out;
  windowCall("clipboardFiles", {}, [&](bool ok, const uichannel::Value& v) {
    if (ok) out = textsOf(v);
  });
  return out;
}

void ClipboardShare::pasteLocalFiles() {
  std::weak_ptr<bool> alive = alive_;
  const QStringList files = localClipboardFiles();
  if (alive.expired()) return;
  if (on_ && whole() && !files.isEmpty()) {
    const QString sig = clipSig(files);
    if (sig != lastPlacedFiles_) {
      if (sig != lastSentFiles_) {
        // The files go to the remote clipboard first; the next Ctrl+V pastes them.
        lastSentFiles_ = sig;
        enqueuePaths(files, true);
        return;
      }
      chord();
      return;
    }
  }
  syncLocalImage(true);
}

void ClipboardShare::pollLocalFiles() {
  // Only the page shown watches the clipboard: a copy reaches one remote computer.
  if (polling_ || !on_ || !whole() || (hooks_.active && !hooks_.active())) return;
  polling_ = true;
  std::weak_ptr<bool> alive = alive_;
  const QStringList files = localClipboardFiles();
  if (alive.expired()) return;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{polling_};
  if (!on_) return;
  if (files.isEmpty()) {
    syncLocalImage(false);
    return;
  }
  if (!policy_.canUpload()) return;
  const QString sig = clipSig(files);
  if (!sig.isEmpty() && sig != lastSentFiles_ && sig != lastPlacedFiles_) {
    lastSentFiles_ = sig;
    enqueuePaths(files, true);
  }
}

void ClipboardShare::syncLocalImage(bool paste) {
  if (!on_ || !whole()) {
    if (paste) pasteTextThenChord();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  std::optional<uichannel::Value> probe;
  windowCall("clipboardProbe", {}, [&](bool ok, const uichannel::Value& v) {
    if (ok && v.Get<uichannel::ValueMap>()) probe = v;
  });
  if (alive.expired()) return;
  const uichannel::Value* image = probe ? probe->Find("image") : nullptr;
  if (!image || image->Get<bool>() == nullptr || !*image->Get<bool>()) {
    if (paste) pasteTextThenChord();
    return;
  }
  const std::int64_t seq = intOf(probe->Find("seq"));
  if (seq == lastSentImageSeq_) {
    if (paste) chord();  // the picture is on the remote side already
    return;
  }
  if (paste) pasteAfterImage_ = true;
  if (sendingImage_) return;  // that sending ends with the chord
  QByteArray bytes;
  std::optional<std::string> error;
  if (uichannel::WindowChannel* ch = currentWindowChannel()) {
    ch->InvokeMethod("clipboardImage", {}, [&](const uichannel::MethodReply& r) {
      if (r.kind == uichannel::MethodReply::Kind::kError) {
        error = r.error.code;
      } else if (const auto* b = r.result.Get<Bytes>()) {
        bytes = QByteArray(reinterpret_cast<const char*>(b->data()), qsizetype(b->size()));
      }
    });
  }
  if (alive.expired()) return;
  if (error) {
    pasteAfterImage_ = false;
    setTransfer(*error == "too_big" ? QStringLiteral("Картинка больше 16 МБ")
                                    : QStringLiteral("Не удалось прочитать картинку из буфера"));
    return;
  }
  if (bytes.size() > kMaxImageBytes) {
    pasteAfterImage_ = false;
    setTransfer(QStringLiteral("Картинка больше 16 МБ"));
    return;
  }
  if (bytes.size() >= 8) {
    queueImage(seq, std::move(bytes));
    return;
  }
  if (paste) pasteTextThenChord();
}

void ClipboardShare::queueImage(std::int64_t seq, QByteArray bytes) {
  if (sendingImage_) return;
  sendingImage_ = true;
  queue_.push_back(Job{QString(), seq, std::move(bytes)});
  pumpUploads();
}

void ClipboardShare::enqueuePaths(const QStringList& paths, bool clipboard) {
  if (!whole()) return;
  if (!policy_.canUpload()) {
    setTransfer(QStringLiteral("Отправка файлов выключена"));
    return;
  }
  bool queued = false;
  for (const QString& path : paths) {
    const QString name = baseName(path);
    if (!policy_.allowsName(name)) {
      setTransfer(name + QStringLiteral(": этот тип файла запрещён"));
      continue;
    }
    if (clipboard) clipboardPaths_.insert(path);
    queue_.push_back(Job{path, 0, {}});
    queued = true;
  }
  if (queued) pumpUploads();
}

void ClipboardShare::pumpUploads() {
  if (pumping_) return;
  pumping_ = true;
  pumpNext();
}

// One transfer at a time: each ending starts the next.
void ClipboardShare::pumpNext() {
  if (queue_.empty()) {
    pumping_ = false;
    return;
  }
  Job job = std::move(queue_.front());
  queue_.pop_front();
  auto again = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) pumpNext();
  };
  if (job.path.isEmpty()) {
    sendImage(std::move(job), again);
  } else {
    sendOneFile(job.path, again);
  }
}

void ClipboardShare::sendOneFile(const QString& path, std::function<void()> next) {
  const QString name = baseName(path);
  const bool clip = clipboardPaths_.erase(path) > 0;
  const QFileInfo info(path);
  if (!info.isFile()) {
    setTransfer(QStringLiteral("Можно отправить только файлы"));
    return next();
  }
  if (policy_.tooBig(info.size())) {
    setTransfer(name + QStringLiteral(" больше разрешённого размера"));
    return next();
  }
  const std::uint32_t id = ft_->nextId();
  if (clip) {
    clipboardIds_.insert(id);
  } else {
    setTransfer(progressText(name, 0));
  }
  FileTransfer::Upload up;
  up.path = path;
  up.id = id;
  up.start = fileMetaPayload(id, std::uint64_t(info.size()), name, clip ? 1 : 0);
  up.startType = screen::MsgFileMeta;
  up.policy = policy_;
  if (!clip) up.progress = [this, name](int pct) { setTransfer(progressText(name, pct)); };
  ft_->sendFile(std::move(up), [this, id, name, next](const SendResult& r) {
    if (r.ok()) {
      noteSent(id, name);
    } else {
      clipboardIds_.erase(id);
      if (r.kind == SendResult::TimedOut) {
        setTransfer(QString());
      } else {
        ft_->clearDoneReason();
        setTransfer(r.message.isEmpty() ? QStringLiteral("Не удалось отправить ") + name
                                        : r.message);
      }
    }
    next();
  });
}

void ClipboardShare::sendImage(Job job, std::function<void()> next) {
  const std::uint32_t id = ft_->nextId();
  const std::int64_t seq = job.seq;
  QByteArray start =
      fileMetaPayload(id, std::uint64_t(job.bytes.size()), QStringLiteral("clipboard.png"), 2);
  ft_->sendBytes(id, std::move(start), screen::MsgFileMeta, std::move(job.bytes),
                 [this, seq, next](const SendResult& r) {
                   if (r.ok()) {
                     lastSentImageSeq_ = seq;
                     ft_->clearDoneReason();
                     if (pasteAfterImage_) chord();
                   } else {
                     setTransfer(r.kind == SendResult::TimedOut || r.message.isEmpty()
                                     ? QStringLiteral("Не удалось передать картинку")
                                     : r.message);
                   }
                   sendingImage_ = false;
                   pasteAfterImage_ = false;
                   next();
                 });
}

void ClipboardShare::noteSent(std::uint32_t id, const QString& name) {
  if (clipboardIds_.erase(id) > 0) {
    ft_->clearDoneReason();
    return;
  }
  setTransfer(savedWhere(name));
}

QString ClipboardShare::savedWhere(const QString& name) {
  const QString r = ft_->takeDoneReason();
  if (r.isEmpty()) return name + QStringLiteral(" на рабочем столе");
  if (!r.contains('\\') && !r.contains('/')) return r + QStringLiteral(" на рабочем столе");
  return QStringLiteral("Сохранено: ") + baseName(r);
}

void ClipboardShare::acceptDropped(const QStringList& paths) {
  if ((hooks_.active && !hooks_.active()) || !whole()) return;
  QStringList list;
  for (const QString& p : paths) {
    if (!p.isEmpty()) list << p;
  }
  enqueuePaths(list, false);
}

// ---- Remote offers.

void ClipboardShare::onFileOffer(const QJsonObject& o) {
  if (!whole() || taking_) return;
  std::vector<OfferFile> files;
  for (const QJsonValue& v : o.value(QLatin1String("files")).toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject f = v.toObject();
    OfferFile file;
    file.name = f.value(QLatin1String("name")).toString().trimmed();
    if (file.name.isEmpty()) continue;
    const QJsonValue size = f.value(QLatin1String("size"));
    file.size = size.isDouble() ? qint64(std::trunc(size.toDouble())) : 0;
    files.push_back(std::move(file));
  }
  if (files.empty()) {
    const bool was = offerPending();
    offerGen_.reset();
    offerFiles_.clear();
    if (was) setTransfer(QString());
    return;
  }
  if (!policy_.canDownload()) return;
  std::optional<std::uint32_t> gen;
  if (const QJsonValue g = o.value(QLatin1String("gen")); g.isDouble()) {
    gen = std::uint32_t(qint64(std::trunc(g.toDouble())));
  }
  if (on_) {
    takeClipboardOffer(gen, std::move(files));
    return;
  }
  offerGen_ = gen;
  offerFiles_ = std::move(files);
  setTransfer(offerFiles_.size() == 1
                  ? QStringLiteral("Сохранить ") + offerFiles_[0].name + QStringLiteral("?")
                  : QStringLiteral("Сохранить файлы (%1)?").arg(offerFiles_.size()));
}

void ClipboardShare::takeClipboardOffer(std::optional<std::uint32_t> gen,
                                        std::vector<OfferFile> files) {
  if (taking_ || !gen || !on_ || !whole()) return;
  if (!policy_.canDownload()) {
    setTransfer(QStringLiteral("Получение файлов выключено"));
    return;
  }
  std::size_t pass = 0;
  for (const OfferFile& f : files) {
    if (!policy_.tooBig(f.size) && policy_.allowsName(f.name)) ++pass;
  }
  if (files.empty() || pass != files.size()) {
    if (hooks_.send) hooks_.send(screen::MsgFileTake, fileTakePayload(false, *gen));
    setTransfer(QStringLiteral("Файл больше разрешённого размера"));
    return;
  }
  taking_ = true;
  const QString folder = joinName(hooks_.tempDir, QStringLiteral("QEL-Clipboard"));
  // The remote files are the operator's alone: a folder someone else made or linked is refused.
  bool ok = !hooks_.tempDir.isEmpty() &&
            !platform::EnsurePrivateFolder(std::filesystem::path(folder.toStdString()));
  std::vector<SaveSlot> list = slotsIn(folder, files);
  ok = ok && !list.empty();
  if (ok) {
    ft_->setSlots(std::move(list));
    clipboardTake_ = true;
    placedPaths_.clear();
    if (hooks_.send) hooks_.send(screen::MsgFileTake, fileTakePayload(true, *gen));
  } else {
    clipboardTake_ = false;
    setTransfer(QStringLiteral("Не удалось принять файлы из буфера"));
  }
  taking_ = false;
}

void ClipboardShare::acceptOffer() {
  if (taking_ || !offerGen_) return;
  taking_ = true;
  std::weak_ptr<bool> alive = alive_;
  const std::vector<OfferFile> files = offerFiles_;
  const std::uint32_t gen = *offerGen_;
  bool failed = false;
  std::vector<SaveSlot> list;
  if (files.size() == 1) {
    std::optional<QString> path;
    windowCall("saveFile", uichannel::ValueMap{{"name", files[0].name.toStdString()}},
               [&](bool ok, const uichannel::Value& v) {
                 failed = !ok;
                 if (const auto* s = v.Get<std::string>()) path = QString::fromStdString(*s);
               });
    if (alive.expired()) return;
    if (!failed) {
      if (!path || path->isEmpty()) {
        taking_ = false;
        return;
      }
      // The operator chose this path; the dialog has asked about overwriting.
      list.push_back(SaveSlot{files[0].name, *path, false});
    }
  } else {
    std::optional<QString> folder;
    windowCall("pickFolder", {}, [&](bool ok, const uichannel::Value& v) {
      failed = !ok;
      if (const auto* s = v.Get<std::string>()) folder = QString::fromStdString(*s);
    });
    if (alive.expired()) return;
    if (!failed) {
      if (!folder || folder->isEmpty()) {
        taking_ = false;
        return;
      }
      list = slotsIn(*folder, files);
      failed = list.empty();
    }
  }
  if (failed) {
    setTransfer(QStringLiteral("Не удалось выбрать, куда сохранить"));
    taking_ = false;
    return;
  }
  ft_->setSlots(std::move(list));
  if (hooks_.send) hooks_.send(screen::MsgFileTake, fileTakePayload(true, gen));
  offerGen_.reset();
  offerFiles_.clear();
  setTransfer(files.size() == 1 ? QStringLiteral("Сохранение ") + files[0].name
                                : QStringLiteral("Сохранение %1 файлов").arg(files.size()));
  taking_ = false;
}

void ClipboardShare::declineOffer() {
  const auto gen = offerGen_;
  offerGen_.reset();
  offerFiles_.clear();
  if (gen && hooks_.send) hooks_.send(screen::MsgFileTake, fileTakePayload(false, *gen));
  setTransfer(QString());
}

// ---- Receiving.

void ClipboardShare::onReceived(const ReceiveResult& r) {
  switch (r.kind) {
    case ReceiveResult::Saved:
      if (clipboardTake_) {
        placedPaths_ << r.path;
        maybePlaceClipboard(false);
      } else {
        setTransfer(QStringLiteral("Сохранено: ") + r.name);
      }
      break;
    case ReceiveResult::OpenFailed:
    case ReceiveResult::Failed:
      setTransfer(QStringLiteral("Не удалось сохранить ") + r.name);
      maybePlaceClipboard(true);
      break;
    case ReceiveResult::Busy:
      break;
  }
}

void ClipboardShare::maybePlaceClipboard(bool force) {
  if (!clipboardTake_) return;
  if (!force) {
    if (ft_->receiving()) return;
    for (const SaveSlot& s : ft_->saveSlots()) {
      if (!s.taken) return;
    }
  }
  const QStringList paths = std::move(placedPaths_);
  placedPaths_.clear();
  clipboardTake_ = false;
  if (!paths.isEmpty()) placeLocalFiles(paths);
}

void ClipboardShare::placeLocalFiles(const QStringList& paths) {
  lastPlacedFiles_ = clipSig(paths);
  uichannel::ValueList list;
  for (const QString& p : paths) list.emplace_back(p.toStdString());
  bool ok = false;
  windowCall("setClipboardFiles", std::move(list),
             [&](bool done, const uichannel::Value&) { ok = done; });
  if (!ok) setTransfer(QStringLiteral("Не удалось положить файлы в буфер"));
}

}  // namespace qel::app
