// The session toolbar of a screen page: pill buttons, the quality, view and monitor menus and the
// live label. The toolbar holds no state: it is built from a ToolbarState each time, and every
// tap goes to one of the page's ToolbarActions.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QMenu;
class QWidget;

namespace qel::app {

// A remote display from the monitors message.
struct HostMonitor {
  int index = 0, w = 0, h = 0;
  bool primary = false, selected = false;
};

// The page values the toolbar shows.
struct ToolbarState {
  bool iconBar = false, verticalBar = false, plaquePinned = false, fullscreen = false;
  bool directPath = false, crispText = false;
  bool clipboardOn = true, printersOn = false, printersPending = false;
  bool windowTab = false;  // the page shows one remote window
  bool hasFiles = false;   // the page has a file-panel action
  QString liveLabel, quality = QStringLiteral("auto"), view = QStringLiteral("fit");
  std::vector<HostMonitor> monitors;
  bool fileStrip = false;  // the transfer strip has something to show
};

struct ToolbarActions {
  std::function<void()> toggleIconBar, toggleVerticalBar, togglePlaquePin;
  std::function<void(const QString&)> setQuality;
  std::function<void(const QString&)> view;  // a view menu entry: a mode, "zoom-in" or "zoom-out"
  std::function<void()> toggleCrispText, files, cad, clipboard, printers, fullscreen, end;
  std::function<void(int)> selectMonitor;
  std::function<QWidget*(QWidget*)> fileStrip;  // builds the transfer strip
};

// One control of the toolbar, in the order shown.
struct ToolbarControl {
  QString id;  // "labels", "orientation", "pin", "live", "files-strip", "quality", "view",
               // "text", "files", "monitor", "cad", "clipboard", "printer", "fullscreen", "end"
  QString icon, tooltip;
  std::optional<QString> label;  // none: no label (also whenever iconBar is on)
  bool on = false, danger = false, tappable = true;
};
std::vector<ToolbarControl> toolbarControls(const ToolbarState& s);

struct MenuEntry {
  QString text, value;
  bool marked = false;
  bool divider = false;
};
std::vector<MenuEntry> qualityMenuEntries(const QString& quality);
std::vector<MenuEntry> viewMenuEntries(const QString& view);
std::vector<MenuEntry> monitorMenuEntries(const std::vector<HostMonitor>& monitors);
// The position in monitors of the current display (the last selected one, else the first);
// -1 for an empty list.
int currentMonitor(const std::vector<HostMonitor>& monitors);

// The live label cut into lines for a vertical compact toolbar ("24 fps · H.264" → 24, fps, H.264).
QStringList connectionLines(const QString& label);

// Building blocks, shared with the workbench.
QWidget* chromeFace(const QString& icon, const std::optional<QString>& label, bool on,
                    bool danger = false, QWidget* parent = nullptr);
QAbstractButton* chromeButton(const QString& icon, std::function<void()> tap,
                              const QString& tooltip, const std::optional<QString>& label = {},
                              bool on = false, bool danger = false, QWidget* parent = nullptr);
QLabel* chromeLabel(const QString& text, const QString& style, bool elide = false,
                    QWidget* parent = nullptr);
QWidget* menuMark(const QString& text, bool current, QWidget* parent = nullptr);

// The toolbar widget; plaque: built for the full-screen plaque. Menu buttons own their QMenu
// (object names "qualityMenu", "viewMenu", "monitorMenu"; each action's data is its value).
QWidget* buildToolbar(const ToolbarState& s, const ToolbarActions& a, bool plaque,
                      QWidget* parent = nullptr);

// Shows the live label of s in a toolbar built by buildToolbar (with the same plaque flag), in
// place: the label changes with the frame rate, and the buttons around it stay (a press on one
// of them takes its click).
void updateLiveLabel(QWidget* bar, const ToolbarState& s, bool plaque);

// Takes a replaced toolbar (or a widget holding one) out of sight and deletes it. A menu of it
// that is open stays open and its pick still acts: the old widget goes when that menu closes.
void retireToolbar(QWidget* old);

}  // namespace qel::app
