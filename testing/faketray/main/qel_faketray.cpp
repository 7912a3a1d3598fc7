// qel-faketray: the test tray as a program. It takes the tray mutexes as the tray script does,
// prints {"event":"ready"} and then one JSON line for each request it serves and each incoming
// session it sees, and runs until its standard input closes. When another tray holds a mutex it
// prints {"event":"exit"} and ends with 0, as the script does.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/flags.h"
#include "faketray/faketray.h"
#include "platform/namedmutex.h"
#include "product/product.h"

int main(int argc, char** argv) {
  qel::FlagSet flags("qel-faketray");
  bool* decline = flags.Bool("decline", false, "answer No to every question");
  std::string* comment = flags.String("comment", "", "comment of support-view answers");
  bool* claim_only = flags.Bool("claim-only", false, "claim requests, never answer");
  std::string* end = flags.String("end", "", "end this session once it is listed");
  bool* end_incoming = flags.Bool("end-incoming", false, "end through incoming\\<id>.end");
  std::string* open_screen_error =
      flags.String("open-screen-error", "", "fail open_screen requests with this error");
  std::vector<std::string> args = qel::CommandArgs(argc, argv);
  if (qel::Error e = flags.Parse(args)) return qel::FlagSet::ExitCode(e);

  qel::product::UseV2();
  // The script's rule: the first name that can be opened or created decides; one held by
  // another tray ends this one; with none at all the tray runs without a mutex.
  qel::platform::NamedMutex mutex;
  for (const auto& name : qel::product::TrayMutexNames()) {
    if (qel::platform::NamedMutexExists(name)) {
      std::cout << R"({"event":"exit","reason":"another tray holds )" << name << "\"}" << std::endl;
      return 0;
    }
    auto m = qel::platform::NamedMutex::Create(name);
    if (!m) continue;
    if (m->AlreadyExisted()) {
      std::cout << R"({"event":"exit","reason":"another tray holds )" << name << "\"}" << std::endl;
      return 0;
    }
    mutex = std::move(*m);
    break;
  }
  qel::faketray::Options o;
  o.accept = !*decline;
  o.comment = *comment;
  o.claim_only = *claim_only;
  o.end_session = *end;
  o.end_via_incoming = *end_incoming;
  o.open_screen_error = *open_screen_error;
  qel::faketray::Tray tray(qel::hostsessionui::DefaultPlace(), o,
                           [](const std::string& line) { std::cout << line << std::endl; });
  std::atomic<bool> done{false};
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    done = true;
  });
  std::cout << R"({"event":"ready"})" << std::endl;
  while (!done) {
    tray.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stdin_watch.join();
  return 0;
}
