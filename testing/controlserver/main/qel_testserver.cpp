// qel-testserver: the local control server as a program. It prints one JSON line with its
// addresses ({"http":...,"stun":...,"admin":...}) and serves until it is killed or its standard
// input closes. Tests script it through the admin address. With -demo it also makes an operator
// account and one device of its organisation, and the line carries them under "demo": the
// account's e-mail and (fresh, random) password, the device's id, name and agent token.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/flags.h"
#include "base/sync.h"
#include "controlserver/server.h"

int main(int argc, char** argv) {
  qel::FlagSet flags("qel-testserver");
  qel::Duration* host_wait = flags.Duration("host-wait", std::chrono::seconds(10),
                                            "how long a viewer's upgrade waits for its host");
  qel::Duration* binding_ttl = flags.Duration("binding-ttl", std::chrono::seconds(60),
                                              "how long an idle UDP relay binding lives");
  bool* demo = flags.Bool("demo", false,
                          "make a demo operator account and device and print them on the line");
  std::vector<std::string> args = qel::CommandArgs(argc, argv);
  if (qel::Error e = flags.Parse(args)) return qel::FlagSet::ExitCode(e);

  // SIGINT and SIGTERM are taken by a thread, so that every thread sees a clean stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qel::controlserver::ControlServer::Options opts;
  opts.host_wait = *host_wait;
  opts.relay_binding_ttl = *binding_ttl;
  opts.admin = true;
  auto server = qel::controlserver::ControlServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "qel-testserver: %s\n", server.error().Message().c_str());
    return 1;
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::parse((*server)->AddressesJSON());
  if (*demo) {
    auto made = qel::controlserver::AddDemo(**server);
    if (!made) {
      std::fprintf(stderr, "qel-testserver: demo: %s\n", made.error().Message().c_str());
      return 1;
    }
    line["demo"] = *made;
  }
  std::cout << line.dump() << std::endl;

  qel::Signal stop;
  std::thread([stop] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    stop.Close();
  }).detach();
  std::thread([stop, set] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.Close();
  }).detach();
  stop.Wait();
  (*server)->Stop();
  return 0;
}
