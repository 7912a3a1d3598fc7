// One-time access codes: the digit helpers shared by the pages that show or take a 9-digit code
// and a 6-digit password, and the dialog that asks a signed-in operator for them.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QWidget;

namespace qel::app {

// The text with every character outside 0-9 removed.
QString oneshotDigits(const QString& text);
// The digits of text cut into groups of size from the left (the last one may be shorter), joined
// by separator; no digits, or a size below 1, gives the digits as they are.
QString groupDigits(const QString& text, int size, const QString& separator);
// A code as shown: groups of 3 joined by a blank; a password: groups of 2 joined by "-".
inline QString groupedCode(const QString& code) {
  return groupDigits(code, 3, " ");
}
inline QString groupedPassword(const QString& password) {
  return groupDigits(password, 2, "-");
}

// A label for a shown code or password: large, bold, selectable.
QLabel* codeLabel(const char* name, QWidget* parent);

struct OneshotCodes {
  QString code;      // 9 digits
  QString password;  // 6 digits
};

// "Подключение по коду" over owner's window: done gets the codes, or nothing when cancelled (also
// by a click beside the dialog); it is not called once owner is gone.
void openOneshotDialog(QWidget* owner, std::function<void(std::optional<OneshotCodes>)> done);

}  // namespace qel::app
