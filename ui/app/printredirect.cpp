#include "app/printredirect.h"

#include <QJsonDocument>
#include <QTimer>

#include "app/engineclient.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {

namespace {

constexpr char kOffNotice[] = "Проброс принтера выключен";
constexpr char kOnNotice[] = "Проброс принтера включён";
constexpr char kNoPrinters[] = "На этом компьютере нет принтеров";
constexpr char kOldAgent[] = "На этом компьютере ещё прежний агент. Проброс принтера недоступен.";
constexpr char kTooBig[] = "Задание печати слишком большое, оно не напечатано.";

QPointer<PrintRedirect>& ownerRef() {
  static QPointer<PrintRedirect> owner;
  return owner;
}

QString textOf(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
  if (v.isBool()) return v.toBool() ? "true" : "false";
  return {};
}

qint64 numberOf(const QJsonValue& v, qint64 missing) {
  return v.isDouble() ? static_cast<qint64>(v.toDouble()) : missing;
}

}  // namespace

QByteArray printRedirectPayload(bool on, const QJsonArray& printers) {
  Bytes entries;
  int count = 0;
  if (on) {
    for (const QJsonValue& v : printers) {
      if (count >= screen::MaxRedirectPrinters) break;
      if (!v.isObject()) continue;
      const QJsonObject o = v.toObject();
      const QByteArray name = textOf(o.value("name")).toUtf8();
      if (name.isEmpty() || name.size() > screen::MaxPrinterNameBytes) continue;
      screen::PutU8(entries, o.value("default") == QJsonValue(true) ? 1 : 0);
      screen::PutU16(entries, static_cast<std::uint16_t>(name.size()));
      screen::PutBytes(entries, std::string_view(name.constData(), std::size_t(name.size())));
      ++count;
    }
  }
  Bytes b;
  screen::PutU8(b, on ? 1 : 0);
  screen::PutU16(b, static_cast<std::uint16_t>(count));
  screen::PutBytes(b, ByteView(entries));
  return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// --- PrintIn ---

void PrintIn::add(int page, qint64 offset, qint64 total, const QByteArray& bytes) {
  chunks_[page][offset] = bytes;
  totals_[page] = total;
}

bool PrintIn::complete() const {
  if (pages_ <= 0 || chunks_.size() < pages_) return false;
  for (int p = 1; p <= pages_; ++p) {
    auto c = chunks_.find(p);
    auto t = totals_.find(p);
    if (c == chunks_.end() || t == totals_.end() || *t < 0) return false;
    qint64 have = 0;
    for (const QByteArray& b : *c) have += b.size();
    if (have < *t) return false;
  }
  return true;
}

QList<QByteArray> PrintIn::pages() const {
  QList<QByteArray> out;
  for (int p = 1; p <= pages_; ++p) {
    const qint64 total = std::max<qint64>(0, totals_.value(p));
    QByteArray buf(total, '\0');
    const auto c = chunks_.find(p);
    if (c != chunks_.end()) {
      for (auto it = c->begin(); it != c->end(); ++it) {
        const qint64 off = it.key();
        if (off < 0 || off >= total) continue;
        const qint64 n = std::min<qint64>(it->size(), total - off);
        std::copy_n(it->constData(), n, buf.data() + off);
      }
    }
    out.append(buf);
  }
  return out;
}

qint64 PrintIn::storedBytes() const {
  qint64 n = 0;
  for (const auto& page : chunks_) {
    for (const QByteArray& b : page) n += b.size();
  }
  return n;
}

qint64 PrintIn::totalBytes() const {
  qint64 n = 0;
  for (qint64 t : totals_) n += std::max<qint64>(0, t);
  return n;
}

// --- PrintRedirect ---

PrintRedirect::PrintRedirect(QObject* page, Page hooks, StartTimer timer)
    : QObject(page), page_(std::move(hooks)), timer_(std::move(timer)) {
  if (!timer_) {
    timer_ = [this](std::chrono::milliseconds wait, std::function<void()> fire) {
      auto* t = new QTimer(this);
      t->setSingleShot(true);
      connect(t, &QTimer::timeout, this, [t, fire = std::move(fire)] {
        t->deleteLater();
        fire();
      });
      t->start(wait);
      return std::function<void()>([guard = QPointer<QTimer>(t)] {
        if (guard) {
          guard->stop();
          guard->deleteLater();
        }
      });
    };
  }
}

PrintRedirect::~PrintRedirect() {
  closed_ = true;
  stopOwning();
  cancelTimer();
}

PrintRedirect* PrintRedirect::owner() {
  return ownerRef().data();
}

void PrintRedirect::stopOwning() {
  if (ownerRef() == this) ownerRef() = nullptr;
}

void PrintRedirect::cancelTimer() {
  if (cancel_timer_) std::exchange(cancel_timer_, {})();
}

void PrintRedirect::send(bool on, const QJsonArray& printers) {
  if (page_.send) page_.send(screen::MsgPrintRedirect, printRedirectPayload(on, printers));
}

void PrintRedirect::turnOff(const QString& notice) {
  pending_ = false;
  on_ = false;
  owner_wanted_ = false;
  stopOwning();
  if (page_.repaint) page_.repaint();
  if (page_.notice) page_.notice(notice);
}

void PrintRedirect::toggle() {
  if (pending_ || closed_) return;
  if (on_) {
    ++generation_;
    quiet_ = false;
    send(false, {});
    owner_wanted_ = false;
    // Jobs that still arrive are not this page's to print any more.
    stopOwning();
    on_ = false;
    if (page_.repaint) page_.repaint();
    if (page_.notice) page_.notice(kOffNotice);
    return;
  }
  pending_ = true;
  on_ = true;
  if (page_.repaint) page_.repaint();
  getJson(this, "/v1/printers", [this](const EngineReply& r) {
    if (closed_) return;
    if (r.failed) return turnOff(cleanError(r.error));
    const QJsonArray printers = r.object.value("printers").toArray();
    if (printers.isEmpty()) return turnOff(kNoPrinters);
    owner_wanted_ = true;
    quiet_ = false;
    send(true, printers);
    ++generation_;
    cancelTimer();
    QPointer<PrintRedirect> self(this);
    cancel_timer_ = timer_(kAnswerWait, [self, gen = generation_] {
      if (!self || self->closed_ || gen != self->generation_ || !self->pending_) return;
      self->cancel_timer_ = {};
      self->turnOff(kOldAgent);
    });
  });
}

void PrintRedirect::onText(const QString& text) {
  if (closed_) return;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QString type = o.value("type").toString();
  if (type == QLatin1String("print_status")) {
    onPrintStatus(o);
  } else if (type == QLatin1String("print_page")) {
    onPrintPage(o);
  } else if (type == QLatin1String("status") && o.value("state") == QJsonValue("live")) {
    if (on_ && owner_wanted_) restore();
  }
}

void PrintRedirect::onPrintStatus(const QJsonObject& o) {
  const bool ok = o.value("ok") == QJsonValue(true);
  const bool on = o.value("on") == QJsonValue(true);
  const QString error = textOf(o.value("error"));
  cancelTimer();
  if (closed_) return;
  pending_ = false;
  if (ok) {
    on_ = on;
    if (on && owner_wanted_) ownerRef() = this;
    if (!on) {
      owner_wanted_ = false;
      stopOwning();
    }
  } else {
    on_ = false;
    owner_wanted_ = false;
    stopOwning();
  }
  if (page_.repaint) page_.repaint();
  if (!error.isEmpty()) {
    quiet_ = false;
    if (page_.notice) page_.notice(error);
  } else if (ok && on && !quiet_) {
    if (page_.notice) page_.notice(kOnNotice);
  }
}

void PrintRedirect::restore() {
  if (closed_ || !on_ || !owner_wanted_) return;
  getJson(this, "/v1/printers", [this, gen = generation_](const EngineReply& r) {
    if (r.failed || closed_ || gen != generation_ || !on_ || !owner_wanted_) return;
    const QJsonArray printers = r.object.value("printers").toArray();
    if (printers.isEmpty()) return;
    quiet_ = true;
    send(true, printers);
  });
}

void PrintRedirect::onPrintPage(const QJsonObject& o) {
  if (closed_ || !isOwner()) return;
  const qint64 job = numberOf(o.value("job"), 0);
  const qint64 page = numberOf(o.value("page"), 0);
  const qint64 pages = numberOf(o.value("pages"), 0);
  const qint64 offset = numberOf(o.value("offset"), 0);
  const qint64 total = numberOf(o.value("total"), 0);
  const qint64 copies = numberOf(o.value("copies"), 1);
  const QString printer = textOf(o.value("printer"));
  const QJsonValue data = o.value("data");
  if (page <= 0 || pages <= 0 || printer.isEmpty() || !data.isString()) return;
  auto decoded = QByteArray::fromBase64Encoding(
      data.toString().toLatin1(),
      QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return;
  QByteArray bytes = std::move(*decoded);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) {
    if (pages > kMaxPages) {
      if (page_.notice) page_.notice(kTooBig);
      return;
    }
    // A host that leaves jobs unfinished cannot make the page hold more than a few.
    if (jobs_.size() >= kMaxJobs) jobs_.remove(job_order_.takeFirst());
    it = jobs_.insert(job, PrintIn(printer, static_cast<int>(pages)));
    job_order_.append(job);
  }
  PrintIn& in = *it;
  // Pages beyond the job's count, and bytes outside a page, are never printed: not kept.
  if (page > in.pageCount() || offset < 0 || total < 0 || (offset >= total && total > 0)) return;
  if (offset + bytes.size() > total) bytes.truncate(std::max<qint64>(0, total - offset));
  in.raiseCopies(static_cast<int>(std::clamp<qint64>(copies, 0, 99)));
  in.add(static_cast<int>(page), offset, total, bytes);
  if (in.totalBytes() > kMaxJobBytes || in.storedBytes() > kMaxJobBytes) {
    jobs_.erase(it);
    job_order_.removeOne(job);
    if (page_.notice) page_.notice(kTooBig);
    return;
  }
  if (!in.complete()) return;
  // A complete job leaves the collection before it is printed: it is printed once.
  PrintIn done = std::move(in);
  jobs_.erase(it);
  job_order_.removeOne(job);
  print(done);
}

void PrintRedirect::print(const PrintIn& job) {
  QJsonArray pages;
  for (const QByteArray& p : job.pages()) pages.append(QString::fromLatin1(p.toBase64()));
  const QJsonObject body{{"printer", job.printer()},
                         {"copies", job.copies() > 0 ? job.copies() : 1},
                         {"pages", pages}};
  postJson(this, "/v1/print", body, [this](const EngineReply& r) {
    if (r.failed && !closed_ && page_.notice) page_.notice(cleanError(r.error));
  });
}

void PrintRedirect::close() {
  if (closed_) return;
  if (on_) send(false, {});
  closed_ = true;
  stopOwning();
  cancelTimer();
  jobs_.clear();
  job_order_.clear();
}

}  // namespace qel::app
