// The shared clipboard of a viewer stream: the platform clipboard in the forms the stream uses
// (UTF-8 text, file lists), the watcher and placer modes that run as the session user, the
// process's store of the user's clipboard snapshots, and the per-stream clipboard task.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/clipboard.h"

namespace qel::screen {

class fileStream;

// One clipboard state as the watcher reports it.
struct ClipboardSnap {
  std::uint32_t Seq = 0;
  std::vector<std::string> Files;  // "files", left out when empty
  std::string Text;                // "text", left out when empty; only read without files
  bool operator==(const ClipboardSnap&) const = default;
};
// One compact JSON object {"seq", "files", "text"} (no newline).
std::string EncodeClipboardSnap(const ClipboardSnap& s);
// nullopt for a line that is not such an object.
std::optional<ClipboardSnap> DecodeClipboardSnap(std::string_view line);

// Platform access; each opens and closes the clipboard itself (80 ms of retries, 3 s when
// placing files).
Error openClipboardFor(platform::Clipboard& cb, Duration wait);
Result<std::string> GetClipboardUTF8(platform::Clipboard& cb);
Error SetClipboardUTF8(platform::Clipboard& cb, std::string_view text);
std::vector<std::string> ClipboardFiles(platform::Clipboard& cb);  // empty on any failure
Error SetClipboardFiles(platform::Clipboard& cb, const std::vector<std::string>& paths);
// The file-drop block of the paths; parseDropFiles reads its first 50 names back.
Result<Bytes> buildDropFiles(const std::vector<std::string>& paths);
std::vector<std::string> parseDropFiles(ByteView block);

// The watcher mode: one snapshot line at start and one per change until a write fails. sleep
// waits between polls (300 ms); false stops the mode.
void RunClipboardWatch(platform::Clipboard& cb, Writer& out,
                       const std::function<bool(Duration)>& sleep);
// The placer mode: places the paths listed in the file (which is deleted) on the clipboard.
Error PlaceClipboardFile(platform::Clipboard& cb, const std::filesystem::path& list);

// The process's snapshot store and placement hook.
void RequireUserClipboard();
void NoteClipboardSnap(const ClipboardSnap& snap);
using ClipboardPlacer = std::function<Error(const std::vector<std::string>& paths)>;
// Replaces the placement of uploaded files (by default SetClipboardFiles); null is ignored.
void SetClipboardPlacer(ClipboardPlacer fn);
std::pair<ClipboardSnap, bool> loadUserClipboard();
// Forgets the snapshot state (tests).
void resetUserClipboardForTest();

struct observedClipboard {
  std::uint32_t seq = 0;
  std::vector<std::string> files;
  std::string text;
  Error err;
  bool ready = false;
};
// The clipboard's sequence number, files and text; with known, a sequence number equal to it
// comes without reading the content (the caller has it already).
observedClipboard observeClipboard(platform::Clipboard& cb,
                                   std::optional<std::uint32_t> known = std::nullopt);
// Whether every path lies directly in dir (names compared without case).
bool pathsUnderDir(const std::vector<std::string>& paths, const std::filesystem::path& dir);

// What the clipboard task needs of its stream.
struct clipboardDeps {
  Context ctx;
  Logger log;
  platform::Clipboard* clipboard = nullptr;
  std::function<Error(std::uint8_t type, ByteView payload)> write;
  fileStream* files = nullptr;
  std::function<std::filesystem::path()> holdDir;
  Clock* clock = nullptr;  // real time when absent
};

// The clipboard side of one stream.
class clipboardStream : public std::enable_shared_from_this<clipboardStream> {
 public:
  explicit clipboardStream(clipboardDeps deps);
  // The task body: every 400 ms sends the host's clipboard changes until the stream ends or a
  // write fails.
  void watchClipboard();
  // Text from the viewer onto the host clipboard; false when it could not be placed.
  bool PlaceText(std::string_view text);
  // A finished clipboard upload: placed with the uploads that finish within 600 ms of it.
  void queueClip(const std::filesystem::path& path);
  // One pass of the task; false when a write failed.
  bool tick();

 private:
  void resync();
  void placeBatch(int gen);
  std::uint32_t notePlacedClipboard();
  Clock& clock() const { return deps_.clock ? *deps_.clock : RealClock(); }

  clipboardDeps deps_;
  std::mutex mu_;  // guards lastClipSeq_, lastClipTxt_
  std::uint32_t lastClipSeq_ = 0;
  std::string lastClipTxt_;
  std::atomic<std::uint32_t> clipEpoch_{0};
  std::mutex clipMu_;  // guards clipPaths_, clipGen_
  std::vector<std::string> clipPaths_;
  int clipGen_ = 0;
};

}  // namespace qel::screen
