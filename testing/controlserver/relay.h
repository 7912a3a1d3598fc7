// The relay websockets of the sessions: one host end and one viewer end per session, paired and
// forwarded message by message, in order, both ways. A newer end of a role replaces the older one
// (and ends the pair the older one was in); a viewer's upgrade waits for a free host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/conn.h"

namespace qel::fixtures {
struct ServerRequest;
}

namespace qel::controlserver {

// What the relay holds for one session.
struct RelayState {
  bool host = false;    // a host end is connected
  bool viewer = false;  // a viewer end is connected or waiting for a host
  bool paired = false;
  int host_connections = 0;    // host ends accepted so far
  int viewer_connections = 0;  // viewer ends that got past the checks so far
  int pairs = 0;               // pairs made so far
};

class RelayHub {
 public:
  struct Options {
    Clock* clock = nullptr;
    Duration host_wait{};  // how long a viewer's upgrade waits for a host
    std::size_t message_limit = 0;
    std::function<void(std::string)> fault;
    std::function<void(std::string)> event;
    // Called (outside every lock) when a viewer arrives and no free host is there.
    std::function<void(const std::string& session_id)> host_missing;
  };

  explicit RelayHub(Options options);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Serve one end whose request passed the route's checks. They answer the upgrade (or refuse
  // it), tell answered the status as soon as it is written, run the end until it is over and
  // return the status.
  using Answered = std::function<void(int status)>;
  int ServeHost(const std::string& session_id, const fixtures::ServerRequest& req, ConnPtr conn,
                const Answered& answered);
  int ServeViewer(const std::string& session_id, const fixtures::ServerRequest& req, ConnPtr conn,
                  const Answered& answered);

  // Ends both ends of a session and refuses it from now on (410).
  void CloseSession(const std::string& session_id);
  RelayState State(const std::string& session_id) const;
  // Ends every end and wakes every waiting viewer; later arrivals get 503.
  void Stop();

 private:
  struct End;
  struct Slot;
  using EndPtr = std::shared_ptr<End>;
  void Pair(const EndPtr& host, const EndPtr& viewer);
  // Runs a connected end: reads into its inbox, forwards to its partner once paired.
  void Run(const EndPtr& end);
  // Ends e and the pair it is in: both leave the slot and are closed.
  void Terminate(const EndPtr& e, int code, const std::string& reason);
  void Fault(std::string what) const;
  void Event(std::string what) const;

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
};

// Writes a whole HTTP answer with "Connection: close" on conn (a refused upgrade).
void WriteHTTPAnswer(Conn& conn, int status, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = {});
// The reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace qel::controlserver
