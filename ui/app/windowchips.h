// What the remote taskbar and start menu hold: the records of remote windows and start-menu apps,
// their grouping by program, the chip strip that picks or closes remote windows, the searchable
// start-menu dialog, the start tile's painted logo and the reading of the hosts' base64 PNG icons.
// The strip and the dialog only report choices; they send nothing themselves.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "app/overlaydialog.h"

class QLineEdit;
class QPainter;

namespace qel::app {

// One remote taskbar window: decimal window handle, title, program key, base64 PNG icon (empty
// when none).
struct TaskWindowRef {
  QString id, title, app, icon;
  bool operator==(const TaskWindowRef&) const = default;
};

// The windows of one program in list order, with the first non-empty icon among them.
struct TaskAppGroup {
  QString key, icon;
  QList<TaskWindowRef> windows;
};

// One remote start-menu shortcut.
struct StartAppRef {
  QString name, path;
  std::optional<QByteArray> icon;  // PNG bytes
};

// Groups windows by program: the trimmed, lower-cased app key, or the window id when it is empty.
QList<TaskAppGroup> groupTaskApps(const QList<TaskWindowRef>& windows);
// The icon of the group that holds the window id (empty when none).
QString taskWindowIcon(const QList<TaskWindowRef>& windows, const QString& id);
// The PNG bytes of a base64 text, or nothing when it does not decode or does not start like a PNG.
std::optional<QByteArray> pngIconBytes(const QString& text);
// The faces of chips without an icon, one per title: the title's first letters, as few as tell
// different titles apart (one to three, the first upper-cased); "?" for an empty title.
QStringList chipLabels(const QStringList& titles);
// The app's 24 by 24 icon: its PNG, or a box with the name's first letter when it has none.
QPixmap startAppIcon(const StartAppRef& app);

// The chips of the remote windows, one per program, in wrapping rows that scroll beyond 112 px.
class WindowChipStrip : public QScrollArea {
  Q_OBJECT
 public:
  explicit WindowChipStrip(QWidget* parent = nullptr);

  // Rebuilds the chips when the list or the choice changed (an unchanged one keeps the chips,
  // so a chip being pressed survives its owner's repaints); scroll position and icon cache stay.
  void setWindows(const QList<TaskWindowRef>& windows, std::optional<QString> chosen_id);
  const QList<TaskWindowRef>& windows() const { return windows_; }
  std::optional<QString> chosenId() const { return chosen_; }

  std::function<void(const QString& window_id)> onPick;
  std::function<void(const QStringList& window_ids)> onClose;

  // The decoded icon of a group, cached by group key and icon text.
  const std::optional<QByteArray>& pngFor(const TaskAppGroup& group);
  int iconCacheSize() const { return static_cast<int>(icon_cache_.size()); }

 protected:
  // The chips wrap at the strip's width: a new width places them again.
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild();
  // Places the chips in rows for the viewport's width and fits the strip's height to them.
  void placeChips();
  // The group's icon at 24 by 24, null when it has none that draws.
  QPixmap chipGlyph(const TaskAppGroup& group);
  QWidget* appButton(const TaskAppGroup& group, const QString& label, QWidget* parent);

  QList<TaskWindowRef> windows_;
  std::optional<QString> chosen_;
  bool built_ = false;
  QMap<QString, std::pair<QString, std::optional<QByteArray>>> icon_cache_;
};

// The "Пуск" dialog: searches the start-menu apps and ends with the chosen app's path, or with
// nothing ("Закрыть", a click outside, Escape). apps nothing: the answer is awaited.
class StartMenuDialog : public OverlayDialog {
  Q_OBJECT
 public:
  StartMenuDialog(QWidget* owner, std::optional<QList<StartAppRef>> apps,
                  std::function<void(std::optional<QString> path)> done);
  // The start-menu list changed (its answer came).
  void setApps(std::optional<QList<StartAppRef>> apps);
  const QString& query() const { return query_; }

 private:
  void render();
  void choose(const QString& path);

  std::optional<QList<StartAppRef>> apps_;
  QString query_;
  std::function<void(std::optional<QString>)> done_;
  std::optional<QString> chosen_;
  QWidget* body_ = nullptr;
  QLineEdit* search_ = nullptr;
  bool search_live_ = false;
};

// The start tile's 16 by 16 painted logo.
class WindowsMark : public QWidget {
  Q_OBJECT
 public:
  explicit WindowsMark(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The four squares of the logo painted into a w by h area (what WindowsMark paints).
void paintWindowsMark(QPainter& p, double w, double h);

}  // namespace qel::app
