// A network of test hosts on one Linux machine: one network namespace per host, joined by a
// bridge in a namespace of its own, each host's link passing a vde2 hub and wirefilter (delay,
// jitter, bandwidth, loss) and nftables drop rules for cuts. Addresses come from 198.18.0.0/24
// (the first host .1, the next .2, ...), with no default route and no link to a real interface.
// Everything the rig makes is named after this process's id, removed when the rig ends or its
// making fails, and the leftovers of a rig whose process is gone are removed when a rig is made.
// It needs root, ip, nft, vde_switch, wirefilter and /dev/net/tun; Unavailable says what is
// missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace qel::netrig {

// What a host's link does to every packet, both ways.
struct LinkShape {
  int delay_ms = 0;                // added delay
  int jitter_ms = 0;               // delay varies uniformly by up to this, either way
  std::int64_t bytes_per_sec = 0;  // 0: no bandwidth limit
  double loss_percent = 0;         // packets dropped
};

class Rig {
 public:
  // Why this machine cannot make a rig, or "" when it can (checked by making a namespace).
  static std::string Unavailable();
  // A rig of hosts with these names (letters and digits, at most 6 each), in address order.
  static Result<std::unique_ptr<Rig>> Make(const std::vector<std::string>& hosts);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The host's address ("198.18.0.2") and its namespace's name.
  std::string Address(const std::string& host) const;
  std::string Namespace(const std::string& host) const;

  // Sets what the host's link does from now on.
  Error Shape(const std::string& host, const LinkShape& shape);
  // Drops every packet between the two hosts, at both ends and both ways, until Mend.
  Error Cut(const std::string& a, const std::string& b);
  Error Mend(const std::string& a, const std::string& b);

  // Runs fn on a thread of this process that is in the host's namespace: sockets it makes
  // (listeners, dials) belong to the host's network and keep working from any thread.
  Error In(const std::string& host, const std::function<void()>& fn) const;
  // Starts a program in the host's namespace (the options as for platform::StartProcess).
  Result<platform::ProcessPtr> Start(const std::string& host, platform::ProcessOptions o) const;

 private:
  struct Impl;
  explicit Rig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The namespaces and folders of rigs whose processes are gone are removed (with the processes
// left in them); returns how many namespaces went.
int RemoveStaleRigs();

}  // namespace qel::netrig
