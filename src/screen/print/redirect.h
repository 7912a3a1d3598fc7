// Printer redirection of the process that serves viewer streams: leases that tie the redirect
// queues to live streams, the request to the service, the user's default printer swapped while
// redirection lasts, and the job watcher that delivers printed pages to every lease.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/printing.h"
#include "screen/print/exchange.h"
#include "screen/print/jobs.h"
#include "screen/print/queues.h"
#include "screen/protocol/layouts.h"

namespace qel::screen {

// What a stream holds while it takes part in redirection.
class PrintLease {
 public:
  virtual ~PrintLease() = default;
  // Lets go (once; later calls do nothing).
  virtual void Release() = 0;
};

// The printer redirection a stream asks for (the host stream's view of it).
class PrinterRedirector {
 public:
  virtual ~PrinterRedirector() = default;
  // Redirection for the viewer's printers; write receives the pages of every captured job.
  virtual Result<std::unique_ptr<PrintLease>> AcquirePrinterRedirect(
      const Context& ctx, const std::vector<RedirectPrinter>& printers, PrintWriteFunc write) = 0;
};

struct PrintHostOptions {
  std::filesystem::path root;                 // printJobRoot() when empty
  std::uint32_t session = 0;                  // the Windows session this process serves
  std::optional<platform::UserID> user;       // its user (this process's when absent)
  platform::PrintSpooler* spooler = nullptr;  // the system's when null
  Clock* clock = nullptr;
  std::optional<Logger> log;
  // Runs fn as the session user (the file-access hook); runs it here when empty.
  std::function<Error(const std::function<Error()>& fn)> as_user;
  UserCommandFunc user_command;  // for the renderer
  bool start_watcher = true;
  Duration response_wait = std::chrono::seconds(25);
  Duration response_poll = std::chrono::milliseconds(150);
  Duration watch_every = std::chrono::milliseconds(400);
};

class PrintHost final : public PrinterRedirector {
 public:
  explicit PrintHost(PrintHostOptions o);
  ~PrintHost() override;

  Result<std::unique_ptr<PrintLease>> AcquirePrinterRedirect(
      const Context& ctx, const std::vector<RedirectPrinter>& printers,
      PrintWriteFunc write) override;
  // Deletes this session's redirect queues.
  void RemoveSessionPrinters();
  // Calls fn with the write function of every lease, outside the lock.
  void fanoutPrint(const std::function<void(const PrintWriteFunc&)>& fn);

  // The number of leases held.
  std::size_t leases();

 private:
  struct sink;
  class lease;
  Error attachPrinterRedirect(const std::vector<RedirectPrinter>& printers, PrintWriteFunc write,
                              int& id);
  void release(int id);
  QueueScope scope() const;
  Error asUser(const std::function<Error()>& fn);

  PrintHostOptions o_;
  platform::PrintSpooler* spooler_;
  Logger log_;
  PrintJobs jobs_;

  std::mutex mu_;  // printMu
  std::map<int, std::shared_ptr<sink>> sinks_;
  int next_id_ = 0;
  bool via_pipe_ = false;
  std::string prev_;
  bool have_prev_ = false;
  bool watching_ = false;
  CancelFunc stop_watch_;
  std::thread watcher_;
};

}  // namespace qel::screen
