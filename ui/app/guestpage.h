// The guest page, opened from the sign-in page without signing in: its upper half connects to a
// computer by a one-time code and password and shows that computer's screen; its lower half
// shares this PC (a one-shot host started by the engine) and shows the code and password to pass
// on. The engine does the work; the page validates, calls and shows.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qel::app {

class GuestPageState;
class ScreenPage;
class SessionHost;

class GuestPage : public QWidget {
  Q_OBJECT
 public:
  // server: the sign-in page's server field, trimmed (may be empty).
  explicit GuestPage(const QString& server, QWidget* parent = nullptr);
  ~GuestPage() override;

  // Connects with the code and password typed.
  void submit();
  // Asks the engine to share this PC; hideThisPC ends it.
  void showThisPC();
  void hideThisPC();

  bool connecting() const;
  bool sharing() const;
  bool shareBusy() const;

 private:
  GuestPageState* state_;
};

// A guest's screen session: the whole page is the session's screen page. Closing it ends the
// engine session.
class GuestSessionPage : public QWidget {
  Q_OBJECT
 public:
  GuestSessionPage(const QString& title, const QString& session_id, const QString& viewer_url,
                   QWidget* parent = nullptr);
  ~GuestSessionPage() override;

  // The screen page's end action: back to the guest page.
  void leave();
  ScreenPage* screen() const { return screen_; }
  const QString& sessionId() const { return session_id_; }

 private:
  QString session_id_;
  std::shared_ptr<SessionHost> host_;
  ScreenPage* screen_;
};

}  // namespace qel::app
