// The print spooler (local printers on file ports, drivers, the user's default printer), the
// installation of a printer driver, and the rendering of spooled XPS documents into JPEG pages.
//
// Windows: winspool (EnumPrintersW, AddPrinterW level 2, XcvDataW "AddPort" of the local port
// monitor, Get/SetDefaultPrinterW, ...), printui.dll's PrintUIEntry for drivers.
// Linux has no such spooler: SpoolFolderSpooler (platform/sim/spooler.h) simulates one with its
// state in a folder (the setting QEL_SPOOLER_DIR, else "spool" under the platform root). Pages
// are rendered with xpstojpeg (libgxps).
//
// Printing on a local printer goes through a device context (winspool's OpenPrinterW and
// DocumentPropertiesW, gdi32's CreateDCW "WINSPOOL", StartDocW ... EndDoc, StretchDIBits).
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
#include "platform/commands.h"
#include "platform/folderhandle.h"
#include "platform/gdi.h"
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

// GDI values of the printing calls (the raster operation kSrcCopy is gdi.h's).
inline constexpr int kHorzRes = 8;   // GetDeviceCaps: printable width in device pixels
inline constexpr int kVertRes = 10;  // GetDeviceCaps: printable height in device pixels
inline constexpr int kBlackOnWhite = 1;
inline constexpr int kHalftone = 4;
inline constexpr std::uint32_t kDibRgbColors = 0;
// DEVMODEW: where dmFields and dmOrientation lie, the DM_ORIENTATION bit and the orientations.
inline constexpr std::size_t kDevModeFieldsOffset = 72;
inline constexpr std::size_t kDevModeOrientationOffset = 76;
inline constexpr std::uint32_t kDmOrientation = 1;
inline constexpr int kPortrait = 1;
inline constexpr int kLandscape = 2;

// The orientation that a DEVMODE asks for (its DM_ORIENTATION field), else own; and writing
// one into a DEVMODE (dmFields gains DM_ORIENTATION; a buffer too short to hold it is kept).
int DevModeOrientation(ByteView devmode, int own);
void SetDevModeOrientation(Bytes& devmode, int orientation);

// BITMAPINFOHEADER.
struct BitmapInfoHeader {
  std::uint32_t bi_size = 40;
  std::int32_t bi_width = 0;
  std::int32_t bi_height = 0;  // negative: rows run top to bottom
  std::uint16_t bi_planes = 1;
  std::uint16_t bi_bit_count = 24;
  std::uint32_t bi_compression = 0;  // BI_RGB
  std::uint32_t bi_size_image = 0;
  std::int32_t bi_x_pels_per_meter = 0;
  std::int32_t bi_y_pels_per_meter = 0;
  std::uint32_t bi_clr_used = 0;
  std::uint32_t bi_clr_important = 0;
};

// A printer's device context (an HDC from CreateDCW); the destructor is DeleteDC, which
// abandons a document that was started and not ended. Results are those of the GDI calls:
// 0 or less is a failure.
class PrintDC {
 public:
  virtual ~PrintDC() = default;
  // SetStretchBltMode: the previous mode, 0 on failure.
  virtual int SetStretchBltMode(int mode) = 0;
  // StartDocW with a DOCINFOW of this document name (no output file, no datatype, fwType 0):
  // the job id.
  virtual int StartDoc(std::string_view doc_name) = 0;
  virtual int StartPage() = 0;
  virtual int EndPage() = 0;
  virtual int EndDoc() = 0;
  // ResetDCW with a DEVMODE: whether it gave a device context (this one, with its
  // attributes reset). It fails while a page is open.
  virtual bool ResetDC(ByteView devmode) = 0;
  virtual int GetDeviceCaps(int index) = 0;
  // StretchDIBits of the whole source rectangle (sx, sy, sw, sh) of a DIB onto (x, y, w, h):
  // the number of scan lines drawn.
  virtual int StretchDIBits(int x, int y, int w, int h, int sx, int sy, int sw, int sh,
                            ByteView bits, const BitmapInfoHeader& info, std::uint32_t usage,
                            std::uint32_t rop) = 0;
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

  // The printer's current settings as DocumentPropertiesW fills them (OpenPrinterW with no
  // defaults, the size asked first, then DM_OUT_BUFFER; ClosePrinter in every case).
  virtual Result<Bytes> PrinterDevMode(std::string_view printer) = 0;
  // CreateDCW("WINSPOOL", printer, null, devmode or null): null when the call gives no device
  // context; an error when the name cannot be passed to Windows (it holds a NUL).
  virtual Result<std::unique_ptr<PrintDC>> CreatePrintDC(std::string_view printer,
                                                         const Bytes* devmode) = 0;
};

// The spooler of this machine (on Linux a SpoolFolderSpooler over the setting's folder).
PrintSpooler& SystemSpooler();

// The driver name that the system's redirect queues use.
inline constexpr std::string_view kCompatPrinterDriver =
    "Microsoft enhanced Point and Print compatibility driver";

// The command that renders an XPS document into JPEG pages in out (150 dots per inch), at most
// max_pages pages, and after it the step that names the pictures "page-%03d.jpg" from 1.
Command XpsRasterCommand(const std::filesystem::path& xps, const std::filesystem::path& out,
                         int max_pages);
Error CollectXpsPages(const FolderHandle& out);

// The logged-on users of the interactive sessions (WTSEnumerateSessions with the session's
// token user). Linux: the sessions of the simulated session table (sim/sessiontable.h) that have
// a user, with the Linux user that stands for that user.
struct SessionAccount {
  std::uint32_t session = 0;
  UserID user = 0;
  bool operator==(const SessionAccount&) const = default;
};
std::vector<SessionAccount> SessionAccounts();

}  // namespace qel::platform
