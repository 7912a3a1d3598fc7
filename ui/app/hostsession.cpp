#include "app/hostsession.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/engineclient.h"
#include "app/theme.h"

namespace qel::app {

QString jsonText(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String:
      return v.toString();
    case QJsonValue::Bool:
      return v.toBool() ? "true" : "false";
    case QJsonValue::Double: {
      double d = v.toDouble();
      if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e15)
        return QString::number(static_cast<qint64>(d));
      return QString::number(d, 'g', 17);
    }
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
      return {};
  }
}

HostSession HostSession::from(const QJsonObject& o) {
  HostSession s;
  QJsonValue id = o.value("id");
  if (id.isDouble()) {
    double d = id.toDouble();
    if (std::isfinite(d) && std::abs(d) < 9.0e18) s.id = static_cast<qint64>(d);
  } else if (id.isString()) {
    bool ok = false;
    qint64 n = id.toString().trimmed().toLongLong(&ok, 10);
    s.id = ok ? n : 0;
  }
  s.user = jsonText(o.value("user")).trimmed();
  s.state = jsonText(o.value("state")).trimmed();
  s.station = jsonText(o.value("station")).trimmed();
  s.console = o.value("is_console") == QJsonValue(true);
  s.helperReady = o.value("helper_ready") == QJsonValue(true);
  return s;
}

QString HostSession::label() const {
  return user.isEmpty() ? QString("Сеанс %1").arg(id) : user;
}

QString HostSession::detail() const {
  QStringList parts;
  const QString st = state.toLower();
  if (st == "active") {
    parts << "Активна";
  } else if (st == "connected") {
    parts << "Подключена";
  } else if (st == "disconnected") {
    parts << "Отключена";
  } else if (!state.isEmpty()) {
    parts << state;
  }
  if (console) parts << "консоль";
  if (!station.isEmpty()) parts << "станция " + station;
  parts << QString("id %1").arg(id);
  parts << (helperReady ? "помощник готов" : "помощник не готов");
  return parts.join(" · ");
}

int hostSessionRank(const HostSession& s) {
  const QString st = s.state.toLower();
  int rank = st == "active" ? 0 : st == "connected" ? 10 : st == "disconnected" ? 40 : 100;
  if (s.helperReady) rank -= 5;
  if (s.console) rank -= 1;
  return rank;
}

std::vector<HostSession> hostSessionList(const QJsonObject& reply) {
  std::vector<HostSession> list;
  QJsonValue v = reply.value("host_sessions");
  if (!v.isArray()) return list;
  for (const QJsonValue& e : v.toArray()) {
    if (e.isObject()) list.push_back(HostSession::from(e.toObject()));
  }
  std::stable_sort(list.begin(), list.end(), [](const HostSession& a, const HostSession& b) {
    return hostSessionRank(a) < hostSessionRank(b);
  });
  return list;
}

namespace {

bool isDisconnected(const HostSession& s) {
  return s.state.toLower() == "disconnected";
}

}  // namespace

HostSessionDialog::HostSessionDialog(QWidget* parent, const QString& device_name,
                                     std::vector<HostSession> sessions)
    : OverlayDialog(parent, "Сеанс на " + device_name, true), sessions_(std::move(sessions)) {
  setObjectName("HostSessionDialog");
  auto* list = new QWidget(card());
  list->setFixedWidth(440);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (std::size_t i = 0; i < sessions_.size(); i++) {
    if (i > 0) {
      auto* line = new QFrame(list);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Plain);
      line->setStyleSheet(QString("color: %1;").arg(themeCss(themeColors().separator)));
      rows->addWidget(line);
    }
    const HostSession& s = sessions_[i];
    auto* row = new QPushButton(list);
    row->setObjectName(QString("session-%1").arg(i));
    // The row's own rule replaces the theme's button padding and minimum height, which would
    // squeeze its two lines.
    row->setStyleSheet(
        QString("QPushButton { background: transparent; border-radius: 4px; padding: 0;"
                " min-height: 58px; }"
                "QPushButton:hover { background: %1; }")
            .arg(themeCss(themeColors().row_hover)));
    auto* inner = new QVBoxLayout(row);
    inner->setContentsMargins(12, 8, 12, 8);
    inner->setSpacing(2);
    auto* l1 = new QLabel(s.label(), row);
    l1->setObjectName("label");
    l1->setStyleSheet("font-weight: 600;");
    auto* l2 = new QLabel(s.detail(), row);
    l2->setObjectName("detail");
    l2->setStyleSheet(QString("color: %1;").arg(themeCss(themeColors().text_secondary)));
    for (QLabel* l : {l1, l2}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(l1);
    inner->addWidget(l2);
    rows->addWidget(row);
    connect(row, &QPushButton::clicked, this, [this, i] { pick(sessions_[i]); });
  }
  content()->addWidget(list);
  actions()->addStretch(1);
  auto* cancel = roleButton("Отмена", "text", "cancel", card());
  connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
  actions()->addWidget(cancel);
}

void HostSessionDialog::pick(const HostSession& s) {
  QPointer<HostSessionDialog> self(this);
  auto take = [self, id = s.id](bool yes) {
    if (!yes || !self || !self->isVisible()) return;
    self->result_id = id;
    self->finish(true);
  };
  if (isDisconnected(s)) {
    askConfirm(this, {},
               "Сеанс «" + s.label() +
                   "» отключён. Картинка может быть застывшей, а действия до рабочего стола не "
                   "дойдут.",
               "Открыть", take);
  } else if (s.helperReady) {
    take(true);
  } else {
    askConfirm(
        this, {},
        "Помощник в сеансе «" + s.label() + "» ещё не готов. Экран может не принять действия.",
        "Продолжить", take);
  }
}

void chooseHostSession(QWidget* page, const QString& device_id, const QString& device_name,
                       std::function<void(const HostChoice&)> done) {
  QPointer<QWidget> guard(page);
  getJson(page,
          "/v1/host-sessions?device_id=" + QString::fromUtf8(QUrl::toPercentEncoding(device_id)),
          [guard, device_name, done = std::move(done)](const EngineReply& r) {
            if (!guard) return;
            if (r.failed) {
              done({true, r.error, std::nullopt});
              return;
            }
            std::vector<HostSession> list = hostSessionList(r.object);
            if (list.empty()) {
              done({false, {}, 0});
              return;
            }
            if (list.size() == 1) {
              const HostSession s = list.front();
              if (!isDisconnected(s)) {
                done({false, {}, s.id});
                return;
              }
              askConfirm(guard, s.label(),
                         "Единственный сеанс отключён. Картинка может быть застывшей, а действия "
                         "до рабочего стола не дойдут.",
                         "Открыть", [done, id = s.id](bool yes) {
                           done({false, {}, yes ? std::optional<qint64>(id) : std::nullopt});
                         });
              return;
            }
            auto* d = new HostSessionDialog(guard, device_name, std::move(list));
            QObject::connect(d, &OverlayDialog::finished, guard, [d, done](bool) {
              done({false, {}, d->result_id});
            });
            d->open();
          });
}

}  // namespace qel::app
