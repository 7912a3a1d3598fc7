// Stand-in for a page that is not built yet: what "Гость" opens until the guest page exists. It
// says what it is and closes back to the sign-in page.
#pragma once

#include <QWidget>

namespace qel::app {

class GuestPlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  explicit GuestPlaceholderPage(const QString& server, QWidget* parent = nullptr);
};

}  // namespace qel::app
