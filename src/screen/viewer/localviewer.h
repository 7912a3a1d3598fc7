// The operator side's end of one screen session: a loopback web server with the viewer page,
// the websocket "/ws" and "/end-session", which relays one host stream at a time to the one
// active websocket and watches the stream's health.
//
// Every connection to the server must come from a process of the same user as the viewer (found
// through the TCP table); others are answered 403 before anything changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/conn.h"
#include "base/connlimit.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "screen/viewer/decoder.h"

namespace qel::screen {

struct ViewerOptions {
  // Time of the idle rule and the frame notes (the real clock when null).
  Clock* clock = nullptr;
  // Makes the H.264 decoder of a pixel pipe (NewH264PixelDecoder when null).
  PixelDecoderFactory newDecoder;
  Logger log;
  // Decides whether a connection (the server's local and remote address) may be served; null
  // accepts only clients of the current user.
  std::function<bool(const Addr& local, const Addr& remote)> admit;
  // Folder of "h264-refine.log"; empty: %LOCALAPPDATA%\QEL.
  std::string decodeLogDir;
  // The page server's time to read a request (from the accept for a connection's first), the
  // idle limit of a kept-alive connection, and its bounds on connections at once.
  Duration readTimeout = std::chrono::seconds(10);
  Duration idleTimeout = std::chrono::seconds(30);
  ConnLimits limits{.total = 64, .per_user = 16};
};

class LocalViewer {
 public:
  struct Impl;
  explicit LocalViewer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~LocalViewer();

  // "http://127.0.0.1:<port>/".
  const std::string& URL() const;
  int Port() const;

  // Relays one host stream until it fails, goes idle or ctx ends.
  Error ServeStream(const Context& ctx, ConnPtr stream);

  void SetOnLive(std::function<void()> fn);
  void SetEndHandler(std::function<void()> fn);
  void SetHostLabel(std::string_view label);
  void NotifyViewerStatus(std::string_view state, std::string_view errMsg, std::string_view phase,
                          int attempt);
  void NotifyBrowserStatus(std::string_view state, std::string_view errMsg);
  void NotifySessionPath(std::string_view kind);
  void QuietBreak();
  void EndQuietBreak();
  // The user's resume requests; repeated requests fold into one.
  Chan<bool> ResumeRequested() const;
  void KickResume();
  bool Healthy() const;
  bool HasStream() const;
  // Asks the host for a key frame (a viewer capabilities message) when a stream is attached.
  void AskKeyframe();

 private:
  std::shared_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:0 and serves the viewer until ctx ends. Returns the viewer and its page
// address.
Result<std::pair<std::shared_ptr<LocalViewer>, std::string>> StartLocalViewer(
    const Context& ctx, ViewerOptions options = {});

}  // namespace qel::screen
