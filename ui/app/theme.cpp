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

  const auto hex = [](QRgb rgb) { return QColor::fromRgb(rgb); };
  c.text_muted = hex(0x6b7280);
  c.text_quiet = hex(0x4b5563);
  c.text_secondary = hex(0x5f6368);
  c.text_online = hex(0x15803d);
  c.ink = hex(0x333a44);
  c.ink_chip = hex(0x374151);
  c.ink_page = hex(0x202020);
  c.online = hex(0x22a54b);
  c.offline = hex(0x9ca3af);
  c.kind = hex(0xfef3c7);
  c.on_kind = hex(0x92400e);
  c.shield = hex(0x1d4ed8);

  c.card = hex(0xffffff);
  c.tile = hex(0xf3f5fa);
  c.tile_border = hex(0xdde1ea);
  c.selection = hex(0xdbe6fd);
  c.panel = hex(0xf3f4f6);
  c.panel_border = hex(0xe5e7eb);
  c.hover_border = hex(0x93c5fd);
  c.chip_chosen = hex(0xeff6ff);
  c.chip_badge_border = hex(0xd1d5db);
  c.chip_close_border = hex(0x9ca3af);
  c.start_button = hex(0x0078d4);
  c.scrollbar = hex(0xb8c0cc);
  c.notice = hex(0x323232);
  c.on_notice = hex(0xffffff);
  c.separator = hex(0xd0d4dc);
  c.row_hover = hex(0xeef1f8);
  c.divider = hex(0xc4c6d0);

  c.express_back = hex(0x1b1d21);
  c.express_text = hex(0xd0d4da);
  c.express_start = hex(0x26292e);
  c.express_start_open = hex(0x3a3f47);

  c.bar = hex(0xeef2f8);
  c.bar_border = hex(0xd0d7e2);
  c.plaque_border = hex(0xd7dce4);
  c.screen_back = hex(0x0b0c0e);
  c.screen_status = hex(0xc8c8c8);

  c.danger = hex(0xc62828);
  c.danger_container = hex(0xfde2e2);
  c.live = hex(0x22a055);
  c.live_container = hex(0xdcf5e4);
  c.on_live = hex(0x14532d);

  c.companion_page = hex(0xf6f8fb);
  c.companion_card_border = hex(0xe3e8ef);
  c.companion_muted = hex(0x5d6b7a);
  c.companion_on = hex(0x1fa34a);
  c.companion_off = hex(0xd0d7e2);
  c.companion_button = hex(0x1f2a37);
  c.companion_button_off = hex(0xd5dae1);
  c.on_companion_button_off = hex(0xf5f7fa);
  c.channel = hex(0x1d4e89);
  c.channel_container = hex(0xe7f0fb);
  c.channel_alt = hex(0x6b3fa0);
  c.channel_alt_container = hex(0xf4ecfb);
  c.channel_none = hex(0x5d6b7a);
  c.channel_none_container = hex(0xf2f4f7);
  c.power_busy = hex(0x5e6b7c);
  c.power_busy_container = hex(0xf3f5f8);
  c.power_on = hex(0x14913f);
  c.power_on_container = hex(0xe5f6eb);
  c.power_off = hex(0xd21f18);
  c.power_off_container = hex(0xfdecec);
  c.power_wait = hex(0xe08a00);
  c.power_wait_container = hex(0xfff4e0);
  return c;
}

QColor themeShade(int alpha) {
  return QColor(0, 0, 0, alpha);
}

QString themeCss(const QColor& c) {
  if (c.alpha() == 255) return c.name(QColor::HexRgb);
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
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
