// One-shot access: the computer is shared for a while without installation. The agent asks the
// control server for a one-time code and password, shows them (window mode) or prints them for
// the operator program's engine (headless mode), and serves remote sessions with the one-shot
// device's token until the access is closed, when it tells the server that the access ended.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent2/control/control.h"
#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/namedmutex.h"

namespace qel::agent2 {

// The answer of /api/oneshot/open.
struct OneshotCreds {
  std::string code;
  std::string password;
  std::string token;  // authenticates the control connection and the close; never shown
  std::string device_id;
  std::string name;
  std::string error;
};

// The credentials of a JSON answer body; a body that does not parse leaves every field empty.
OneshotCreds parseOneshotCreds(std::string_view body);

// The server flag trimmed of white space and trailing slashes; empty or the flag's default
// value gives the built-in default control server.
std::string oneshotServerURL(std::string_view server_flag);
// The websocket base of a server: https → wss, http → ws, anything else wss:// + server.
std::string oneshotWS(std::string_view server);

// POST /api/oneshot/open with the host name; success needs status 201 with a code, a password
// and a token.
Result<OneshotCreds> openOneshot(const Context& ctx, std::string_view server,
                                 std::string_view hostname, bool insecure);
// POST /api/oneshot/close with the one-shot token.
Error closeOneshot(const Context& ctx, std::string_view server, std::string_view token,
                   bool insecure);

struct OneshotOpened {
  std::string server;     // the candidate that answered
  bool insecure = false;  // certificate checks skipped (only the explicit flag)
  OneshotCreds creds;
};
// Opens the access at the first server candidate that answers.
Result<OneshotOpened> openOneshotPreferred(const Context& ctx, std::string_view server_flag,
                                           std::string_view hostname, bool allow_insecure);

// closeOneshot under its own time limit; the result goes to the log.
void closeOneshotSession(const Logger& log, const std::string& server, const std::string& token,
                         bool insecure, Duration limit = std::chrono::seconds(8));

// The one-shot modes' logger: oneshot.log in the per-user folder, INFO and above; records are
// dropped when the file cannot be opened.
Logger oneshotLogger();

// True when the lower-cased base name of the running executable (else of argv[0]) holds
// "oneshot".
bool oneshotExeName(const std::vector<std::string>& argv);

// The headless mode's output lines (with the line feed): the credentials without the token, keys
// in alphabetical order, or the single key error.
std::string oneshotCredsLine(const OneshotCreds& creds);
std::string oneshotErrorLine(std::string_view text);

// The last two characters of the code behind asterisks: what the log may show of it.
std::string maskedCode(std::string_view code);

// What a one-shot mode runs with; the defaults are the program's own.
struct OneshotRun {
  std::shared_ptr<Reader> in;   // null: standard input
  std::shared_ptr<Writer> out;  // null: standard output
  std::string hostname;         // empty: the computer's name
  Duration open_limit = std::chrono::seconds(25);
  Duration close_limit = std::chrono::seconds(8);
  Duration retry = std::chrono::seconds(3);
  ControlTiming timing;
  std::shared_ptr<HostFacilities> facilities;
  ScreenHostFactory screen_host;  // the screen side of its tunnels
  // Its end closes the access as the window's close or the end of input does (the program:
  // SIGINT and SIGTERM); only a killed process leaves the access open.
  Context stop;
};

// The start of both modes: the session's single-instance mutex, the host name and the open under
// its time limit. The open is not tried when another access holds the mutex.
struct OneshotStart {
  platform::NamedMutex mutex;  // held until the mode ends
  bool held_elsewhere = false;
  std::string hostname;
  Result<OneshotOpened> opened = Unexpected(Error("not opened"));
};
OneshotStart startOneshot(const std::string& server_flag, bool allow_insecure,
                          const OneshotRun& run);

// The access loop: runAgent in one-shot mode with the same server and token until ctx ends,
// again after each lost connection. status gets the window's status texts.
struct OneshotLoopArgs {
  std::string server;
  std::string token;
  std::string hostname;
  bool insecure = false;
  std::function<void(const std::string&)> status;  // may be empty
};
void runOneshotLoop(const Context& ctx, const Logger& log, const OneshotLoopArgs& args,
                    const OneshotRun& run);

// The headless mode; the process's exit code.
int runOneshotHeadless(const std::string& server_flag, bool allow_insecure,
                       const OneshotRun& run = {});

// The status texts of the window.
inline constexpr std::string_view kOneshotConnecting = "Подключение…";
inline constexpr std::string_view kOneshotOnline = "В сети. Можно подключаться.";
inline constexpr std::string_view kOneshotRetrying = "Нет связи, повторяю…";

}  // namespace qel::agent2
