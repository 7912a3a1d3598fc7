// The UI's light theme, derived from one seed colour.
#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace qel::app {

inline constexpr unsigned kSeedColor = 0xFF2563EB;

// The colour roles the pages use, all derived from the seed.
struct ThemeColors {
  QColor primary, on_primary, primary_container, on_primary_container;
  QColor secondary_container, on_secondary_container;
  QColor surface, surface_container, on_surface, on_surface_variant, outline;
  QColor error;
};
ThemeColors themeColors(QColor seed = QColor::fromRgba(kSeedColor));

// Gives root (and everything under it) the palette and the style sheet of the theme. Buttons
// take their style from the property "role": "filled", "tonal", "outlined" or "text"; labels
// with "role"
// "headline" use the medium headline size, "error" the error colour.
void applyTheme(QWidget* root);

// A push button of a role ("filled", "tonal", "text") named name, with the pointing-hand cursor
// and without the default-button behaviour of dialogs.
QPushButton* roleButton(const QString& text, const char* role, const char* name, QWidget* parent);
// A word-wrapped label named name.
QLabel* wrappedLabel(const QString& text, const char* name, QWidget* parent);

}  // namespace qel::app
