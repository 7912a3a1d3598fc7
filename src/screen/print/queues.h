// The redirect queues: local printers on file ports named after the viewer's printers, made and
// removed through the platform's print spooler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/printing.h"
#include "screen/protocol/layouts.h"

namespace qel::screen {

// The suffix of every redirect queue's name (30 bytes in UTF-8).
inline constexpr std::string_view kRedirectSuffix = " (этот компьютер)";
inline constexpr int kMaxRedirectQueues = 16;

// The print folder: %ProgramData%\QELGateway\print (the name does not follow the product line).
std::filesystem::path printJobRoot();
// The names of one Windows session's folders in the print folder: its exchange folder (requests,
// answers, jobs; the session user's) and its ports folder (the service's, where the spooler
// writes that session's jobs).
std::string sessionPrintFolder(std::uint32_t session);
std::string sessionPortsFolder(std::uint32_t session);

bool isRedirectQueue(std::string_view name);
// Trimmed, without characters below U+0020, commas and slashes, at most 80 characters.
std::string cleanPrinterName(std::string_view name);
// Cleaned names, empty and repeated ones (without regard to case) dropped, at most 16.
std::vector<RedirectPrinter> sanitizePrinters(const std::vector<RedirectPrinter>& list);
// The queue to make the user's default: the first printer marked default, else the first.
std::string defaultQueueName(const std::vector<RedirectPrinter>& printers);
// The file name of a queue's port: unsafe characters become "_", ".xps" appended.
std::string queuePortFileName(std::string_view queue);

// Where one session's queues print to, and who may print to them.
struct QueueScope {
  std::filesystem::path ports;  // the session's ports folder
  std::optional<platform::UserID> user;
};

// The queue operations on one spooler.
class PrintQueues {
 public:
  PrintQueues(platform::PrintSpooler& spooler, Logger log) : spooler_(spooler), log_(log) {}

  // Replaces the scope's redirect queues by one per printer; the result is the queue to make
  // the user's default.
  Result<std::string> installRedirectPrinters(const std::vector<RedirectPrinter>& printers,
                                              const QueueScope& scope);
  // Deletes the redirect queues that print into the scope's ports folder (every redirect queue
  // without a scope).
  void RemoveSessionPrinters(const std::optional<QueueScope>& scope);
  // The compatibility driver, installed when missing.
  Result<std::string> choosePrintDriver();
  bool hasDriver(std::string_view name);
  Error installCompatDriver();
  Error addRedirectPrinter(const std::string& queue, const std::string& driver,
                           const QueueScope& scope);
  // The previous default printer (empty when none or a redirect queue), after making queue the
  // default.
  std::string swapDefaultPrinter(const std::string& queue);
  void setDefaultPrinter(const std::string& name);

 private:
  bool portExists(const std::string& path);
  platform::PrintSpooler& spooler_;
  Logger log_;
};

}  // namespace qel::screen
