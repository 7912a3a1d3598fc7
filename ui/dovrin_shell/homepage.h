// The companion product's own page: the companion engine's status with the power button, the
// sites it routes with their per-site route switch, the processes the organisation allows and the
// user's own additions; or, while the companion is not set up, the enrolment card, which first
// tries once to bind the companion from the host agent's configuration.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "dovrin_shell/main.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace qel::dovrin_shell {

// The status line's words for the engine's reason (or a failure's text).
QString _plainStatus(const QString& text);
// Whether the companion's channel is really up, given the previous answer.
bool _channelReallyUp(const DovrinStatus& status, bool previous);
// Whether the enrolment card is due: the status's reason, else the error, names an unset-up
// companion.
bool _showEnrollmentCard(const std::optional<DovrinStatus>& status,
                         const std::optional<QString>& error);

// A channel badge: label, text colour and background.
struct ChannelMeta {
  QString label;
  QColor fg, bg;
  bool operator==(const ChannelMeta&) const = default;
};
ChannelMeta _channelBadge(const QString& tunnel_mode, bool channel_up);

// The power button's ring/symbol colour and fill.
struct PowerColors {
  QColor ring, fill;
  bool operator==(const PowerColors&) const = default;
};
PowerColors powerColors(bool busy, const std::optional<DovrinStatus>& status);
// The symbol's darker outline colour: HSL lightness times 0.55, kept within 0.16 to 0.34.
QColor _darker(const QColor& c);

// What tests change; the product keeps the defaults.
struct HomePageOptions {
  DovrinClientOptions client;
  // The application picker; null: the companion's picker dialog.
  std::function<void(QWidget* parent, std::function<void(std::optional<QString>)> done)> pick;
  // The first gateway text; empty: the build's default control server.
  QString gateway;
  std::chrono::milliseconds refresh_period = std::chrono::seconds(5);
};

class DovrinHomePageState;

class DovrinHomePage : public QWidget {
 public:
  explicit DovrinHomePage(QWidget* parent = nullptr, HomePageOptions options = {});
  ~DovrinHomePage() override;

  // The state, for tests.
  const DovrinHomePageState& state() const { return *state_; }

 private:
  DovrinHomePageState* state_;
};

// The page's state and operations; it lives as long as the page.
class DovrinHomePageState : public QObject {
 public:
  DovrinHomePageState(DovrinHomePage* page, HomePageOptions options);

  const std::optional<DovrinStatus>& status() const { return status_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool enrolling() const { return enrolling_; }
  bool autoBinding() const { return auto_binding_; }
  bool autoBindTried() const { return auto_bind_tried_; }
  bool channelUp() const { return channel_up_; }
  const QString& gateway() const { return gateway_; }
  // Every snack shown so far, oldest first.
  const QStringList& snacks() const { return snacks_; }

  void refresh(bool silent = false);
  // The refresh after a change of the companion's settings.
  void refreshAfterChange();
  void restartEngine(std::function<void()> then = {});
  void stopProxy();
  void enrollAndConfigure();
  void openGatewaySettings();
  void pickApplication();
  void addProcessName(const QString& name);
  void removeProcess(const QString& name);
  void addResource();
  void addResourceNamed(const QString& name);
  void removeResource(const QString& name);
  void setMole(const QString& name, bool enabled);

 private:
  void tryAutoBindFromGateway();
  void snack(const QString& text);
  void build();
  void render();
  void renderLists();
  QWidget* buildEnrollCard();
  QWidget* buildStatusLayout();

  DovrinHomePage* page_;
  HomePageOptions options_;
  DovrinIpcClient* client_;
  QString gateway_;
  std::optional<DovrinStatus> status_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool again_ = false;  // a change's refresh was asked for while busy
  bool enrolling_ = false;
  bool auto_binding_ = false;
  bool auto_bind_tried_ = false;
  bool channel_up_ = false;
  QStringList snacks_;
  QTimer* timer_ = nullptr;
  // What the lists show; an unchanged status keeps their rows (and a press on one of them).
  struct ListsShown {
    bool has_status = false, allowed = false;
    std::vector<ProxiedResource> sites;
    QStringList active, org, local;
    bool operator==(const ListsShown&) const = default;
  };
  std::optional<ListsShown> lists_shown_;

  // Widgets.
  QStackedWidget* stack_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* org_ = nullptr;
  QLineEdit* hostname_ = nullptr;
  QToolButton* gear_ = nullptr;
  QLabel* auto_line_ = nullptr;
  QLabel* enroll_error_ = nullptr;
  QPushButton* enroll_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QWidget* power_ = nullptr;
  QLabel* state_value_ = nullptr;
  QLabel* org_value_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* sites_title_ = nullptr;
  QLabel* org_title_ = nullptr;
  QLabel* local_title_ = nullptr;
  QToolButton* add_local_ = nullptr;
  QLabel* local_note_ = nullptr;
  QVBoxLayout* sites_list_ = nullptr;
  QVBoxLayout* org_list_ = nullptr;
  QVBoxLayout* local_list_ = nullptr;
  QLabel* snack_ = nullptr;
  QTimer* snack_timer_ = nullptr;
};

}  // namespace qel::dovrin_shell
