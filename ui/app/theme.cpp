#include "app/theme.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

namespace qel::app {

namespace {

// The seed's hue and saturation at another lightness (HSL), as tonal palettes step through it.
QColor tone(const QColor& seed, double lightness, double saturation_scale = 1.0) {
  float h, s, l, a;
  seed.getHslF(&h, &s, &l, &a);
  return QColor::fromHslF(h, std::clamp(s * saturation_scale, 0.0, 1.0), lightness);
}

}  // namespace

ThemeColors themeColors(QColor seed) {
  ThemeColors c;
  c.primary = seed;
  c.on_primary = Qt::white;
  c.primary_container = tone(seed, 0.92);
  c.on_primary_container = tone(seed, 0.15);
  c.secondary_container = tone(seed, 0.90, 0.35);
  c.on_secondary_container = tone(seed, 0.15, 0.35);
  c.surface = tone(seed, 0.985, 0.6);
  c.surface_container = tone(seed, 0.955, 0.3);
  c.on_surface = tone(seed, 0.11, 0.15);
  c.on_surface_variant = tone(seed, 0.30, 0.12);
  c.outline = tone(seed, 0.50, 0.10);
  c.error = QColor(0xBA, 0x1A, 0x1A);
  return c;
}

void applyTheme(QWidget* root) {
  ThemeColors c = themeColors();
  QPalette p = root->palette();
  p.setColor(QPalette::Window, c.surface);
  p.setColor(QPalette::WindowText, c.on_surface);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.surface_container);
  p.setColor(QPalette::Text, c.on_surface);
  p.setColor(QPalette::PlaceholderText, c.on_surface_variant);
  p.setColor(QPalette::Button, c.surface_container);
  p.setColor(QPalette::ButtonText, c.primary);
  p.setColor(QPalette::Highlight, c.primary);
  p.setColor(QPalette::HighlightedText, c.on_primary);
  p.setColor(QPalette::ToolTipBase, c.on_surface);
  p.setColor(QPalette::ToolTipText, c.surface);
  p.setColor(QPalette::Link, c.primary);
  root->setPalette(p);
  root->setAutoFillBackground(true);
  auto n = [](const QColor& x) { return x.name(); };
  root->setStyleSheet(
      QString(R"(
QLabel[role="headline"] { font-size: 28px; color: %1; }
QLabel[role="title"] { font-size: 16px; font-weight: 500; color: %1; }
QLabel[role="field"] { font-size: 12px; color: %2; }
QLabel[role="error"] { color: %3; }
QLineEdit { border: 1px solid %4; border-radius: 4px; padding: 8px 10px; background: %5;
            color: %1; selection-background-color: %6; }
QLineEdit:focus { border: 2px solid %6; padding: 7px 9px; }
QPushButton { border: none; border-radius: 18px; padding: 8px 24px; min-height: 20px;
              font-weight: 500; }
QPushButton[role="filled"] { background: %6; color: %7; }
QPushButton[role="filled"]:disabled { background: %8; color: %9; }
QPushButton[role="tonal"] { background: %10; color: %11; }
QPushButton[role="tonal"]:disabled { background: %8; color: %9; }
QPushButton[role="outlined"] { background: transparent; color: %6; border: 1px solid %4;
                               padding: 7px 23px; }
QPushButton[role="outlined"]:disabled { color: %9; border-color: %8; }
QPushButton[role="outlined"]:hover { background: %12; }
QPushButton[role="text"] { background: transparent; color: %6; padding: 8px 12px; }
QPushButton[role="text"]:disabled { color: %9; }
QPushButton[role="text"]:hover, QToolButton:hover { background: %12; }
QToolButton { border: none; border-radius: 16px; padding: 4px; color: %2; font-size: 18px; }
QCheckBox { color: %1; spacing: 8px; }
)")
          .arg(n(c.on_surface), n(c.on_surface_variant), n(c.error), n(c.outline), n(c.surface),
               n(c.primary), n(c.on_primary),
               QColor(c.on_surface.red(), c.on_surface.green(), c.on_surface.blue(), 31)
                   .name(QColor::HexArgb),
               QColor(c.on_surface.red(), c.on_surface.green(), c.on_surface.blue(), 97)
                   .name(QColor::HexArgb))
          .arg(n(c.secondary_container), n(c.on_secondary_container), n(c.primary_container)));
}

QPushButton* roleButton(const QString& text, const char* role, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", role);
  b->setObjectName(name);
  b->setAutoDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLabel* wrappedLabel(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  return l;
}

}  // namespace qel::app
