#include "platform/printing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

struct SpoolFolderSpooler::State {
  std::vector<PrinterInfo> printers;
  std::vector<std::string> ports;
  std::vector<std::string> drivers;
  std::string default_printer;

  static State Fresh() {
    State s;
    s.drivers.emplace_back(kCompatPrinterDriver);
    return s;
  }

  static State Parse(const std::string& text) {
    auto j = ParseJson(text);
    if (!j || !j->is_object()) return Fresh();
    State s;
    try {
      for (const auto& p : j->value("printers", nlohmann::json::array())) {
        PrinterInfo i;
        i.name = p.value("name", "");
        i.port = p.value("port", "");
        i.driver = p.value("driver", "");
        i.print_processor = p.value("print_processor", "");
        i.datatype = p.value("datatype", "");
        i.attributes = p.value("attributes", 0u);
        i.priority = p.value("priority", 0u);
        i.default_priority = p.value("default_priority", 0u);
        if (p.contains("print_user")) i.print_user = p.value("print_user", 0u);
        s.printers.push_back(std::move(i));
      }
      s.ports = j->value("ports", std::vector<std::string>{});
      s.drivers = j->value("drivers", std::vector<std::string>{});
      s.default_printer = j->value("default", "");
    } catch (const std::exception&) {
      return Fresh();
    }
    return s;
  }

  std::string Dump() const {
    nlohmann::json j;
    j["printers"] = nlohmann::json::array();
    for (const auto& p : printers) {
      nlohmann::json o{{"name", p.name},         {"port", p.port},
                       {"driver", p.driver},     {"print_processor", p.print_processor},
                       {"datatype", p.datatype}, {"attributes", p.attributes},
                       {"priority", p.priority}, {"default_priority", p.default_priority}};
      if (p.print_user) o["print_user"] = *p.print_user;
      j["printers"].push_back(std::move(o));
    }
    j["ports"] = ports;
    j["drivers"] = drivers;
    j["default"] = default_printer;
    return j.dump();
  }

  PrinterInfo* Find(std::string_view name) {
    for (auto& p : printers)
      if (sameName(p.name, name)) return &p;
    return nullptr;
  }
};

SpoolFolderSpooler::SpoolFolderSpooler(fs::path dir) : dir_(std::move(dir)) {}

// Runs fn on the state under the in-process lock and a lock on the folder's lock file; a write
// stores the state again afterwards. A folder that cannot be used gives a fresh state each time.
template <class Fn>
auto SpoolFolderSpooler::withState(bool write, Fn&& fn) {
  std::lock_guard lk(mu_);
  (void)MakeDirs(dir_, 0755);
  int lock =
      ::open((dir_ / "spooler.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  State s = State::Fresh();
  if (auto text = ReadFileLimited(dir_ / "spooler.json", 16 << 20)) s = State::Parse(*text);
  auto finish = [&] {
    if (write) (void)WriteFileAtomic(dir_ / "spooler.json", s.Dump(), 0644);
    if (lock >= 0) ::close(lock);
  };
  if constexpr (std::is_void_v<decltype(fn(s))>) {
    fn(s);
    finish();
  } else {
    auto r = fn(s);
    finish();
    return r;
  }
}

Result<std::vector<std::string>> SpoolFolderSpooler::LocalPrinters() {
  return withState(false, [](State& s) {
    std::vector<std::string> out;
    for (const auto& p : s.printers) out.push_back(p.name);
    return Result<std::vector<std::string>>(out);
  });
}

Result<std::vector<std::string>> SpoolFolderSpooler::Drivers() {
  return withState(false, [](State& s) { return Result<std::vector<std::string>>(s.drivers); });
}

Result<std::vector<std::string>> SpoolFolderSpooler::Ports() {
  return withState(false, [](State& s) { return Result<std::vector<std::string>>(s.ports); });
}

std::optional<PrinterInfo> SpoolFolderSpooler::Printer(std::string_view name) {
  return withState(false, [&](State& s) -> std::optional<PrinterInfo> {
    if (auto* p = s.Find(name)) return *p;
    return std::nullopt;
  });
}

std::uint32_t SpoolFolderSpooler::AddPort(std::string_view path) {
  return withState(true, [&](State& s) -> std::uint32_t {
    if (path.empty()) return kErrorInvalidPrinterName;
    for (const auto& p : s.ports)
      if (sameName(p, path)) return kErrorAlreadyExists;
    s.ports.emplace_back(path);
    return 0;
  });
}

std::uint32_t SpoolFolderSpooler::AddPrinter(const PrinterInfo& p) {
  return withState(true, [&](State& s) -> std::uint32_t {
    if (p.name.empty() || p.name.find_first_of(",\\") != std::string::npos) {
      return kErrorInvalidPrinterName;
    }
    if (s.Find(p.name)) return kErrorPrinterAlreadyExists;
    if (std::none_of(s.drivers.begin(), s.drivers.end(),
                     [&](const std::string& d) { return sameName(d, p.driver); })) {
      return kErrorUnknownPrinterDriver;
    }
    if (std::none_of(s.ports.begin(), s.ports.end(),
                     [&](const std::string& d) { return sameName(d, p.port); })) {
      return kErrorUnknownPort;
    }
    s.printers.push_back(p);
    return 0;
  });
}

void SpoolFolderSpooler::DeletePrinter(std::string_view name) {
  withState(true, [&](State& s) {
    std::erase_if(s.printers, [&](const PrinterInfo& p) { return sameName(p.name, name); });
    // The user's default printer falls back to none when its queue goes.
    if (sameName(s.default_printer, name)) s.default_printer.clear();
  });
}

std::string SpoolFolderSpooler::DefaultPrinter() {
  return withState(false, [](State& s) { return s.default_printer; });
}

void SpoolFolderSpooler::SetDefaultPrinter(std::string_view name) {
  withState(true, [&](State& s) {
    if (auto* p = s.Find(name)) s.default_printer = p->name;
  });
}

Error SpoolFolderSpooler::InstallDriver(const Context&, std::string_view name,
                                        const fs::path& inf) {
  std::error_code ec;
  if (!fs::is_regular_file(inf, ec)) {
    return Errorf("printui: driver file {} not found", inf.string());
  }
  AddDriver(name);
  return {};
}

void SpoolFolderSpooler::AddDriver(std::string_view name) {
  withState(true, [&](State& s) {
    for (const auto& d : s.drivers)
      if (sameName(d, name)) return;
    s.drivers.emplace_back(name);
  });
}

void SpoolFolderSpooler::RemoveDriver(std::string_view name) {
  withState(true, [&](State& s) {
    std::erase_if(s.drivers, [&](const std::string& d) { return sameName(d, name); });
  });
}

Error SpoolFolderSpooler::PrintDocument(std::string_view queue, std::string_view data,
                                        UserID user) {
  auto p = Printer(queue);
  if (!p) return Errorf("spooler: no printer {:?}", std::string(queue));
  if (p->print_user && *p->print_user != user) return Error("spooler: access denied");
  fs::path port(p->port);
  if (!port.is_absolute()) return Errorf("spooler: port {:?} is not a file", p->port);
  int fd = ::open(port.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", port, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", port, e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

PrintSpooler& SystemSpooler() {
  static SpoolFolderSpooler* s = [] {
    auto dir = Getenv("QEL_SPOOLER_DIR");
    return new SpoolFolderSpooler(dir && !dir->empty() ? fs::path(*dir) : PlatformRoot() / "spool");
  }();
  return *s;
}

Command XpsRasterCommand(const fs::path& xps, const fs::path& out, int max_pages) {
  Command c;
  c.program = "xpstojpeg";
  c.args = {"-r",         "150",
            "-l",         std::to_string(std::max(1, max_pages)),
            xps.string(), (out / "raw").string()};
  return c;
}

Error CollectXpsPages(const FolderHandle& out) {
  auto entries = out.List();
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    if (!e.regular || !n.starts_with("raw-") || !n.ends_with(".jpg")) continue;
    std::string_view digits = n.substr(4, n.size() - 8);
    int page = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
    if (ec != std::errc() || end != digits.data() + digits.size() || page < 1 || page > 999) {
      continue;
    }
    if (Error err = out.Rename(e.name, fmt::format("page-{:03d}.jpg", page))) return err;
  }
  return {};
}

std::vector<SessionAccount> SessionAccounts() {
  std::vector<SessionAccount> out;
  for (const auto& s : SessionTable::Load().sessions) {
    if (s.id == 0 || s.user.empty()) continue;
    out.push_back({s.id, static_cast<UserID>(s.uid)});
  }
  return out;
}

}  // namespace qel::platform
