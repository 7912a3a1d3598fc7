// Printing of remote print jobs on the operator's own printers: the list of local printers that
// the UI offers to the host, and the print route that draws a job's JPEG pages, one picture per
// page, as one document on the chosen printer's device context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/printing.h"

namespace qel::clientengine {

// The body limit of POST /v1/print and the job's other limits.
inline constexpr std::size_t kPrintBodyLimit = 32 << 20;
inline constexpr std::size_t kMaxPrintPages = 40;
inline constexpr int kMaxPrintCopies = 99;
// Pixels that the pages' JPEG headers may declare, per page and for the whole job. Every page
// is decoded into memory before printing starts, so no page is decoded before all headers are
// within both limits.
inline constexpr std::uint64_t kMaxPagePixels = 40'000'000;
inline constexpr std::uint64_t kMaxJobPixels = 200'000'000;

// The answer to a print body over kPrintBodyLimit.
inline constexpr std::string_view kBadPrintJob = "не разобрать задание";

struct LocalPrinter {
  std::string name;
  bool is_default = false;
  bool operator==(const LocalPrinter&) const = default;
};

// Whether a printer is never offered nor printed on: the host's own redirect queues (the name
// ends with " (этот компьютер)") and virtual or redirected printers (PDF, XPS, fax, ...).
bool SkipLocalPrinter(std::string_view name);

// The local printers in the spooler's order, without the skipped ones, the user's default
// flagged by exact name; nullopt when the spooler cannot list them.
std::optional<std::vector<LocalPrinter>> ListLocalPrinters(platform::PrintSpooler& spooler);

// Where a w x h picture lands on a W x H printable area: as large as fits with its aspect ratio
// kept, centred.
struct PageRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PageRect&) const = default;
};
PageRect FitPage(int w, int h, int W, int H);

// GET /v1/printers and POST /v1/print: the status and the JSON text of the answer.
std::pair<int, std::string> PrintersRoute(platform::PrintSpooler& spooler);
std::pair<int, std::string> PrintRoute(platform::PrintSpooler& spooler, std::string_view body);

}  // namespace qel::clientengine
