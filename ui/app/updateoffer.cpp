#include "app/updateoffer.h"

#include <utility>

#include "app/hostsession.h"
#include "app/loginpage.h"

namespace qel::app {

UpdateOffer::UpdateOffer(Calls calls) : calls_(std::move(calls)) {}

std::optional<QString> UpdateOffer::buttonText() const {
  auto label = clientUpdateLabel(state_);
  if (!label) return std::nullopt;
  return running_ ? QString("Обновление…") : *label;
}

void UpdateOffer::probe() {
  calls_.status(true, false, [this](const QJsonObject& r) {
    state_ = jsonText(r.value("state"));
    calls_.changed();
  });
}

void UpdateOffer::run() {
  running_ = true;
  calls_.changed();
  calls_.status(false, true, [this](const QJsonObject& r) {
    const QString state = jsonText(r.value("state"));
    if (state == "staged" || state == "applied") {
      calls_.exit();
      return;
    }
    state_ = state;
    running_ = false;
    calls_.changed();
  });
}

}  // namespace qel::app
