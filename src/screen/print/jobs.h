// Print jobs of the redirect queues: port files claimed, rendered to JPEG pages as the session
// user, kept as job folders, and delivered to every viewer that holds redirection.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/commands.h"
#include "platform/folderhandle.h"

namespace qel::screen {

// Limits of one job.
inline constexpr int kMaxPrintPages = 40;
inline constexpr std::size_t kMaxPrintJobBytes = 33554432;           // pictures of one job
inline constexpr std::size_t kMaxXpsBytes = std::size_t{512} << 20;  // one spooled document
inline constexpr int kMinPortFileBytes = 64;

// Writes one message to a stream.
using PrintWriteFunc = std::function<Error(std::uint8_t type, ByteView payload)>;
// Calls fn with the write function of every viewer that holds redirection.
using PrintFanout = std::function<void(const std::function<void(const PrintWriteFunc&)>& fn)>;
// Runs a program for the session user and waits for it (at most 60 s).
using UserCommandFunc = std::function<Error(const Context& ctx, const platform::Command& cmd)>;

// The default user command: runs the program here, hidden, within 60 s; a failure's text is
// clipPrintErr(output, error).
Error defaultUserCommand(const Context& ctx, const platform::Command& cmd);

// The output trimmed with white space runs as one blank (else the error's text so), at most 160
// characters.
std::string clipPrintErr(std::string_view output, const Error& err);
// "не удалось подготовить документ к печати" with ": " and the detail when there is one.
std::string printFailText(std::string_view detail);
// The copies of a job from its print ticket (1 to 99; 1 when none is found). fd is an open XPS
// file and is closed here.
int xpsJobCopies(int fd);
// One MsgPrintPage chunk.
Bytes encodePrintPage(std::uint32_t job, std::uint16_t page, std::uint16_t pages,
                      std::uint32_t offset, std::uint32_t total, std::string_view printer,
                      ByteView chunk, std::optional<std::uint16_t> copies);
// Sends a page picture in chunks of 204,800 bytes; only the last carries the copies.
void sendPrintPage(const PrintWriteFunc& write, std::uint32_t job, std::uint16_t page,
                   std::uint16_t pages, std::string_view printer, ByteView jpeg, int copies);

struct PrintJobsOptions {
  std::filesystem::path root;  // the print folder
  std::uint32_t session = 0;
  platform::UserID user = 0;  // the session user (the renderer writes its pages as this user)
  Clock* clock = nullptr;
  std::optional<Logger> log;
  // Runs the renderer as the session user. Without one the renderer runs as this process
  // (defaultUserCommand), in a private folder outside the session's reach.
  UserCommandFunc user_command;
  PrintFanout fanout;
  Duration quiet = std::chrono::milliseconds(700);
};

// The watcher of one session's jobs.
class PrintJobs {
 public:
  explicit PrintJobs(PrintJobsOptions o);
  // One scan: claim and render quiet port files, then deliver finished jobs.
  void Scan();
  // Scans every interval until ctx ends.
  void Watch(const Context& ctx, Duration every = std::chrono::milliseconds(400));

  void collectXpsPorts();
  void deliverReadyJobs();
  Error rasterXps(const platform::FolderHandle& ports, const std::string& take,
                  const std::string& printer);
  void writeFailedPrintJob(const std::string& printer, const std::string& reason);
  void deliverPrintJob(const std::string& name);

 private:
  std::optional<platform::FolderHandle> exchange();
  bool notePrint(const std::string& key);
  std::string jobName();

  PrintJobsOptions o_;
  bool as_user_;
  Clock& clock_;
  Logger log_;
  std::mutex note_mu_;
  std::map<std::string, TimePoint> note_at_;
  std::int64_t last_job_ns_ = 0;
};

// The job ids of the process (the first delivered job has id 1).
std::uint32_t nextPrintJobID();

}  // namespace qel::screen
