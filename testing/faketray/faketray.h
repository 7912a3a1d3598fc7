// The host tray's side of the tray UI queue, for tests: it claims each request by moving it to
// "busy", answers it as the queue contract says for its kind, writes the answer whole, and
// removes the busy file; it reports the incoming sessions it sees and can end one of them.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "hostsessionui/sessionui.h"

namespace qel::faketray {

struct Options {
  bool accept = true;             // the answer to Yes/No questions
  std::string comment;            // added to support-view answers
  bool claim_only = false;        // claim requests but never answer them
  std::string end_session;        // writes the end marker of this session once it is listed
  bool end_via_incoming = false;  // ...as incoming\<id>.end instead of end-session\<id>
  std::string open_screen_error;  // answers open_screen with this failure (no viewer opened)
};

class Tray {
 public:
  // report gets one JSON line per thing the tray did or saw.
  Tray(hostsessionui::Place place, Options o, std::function<void(const std::string&)> report);
  // One pass over the queue and the incoming list.
  void Poll();

 private:
  void serve(const std::filesystem::path& dir, const std::string& name);
  hostsessionui::Place place_;
  Options o_;
  std::function<void(const std::string&)> report_;
  std::set<std::string> incoming_;
  bool ended_ = false;
};

}  // namespace qel::faketray
