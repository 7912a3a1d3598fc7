#include "faketray/process_testutil.h"

#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"

namespace qel::faketray {

TrayProcess::TrayProcess(const std::string& exe, const std::filesystem::path& platform_root,
                         std::vector<std::string> args, platform::EnvList env) {
  auto rnd = RandomBytes(4);
  out_ = platform_root / ("faketray-" + (rnd ? HexEncode(*rnd) : std::string("0")) + ".out");
  platform::ProcessOptions o;
  o.program = exe;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env.push_back({"QEL_PLATFORM_ROOT", platform_root.string()});
  o.end_with_owner = true;
  o.std_in = platform::Stdio::Pipe();
  o.std_out = platform::Stdio::File(out_);
  auto p = platform::StartProcess(o);
  if (!p) return;
  proc_ = std::move(*p);
  // The first event is "ready", or "exit" when another tray of the session runs.
  ready_ = WaitLine(R"("event":")").find(R"("event":"ready")") != std::string::npos;
}

TrayProcess::~TrayProcess() {
  if (!proc_) return;
  if (auto in = proc_->Stdin()) (void)in->Close();
  if (!proc_->WaitFor(std::chrono::seconds(5))) (void)proc_->Kill();
}

std::string TrayProcess::Output() const {
  auto text = ReadFileLimited(out_, 1 << 20);
  return text ? *text : std::string();
}

std::string TrayProcess::WaitLine(const std::string& text, Duration timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    std::istringstream in(Output());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

}  // namespace qel::faketray
