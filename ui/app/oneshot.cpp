#include "app/oneshot.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/overlaydialog.h"
#include "app/theme.h"

namespace qel::app {

QString oneshotDigits(const QString& text) {
  QString out;
  for (QChar c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

QString groupDigits(const QString& text, int size, const QString& separator) {
  const QString digits = oneshotDigits(text);
  if (digits.isEmpty() || size < 1) return digits;
  QStringList groups;
  for (qsizetype i = 0; i < digits.size(); i += size) groups << digits.mid(i, size);
  return groups.join(separator);
}

QLabel* codeLabel(const char* name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setStyleSheet("font-size: 28px; font-weight: 700;");
  return l;
}

namespace {

constexpr int kCodeDigits = 9, kPasswordDigits = 6;

// A field that takes only digits, at most max of them (a longer paste keeps the first ones).
QLineEdit* digitField(const char* name, const char* hint, int max, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setObjectName(name);
  f->setPlaceholderText(hint);
  f->setInputMethodHints(Qt::ImhDigitsOnly);
  QObject::connect(f, &QLineEdit::textEdited, f, [f, max](const QString& t) {
    const QString digits = oneshotDigits(t).left(max);
    if (digits != t) f->setText(digits);
  });
  return f;
}

}  // namespace

void openOneshotDialog(QWidget* owner, std::function<void(std::optional<OneshotCodes>)> done) {
  auto* d = new OverlayDialog(owner, "Подключение по коду", true);
  d->setObjectName("OneshotDialog");
  QWidget* c = d->card();
  auto* body = new QWidget(c);
  body->setFixedWidth(360);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(new QLabel("Код и пароль из приглашения.", body));
  auto* code_label = new QLabel("Код", body);
  code_label->setProperty("role", "field");
  v->addWidget(code_label);
  QLineEdit* code = digitField("code", "9 цифр", kCodeDigits, body);
  v->addWidget(code);
  auto* password_label = new QLabel("Пароль", body);
  password_label->setProperty("role", "field");
  v->addWidget(password_label);
  QLineEdit* password = digitField("password", "6 цифр", kPasswordDigits, body);
  v->addWidget(password);
  d->content()->addWidget(body);
  d->actions()->addStretch(1);
  auto* cancel = roleButton("Отмена", "text", "cancel", c);
  auto* connect = roleButton("Подключиться", "filled", "connect", c);
  d->actions()->addWidget(cancel);
  d->actions()->addWidget(connect);

  auto result = std::make_shared<std::optional<OneshotCodes>>();
  auto redraw = [=] {
    connect->setEnabled(oneshotDigits(code->text()).size() == kCodeDigits &&
                        oneshotDigits(password->text()).size() == kPasswordDigits);
  };
  auto submit = [=] {
    OneshotCodes codes{oneshotDigits(code->text()), oneshotDigits(password->text())};
    if (codes.code.size() != kCodeDigits || codes.password.size() != kPasswordDigits) return;
    *result = std::move(codes);
    d->finish(true);
  };
  QObject::connect(code, &QLineEdit::textChanged, d, [=] {
    redraw();
    if (oneshotDigits(code->text()).size() == kCodeDigits) password->setFocus();
  });
  QObject::connect(password, &QLineEdit::textChanged, d, redraw);
  QObject::connect(password, &QLineEdit::returnPressed, d, submit);
  QObject::connect(connect, &QPushButton::clicked, d, submit);
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->finish(false); });
  QObject::connect(d, &OverlayDialog::finished, d,
                   [result, done = std::move(done)](bool) { done(*result); });
  redraw();
  d->open();
  code->setFocus();
}

}  // namespace qel::app
