// The file side of one viewer stream: carries out the viewer's file messages (uploads, the
// transfer folder's list and downloads, the browser, offers and their taking) and sends files to
// the viewer one at a time, chunk by chunk, each chunk acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "screen/files/files.h"

namespace qel::screen {

// What the file side needs of its stream.
struct fileStreamDeps {
  Context ctx;
  Logger log;
  // Writes one framed message under the stream's write lock.
  std::function<Error(std::uint8_t type, ByteView payload)> write;
  // Starts a task of the stream; part names the task for the stream's fault guard.
  std::function<void(std::string_view part, std::function<void()> fn)> go;
  // Hands a finished clipboard upload to the clipboard placement.
  std::function<void(const std::filesystem::path&)> queueClip;
  // The clipboard holding folder.
  std::function<std::filesystem::path()> holdDir = clipboardHoldDir;
  // The machine's drives, for the browser.
  std::function<platform::DriveMap()> drives = platform::SystemDrives;
  // Times the wait for the viewer's acknowledgements (real time when absent).
  Clock* clock = nullptr;
  // The transfer folder (the process's own when empty).
  std::filesystem::path transferDir;
};

// An acknowledgement of the viewer for an outgoing file.
struct fileAck {
  std::uint32_t id = 0;
  std::uint8_t status = 0;
  std::string reason;
};

class fileStream {
 public:
  fileStream(fileStreamDeps deps, TransferRulesPtr rules);

  // Carries out one viewer message of types 10, 11, 12, 14, 16, 34, 35, 37 and 38.
  void Handle(std::uint8_t type, ByteView payload);
  // Discards an unfinished upload (the stream ends).
  void Abort() { xfer_.Abort(); }

  // Starts a new offer generation with files and sends it.
  void publishOffer(std::vector<copiedFile> files);
  // Clears an open offer; true when there was one.
  bool clearOffer();
  transferReceiver& xfer() { return xfer_; }

  // Task bodies (run through deps.go).
  void streamDownload(const std::string& name);
  void streamCopied(const std::vector<copiedFile>& files);
  // Sends one file; the file is closed however it ends.
  Error streamReader(std::unique_ptr<hostFile> file, const std::string& name, std::int64_t size);

 private:
  void upload(std::uint8_t type, ByteView p);
  void chunk(ByteView p);
  void ack(ByteView p);
  void take(ByteView p);
  void reply(std::uint32_t id, std::uint8_t status, std::string_view reason);
  void completed(std::uint32_t id, const std::filesystem::path& saved);
  void failed(std::uint32_t id, std::uint8_t status, const Error& err);
  Error waitOutAck(Chan<fileAck>& queue, std::uint32_t id, std::initializer_list<int> wanted);
  void clearOutbound(std::uint32_t id);

  fileStreamDeps deps_;
  transferReceiver xfer_;
  dirBrowser browse_;

  std::mutex clipMu_;  // guards clipWant_
  std::set<std::uint32_t> clipWant_;

  std::mutex outMu_;
  std::uint32_t outID_ = 0, nextOutID_ = 1;
  std::optional<Chan<fileAck>> outAckCh_;

  std::mutex downloadMu_;

  std::mutex offerMu_;
  std::uint32_t offerGen_ = 0;
  std::vector<copiedFile> currentOffer_;
};

}  // namespace qel::screen
