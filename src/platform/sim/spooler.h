// The spool-folder simulation of the print spooler (printing.h): its state in a folder (the
// setting QEL_SPOOLER_DIR, else "spool" under the platform root), shared by every process that
// uses the same folder; it prints a document by writing it into the queue's file port as the
// spooler does.
//
// The simulation's device context keeps each document in memory and, at EndDoc, records it as
// one job in the folder (the pages, their orientation and printable area, and what was drawn on
// each), which PrintedDocuments reads back. How a simulated printer behaves (its DEVMODE size,
// printable area, refusals) is set per printer with SetPrintDevice.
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
#include "base/io.h"
#include "platform/printing.h"

namespace qel::platform {

// How a simulated printer's device behaves.
struct PrintDevice {
  // The DEVMODE that DocumentPropertiesW gives (0: the call fails, no DEVMODE).
  std::size_t devmode_size = 220;
  // The printable area in portrait, in device pixels (A4 at 600 dots per inch); landscape
  // swaps the two.
  int width = 4960;
  int height = 7016;
  int orientation = kPortrait;   // the printer's own
  bool refuse_document = false;  // StartDoc fails
  int refuse_page = 0;           // StartPage fails from this page of a document on (0: never)
  bool refuse_reset = false;     // ResetDC fails
  bool operator==(const PrintDevice&) const = default;
};

// One document as the simulated spooler printed it.
struct PrintedDraw {
  int x = 0, y = 0, width = 0, height = 0;  // where on the page
  int source_width = 0, source_height = 0;
  int stretch_mode = 0;  // the device context's mode when it was drawn
  std::uint32_t rop = 0;
  std::string centre;  // the colour of the picture's centre pixel, "rrggbb"
};
struct PrintedPage {
  int orientation = kPortrait;
  int width = 0, height = 0;  // the printable area
  std::vector<PrintedDraw> draws;
};
struct PrintedDocument {
  std::string printer;
  std::string name;
  UserID user = 0;
  std::vector<PrintedPage> pages;
};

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
  Result<Bytes> PrinterDevMode(std::string_view printer) override;
  Result<std::unique_ptr<PrintDC>> CreatePrintDC(std::string_view printer,
                                                 const Bytes* devmode) override;

  // How a printer's device behaves (every printer without a setting behaves as PrintDevice{}).
  void SetPrintDevice(std::string_view printer, const PrintDevice& d);
  PrintDevice Device(std::string_view printer);
  // The documents printed through device contexts, oldest first.
  std::vector<PrintedDocument> PrintedDocuments();

  // For tests and tools: drivers appear and go.
  void AddDriver(std::string_view name);
  void RemoveDriver(std::string_view name);
  // Prints a document as user to a queue: the spooler writes it into the queue's file port.
  // Fails for an unknown queue, a user the queue does not admit, or a port that is not a file.
  Error PrintDocument(std::string_view queue, std::string_view data, UserID user);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  class DC;
  struct State;
  // Records a finished document as the next job of the folder.
  void recordDocument(const PrintedDocument& doc);
  template <class Fn>
  auto withState(bool write, Fn&& fn);
  std::filesystem::path dir_;
  std::mutex mu_;
};

}  // namespace qel::platform
