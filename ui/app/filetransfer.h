// File transfer over a session's viewer websocket, as a page of the session runs it: the
// messages a page sends, the host's transfer policy as the UI checks it, sending one file in
// acknowledged chunks, receiving the files the page asked for, and naming files on the local
// disk. The screen page and the files page each own one FileTransfer; their small differences
// (texts, defaults, counters) are the TransferFlavor they give it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFile;
class QObject;

namespace qel::app {

class SessionHost;

// ---- Messages the UI sends (payloads; the page frames them with type and length).

// Start of an upload (type 10): direction 1, id, size, name; flag 1 = a file for the remote
// clipboard, 2 = a picture for it, 0 = none (no flag byte).
QByteArray fileMetaPayload(std::uint32_t id, std::uint64_t size, const QString& name,
                           std::uint8_t flag = 0);
// Upload into the browsed remote folder (type 38): the start layout without the flag.
QByteArray browsePutPayload(std::uint32_t id, std::uint64_t size, const QString& name);
// Upload data (type 11): id, offset of the chunk, the bytes.
QByteArray fileChunkPayload(std::uint32_t id, std::uint64_t offset, const QByteArray& data);
// Answer to the host's download (type 12): id, status, reason.
QByteArray fileAckPayload(std::uint32_t id, std::uint8_t status, const QString& reason);
// Taking or declining the host's offer (type 34).
QByteArray fileTakePayload(bool accept, std::uint32_t generation);
// Folder request of the files page (type 35): kind, name.
QByteArray browseDirPayload(std::uint8_t kind, const QString& name);
// Fetching a file of the browsed folder (type 37).
QByteArray browseGetPayload(const QString& name);

// ---- Policy.

struct TransferPolicy {
  QString mode = QStringLiteral("both");  // "upload", "download", "both"; anything else: none
  qint64 maxFileBytes = 52428800;         // 0 or less: no size check
  QString allowedExtensions;              // comma-separated; empty allows every name

  bool canUpload() const;
  bool canDownload() const;
  bool tooBig(qint64 size) const;
  // Whether the name's extension is allowed. byBaseName: the extension of the path's last part
  // (screen page); otherwise of the name as given (files page).
  bool allowsName(const QString& name, bool byBaseName = true) const;

  // The policy after a "policy" message: a missing mode is "off", a missing size keeps prev's,
  // missing extensions are "".
  static TransferPolicy fromMessage(const QJsonObject& o, const TransferPolicy& prev);
  // The session's copy, and writing a copy into the session (its listeners are told).
  static TransferPolicy of(const SessionHost& host);
  void storeIn(SessionHost& host) const;
};

// ---- Local names.

// The last part of a path ("\" and "/" both separate); the path itself when that part is empty.
QString baseName(const QString& path);
// From the last "." at position 1 or later of the base name on, lower-cased; else "".
QString extensionOf(const QString& name);
// folder + name, with a separator between unless the folder ends with one.
QString joinName(const QString& folder, const QString& name);
// The path when nothing exists there; else "stem (n).ext" beside it for the first free n from 2
// to 999; empty when all of those exist too (nothing may be overwritten). takenToo, when given,
// marks further paths as taken (names chosen for other files of one offer).
QString freeLocalPath(const QString& path,
                      const std::function<bool(const QString&)>& takenToo = {});
// Where a file the remote side names goes in folder: its plain name (never a path out of the
// folder), made free by freeLocalPath; empty when no free name is left.
QString localTarget(const QString& folder, const QString& remoteName,
                    const std::function<bool(const QString&)>& takenToo = {});
// The status text of a running transfer: "name · 12%".
QString progressText(const QString& name, int percent);
// received × 100 ÷ size rounded, within 0..100; 100 for a size below 1.
int percentOf(qint64 done, qint64 size);

// The bytes of a "file_chunk" "data": base64 text, or (listsToo) a JSON list of byte numbers;
// none for anything else.
std::optional<QByteArray> chunkBytes(const QJsonValue& data, bool listsToo);

// ---- The procedures.

// Runs fn after d unless the returned cancel is called first; tests drive time by hand.
using CancelTimer = std::function<void()>;
using AfterFunc = std::function<CancelTimer(std::chrono::milliseconds d, std::function<void()> fn)>;
// A timer on the event loop, gone with context.
AfterFunc qtAfter(QObject* context);

// What differs between the pages.
struct TransferFlavor {
  QString noAnswer;             // an acknowledgement with an unexpected status
  QString defaultName;          // "file_meta" without "name"
  bool listBytes = false;       // chunk data may be a list of numbers
  bool extensionByBase = true;  // allowsName on the base name
  std::uint32_t idWrap = 0;     // the id after this is 1 again (0: no wrap)
  bool keepDoneReason = false;  // a done acknowledgement's reason is kept
};
TransferFlavor screenFlavor();
TransferFlavor filesFlavor();
// The id after id: 1 again after wrap (when wrap is not 0).
std::uint32_t followingId(std::uint32_t id, std::uint32_t wrap);

// One file the page has asked for: the name the host will announce and where it goes.
struct SaveSlot {
  QString name, path;
  bool taken = false;
};

// How an outgoing file ended.
struct SendResult {
  enum Kind { Done, TooBig, NotAFile, TimedOut, Failed };
  Kind kind = Done;
  QString message;  // Failed: the host's reason, the flavor's texts, a file error
  bool ok() const { return kind == Done; }
};

// How an incoming file ended (or was refused).
struct ReceiveResult {
  enum Kind { Saved, Busy, OpenFailed, Failed };
  Kind kind = Saved;
  QString name, path;
};

// What the incoming side asks of the page for an announced file.
enum class Incoming { Take, Ignore, Refuse };

class FileTransfer {
 public:
  struct Hooks {
    // Sends one message (type and payload) to the host.
    std::function<void(std::uint8_t type, const QByteArray& payload)> send;
    AfterFunc after;  // the acknowledgement wait's timer
    // Asked for a file that matches a slot; Refuse answers "получение файлов выключено".
    std::function<Incoming()> gate;
    // Progress of the incoming file (name, percentage).
    std::function<void(const QString& name, int percent)> receiving;
    // An incoming file ended.
    std::function<void(const ReceiveResult&)> received;
  };

  FileTransfer(TransferFlavor flavor, Hooks hooks);
  // Closes an open incoming file and leaves it on disk under its temporary name (NAME.part);
  // nothing more is sent or called.
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // The wait for an acknowledgement; an incoming file that gets no chunk for as long fails.
  static constexpr std::chrono::milliseconds kAckWait{45000};
  static constexpr qint64 kChunk = 262144;

  // Reads "file_meta", "file_chunk" and "file_ack"; false for other texts.
  bool handle(const QJsonObject& msg);

  // ---- Outgoing.
  // The next transfer id (the flavor's counter).
  std::uint32_t nextId();
  struct Upload {
    QString path;          // the local file
    std::uint32_t id = 0;  // from nextId()
    QByteArray start;      // the start message's payload (fileMetaPayload / browsePutPayload)
    std::uint8_t startType = 10;
    TransferPolicy policy;  // checked before anything is sent
    // Progress after each chunk is sent (none: no progress).
    std::function<void(int percent)> progress;
  };
  // Sends one file; done runs once with the result (never after the FileTransfer is gone).
  void sendFile(Upload up, std::function<void(const SendResult&)> done);
  // The same for bytes already in memory (a clipboard picture).
  void sendBytes(std::uint32_t id, QByteArray start, std::uint8_t startType, QByteArray bytes,
                 std::function<void(const SendResult&)> done);
  bool sending() const { return out_ != nullptr; }
  // The reason of the last done acknowledgement (keepDoneReason), taken and cleared.
  QString takeDoneReason();
  void clearDoneReason() { doneReason_.clear(); }

  // Waits for an acknowledgement of id with one of the statuses (the page's current wait; an
  // earlier wait still ends by its own time-out).
  void waitAck(std::uint32_t id, std::vector<int> statuses,
               std::function<void(std::optional<int> status, QString error, bool timedOut)> done);

  // ---- Incoming.
  void setSlots(std::vector<SaveSlot> list);  // replaces the list
  // Appends a slot; earlier untaken slots of the same name are stale and go.
  void addSlot(SaveSlot slot);
  // Removes the untaken slots at path (a download that timed out).
  void dropSlot(const QString& path);
  const std::vector<SaveSlot>& saveSlots() const { return slots_; }
  bool receiving() const { return in_ != nullptr; }

 private:
  struct Wait;
  struct Outgoing;
  struct InFile;
  void onAck(const QJsonObject& o);
  void onMeta(const QJsonObject& o);
  void onChunk(const QJsonObject& o);
  void armStall();
  void finishIncoming(bool ok);
  void reply(std::uint32_t id, std::uint8_t status, const QString& reason);
  void startOut(std::unique_ptr<Outgoing> out, std::uint8_t startType, const QByteArray& start);
  void nextChunk();
  void endOut(SendResult r);

  TransferFlavor flavor_;
  Hooks hooks_;
  std::uint32_t nextId_ = 1;
  std::shared_ptr<Wait> wait_;
  std::unique_ptr<Outgoing> out_;
  std::unique_ptr<InFile> in_;
  std::vector<SaveSlot> slots_;
  QString doneReason_;
  std::shared_ptr<bool> alive_;
};

}  // namespace qel::app
