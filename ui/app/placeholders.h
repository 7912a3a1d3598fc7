// Stand-ins for pages that are not built yet: what a sign-in and "Гость" open until the
// workbench and the guest page exist. Each says what it is and closes back to the sign-in page.
#pragma once

#include <QWidget>

namespace qel::app {

class SignedInPlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  explicit SignedInPlaceholderPage(const QString& org_name, QWidget* parent = nullptr);
};

class GuestPlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  explicit GuestPlaceholderPage(const QString& server, QWidget* parent = nullptr);
};

}  // namespace qel::app
