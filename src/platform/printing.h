// The print spooler (local printers on file ports, drivers, the user's default printer), the
// installation of a printer driver, and the rendering of spooled XPS documents into JPEG pages.
//
// Windows: winspool (EnumPrintersW, AddPrinterW level 2, XcvDataW "AddPort" of the local port
// monitor, Get/SetDefaultPrinterW, ...), printui.dll's PrintUIEntry for drivers.
// Linux has no such spooler: SpoolFolderSpooler simulates one with its state in a folder (the
// setting QEL_SPOOLER_DIR, else "spool" under the platform root), shared by every process that
// uses the same folder, and prints a document by writing it into the queue's file port as the
// spooler does. Pages are rendered with xpstojpeg (libgxps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/commands.h"
#include "platform/folderhandle.h"
#include "platform/sessions.h"
#include "platform/tcptable.h"

namespace qel::platform {

// System error numbers of the spooler calls (and kErrorAccessDenied of sessions.h).
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorUnknownPrinterDriver = 1797;
inline constexpr std::uint32_t kErrorInvalidPrinterName = 1801;
inline constexpr std::uint32_t kErrorPrinterAlreadyExists = 1802;
inline constexpr std::uint32_t kErrorUnknownPort = 1796;

// A local printer as added (PRINTER_INFO_2; the fields the system uses).
struct PrinterInfo {
  std::string name;
  std::string port;
  std::string driver;
  std::string print_processor = "winprint";
  std::string datatype = "RAW";
  std::uint32_t attributes = 0x41;  // queued, local
  std::uint32_t priority = 1;
  std::uint32_t default_priority = 1;
  // The one account allowed to print to the queue (the printer's security descriptor);
  // nullopt: every account.
  std::optional<UserID> print_user;
  bool operator==(const PrinterInfo&) const = default;
};

class PrintSpooler {
 public:
  virtual ~PrintSpooler() = default;
  // Names of the local printers, the installed drivers (current environment) and the ports.
  virtual Result<std::vector<std::string>> LocalPrinters() = 0;
  virtual Result<std::vector<std::string>> Drivers() = 0;
  virtual Result<std::vector<std::string>> Ports() = 0;
  // One local printer's record; nullopt when there is none of that name.
  virtual std::optional<PrinterInfo> Printer(std::string_view name) = 0;
  // The local port monitor's "AddPort" with a file path: 0 on success, else the monitor status
  // (183 when the port exists) or the call's error number.
  virtual std::uint32_t AddPort(std::string_view path) = 0;
  // AddPrinterW on the local server: 0 on success, else the error number (1802 when a printer
  // of that name exists).
  virtual std::uint32_t AddPrinter(const PrinterInfo& p) = 0;
  // Opens the printer with all access, purges its jobs and deletes it; errors are ignored.
  virtual void DeletePrinter(std::string_view name) = 0;
  // The calling user's default printer ("" when none) and setting it (errors ignored).
  virtual std::string DefaultPrinter() = 0;
  virtual void SetDefaultPrinter(std::string_view name) = 0;
  // Installs a printer driver from its driver file (printui.dll,PrintUIEntry /ia /q /m name /f
  // file), waiting for the installer.
  virtual Error InstallDriver(const Context& ctx, std::string_view name,
                              const std::filesystem::path& inf) = 0;
};

// The spooler of this machine (on Linux a SpoolFolderSpooler over the setting's folder).
PrintSpooler& SystemSpooler();

// The spool-folder simulation. Its state (printers, ports, drivers, the default printer) is one
// JSON file in the folder, read and written under a lock on the folder, so several processes
// share one spooler. A fresh spooler has the compatibility driver that Windows ships installed.
class SpoolFolderSpooler final : public PrintSpooler {
 public:
  explicit SpoolFolderSpooler(std::filesystem::path dir);

  Result<std::vector<std::string>> LocalPrinters() override;
  Result<std::vector<std::string>> Drivers() override;
  Result<std::vector<std::string>> Ports() override;
  std::optional<PrinterInfo> Printer(std::string_view name) override;
  std::uint32_t AddPort(std::string_view path) override;
  std::uint32_t AddPrinter(const PrinterInfo& p) override;
  void DeletePrinter(std::string_view name) override;
  std::string DefaultPrinter() override;
  void SetDefaultPrinter(std::string_view name) override;
  // Adds the driver when the driver file exists (as the installer does), else fails.
  Error InstallDriver(const Context& ctx, std::string_view name,
                      const std::filesystem::path& inf) override;

  // For tests and tools: drivers appear and go.
  void AddDriver(std::string_view name);
  void RemoveDriver(std::string_view name);
  // Prints a document as user to a queue: the spooler writes it into the queue's file port.
  // Fails for an unknown queue, a user the queue does not admit, or a port that is not a file.
  Error PrintDocument(std::string_view queue, std::string_view data, UserID user);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct State;
  template <class Fn>
  auto withState(bool write, Fn&& fn);
  std::filesystem::path dir_;
  std::mutex mu_;
};

// The driver name that the system's redirect queues use.
inline constexpr std::string_view kCompatPrinterDriver =
    "Microsoft enhanced Point and Print compatibility driver";

// The command that renders an XPS document into JPEG pages in out (150 dots per inch), at most
// max_pages pages, and after it the step that names the pictures "page-%03d.jpg" from 1.
Command XpsRasterCommand(const std::filesystem::path& xps, const std::filesystem::path& out,
                         int max_pages);
Error CollectXpsPages(const FolderHandle& out);

// The logged-on users of the interactive sessions (WTSEnumerateSessions with the session's
// token user). Linux: the sessions of the simulated session table (sessions.h) that have a user,
// with the Linux user that stands for that user.
struct SessionAccount {
  std::uint32_t session = 0;
  UserID user = 0;
  bool operator==(const SessionAccount&) const = default;
};
std::vector<SessionAccount> SessionAccounts();

}  // namespace qel::platform
