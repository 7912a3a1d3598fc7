// Printing of the remote computer on the operator's printers, as one screen page runs it: the
// switch that sends the operator's printers to the host (and again, quietly, after a
// reconnection), the host's answer within 40 s, and the collection of the host's print jobs, which
// the print-owner page (at most one in the process) has the engine print.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::app {

// The payload of the printer redirection message: on flag, then up to 16 printers of the list
// whose names are 1 to 120 UTF-8 bytes (entries that are not objects are skipped).
QByteArray printRedirectPayload(bool on, const QJsonArray& printers);

// One remote print job whose pages are being collected.
class PrintIn {
 public:
  PrintIn(QString printer, int pages) : printer_(std::move(printer)), pages_(pages) {}
  const QString& printer() const { return printer_; }
  int pageCount() const { return pages_; }
  int copies() const { return copies_; }
  void raiseCopies(int copies) { copies_ = std::max(copies_, copies); }
  // Stores a chunk of a page's picture (one already at that offset is replaced).
  void add(int page, qint64 offset, qint64 total, const QByteArray& bytes);
  // Every page has its chunks and a total, and the chunks cover it.
  bool complete() const;
  // The pictures of the pages 1 to pageCount, each of its total size.
  QList<QByteArray> pages() const;
  // The bytes the job holds and will hold: its stored chunks and its pages' totals.
  qint64 storedBytes() const;
  qint64 totalBytes() const;

 private:
  QString printer_;
  int pages_ = 0;
  int copies_ = 1;
  QMap<int, QMap<qint64, QByteArray>> chunks_;
  QMap<int, qint64> totals_;
};

class PrintRedirect : public QObject {
  Q_OBJECT
 public:
  // What the module needs of its page.
  struct Page {
    std::function<void(std::uint8_t type, const QByteArray& payload)> send;  // a screen message
    std::function<void(const QString& text)> notice;                         // a short notice
    std::function<void()> repaint;  // the switch's state changed: repaint the toolbar
  };
  // Starts a one-shot timer and gives the function that cancels it (tests fire their own).
  using StartTimer =
      std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;

  static constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(40);
  // A job is printed by the engine in one request of at most 32 MiB: its pictures, sent as
  // base64, are bounded so that they fit; so is the number of jobs collected side by side.
  static constexpr qint64 kMaxJobBytes = (qint64{24} << 20) - (qint64{64} << 10);
  static constexpr int kMaxPages = 40;
  static constexpr int kMaxJobs = 8;

  PrintRedirect(QObject* page, Page hooks, StartTimer timer = {});
  ~PrintRedirect() override;

  // The toolbar's printer switch: on (asks the engine for the printers and sends them) or off.
  void toggle();
  // Every text message the page receives, whether or not the page is shown: the host's answer,
  // its print pages, and the viewer's "live" status (which restores the redirection).
  void onText(const QString& text);
  // The page's hub (re)connected: the host dropped the old stream's printers; send them again.
  void restore();
  // The page goes away: switches redirection off at the host when on, stops printing, drops the
  // collected pages. Call it while the page can still send; the destructor sends nothing.
  void close();

  void onPrintStatus(const QJsonObject& o);
  void onPrintPage(const QJsonObject& o);

  bool on() const { return on_; }
  bool pending() const { return pending_; }
  bool ownerWanted() const { return owner_wanted_; }
  bool quiet() const { return quiet_; }
  int generation() const { return generation_; }
  bool isOwner() const { return owner() == this; }
  int jobsCollected() const { return static_cast<int>(jobs_.size()); }
  // The page that prints the jobs, or null.
  static PrintRedirect* owner();

 private:
  void send(bool on, const QJsonArray& printers);
  void stopOwning();
  void turnOff(const QString& notice);
  void cancelTimer();
  void print(const PrintIn& job);

  Page page_;
  StartTimer timer_;
  bool on_ = false, pending_ = false, owner_wanted_ = false, quiet_ = false;
  int generation_ = 0;
  std::function<void()> cancel_timer_;
  QMap<qint64, PrintIn> jobs_;
  QList<qint64> job_order_;  // the jobs by first chunk, oldest first
  bool closed_ = false;
};

}  // namespace qel::app
