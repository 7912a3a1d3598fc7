#include "platform/rdpclient.h"

#include <algorithm>
#include <filesystem>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "platform/dataprotect.h"
#include "platform/knownfolders.h"
#include "platform/utf16.h"

namespace qel::platform {

namespace {

constexpr std::string_view kPasswordKey = "password 51:b:";

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
}

// The password of an RDP file's "password 51:b:" line, opened for this user; empty when the
// file has no such line or is no UTF-16LE RDP file.
Result<std::string> savedPassword(const std::filesystem::path& file) {
  auto raw = ReadFileLimited(file, 1 << 16);
  if (!raw || raw->size() < 2 || static_cast<unsigned char>((*raw)[0]) != 0xFF ||
      static_cast<unsigned char>((*raw)[1]) != 0xFE) {
    return std::string();
  }
  Bytes units(raw->begin() + 2, raw->end());
  wipe(*raw);
  units.push_back(0);
  units.push_back(0);
  std::string text = UTF8FromUTF16(units, 0, units.size() / 2, nullptr);
  std::fill(units.begin(), units.end(), std::uint8_t{0});
  std::string hex;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(kPasswordKey)) hex = line.substr(kPasswordKey.size());
    start = end + 2;
  }
  wipe(text);
  if (hex.empty()) return std::string();
  Error bad("rdp file: the saved password cannot be opened");
  auto blob = HexDecode(hex);
  if (!blob) return Unexpected(bad);
  auto plain = UnprotectData(*blob);
  if (!plain || plain->size() % 2 != 0) return Unexpected(bad);
  plain->push_back(0);
  plain->push_back(0);
  std::string password = UTF8FromUTF16(*plain, 0, plain->size() / 2, nullptr);
  std::fill(plain->begin(), plain->end(), std::uint8_t{0});
  return password;
}

}  // namespace

Result<RemoteDesktopLaunch> RemoteDesktopCommand(const std::vector<std::string>& args) {
  RemoteDesktopLaunch l;
  l.options.std_in = Stdio::Null();
  auto sys = KnownFolderPath(KnownFolder::kSystem);
  if (!sys) return Unexpected(sys.error());
  std::error_code ec;
  if (std::filesystem::exists(*sys / "mstsc.exe", ec)) {
    l.options.program = (*sys / "mstsc.exe").string();
    l.options.args = args;
    return l;
  }
  l.options.program = "xfreerdp";
  l.options.std_out = Stdio::Null();
  l.options.std_err = Stdio::Null();
  l.options.args = args;
  // The first argument is the RDP file unless it is one of the client's options ("/v:", "/admin").
  if (!args.empty() && !args.front().starts_with("/v:") && args.front() != "/admin") {
    auto password = savedPassword(args.front());
    if (!password) return Unexpected(password.error());
    if (!password->empty()) {
      // Read before the connection starts, as the one line the client asks for: the user name
      // is in the file.
      l.options.args.push_back("/from-stdin:force");
      l.options.std_in = Stdio::Pipe();
      l.input = *password + "\n";
      wipe(*password);
    }
  }
  l.options.args.push_back("/cert:ignore");
  return l;
}

Result<ProcessPtr> StartRemoteDesktopClient(const std::vector<std::string>& args) {
  auto l = RemoteDesktopCommand(args);
  if (!l) return Unexpected(l.error());
  auto p = StartProcess(l->options);
  if (p && !l->input.empty()) {
    // A few bytes into an empty pipe never block; a client that has already gone only loses them.
    if (auto in = (*p)->Stdin()) {
      (void)WriteString(*in, l->input);
      (void)in->Close();
    }
  }
  wipe(l->input);
  return p;
}

}  // namespace qel::platform
