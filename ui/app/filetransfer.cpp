#include "filetransfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <filesystem>

#include "base/plainname.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "viewerhub.h"

namespace qel::app {

namespace {

QByteArray toQt(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// A UTF-8 text with a u16 length, cut to what the length can carry.
void putText(Bytes& b, const QString& text) {
  QByteArray u = text.toUtf8();
  if (u.size() > 0xffff) u.truncate(0xffff);
  screen::PutU16(b, static_cast<std::uint16_t>(u.size()));
  screen::PutBytes(b, std::string_view(u.constData(), std::size_t(u.size())));
}

Bytes uploadStart(std::uint32_t id, std::uint64_t size, const QString& name) {
  Bytes b;
  screen::PutU8(b, screen::FileToHost);
  screen::PutU32(b, id);
  screen::PutU64(b, size);
  putText(b, name);
  return b;
}

// A JSON number as an integer (cut toward zero); missing when absent or not a number.
std::optional<qint64> intOf(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return std::nullopt;
  return static_cast<qint64>(std::trunc(v.toDouble()));
}

QString textOf(const QJsonObject& o, const char* key, const QString& missing = {}) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return missing;
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble());
  return missing;
}

// From the last "." at position 1 or later on, lower-cased; else "".
QString extensionOfText(const QString& s) {
  const qsizetype dot = s.lastIndexOf('.');
  return dot >= 1 ? s.mid(dot).toLower() : QString();
}

bool entryExists(const QString& path) {
  return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

}  // namespace

// ---- Messages.

QByteArray fileMetaPayload(std::uint32_t id, std::uint64_t size, const QString& name,
                           std::uint8_t flag) {
  Bytes b = uploadStart(id, size, name);
  if (flag != 0) screen::PutU8(b, flag);
  return toQt(b);
}

QByteArray browsePutPayload(std::uint32_t id, std::uint64_t size, const QString& name) {
  return toQt(uploadStart(id, size, name));
}

QByteArray fileChunkPayload(std::uint32_t id, std::uint64_t offset, const QByteArray& data) {
  Bytes b;
  b.reserve(12 + std::size_t(data.size()));
  screen::PutU32(b, id);
  screen::PutU64(b, offset);
  screen::PutBytes(b, std::string_view(data.constData(), std::size_t(data.size())));
  return toQt(b);
}

QByteArray fileAckPayload(std::uint32_t id, std::uint8_t status, const QString& reason) {
  Bytes b;
  screen::PutU32(b, id);
  screen::PutU8(b, status);
  putText(b, reason);
  return toQt(b);
}

QByteArray fileTakePayload(bool accept, std::uint32_t generation) {
  Bytes b;
  screen::PutU8(b, accept ? 1 : 0);
  screen::PutU32(b, generation);
  return toQt(b);
}

QByteArray browseDirPayload(std::uint8_t kind, const QString& name) {
  Bytes b;
  screen::PutU8(b, kind);
  putText(b, name);
  return toQt(b);
}

QByteArray browseGetPayload(const QString& name) {
  Bytes b;
  putText(b, name);
  return toQt(b);
}

// ---- Policy.

bool TransferPolicy::canUpload() const {
  return mode == QLatin1String("upload") || mode == QLatin1String("both");
}

bool TransferPolicy::canDownload() const {
  return mode == QLatin1String("download") || mode == QLatin1String("both");
}

bool TransferPolicy::tooBig(qint64 size) const {
  return maxFileBytes > 0 && size > maxFileBytes;
}

bool TransferPolicy::allowsName(const QString& name, bool byBaseName) const {
  const QString list = allowedExtensions.trimmed();
  if (list.isEmpty()) return true;
  const QString ext = byBaseName ? extensionOf(name) : extensionOfText(name);
  if (ext.isEmpty()) return false;
  for (QString entry : list.split(',')) {
    entry = entry.trimmed().toLower();
    if (entry.isEmpty()) continue;
    if (!entry.startsWith('.')) entry.prepend('.');
    if (entry == ext) return true;
  }
  return false;
}

TransferPolicy TransferPolicy::fromMessage(const QJsonObject& o, const TransferPolicy& prev) {
  TransferPolicy p;
  p.mode = textOf(o, "file_transfer", QStringLiteral("off"));
  p.maxFileBytes = intOf(o, "max_file_bytes").value_or(prev.maxFileBytes);
  p.allowedExtensions = textOf(o, "allowed_extensions");
  return p;
}

TransferPolicy TransferPolicy::of(const SessionHost& host) {
  return TransferPolicy{host.transferMode, host.maxFileBytes, host.allowedExtensions};
}

void TransferPolicy::storeIn(SessionHost& host) const {
  host.transferMode = mode;
  host.maxFileBytes = maxFileBytes;
  host.allowedExtensions = allowedExtensions;
  host.ping();
}

// ---- Local names.

QString baseName(const QString& path) {
  const QStringList parts = QString(path).replace('\\', '/').split('/');
  if (!parts.isEmpty() && !parts.last().isEmpty()) return parts.last();
  return path;
}

QString extensionOf(const QString& name) {
  return extensionOfText(baseName(name));
}

QString joinName(const QString& folder, const QString& name) {
  if (folder.endsWith('\\') || folder.endsWith('/')) return folder + name;
  return folder + QDir::separator() + name;
}

QString freeLocalPath(const QString& path, const std::function<bool(const QString&)>& takenToo) {
  auto taken = [&](const QString& p) { return entryExists(p) || (takenToo && takenToo(p)); };
  if (!taken(path)) return path;
  const QString last = baseName(path);
  const QString dir = path.left(path.size() - last.size());
  const qsizetype dot = last.lastIndexOf('.');
  const QString stem = dot >= 1 ? last.left(dot) : last;
  const QString ext = dot >= 1 ? last.mid(dot) : QString();
  for (int n = 2; n <= 999; ++n) {
    const QString c = dir + stem + QStringLiteral(" (%1)").arg(n) + ext;
    if (!taken(c)) return c;
  }
  return {};
}

QString localTarget(const QString& folder, const QString& remoteName,
                    const std::function<bool(const QString&)>& takenToo) {
  const std::string plain = PlainFileName(remoteName.toStdString());
  return freeLocalPath(joinName(folder, QString::fromStdString(plain)), takenToo);
}

QString progressText(const QString& name, int percent) {
  return name + QStringLiteral(" · %1%").arg(percent);
}

int percentOf(qint64 done, qint64 size) {
  if (size < 1) return 100;
  const double p = std::round(double(done) * 100.0 / double(size));
  return int(std::clamp(p, 0.0, 100.0));
}

std::optional<QByteArray> chunkBytes(const QJsonValue& data, bool listsToo) {
  if (data.isString()) {
    auto r = QByteArray::fromBase64Encoding(data.toString().toLatin1(),
                                            QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return *r;
  }
  if (listsToo && data.isArray()) {
    QByteArray out;
    for (const QJsonValue& v : data.toArray()) {
      if (!v.isDouble()) return std::nullopt;
      const double d = v.toDouble();
      if (d < 0 || d > 255 || d != std::trunc(d)) return std::nullopt;
      out.append(char(int(d)));
    }
    return out;
  }
  return std::nullopt;
}

AfterFunc qtAfter(QObject* context) {
  QPointer<QObject> ctx(context);
  return [ctx](std::chrono::milliseconds d, std::function<void()> fn) -> CancelTimer {
    if (!ctx) return [] {};
    auto* t = new QTimer(ctx);
    t->setSingleShot(true);
    QPointer<QTimer> tp(t);
    QObject::connect(t, &QTimer::timeout, t, [t, fn = std::move(fn)] {
      t->deleteLater();
      fn();
    });
    t->start(d);
    return [tp] {
      if (tp) {
        tp->stop();
        tp->deleteLater();
      }
    };
  };
}

TransferFlavor screenFlavor() {
  TransferFlavor f;
  f.noAnswer = QStringLiteral("нет ответа удалённого ПК");
  f.defaultName = QStringLiteral("file.bin");
  f.listBytes = true;
  f.extensionByBase = true;
  f.idWrap = 2147483647;
  f.keepDoneReason = true;
  return f;
}

TransferFlavor filesFlavor() {
  TransferFlavor f;
  f.noAnswer = QStringLiteral("нет ответа");
  f.extensionByBase = false;
  return f;
}

// ---- FileTransfer.

struct FileTransfer::Wait {
  std::uint32_t id = 0;
  std::vector<int> statuses;
  std::function<void(std::optional<int>, QString, bool)> done;
  CancelTimer cancel;
  bool completed = false;
};

struct FileTransfer::Outgoing {
  std::uint32_t id = 0;
  qint64 size = 0, offset = 0;
  std::unique_ptr<QFile> file;  // none: bytes
  QByteArray bytes;
  std::function<void(int)> progress;
  std::function<void(const SendResult&)> done;
};

struct FileTransfer::InFile {
  std::uint32_t id = 0;
  QString name, path;
  QString partPath;  // where the bytes go until the file is whole
  qint64 size = 0, received = 0;
  std::unique_ptr<QFile> file;
  CancelTimer stall;
};

FileTransfer::FileTransfer(TransferFlavor flavor, Hooks hooks)
    : flavor_(std::move(flavor)), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

FileTransfer::~FileTransfer() {
  *alive_ = false;
  if (wait_ && wait_->cancel) wait_->cancel();
  if (in_ && in_->stall) in_->stall();
  if (in_ && in_->file) in_->file->close();
}

bool FileTransfer::handle(const QJsonObject& msg) {
  const QString type = msg.value(QLatin1String("type")).toString();
  if (type == QLatin1String("file_ack")) {
    onAck(msg);
  } else if (type == QLatin1String("file_meta")) {
    onMeta(msg);
  } else if (type == QLatin1String("file_chunk")) {
    onChunk(msg);
  } else {
    return false;
  }
  return true;
}

std::uint32_t followingId(std::uint32_t id, std::uint32_t wrap) {
  return wrap != 0 && id >= wrap ? 1 : id + 1;
}

std::uint32_t FileTransfer::nextId() {
  const std::uint32_t id = nextId_;
  nextId_ = followingId(nextId_, flavor_.idWrap);
  return id;
}

QString FileTransfer::takeDoneReason() {
  QString r = doneReason_;
  doneReason_.clear();
  return r;
}

void FileTransfer::reply(std::uint32_t id, std::uint8_t status, const QString& reason) {
  if (hooks_.send) hooks_.send(screen::MsgFileAck, fileAckPayload(id, status, reason));
}

void FileTransfer::waitAck(std::uint32_t id, std::vector<int> statuses,
                           std::function<void(std::optional<int>, QString, bool)> done) {
  auto w = std::make_shared<Wait>();
  w->id = id;
  w->statuses = std::move(statuses);
  w->done = std::move(done);
  wait_ = w;
  std::weak_ptr<Wait> weak = w;
  std::weak_ptr<bool> alive = alive_;
  if (hooks_.after) {
    w->cancel = hooks_.after(kAckWait, [this, weak, alive] {
      auto a = alive.lock();
      auto wait = weak.lock();
      if (!a || !*a || !wait || wait->completed) return;
      wait->completed = true;
      if (wait_ == wait) wait_.reset();
      wait->done(std::nullopt, QString(), true);
    });
  }
}

void FileTransfer::onAck(const QJsonObject& o) {
  const auto id = std::uint32_t(intOf(o, "id").value_or(0));
  const int status = int(intOf(o, "status").value_or(screen::FileAckError));
  const QString reason = textOf(o, "reason");
  std::shared_ptr<Wait> w = wait_;
  if (!w || w->id != id || w->completed) return;
  w->completed = true;
  if (w->cancel) w->cancel();
  wait_.reset();
  if (status == screen::FileAckDeny || status == screen::FileAckError) {
    w->done(std::nullopt, reason.isEmpty() ? QStringLiteral("ошибка передачи") : reason, false);
    return;
  }
  if (status == screen::FileAckDone && flavor_.keepDoneReason && !reason.isEmpty()) {
    doneReason_ = reason;
  }
  if (std::find(w->statuses.begin(), w->statuses.end(), status) == w->statuses.end()) {
    w->done(std::nullopt, flavor_.noAnswer, false);
    return;
  }
  w->done(status, QString(), false);
}

void FileTransfer::sendFile(Upload up, std::function<void(const SendResult&)> done) {
  const QFileInfo info(up.path);
  if (!info.isFile()) {
    done(SendResult{SendResult::NotAFile, {}});
    return;
  }
  auto out = std::make_unique<Outgoing>();
  out->size = info.size();
  if (up.policy.tooBig(out->size)) {
    done(SendResult{SendResult::TooBig, {}});
    return;
  }
  out->file = std::make_unique<QFile>(up.path);
  if (out->size > 0 && !out->file->open(QIODevice::ReadOnly)) {
    done(SendResult{SendResult::Failed, out->file->errorString()});
    return;
  }
  out->id = up.id;
  out->progress = std::move(up.progress);
  out->done = std::move(done);
  startOut(std::move(out), up.startType, up.start);
}

void FileTransfer::sendBytes(std::uint32_t id, QByteArray start, std::uint8_t startType,
                             QByteArray bytes, std::function<void(const SendResult&)> done) {
  auto out = std::make_unique<Outgoing>();
  out->id = id;
  out->size = bytes.size();
  out->bytes = std::move(bytes);
  out->done = std::move(done);
  startOut(std::move(out), startType, start);
}

// Each wait is set before its message goes out, so an answer that comes at once is not lost.
void FileTransfer::startOut(std::unique_ptr<Outgoing> out, std::uint8_t startType,
                            const QByteArray& start) {
  out_ = std::move(out);
  const std::uint32_t id = out_->id;
  if (out_->size == 0) {
    waitAck(id, {screen::FileAckDone}, [this](std::optional<int> s, QString err, bool timedOut) {
      if (s) return endOut({});
      endOut(SendResult{timedOut ? SendResult::TimedOut : SendResult::Failed, err});
    });
  } else {
    waitAck(id, {screen::FileAckAccept}, [this](std::optional<int> s, QString err, bool timedOut) {
      if (!s) {
        return endOut(SendResult{timedOut ? SendResult::TimedOut : SendResult::Failed, err});
      }
      nextChunk();
    });
  }
  if (hooks_.send) hooks_.send(startType, start);
}

void FileTransfer::nextChunk() {
  Outgoing& o = *out_;
  const qint64 want = std::min<qint64>(kChunk, o.size - o.offset);
  QByteArray data;
  if (o.file) {
    data = o.file->read(want);
    if (data.size() != want) {
      const QString err = o.file->errorString();
      return endOut(SendResult{SendResult::Failed, data.isEmpty() && !err.isEmpty()
                                                       ? err
                                                       : QStringLiteral("файл изменился")});
    }
  } else {
    data = o.bytes.mid(o.offset, want);
  }
  const std::uint32_t id = o.id;
  const qint64 offset = o.offset;
  const qint64 next = offset + data.size();
  const bool last = next >= o.size;
  waitAck(id, {last ? screen::FileAckDone : screen::FileAckChunk},
          [this, next, last](std::optional<int> s, QString err, bool timedOut) {
            if (!s) {
              return endOut(SendResult{timedOut ? SendResult::TimedOut : SendResult::Failed, err});
            }
            out_->offset = next;
            if (last) return endOut({});
            nextChunk();
          });
  if (o.progress) {
    std::weak_ptr<bool> alive = alive_;
    o.progress(percentOf(next, o.size));
    if (alive.expired() || !out_) return;
  }
  if (hooks_.send) hooks_.send(screen::MsgFileChunk, fileChunkPayload(id, offset, data));
}

void FileTransfer::endOut(SendResult r) {
  std::unique_ptr<Outgoing> o = std::move(out_);
  if (o->file) o->file->close();
  o->done(r);
}

// ---- Incoming.

void FileTransfer::setSlots(std::vector<SaveSlot> list) {
  slots_ = std::move(list);
}

void FileTransfer::addSlot(SaveSlot slot) {
  std::erase_if(slots_, [&](const SaveSlot& s) { return !s.taken && s.name == slot.name; });
  slots_.push_back(std::move(slot));
}

void FileTransfer::dropSlot(const QString& path) {
  std::erase_if(slots_, [&](const SaveSlot& s) { return !s.taken && s.path == path; });
}

void FileTransfer::onMeta(const QJsonObject& o) {
  if (intOf(o, "direction").value_or(0) != screen::FileToViewer) return;
  const auto id = std::uint32_t(intOf(o, "id").value_or(0));
  const qint64 size = std::max<qint64>(0, intOf(o, "size").value_or(0));
  const QString name = textOf(o, "name", flavor_.defaultName);
  auto slot = std::find_if(slots_.begin(), slots_.end(),
                           [&](const SaveSlot& s) { return !s.taken && s.name == name; });
  if (slot == slots_.end()) return;
  const Incoming gate = hooks_.gate ? hooks_.gate() : Incoming::Take;
  if (gate == Incoming::Ignore) return;
  if (gate == Incoming::Refuse) {
    reply(id, screen::FileAckDeny, QStringLiteral("получение файлов выключено"));
    return;
  }
  if (in_) {
    // The refused file will not come again: its slot goes, so nothing lands there later.
    const QString path = slot->path;
    slots_.erase(slot);
    reply(id, screen::FileAckDeny, QStringLiteral("busy"));
    if (hooks_.received) hooks_.received(ReceiveResult{ReceiveResult::Busy, name, path});
    return;
  }
  slot->taken = true;
  auto in = std::make_unique<InFile>();
  in->id = id;
  in->name = name;
  in->size = size;
  in->path = slot->path;
  // The bytes go to a new file beside the target, made where no entry (nor a link) is, and take
  // the target's name only once they are all there.
  if (!slot->path.isEmpty()) in->partPath = freeLocalPath(slot->path + QStringLiteral(".part"));
  in->file = std::make_unique<QFile>(in->partPath);
  if (in->partPath.isEmpty() ||
      !in->file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
    slots_.erase(slot);
    reply(id, screen::FileAckError, QStringLiteral("не удалось сохранить"));
    if (hooks_.received) hooks_.received(ReceiveResult{ReceiveResult::OpenFailed, name, in->path});
    return;
  }
  in_ = std::move(in);
  if (size == 0) {
    finishIncoming(true);
    return;
  }
  reply(id, screen::FileAckAccept, QString());
  armStall();
  if (hooks_.receiving) hooks_.receiving(name, 0);
}

void FileTransfer::armStall() {
  if (in_->stall) in_->stall();
  in_->stall = nullptr;
  if (!hooks_.after) return;
  std::weak_ptr<bool> alive = alive_;
  const std::uint32_t id = in_->id;
  in_->stall = hooks_.after(kAckWait, [this, alive, id] {
    if (alive.expired() || !in_ || in_->id != id) return;
    in_->stall = nullptr;
    finishIncoming(false);
  });
}

void FileTransfer::onChunk(const QJsonObject& o) {
  if (!in_ || intOf(o, "id").value_or(-1) != qint64(in_->id)) return;
  const auto bytes = chunkBytes(o.value(QLatin1String("data")), flavor_.listBytes);
  if (!bytes) return finishIncoming(false);
  if (in_->file->write(*bytes) != bytes->size()) return finishIncoming(false);
  in_->received += bytes->size();
  if (hooks_.receiving) {
    std::weak_ptr<bool> alive = alive_;
    hooks_.receiving(in_->name, percentOf(in_->received, in_->size));
    if (alive.expired() || !in_) return;
  }
  if (in_->size > 0 && in_->received >= in_->size) return finishIncoming(true);
  armStall();
  reply(in_->id, screen::FileAckChunk, QString());
}

void FileTransfer::finishIncoming(bool ok) {
  std::unique_ptr<InFile> in = std::move(in_);
  if (in->stall) in->stall();
  in->file->close();
  // The finished slot is spent: a later file of that name needs a slot of its own.
  std::erase_if(slots_, [&](const SaveSlot& s) { return s.taken && s.path == in->path; });
  if (ok) {
    // The whole file replaces the target's entry (the operator chose it, or it was free); a
    // link there is replaced, never followed.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(in->partPath.toStdString()),
                            std::filesystem::path(in->path.toStdString()), ec);
    ok = !ec;
  }
  if (ok) {
    reply(in->id, screen::FileAckDone, QString());
  } else {
    QFile::remove(in->partPath);
    reply(in->id, screen::FileAckError, QStringLiteral("ошибка"));
  }
  if (hooks_.received) {
    hooks_.received(
        ReceiveResult{ok ? ReceiveResult::Saved : ReceiveResult::Failed, in->name, in->path});
  }
}

}  // namespace qel::app
