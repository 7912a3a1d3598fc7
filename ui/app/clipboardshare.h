// Clipboard sharing and file exchange of one screen page: remote clipboard text onto the
// operator's clipboard and the operator's text out on paste, copied files and pictures sent to
// the remote clipboard, remote clipboard files fetched (into a temporary folder with sharing on,
// where the operator says with it off), dropped files uploaded, the paste key, and the data of
// the toolbar's transfer strip. Only the page that is shown watches the local clipboard, so a
// copy reaches one remote computer. The page owns one ClipboardShare and hands it its texts.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "filetransfer.h"

class QTimer;
class QWidget;

namespace qel::app {

class SessionHost;

// One offered remote file.
struct OfferFile {
  QString name;
  qint64 size = 0;
};

class ClipboardShare : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // Sends one screen message to the host (the page frames it).
    std::function<void(std::uint8_t type, const QByteArray& payload)> send;
    // The page is the one shown (its tab is selected); only then it watches the clipboard.
    std::function<bool()> active;
    // The page shows the whole screen, not a single remote window.
    std::function<bool()> wholeScreen;
    // Ctrl+V on the remote side (the page's input knows whether Ctrl is held).
    std::function<void()> pasteChord;
    // A short notice over the page.
    std::function<void(const QString&)> notice;
    std::shared_ptr<SessionHost> host;
    // The acknowledgement wait's timer (the event loop's when empty).
    AfterFunc after;
    // The operator's text clipboard (the application's clipboard when empty).
    std::function<QString()> readText;
    std::function<void(const QString&)> writeText;
    // The user's temporary folder (the platform's when empty); the files go to QEL-Clipboard
    // in it, a folder of this user alone.
    QString tempDir;
    // The local clipboard poll; 0 switches the timer off.
    std::chrono::milliseconds pollEvery{1000};
  };

  explicit ClipboardShare(Hooks hooks, QObject* parent = nullptr);
  ~ClipboardShare() override;

  static constexpr qint64 kMaxImageBytes = 16777216;
  static constexpr qint64 kMaxTextBytes = 262144;

  // Text dispatch of the page: "clipboard", "file_offer", "policy", "file_meta", "file_chunk",
  // "file_ack"; false for any other text.
  bool handleText(const QJsonObject& msg);

  // The page's shown state or view changed: it becomes the file-drop page when it is active and
  // shows the whole screen, and stops being it otherwise.
  void claimFiles();
  bool isDropPage() const;

  // Toolbar: the "Буфер" button, its tooltip, the strip.
  void toggleClipboard();
  bool clipboardOn() const { return on_; }
  QString buttonTip() const;
  const QString& transferText() const { return transferText_; }
  bool offerPending() const { return offerGen_.has_value() || !offerFiles_.empty(); }
  const std::vector<OfferFile>& offerFiles() const { return offerFiles_; }
  // Whether the toolbar shows the strip, and the strip itself (text cut to 240 px, and while an
  // offer is pending "Сохранить" and "Не сейчас").
  bool showsStrip() const;
  QWidget* fileStrip(QWidget* parent);
  void acceptOffer();
  void declineOffer();

  // Ctrl+V on the picture (key-down only).
  void pasteLocalFiles();
  // Files dropped on the picture (the window's filesDropped event).
  void acceptDropped(const QStringList& paths);
  // The local clipboard changed, and the 1 s poll.
  void onLocalClipboard() { pollLocalFiles(); }
  void pollLocalFiles();

  const TransferPolicy& policy() const { return policy_; }
  FileTransfer& transfer() { return *ft_; }
  bool pumping() const { return pumping_; }
  bool sendingImage() const { return sendingImage_; }

 signals:
  // The button, the strip or its text changed: the toolbar repaints.
  void changed();

 private:
  struct Job {
    QString path;          // a file, or empty for a picture
    std::int64_t seq = 0;  // the picture's clipboard sequence number
    QByteArray bytes;      // the picture's PNG
  };
  bool alive() const;
  bool whole() const;
  void setTransfer(const QString& text);
  void sendClip(const QString& text);
  void pasteTextThenChord();
  void chord();
  QStringList localClipboardFiles();
  void syncLocalImage(bool paste);
  void queueImage(std::int64_t seq, QByteArray bytes);
  void enqueuePaths(const QStringList& paths, bool clipboard);
  void pumpUploads();
  void pumpNext();
  void sendOneFile(const QString& path, std::function<void()> next);
  void sendImage(Job job, std::function<void()> next);
  void noteSent(std::uint32_t id, const QString& name);
  QString savedWhere(const QString& name);
  void onFileOffer(const QJsonObject& o);
  void takeClipboardOffer(std::optional<std::uint32_t> gen, std::vector<OfferFile> files);
  void onReceived(const ReceiveResult& r);
  void maybePlaceClipboard(bool force);
  void placeLocalFiles(const QStringList& paths);

  Hooks hooks_;
  TransferPolicy policy_;
  std::unique_ptr<FileTransfer> ft_;
  std::shared_ptr<bool> alive_;
  QTimer* poll_ = nullptr;

  bool on_ = true;
  QString lastSentText_;
  std::deque<Job> queue_;
  bool pumping_ = false;
  std::set<QString> clipboardPaths_;
  std::set<std::uint32_t> clipboardIds_;
  QString transferText_;
  std::optional<std::uint32_t> offerGen_;
  std::vector<OfferFile> offerFiles_;
  bool taking_ = false;
  bool clipboardTake_ = false;
  QStringList placedPaths_;
  bool polling_ = false;
  QString lastSentFiles_, lastPlacedFiles_;
  std::int64_t lastSentImageSeq_ = -1;
  bool sendingImage_ = false;
  bool pasteAfterImage_ = false;
};

// The signature of a file list: its paths joined with U+0001.
QString clipSig(const QStringList& paths);

}  // namespace qel::app
