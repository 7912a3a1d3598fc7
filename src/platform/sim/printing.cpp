#include "platform/printing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"
#include "platform/sim/spooler.h"
#include "platform/utf16.h"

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
  std::vector<std::pair<std::string, PrintDevice>> devices;
  std::uint64_t next_job = 1;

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
      for (const auto& d : j->value("devices", nlohmann::json::array())) {
        PrintDevice v;
        v.devmode_size = d.value("devmode_size", v.devmode_size);
        v.width = d.value("width", v.width);
        v.height = d.value("height", v.height);
        v.orientation = d.value("orientation", v.orientation);
        v.refuse_document = d.value("refuse_document", false);
        v.refuse_page = d.value("refuse_page", 0);
        v.refuse_reset = d.value("refuse_reset", false);
        s.devices.emplace_back(d.value("name", ""), v);
      }
      s.next_job = j->value("next_job", std::uint64_t{1});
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
    j["devices"] = nlohmann::json::array();
    for (const auto& [name, d] : devices) {
      j["devices"].push_back({{"name", name},
                              {"devmode_size", d.devmode_size},
                              {"width", d.width},
                              {"height", d.height},
                              {"orientation", d.orientation},
                              {"refuse_document", d.refuse_document},
                              {"refuse_page", d.refuse_page},
                              {"refuse_reset", d.refuse_reset}});
    }
    j["next_job"] = next_job;
    return j.dump();
  }

  PrinterInfo* Find(std::string_view name) {
    for (auto& p : printers)
      if (sameName(p.name, name)) return &p;
    return nullptr;
  }

  PrintDevice Device(std::string_view name) const {
    for (const auto& [n, d] : devices)
      if (sameName(n, name)) return d;
    return {};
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
    std::erase_if(s.devices, [&](const auto& d) { return sameName(d.first, name); });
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

namespace {

std::uint32_t readLE(ByteView b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; i++) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

void writeLE(Bytes& b, std::size_t at, std::size_t n, std::uint32_t v) {
  for (std::size_t i = 0; i < n; i++) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

int DevModeOrientation(ByteView dm, int own) {
  if (dm.size() < kDevModeOrientationOffset + 2) return own;
  if (!(readLE(dm, kDevModeFieldsOffset, 4) & kDmOrientation)) return own;
  int o = static_cast<int>(readLE(dm, kDevModeOrientationOffset, 2));
  return o == kPortrait || o == kLandscape ? o : own;
}

void SetDevModeOrientation(Bytes& dm, int orientation) {
  if (dm.size() < kDevModeOrientationOffset + 2) return;
  writeLE(dm, kDevModeFieldsOffset, 4, readLE(dm, kDevModeFieldsOffset, 4) | kDmOrientation);
  writeLE(dm, kDevModeOrientationOffset, 2, static_cast<std::uint32_t>(orientation));
}

// A device context of the simulation: the document is kept in memory and recorded at EndDoc.
class SpoolFolderSpooler::DC final : public PrintDC {
 public:
  DC(SpoolFolderSpooler& spooler, std::string printer, PrintDevice dev, int orientation)
      : spooler_(spooler), printer_(std::move(printer)), dev_(dev), orientation_(orientation) {}

  int SetStretchBltMode(int mode) override {
    if (mode < 1 || mode > kHalftone) return 0;
    return std::exchange(mode_, mode);
  }
  int StartDoc(std::string_view doc_name) override {
    if (in_doc_ || dev_.refuse_document) return 0;
    in_doc_ = true;
    doc_ = {printer_, std::string(doc_name), static_cast<UserID>(::getuid()), {}};
    return 1;
  }
  int StartPage() override {
    if (!in_doc_ || page_open_) return 0;
    if (dev_.refuse_page > 0 && doc_.pages.size() + 1 >= std::size_t(dev_.refuse_page)) return 0;
    doc_.pages.push_back({orientation_, GetDeviceCaps(kHorzRes), GetDeviceCaps(kVertRes), {}});
    page_open_ = true;
    return 1;
  }
  int EndPage() override { return std::exchange(page_open_, false) ? 1 : 0; }
  int EndDoc() override {
    if (!std::exchange(in_doc_, false)) return 0;
    page_open_ = false;
    spooler_.recordDocument(doc_);
    return 1;
  }
  bool ResetDC(ByteView devmode) override {
    if (page_open_ || dev_.refuse_reset) return false;
    orientation_ = DevModeOrientation(devmode, dev_.orientation);
    mode_ = kBlackOnWhite;
    return true;
  }
  int GetDeviceCaps(int index) override {
    bool landscape = orientation_ == kLandscape;
    if (index == kHorzRes) return landscape ? dev_.height : dev_.width;
    if (index == kVertRes) return landscape ? dev_.width : dev_.height;
    return 0;
  }
  int StretchDIBits(int x, int y, int w, int h, int sx, int sy, int sw, int sh, ByteView bits,
                    const BitmapInfoHeader& info, std::uint32_t usage, std::uint32_t rop) override {
    if (!page_open_ || usage != kDibRgbColors || info.bi_size != 40 || info.bi_planes != 1 ||
        info.bi_bit_count != 24 || info.bi_compression != 0 || info.bi_width <= 0 ||
        info.bi_height == 0) {
      return 0;
    }
    std::size_t rows = static_cast<std::size_t>(std::abs(std::int64_t{info.bi_height}));
    std::size_t stride = (static_cast<std::size_t>(info.bi_width) * 3 + 3) / 4 * 4;
    if (bits.size() < stride * rows || sx < 0 || sy < 0 || sw <= 0 || sh <= 0 ||
        sx + sw > info.bi_width || std::size_t(sy + sh) > rows) {
      return 0;
    }
    std::size_t cx = std::size_t(sx + sw / 2), cy = std::size_t(sy + sh / 2);
    std::size_t row = info.bi_height < 0 ? cy : rows - 1 - cy;
    const std::uint8_t* px = bits.data() + row * stride + cx * 3;
    doc_.pages.back().draws.push_back(
        {x, y, w, h, sw, sh, mode_, rop, fmt::format("{:02x}{:02x}{:02x}", px[2], px[1], px[0])});
    return sh;
  }

 private:
  SpoolFolderSpooler& spooler_;
  std::string printer_;
  PrintDevice dev_;
  int orientation_;
  int mode_ = kBlackOnWhite;
  bool in_doc_ = false;
  bool page_open_ = false;
  PrintedDocument doc_;
};

Result<Bytes> SpoolFolderSpooler::PrinterDevMode(std::string_view printer) {
  auto wide = UTF16FromUTF8(printer);
  if (!wide) return Unexpected(wide.error());
  auto p = Printer(printer);
  if (!p) return Unexpected(Error("OpenPrinterW: The printer name is invalid."));
  PrintDevice d = Device(printer);
  if (d.devmode_size == 0) return Unexpected(Error("DocumentPropertiesW: no DEVMODE"));
  Bytes dm(d.devmode_size, 0);
  // dmDeviceName (32 units), dmSize, dmFields and dmOrientation, as far as the buffer holds them.
  std::size_t name_bytes = std::min<std::size_t>({wide->size() - 2, 62, dm.size()});
  std::copy_n(wide->begin(), name_bytes, dm.begin());
  if (dm.size() >= 70)
    writeLE(dm, 68, 2, static_cast<std::uint32_t>(std::min<std::size_t>(dm.size(), 220)));
  SetDevModeOrientation(dm, d.orientation);
  return dm;
}

Result<std::unique_ptr<PrintDC>> SpoolFolderSpooler::CreatePrintDC(std::string_view printer,
                                                                   const Bytes* devmode) {
  auto wide = UTF16FromUTF8(printer);
  if (!wide) return Unexpected(wide.error());
  auto p = Printer(printer);
  if (!p || (p->print_user && *p->print_user != static_cast<UserID>(::getuid()))) {
    return std::unique_ptr<PrintDC>();
  }
  PrintDevice d = Device(printer);
  int orientation = devmode ? DevModeOrientation(*devmode, d.orientation) : d.orientation;
  return std::unique_ptr<PrintDC>(new DC(*this, p->name, d, orientation));
}

void SpoolFolderSpooler::SetPrintDevice(std::string_view printer, const PrintDevice& d) {
  withState(true, [&](State& s) {
    std::erase_if(s.devices, [&](const auto& e) { return sameName(e.first, printer); });
    s.devices.emplace_back(std::string(printer), d);
  });
}

PrintDevice SpoolFolderSpooler::Device(std::string_view printer) {
  return withState(false, [&](State& s) { return s.Device(printer); });
}

void SpoolFolderSpooler::recordDocument(const PrintedDocument& doc) {
  nlohmann::json pages = nlohmann::json::array();
  for (const auto& p : doc.pages) {
    nlohmann::json draws = nlohmann::json::array();
    for (const auto& d : p.draws) {
      draws.push_back({{"x", d.x},
                       {"y", d.y},
                       {"width", d.width},
                       {"height", d.height},
                       {"source_width", d.source_width},
                       {"source_height", d.source_height},
                       {"stretch_mode", d.stretch_mode},
                       {"rop", d.rop},
                       {"centre", d.centre}});
    }
    pages.push_back({{"orientation", p.orientation},
                     {"width", p.width},
                     {"height", p.height},
                     {"draws", draws}});
  }
  nlohmann::json j{
      {"printer", doc.printer}, {"document", doc.name}, {"user", doc.user}, {"pages", pages}};
  withState(true, [&](State& s) {
    fs::path folder = dir_ / "printed";
    (void)MakeDirs(folder, 0755);
    (void)WriteFileAtomic(folder / fmt::format("job-{:06d}.json", s.next_job++), j.dump(), 0644);
  });
}

std::vector<PrintedDocument> SpoolFolderSpooler::PrintedDocuments() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "printed", ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("job-") && n.ends_with(".json")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<PrintedDocument> out;
  for (const auto& f : files) {
    auto text = ReadFileLimited(f, 64 << 20);
    if (!text) continue;
    auto j = ParseJson(*text);
    if (!j || !j->is_object()) continue;
    try {
      PrintedDocument doc{
          j->value("printer", ""), j->value("document", ""), j->value("user", UserID{0}), {}};
      for (const auto& p : j->value("pages", nlohmann::json::array())) {
        PrintedPage page{p.value("orientation", 0), p.value("width", 0), p.value("height", 0), {}};
        for (const auto& d : p.value("draws", nlohmann::json::array())) {
          page.draws.push_back({d.value("x", 0), d.value("y", 0), d.value("width", 0),
                                d.value("height", 0), d.value("source_width", 0),
                                d.value("source_height", 0), d.value("stretch_mode", 0),
                                d.value("rop", 0u), d.value("centre", "")});
        }
        doc.pages.push_back(std::move(page));
      }
      out.push_back(std::move(doc));
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

PrintSpooler& SystemSpooler() {
  static SpoolFolderSpooler* s = [] {
    auto dir = Getenv("QEL_SPOOLER_DIR");
    return new SpoolFolderSpooler(dir && !dir->empty() ? fs::path(*dir) : PlatformRoot() / "spool");
  }();
  return *s;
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
