// The files page of a remote session: a two-pane file manager with a folder of this PC on the
// left and a folder of the remote computer on the right, browsed over the session's viewer
// websocket, and copies of the selected files in either direction, one at a time.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "filetransfer.h"
#include "viewerhub.h"

class QLabel;
class QLineEdit;

namespace qel::app {

// One list row: a file, a folder or a drive ("C:").
struct DirRow {
  QString name;
  qint64 size = 0;  // bytes; 0 for folders and drives
  bool dir = false;
  bool drive = false;
  qint64 modified = 0;  // whole seconds since 1970 UTC; 0 for drives and when unknown
  bool operator==(const DirRow&) const = default;
};

enum class SortCol { kName, kDate, kSize };

// "1023 Б", "1.5 КБ", "12 МБ".
QString fileBytes(qint64 n);
// Local time as "05.03.2024 09:07"; empty below 1.
QString fileWhen(qint64 secs);
// "title: name", or the title alone for an empty name.
QString panelHeading(const QString& title, const QString& name);
// COMPUTERNAME trimmed, else the host name trimmed.
QString localComputerName();
// The rows whose lower-cased name contains the trimmed, lower-cased filter, folders first, each
// group sorted by the column.
std::vector<DirRow> visibleRows(const std::vector<DirRow>& rows, const QString& filter, SortCol col,
                                bool ascending);

// What the page needs of the operator's disk; the default reads it through the toolkit. Paths
// are this PC's own (native separators).
class LocalDisk {
 public:
  virtual ~LocalDisk() = default;
  // The roots of the drive list, as names ("C:") and the folders they open ("C:\").
  struct Drive {
    QString name, root;
  };
  virtual std::vector<Drive> drives() const;
  virtual bool isDir(const QString& path) const;
  virtual bool exists(const QString& path) const;
  // At most limit entries of the folder, not recursive; false when it cannot be listed.
  virtual bool list(const QString& path, int limit, std::vector<DirRow>* out) const;
  // The parent folder of path (path itself at a root).
  virtual QString parent(const QString& path) const;
  // The profile folder (USERPROFILE), empty when unset.
  virtual QString profile() const;
};

// The most entries a pane reads of one folder.
inline constexpr int kListLimit = 500;

// The line under a pane's list: what was left unread and what the search covered (empty for
// a folder read whole).
QString cutNote(bool cut, const QString& filter);
// The empty list's text: no match of the search, the host's error, an empty folder.
QString emptyListText(const QString& filter, bool cut, const QString& message);

// The waits of the page.
inline constexpr std::chrono::milliseconds kFirstListingWait{4000};
inline constexpr std::chrono::milliseconds kDownloadWait{180000};

// The page's state, readable by tests.
struct FilesPageState {
  bool localAtDrives = false;
  QString localPath;
  std::vector<DirRow> localRows;
  std::vector<QString> localSelection;  // in selection order
  QString localMessage;
  bool localCut = false;  // the folder holds more entries than were read
  QString localFilter;
  SortCol localSort = SortCol::kName;
  bool localAscending = true;

  QString remotePath;
  std::vector<DirRow> remoteRows;
  std::vector<QString> remoteSelection;
  QString remoteMessage = QStringLiteral("Открываю папку…");
  bool remoteCut = false;
  QString remoteFilter;
  SortCol remoteSort = SortCol::kName;
  bool remoteAscending = true;

  QString statusLine;
};

class FilesPane;

class FilesPage : public QWidget {
  Q_OBJECT
 public:
  enum class Side { kLocal, kRemote };

  // viewer_url is the session's hub key; host carries the transfer policy; remote_name may be
  // empty. disk is the operator's disk (the toolkit's when null); after runs every wait of the
  // page (the event loop's timers when null).
  FilesPage(QString viewer_url, std::shared_ptr<SessionHost> host, QString remote_name,
            QWidget* parent = nullptr, std::shared_ptr<const LocalDisk> disk = nullptr,
            AfterFunc after = {});
  ~FilesPage() override;

  const FilesPageState& state() const { return st_; }
  const QString& viewerUrl() const { return url_; }

  // Left pane.
  void openLocalDesktop();
  void loadLocalDrives();
  void loadLocal(const QString& path);
  void localEnter(const DirRow& row);
  void localUp();
  void localRefresh();
  // Right pane.
  void askRemote();
  void remoteEnter(const DirRow& row);
  void remoteUp();
  void remoteRefresh();
  // Both panes.
  void sortBy(Side side, SortCol col);
  void toggleSelected(Side side, const QString& name);
  void setFilter(Side side, const QString& text);
  // Copies.
  void copyRight();
  void copyLeft();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  // Drops the selected names that rows no longer hold.
  static void keepListed(const std::vector<DirRow>& rows, std::vector<QString>* selection);
  struct Job {
    QString localPath;   // an upload when not empty
    QString remoteName;  // else a download
  };

  void onHub(const HubEvent& e);
  void sendMsg(std::uint8_t type, const QByteArray& payload);
  void upload(const QString& path, std::function<void()> next);
  void download(const QString& name, std::function<void()> next);
  void onReceived(const ReceiveResult& r);
  void endDownload(bool ok, const QString& error);
  void showRemote(const QJsonObject& o);
  void sendBrowse(std::uint8_t kind, const QString& name);
  void refreshRemote();
  void dropHidden(const QString& folder, std::vector<DirRow>* rows);
  void setStatus(const QString& text);
  void pump();
  void runNext();
  void rebuild();
  void showStatus();  // the status strip: one line, cut with an ellipsis

  QString url_;
  std::shared_ptr<SessionHost> host_;
  QString remote_name_;
  QString local_name_;
  std::shared_ptr<const LocalDisk> disk_;
  AfterFunc after_;
  FilesPageState st_;
  ViewerHub* hub_ = nullptr;
  CancelTimer answer_timer_;
  std::deque<Job> jobs_;
  bool pumping_ = false;
  std::unique_ptr<FileTransfer> xfer_;
  // The download being waited for: where it goes, its time-out and what runs when it ends.
  struct Pending {
    QString target;
    CancelTimer timer;
    std::function<void()> next;
  };
  std::optional<Pending> pending_;

  QLabel* status_;
  FilesPane* left_;
  FilesPane* right_;
};

}  // namespace qel::app
