// The UI's light theme, derived from one seed colour.
#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace qel::app {

inline constexpr unsigned kSeedColor = 0xFF2563EB;

// The colour roles the pages use: the first ones derived from the seed, then the fixed tones
// each named by what it colours.
struct ThemeColors {
  QColor primary, on_primary, primary_container, on_primary_container;
  QColor secondary_container, on_secondary_container;
  QColor surface, surface_container, on_surface, on_surface_variant, outline;
  QColor error;

  // Texts and marks.
  QColor text_muted;       // hints, a device's second line, an offline status
  QColor text_quiet;       // notes under a heading, line icons
  QColor text_secondary;   // the second line of a list row
  QColor text_online;      // an online status in words
  QColor ink;              // the dark text of toolbars and plaques
  QColor ink_chip;         // the window chips' text
  QColor ink_page;         // the text of the screen page's light panels
  QColor online, offline;  // the status dots of the device tiles
  QColor kind, on_kind;    // the tile's badge of this PC or a one-shot entry, its text
  QColor shield;           // the companion tab's shield
  // Surfaces and their borders.
  QColor card;                 // white cards, dialogs and badges
  QColor tile, tile_border;    // a device tile
  QColor selection;            // a selected tile, tab or toolbar button
  QColor panel, panel_border;  // the express panel, a window chip, a pressed card
  QColor hover_border;         // a card under the mouse
  QColor chip_chosen, chip_badge_border, chip_close_border;
  QColor start_button;          // the taskbar's start button of the express view
  QColor scrollbar;             // a thin scroll bar's handle
  QColor notice, on_notice;     // a short notice at the bottom of a page
  QColor separator, row_hover;  // the lines and the hovered row of a list dialog
  QColor divider;               // a text divider between two choices
  // The express view's dark card.
  QColor express_back, express_text, express_start, express_start_open;
  // The screen page: its toolbar bands, plaque and the dark page behind the picture.
  QColor bar, bar_border, plaque_border, screen_back, screen_status;
  // The toolbar's live label and danger buttons.
  QColor danger, danger_container, live, live_container, on_live;
  // The companion home page.
  QColor companion_page, companion_card_border, companion_muted;
  QColor companion_on, companion_off;  // its status dots and switch
  QColor companion_button, companion_button_off, on_companion_button_off;
  QColor channel, channel_container;          // a channel badge
  QColor channel_alt, channel_alt_container;  // the AmneziaWG badge
  QColor channel_none, channel_none_container;
  QColor power_busy, power_busy_container, power_on, power_on_container;
  QColor power_off, power_off_container, power_wait, power_wait_container;
};
ThemeColors themeColors(QColor seed = QColor::fromRgba(kSeedColor));

// Black at an alpha (0-255): shadows and dark layers over a page.
QColor themeShade(int alpha);
// A colour as style sheets write it: #rrggbb, or rgba(r, g, b, a) when it is not opaque.
QString themeCss(const QColor& c);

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
