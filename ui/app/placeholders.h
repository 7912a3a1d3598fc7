// Stand-in for a page that is not built yet: what a sign-in opens until the workbench exists. It
// says what it is and closes back to the sign-in page.
#pragma once

#include <QWidget>

namespace qel::app {

class SignedInPlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  explicit SignedInPlaceholderPage(const QString& org_name, QWidget* parent = nullptr);
};

}  // namespace qel::app
