#include "screen/print/queues.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/env.h"

namespace qel::screen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPrinters = "нет принтеров для проброса";
constexpr std::string_view kNoDriver = "на удалённом ПК нет драйвера для проброса принтера";
constexpr std::string_view kQueueAddFailed = "не удалось добавить принтер на удалённом ПК";

bool isSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
         c == 0xA0;
}

// The code points of s; a byte that does not start a valid sequence reads as U+FFFD.
std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n >> 6) != 2) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (ok && len > 1) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encodeUTF8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u32string trim(std::u32string s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

// Whether a port path lies in the folder (compared as text, without regard to case).
bool portIn(const std::string& port, const fs::path& folder) {
  std::string f = ToLowerASCII(folder.string());
  std::string p = ToLowerASCII(port);
  if (!f.empty() && f.back() != '/' && f.back() != '\\') f.push_back('/');
  std::replace(f.begin(), f.end(), '\\', '/');
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.starts_with(f) && p.find('/', f.size()) == std::string::npos;
}

}  // namespace

fs::path printJobRoot() {
  auto pd = platform::Getenv("ProgramData");
  fs::path base = pd && !pd->empty() ? fs::path(*pd) : fs::path("C:\\ProgramData");
  return base / "QELGateway" / "print";
}

std::string sessionPrintFolder(std::uint32_t session) {
  return fmt::format("s{}", session);
}

std::string sessionPortsFolder(std::uint32_t session) {
  return fmt::format("s{}-ports", session);
}

bool isRedirectQueue(std::string_view name) {
  return name.ends_with(kRedirectSuffix);
}

std::string cleanPrinterName(std::string_view name) {
  std::u32string in = trim(decodeUTF8(name));
  std::u32string out;
  for (char32_t c : in) {
    if (c < 0x20 || c == ',' || c == '/' || c == '\\') continue;
    out.push_back(c);
  }
  if (out.size() > 80) out.resize(80);
  return encodeUTF8(trim(out));
}

std::vector<RedirectPrinter> sanitizePrinters(const std::vector<RedirectPrinter>& list) {
  std::vector<RedirectPrinter> out;
  std::vector<std::string> seen;
  for (const auto& p : list) {
    std::string name = cleanPrinterName(p.Name);
    if (name.empty()) continue;
    std::string key = ToLowerASCII(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back({name, p.Default});
    if (static_cast<int>(out.size()) == kMaxRedirectQueues) break;
  }
  return out;
}

std::string defaultQueueName(const std::vector<RedirectPrinter>& printers) {
  auto list = sanitizePrinters(printers);
  if (list.empty()) return "";
  for (const auto& p : list)
    if (p.Default) return p.Name + std::string(kRedirectSuffix);
  return list.front().Name + std::string(kRedirectSuffix);
}

std::string queuePortFileName(std::string_view queue) {
  std::string name = std::string(TrimSpaceASCII(queue));
  for (auto& c : name) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  if (name.empty()) name = "printer";
  return name + ".xps";
}

Result<std::string> PrintQueues::installRedirectPrinters(
    const std::vector<RedirectPrinter>& printers, const QueueScope& scope) {
  auto list = sanitizePrinters(printers);
  if (list.empty()) return Unexpected(Error(std::string(kNoPrinters)));
  auto driver = choosePrintDriver();
  if (!driver) return Unexpected(driver.error());
  RemoveSessionPrinters(scope);
  Error first;
  int added = 0;
  std::string def;
  for (const auto& p : list) {
    std::string queue = p.Name + std::string(kRedirectSuffix);
    if (Error err = addRedirectPrinter(queue, *driver, scope)) {
      if (!first) first = err;
      continue;
    }
    ++added;
    if (p.Default && def.empty()) def = queue;
  }
  if (added == 0) return Unexpected(first ? first : Error(std::string(kQueueAddFailed)));
  if (!def.empty()) return def;
  return list.front().Name + std::string(kRedirectSuffix);
}

void PrintQueues::RemoveSessionPrinters(const std::optional<QueueScope>& scope) {
  auto names = spooler_.LocalPrinters();
  if (!names) return;
  for (const auto& n : *names) {
    if (!isRedirectQueue(n)) continue;
    if (scope) {
      auto info = spooler_.Printer(n);
      if (!info || !portIn(info->port, scope->ports)) continue;
    }
    spooler_.DeletePrinter(n);
  }
}

Result<std::string> PrintQueues::choosePrintDriver() {
  std::string name(platform::kCompatPrinterDriver);
  if (hasDriver(name)) return name;
  (void)installCompatDriver();
  if (hasDriver(name)) return name;
  return Unexpected(Error(std::string(kNoDriver)));
}

bool PrintQueues::hasDriver(std::string_view name) {
  auto list = spooler_.Drivers();
  if (!list) return false;
  std::string want = ToLowerASCII(name);
  return std::any_of(list->begin(), list->end(),
                     [&](const std::string& d) { return ToLowerASCII(d) == want; });
}

Error PrintQueues::installCompatDriver() {
  auto root = platform::Getenv("SystemRoot");
  fs::path inf =
      (root && !root->empty() ? fs::path(*root) : fs::path("C:\\Windows")) / "inf" / "prnms003.inf";
  std::error_code ec;
  if (!fs::exists(inf, ec)) {
    return Errorf("stat {}: {}", inf.string(), ec ? ec.message() : "no such file or directory");
  }
  return spooler_.InstallDriver(Context::Background(), platform::kCompatPrinterDriver, inf);
}

bool PrintQueues::portExists(const std::string& path) {
  auto ports = spooler_.Ports();
  if (!ports) return false;
  std::string want = ToLowerASCII(path);
  return std::any_of(ports->begin(), ports->end(),
                     [&](const std::string& p) { return ToLowerASCII(p) == want; });
}

Error PrintQueues::addRedirectPrinter(const std::string& queue, const std::string& driver,
                                      const QueueScope& scope) {
  std::error_code ec;
  fs::create_directories(scope.ports, ec);
  if (ec) return Errorf("mkdir {}: {}", scope.ports.string(), ec.message());
  std::string port = (scope.ports / queuePortFileName(queue)).string();
  std::uint32_t st = spooler_.AddPort(port);
  if (st != 0 && st != platform::kErrorAlreadyExists && !portExists(port)) {
    return Errorf("не удалось создать порт принтера ({})", st);
  }
  platform::PrinterInfo info;
  info.name = queue;
  info.port = port;
  info.driver = driver;
  info.print_user = scope.user;
  std::uint32_t code = spooler_.AddPrinter(info);
  if (code == platform::kErrorPrinterAlreadyExists) {
    // A queue left over from this session is replaced; one that prints elsewhere belongs to
    // another session and stays.
    auto old = spooler_.Printer(queue);
    if (old && portIn(old->port, scope.ports)) {
      spooler_.DeletePrinter(queue);
      code = spooler_.AddPrinter(info);
    }
  }
  if (code == 0) {
    log_.Info("print port", {{"queue", queue}, {"port", port}});
    return {};
  }
  return Errorf("не удалось добавить принтер ({})", code);
}

std::string PrintQueues::swapDefaultPrinter(const std::string& queue) {
  std::string prev = spooler_.DefaultPrinter();
  if (isRedirectQueue(prev)) prev.clear();
  setDefaultPrinter(queue);
  return prev;
}

void PrintQueues::setDefaultPrinter(const std::string& name) {
  if (std::string(TrimSpaceASCII(name)).empty()) return;
  spooler_.SetDefaultPrinter(name);
}

}  // namespace qel::screen
