// The print request exchange between the process that serves a stream and the agent's service:
// the requester writes request.json into its session's exchange folder and waits for
// response.json; the service polls every session's folder, carries the request out and answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/folderhandle.h"
#include "platform/printing.h"
#include "screen/print/queues.h"
#include "screen/protocol/layouts.h"

namespace qel::screen {

// One request: op "on" (with the printers) or "off", for the session that wrote it.
struct printCmd {
  int id = 0;
  std::string op;
  std::vector<RedirectPrinter> printers;
  std::uint32_t session = 0;
  bool operator==(const printCmd&) const = default;
};

struct printCmdResult {
  int id = 0;
  bool ok = false;
  std::string error;
  bool operator==(const printCmdResult&) const = default;
};

std::string encodePrintCmd(const printCmd& c);
Result<printCmd> decodePrintCmd(std::string_view text);
std::string encodePrintCmdResult(const printCmdResult& r);
Result<printCmdResult> decodePrintCmdResult(std::string_view text);

// The requester's side of the exchange.
struct PrintPipeOptions {
  std::filesystem::path root;  // the print folder
  std::uint32_t session = 0;
  Clock* clock = nullptr;  // real time when null
  Duration wait = std::chrono::seconds(25);
  Duration poll = std::chrono::milliseconds(150);
};
// Sends one request and waits for its answer; ctx ending stops the wait.
Error printPipeCall(const Context& ctx, const PrintPipeOptions& o, std::string_view op,
                    const std::vector<RedirectPrinter>& printers);

struct PrintServiceOptions {
  std::filesystem::path root;                 // the print folder (printJobRoot() when empty)
  platform::PrintSpooler* spooler = nullptr;  // the system's when null
  std::optional<Logger> log;
  // The interactive sessions and their users (the platform's list when empty).
  std::function<std::vector<platform::SessionAccount>()> sessions;
  // The account the service runs as (this process's when absent).
  std::optional<platform::UserID> service_user;
};

// The service side: one exchange folder per session, writable only by that session's user and
// the service, and the queues of each session kept apart.
class PrintService {
 public:
  explicit PrintService(PrintServiceOptions o);
  // At service start: the print folder, then every redirect queue left from an earlier run goes.
  Error StartPrintService();
  // Handles at most one request per session; called every 200 ms.
  void PollPrintRequest();

 private:
  std::optional<platform::FolderHandle> sessionFolder(const platform::FolderHandle& root,
                                                      const platform::SessionAccount& a);
  void pollSession(const platform::FolderHandle& dir, const platform::SessionAccount& a);

  PrintServiceOptions o_;
  platform::PrintSpooler* spooler_;
  Logger log_;
  platform::UserID self_;
  std::map<std::uint32_t, int> done_;  // printCmdDone per session
};

// Runs the service's poll every interval until ctx ends (after StartPrintService).
void RunPrintService(const Context& ctx, PrintService& svc, Clock& clock,
                     Duration every = std::chrono::milliseconds(200));

}  // namespace qel::screen
