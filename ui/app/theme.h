// The UI's light theme, derived from one seed colour.
#pragma once

#include <QColor>
#include <QString>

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
// take their style from the property "role": "filled", "tonal" or "text"; labels with "role"
// "headline" use the medium headline size, "error" the error colour.
void applyTheme(QWidget* root);

}  // namespace qel::app
