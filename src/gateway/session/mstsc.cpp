#include "gateway/session/mstsc.h"

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/net.h"
#include "desktop/secret/secret.h"
#include "netutil/url.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/rdpclient.h"
#include "platform/utf16.h"

namespace qel::session {

namespace {

std::string rdpLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string upperHex(ByteView b) {
  std::string h = HexEncode(b);
  for (char& c : h) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return h;
}

void wipe(Bytes& b) {
  std::fill(b.begin(), b.end(), std::uint8_t{0});
}

}  // namespace

Bytes utf16LE(std::string_view text) {
  Bytes out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = text.find('\0', start);
    auto part = text.substr(start, nul == std::string_view::npos ? nul : nul - start);
    if (auto u = platform::UTF16FromUTF8(part); u && u->size() >= 2) {
      out.insert(out.end(), u->begin(), u->end() - 2);
      wipe(*u);
    }
    if (nul == std::string_view::npos) return out;
    out.push_back(0);
    out.push_back(0);
    start = nul + 1;
  }
}

std::string rdpTarget(std::string_view address) {
  auto u = netutil::ParseURL("tcp://" + std::string(address));
  if (!u || u->Hostname().empty()) return std::string(address);
  return u->Hostname() + ":" + u->Port();
}

void removeRDPFile(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > 0) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (f) {
      std::string zeros(64 * 1024, '\0');
      for (std::uintmax_t left = size; left > 0 && f;) {
        auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, zeros.size()));
        f.write(zeros.data(), n);
        left -= static_cast<std::uintmax_t>(n);
      }
      f.flush();
    }
  }
  std::filesystem::remove(path, ec);
}

Result<std::filesystem::path> writeCredentialRDP(std::string_view target, std::string_view user,
                                                 std::string_view password, bool console) {
  Bytes plain = utf16LE(password);
  auto blob = secret::cryptProtect(plain, "psw");
  wipe(plain);
  if (!blob || blob->empty()) return Unexpected(Error("не защитить пароль RDP"));
  std::string host(target), port;
  if (auto hp = SplitHostPort(target); hp && !hp->first.empty()) {
    host = hp->first;
    port = hp->second;
  }
  std::string text = "full address:s:" + rdpLine(host) + "\r\n";
  if (!port.empty()) text += "server port:i:" + rdpLine(port) + "\r\n";
  text += "username:s:" + rdpLine(user) + "\r\n";
  text += "password 51:b:" + upperHex(*blob) + "\r\n";
  text += "prompt for credentials:i:0\r\npromptcredentialonce:i:1\r\n";
  if (console) text += "administrative session:i:1\r\n";

  auto dir = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  if (!dir) return Unexpected(dir.error());
  Result<std::unique_ptr<File>> f = Unexpected(Error());
  std::filesystem::path path;
  for (int attempt = 0; attempt < 10; attempt++) {
    auto r = RandomBytes(6);
    if (!r) return Unexpected(r.error());
    std::uint64_t n = 0;
    for (auto b : *r) n = n << 8 | b;
    path = *dir / ("qel-rdp-" + std::to_string(n % 1000000000000ULL) + ".rdp");
    f = File::CreateNew(path, 0600);
    if (f || !Is(f.error(), ErrExist)) break;
  }
  if (!f) return Unexpected(f.error());
  Bytes data = {0xFF, 0xFE};
  Bytes body = utf16LE(text);
  data.insert(data.end(), body.begin(), body.end());
  wipe(body);
  Error werr = (*f)->WriteAll(data);
  wipe(data);
  if (werr) {
    (void)(*f)->Close();
    removeRDPFile(path);
    return Unexpected(werr);
  }
  if (Error cerr = (*f)->Close()) {
    removeRDPFile(path);
    return Unexpected(cerr);
  }
  return path;
}

Result<mstscCommand> mstscLaunch(const std::string& address, const std::string& user,
                                 const std::string& password, bool console) {
  mstscCommand cmd;
  std::string target = rdpTarget(address);
  if (!user.empty() && !password.empty()) {
    auto path = writeCredentialRDP(target, user, password, console);
    if (!path) return Unexpected(path.error());
    cmd.args.push_back(path->string());
    cmd.cleanup = [p = *path] { removeRDPFile(p); };
  } else {
    cmd.args.push_back("/v:" + target);
  }
  if (console) cmd.args.push_back("/admin");
  return cmd;
}

mstscProc::~mstscProc() = default;

void mstscProc::setOnClose(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_close_ = std::move(fn);
}

bool mstscProc::stillCurrent(const platform::Process* p) const {
  std::lock_guard lk(mu_);
  return current_.get() == p;
}

Error mstscProc::Start(const std::string& local_addr) {
  auto cmd = mstscLaunch(local_addr, user_, password_, console_);
  if (!cmd) return cmd.error();
  auto started = platform::StartRemoteDesktopClient(cmd->args);
  if (!started) {
    if (cmd->cleanup) cmd->cleanup();
    return started.error();
  }
  std::shared_ptr<platform::Process> proc = std::move(*started);
  std::shared_ptr<platform::Process> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::exchange(current_, proc);
  }
  if (previous) (void)previous->Kill();
  // The waiter removes the credential file once the client has read it (a bounded time after its
  // start) or has exited, whichever comes first, and ends the session when the current client
  // exits.
  std::weak_ptr<mstscProc> weak = weak_from_this();
  std::thread([weak, proc, cleanup = std::move(cmd->cleanup), life = fileLife] {
    auto st = proc->WaitFor(life);
    if (cleanup) cleanup();
    if (!st) (void)proc->Wait();
    auto self = weak.lock();
    if (!self || !self->stillCurrent(proc.get())) return;
    std::function<void()> fn;
    {
      std::lock_guard lk(self->mu_);
      fn = self->on_close_;
    }
    if (fn) fn();
  }).detach();
  return {};
}

}  // namespace qel::session
