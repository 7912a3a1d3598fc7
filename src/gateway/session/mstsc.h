// The platform's Remote Desktop client for an RDP session: started on the session's local port,
// with a temporary RDP file that carries a saved login (the password protected for the current
// user) when there is one; the file is zeroed and deleted as soon as the client has no more use
// for it. A handle restarts the client on request and ends the one it started before.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel::platform {
class Process;
}

namespace qel::session {

// How long a credential file may outlive its client's start: the client reads it as it starts.
inline constexpr Duration kRDPFileLife = std::chrono::seconds(30);

class mstscProc : public std::enable_shared_from_this<mstscProc> {
 public:
  mstscProc(std::string user, std::string password, bool console)
      : user_(std::move(user)), password_(std::move(password)), console_(console) {}
  ~mstscProc();

  // Starts the client for the address and then ends the one this handle started before.
  Error Start(const std::string& local_addr);
  // Runs when the current client exits (not one that a newer start replaced).
  void setOnClose(std::function<void()> fn);
  bool stillCurrent(const platform::Process* p) const;

  Duration fileLife = kRDPFileLife;

 private:
  const std::string user_, password_;
  const bool console_;
  mutable std::mutex mu_;  // guards current_ and on_close_
  std::shared_ptr<platform::Process> current_;
  std::function<void()> on_close_;
};

// The client's command line (the platform chooses the program, platform/rdpclient.h).
struct mstscCommand {
  std::vector<std::string> args;
  std::function<void()> cleanup;  // null when there is nothing to remove
};

// The command for an address: the RDP file and "/admin" for a console session, or "/v:" and the
// target without a full login.
Result<mstscCommand> mstscLaunch(const std::string& address, const std::string& user,
                                 const std::string& password, bool console);
// "host:port" of an address as the client is given it; the address itself when it is no URL host.
std::string rdpTarget(std::string_view address);
// Writes the RDP file of a login into the user's temporary folder, readable by the user only.
Result<std::filesystem::path> writeCredentialRDP(std::string_view target, std::string_view user,
                                                 std::string_view password, bool console);
// UTF-16LE bytes of UTF-8 text, without a terminator.
Bytes utf16LE(std::string_view text);
// Overwrites the file with zeros and deletes it; errors are ignored.
void removeRDPFile(const std::filesystem::path& path);

}  // namespace qel::session
