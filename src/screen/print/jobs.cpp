#include "screen/print/jobs.h"

#include <zip.h>

#include <algorithm>
#include <cctype>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/folderhandle.h"
#include "platform/printing.h"
#include "screen/print/queues.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

namespace {

constexpr std::string_view kPrepareFailed = "не удалось подготовить документ к печати";
constexpr std::size_t kMaxJobRecordBytes = 64 << 10;
constexpr std::size_t kMaxTicketBytes = 262144;

std::atomic<std::uint32_t> g_job_seq{0};

// White space runs as one blank, trimmed.
std::string squeeze(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The first n characters (code points) of UTF-8 text.
std::string firstChars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string cutBytes(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

int clampCopies(long long n) {
  if (n <= 0) return 1;
  if (n >= 100) return 99;
  return static_cast<int>(n);
}

bool isPageName(std::string_view n) {
  return n.size() > 9 && n.starts_with("page-") && n.ends_with(".jpg");
}

}  // namespace

std::uint32_t nextPrintJobID() {
  return ++g_job_seq;
}

Error defaultUserCommand(const Context& ctx, const platform::Command& cmd) {
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  platform::ProcessRunner runner;
  auto r = runner.Run(tctx, cmd);
  cancel();
  if (r.ok()) return {};
  return Error(clipPrintErr(r.output, r.err));
}

std::string clipPrintErr(std::string_view output, const Error& err) {
  std::string s = squeeze(output);
  if (s.empty() && err) s = squeeze(err.Message());
  return firstChars(s, 160);
}

std::string printFailText(std::string_view detail) {
  std::string d = squeeze(detail);
  if (d.empty()) return std::string(kPrepareFailed);
  return clipPrintErr(std::string(kPrepareFailed) + ": " + d, {});
}

int xpsJobCopies(int fd) {
  int zerr = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &zerr);
  if (!z) {
    platform::CloseDescriptor(fd);
    return 1;
  }
  static const RE2 re("(?i)JobCopiesAllDocuments[^0-9]{0,80}?([0-9]{1,3})");
  int result = 1;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string name = ToLowerASCII(raw);
    if (name.find("printticket") == std::string::npos && !name.ends_with("_pt.xml") &&
        name.find("/metadata/") == std::string::npos) {
      continue;
    }
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    std::string text(kMaxTicketBytes, '\0');
    std::size_t got = 0;
    bool bad = false;
    while (got < text.size()) {
      zip_int64_t r = zip_fread(f, text.data() + got, text.size() - got);
      if (r < 0) {
        bad = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    zip_fclose(f);
    if (bad) continue;
    text.resize(got);
    std::string digits;
    if (RE2::PartialMatch(text, re, &digits)) {
      result = clampCopies(std::stoll(digits));
      break;
    }
  }
  zip_discard(z);
  return result;
}

Bytes encodePrintPage(std::uint32_t job, std::uint16_t page, std::uint16_t pages,
                      std::uint32_t offset, std::uint32_t total, std::string_view printer,
                      ByteView chunk, std::optional<std::uint16_t> copies) {
  if (printer.size() > static_cast<std::size_t>(MaxPrinterNameBytes)) {
    printer = printer.substr(0, MaxPrinterNameBytes);
  }
  Bytes b;
  b.reserve(20 + printer.size() + chunk.size());
  PutU32(b, job);
  PutU16(b, page);
  PutU16(b, pages);
  PutU32(b, offset);
  PutU32(b, total);
  PutU16(b, static_cast<std::uint16_t>(printer.size()));
  PutBytes(b, printer);
  PutBytes(b, chunk);
  if (copies) PutU16(b, *copies);
  return b;
}

void sendPrintPage(const PrintWriteFunc& write, std::uint32_t job, std::uint16_t page,
                   std::uint16_t pages, std::string_view printer, ByteView jpeg, int copies) {
  const std::size_t total = jpeg.size();
  std::size_t off = 0;
  do {
    std::size_t n = std::min<std::size_t>(PrintPageChunk, total - off);
    bool last = off + n >= total;
    std::optional<std::uint16_t> c;
    if (last) c = static_cast<std::uint16_t>(clampCopies(copies));
    (void)write(MsgPrintPage, encodePrintPage(job, page, pages, static_cast<std::uint32_t>(off),
                                              static_cast<std::uint32_t>(total), printer,
                                              jpeg.subspan(off, n), c));
    off += n;
  } while (off < total);
}

PrintJobs::PrintJobs(PrintJobsOptions o)
    : o_(std::move(o)),
      as_user_(static_cast<bool>(o_.user_command)),
      clock_(o_.clock ? *o_.clock : RealClock()),
      log_(o_.log ? *o_.log : DefaultLogger()) {
  if (!o_.user_command) o_.user_command = defaultUserCommand;
  if (!o_.fanout) o_.fanout = [](const auto&) {};
}

void PrintJobs::Scan() {
  collectXpsPorts();
  deliverReadyJobs();
}

void PrintJobs::Watch(const Context& ctx, Duration every) {
  log_.Info("print watch", {{"root", (o_.root / sessionPrintFolder(o_.session)).string()}});
  while (!ctx.Done()) {
    try {
      Scan();
    } catch (const std::exception& e) {
      log_.Error("print watch", {{"err", e.what()}});
    }
    if (!clock_.SleepUntilSignal(every, ctx.DoneSignal())) return;
  }
}

std::optional<platform::FolderHandle> PrintJobs::exchange() {
  auto dir = platform::FolderHandle::Open(o_.root / sessionPrintFolder(o_.session));
  if (!dir) return std::nullopt;
  return *dir;
}

bool PrintJobs::notePrint(const std::string& key) {
  std::lock_guard lk(note_mu_);
  auto now = clock_.Now();
  auto it = note_at_.find(key);
  if (it != note_at_.end() && now - it->second < std::chrono::seconds(10)) return false;
  note_at_[key] = now;
  return true;
}

std::string PrintJobs::jobName() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch())
          .count();
  if (ns <= last_job_ns_) ns = last_job_ns_ + 1;
  last_job_ns_ = ns;
  return fmt::format("job-{}", ns);
}

void PrintJobs::collectXpsPorts() {
  auto dir = exchange();
  auto ports = platform::FolderHandle::Open(o_.root / sessionPortsFolder(o_.session));
  if (!dir || !ports) return;
  auto entries = ports->List();
  if (!entries) return;
  std::string listing;
  for (const auto& e : *entries) {
    if (e.modified == WallTime{}) continue;
    listing += fmt::format("{} {} {:%Y-%m-%dT%H:%M:%SZ}\n", e.name, e.size,
                           fmt::gmtime(std::chrono::system_clock::to_time_t(e.modified)));
  }
  (void)dir->WriteNew("ports.txt", listing, 0644);

  const WallTime now = clock_.WallNow();
  for (const auto& e : *entries) {
    if (!ToLowerASCII(e.name).ends_with(".xps")) continue;
    if (!e.regular || e.size < kMinPortFileBytes || now - e.modified < o_.quiet) continue;
    std::string take = e.name + ".take";
    if (Error err = ports->Rename(e.name, take)) {
      if (notePrint("rename:" + e.name)) {
        log_.Warn("print xps rename",
                  {{"name", e.name}, {"bytes", e.size}, {"err", err.Message()}});
      }
      continue;
    }
    std::string printer = e.name.substr(0, e.name.rfind('.'));
    log_.Info("print xps file", {{"printer", printer}, {"bytes", e.size}});
    if (Error err = rasterXps(*ports, take, printer)) {
      log_.Error("print xps", {{"printer", printer}, {"err", err.Message()}});
      writeFailedPrintJob(printer, err.Message());
    }
    (void)ports->Remove(take);
  }
}

Error PrintJobs::rasterXps(const platform::FolderHandle& ports, const std::string& take,
                           const std::string& printer) {
  auto dir = exchange();
  if (!dir) return Error("print folder missing");
  // The raster folder, removed however this ends: in the print folder and the session user's
  // when the renderer runs as that user; else a private one of this process, so that nothing the
  // user places can redirect what a renderer with this process's rights reads or writes.
  Result<platform::FolderHandle> raster = Unexpected(Error());
  std::function<void()> removeRaster;
  if (as_user_) {
    auto suffix =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch())
            .count();
    std::string rname;
    for (int i = 0; i < 8; ++i) {
      rname = fmt::format("xps{}-{}", suffix, i);
      raster = dir->MakeSub(rname, 0700, true);
      if (raster) break;
    }
    if (!raster) return raster.error();
    (void)raster->Protect(o_.user, 0700);
    removeRaster = [d = *dir, rname] { (void)d.RemoveAll(rname); };
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-xps-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Errorf("mkdtemp: {}", std::strerror(errno));
    std::filesystem::path p = tmpl;
    removeRaster = [p] {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    };
    raster = platform::FolderHandle::Open(p);
    if (!raster) {
      removeRaster();
      return raster.error();
    }
  }
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{removeRaster};

  // The document to render: a copy from the archive's first entry on.
  auto head = ports.ReadHead(take, 65536);
  if (!head) return head.error();
  std::size_t at = head->find(std::string_view("PK\x03\x04", 4));
  if (at == std::string::npos) {
    std::string hex;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, head->size()); ++i) {
      hex += fmt::format("{:02x}", static_cast<unsigned char>((*head)[i]));
    }
    return Errorf("файл печати не XPS ({})", hex);
  }
  if (Error err = ports.CopyTo(take, static_cast<std::int64_t>(at), *raster, "job.xps",
                               kMaxXpsBytes, 0644)) {
    return err;
  }
  int copies = 1;
  if (auto fd = raster->OpenRead("job.xps")) copies = xpsJobCopies(*fd);

  // Rendering, as the session user.
  auto cmd = platform::XpsRasterCommand(raster->path() / "job.xps", raster->path(), kMaxPrintPages);
  Error run = o_.user_command(Context::Background(), cmd);
  if (auto why = raster->ReadFile("error.txt", kMaxJobRecordBytes)) {
    if (!squeeze(*why).empty()) return Error(clipPrintErr(*why, {}));
  }
  if (run) return run;
  if (Error err = platform::CollectXpsPages(*raster)) return err;

  auto entries = raster->List();
  if (!entries) return entries.error();
  std::vector<std::string> pages;
  for (const auto& e : *entries)
    if (isPageName(e.name) && e.regular) pages.push_back(e.name);
  if (pages.empty()) return Error("нет страниц");
  if (pages.size() > static_cast<std::size_t>(kMaxPrintPages)) pages.resize(kMaxPrintPages);

  std::string jname = jobName();
  auto job = dir->MakeSub(jname, 0755, true);
  if (!job) return job.error();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string to = fmt::format("page-{:03d}.jpg", i + 1);
    if (!raster->RenameTo(pages[i], *job, to)) continue;
    if (Error err = raster->CopyTo(pages[i], 0, *job, to, kMaxPrintJobBytes, 0644)) return err;
  }
  nlohmann::ordered_json j;
  j["printer"] = printer;
  j["document"] = "";
  j["pages"] = static_cast<int>(pages.size());
  if (copies != 0) j["copies"] = copies;
  if (Error err = job->WriteNew("job.json", j.dump() + "\n", 0644)) return err;
  log_.Info("print xps pages",
            {{"printer", printer}, {"pages", static_cast<int>(pages.size())}, {"copies", copies}});
  (void)dir->WriteNew("last-ok.txt", fmt::format("pages={} copies={}", pages.size(), copies), 0644);
  return {};
}

void PrintJobs::writeFailedPrintJob(const std::string& printer, const std::string& reason) {
  auto dir = exchange();
  if (!dir) return;
  auto job = dir->MakeSub(jobName(), 0755, true);
  if (!job) return;
  std::string text = clipPrintErr("", Error(reason));
  nlohmann::ordered_json j;
  j["printer"] = printer;
  j["document"] = text;
  j["pages"] = 0;
  (void)job->WriteNew("job.json", j.dump(), 0644);
  (void)dir->WriteNew("last-error.txt", text, 0644);
}

void PrintJobs::deliverReadyJobs() {
  auto dir = exchange();
  if (!dir) return;
  auto entries = dir->List();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    auto sub = dir->Sub(e.name);
    if (!sub || !sub->Stat("job.json")) continue;
    deliverPrintJob(e.name);
  }
}

void PrintJobs::deliverPrintJob(const std::string& name) {
  auto dir = exchange();
  if (!dir) return;
  std::string taken = name + ".take";
  if (dir->Rename(name, taken)) return;
  struct cleanup {
    const platform::FolderHandle& d;
    std::string n;
    ~cleanup() { (void)d.RemoveAll(n); }
  } done{*dir, taken};
  auto job = dir->Sub(taken);
  if (!job) return;
  if (job->Stat("sent")) return;
  auto text = job->ReadFile("job.json", kMaxJobRecordBytes);
  if (!text) return;
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return;
  std::string printer, document;
  int pages = 0, copies = 0;
  try {
    printer = j->value("printer", "");
    document = j->value("document", "");
    pages = j->value("pages", 0);
    copies = j->value("copies", 0);
  } catch (const std::exception&) {
    return;
  }
  if (!isRedirectQueue(printer)) return;
  std::string viewer = printer.substr(0, printer.size() - kRedirectSuffix.size());
  if (viewer.empty()) return;

  if (pages <= 0) {
    Bytes st = EncodePrintStatus(true, true, cutBytes(printFailText(document), 400));
    o_.fanout([&](const PrintWriteFunc& w) { (void)w(MsgPrintStatus, st); });
    return;
  }
  pages = std::min(pages, kMaxPrintPages);
  std::vector<std::string> pictures;
  std::size_t sum = 0;
  for (int p = 1; p <= pages; ++p) {
    auto pic = job->ReadFile(fmt::format("page-{:03d}.jpg", p), kMaxPrintJobBytes - sum);
    if (!pic) {
      if (Is(pic.error(), ErrFileTooLarge)) break;
      continue;
    }
    if (pic->empty()) continue;
    sum += pic->size();
    pictures.push_back(std::move(*pic));
  }
  if (pictures.empty()) {
    Bytes st = EncodePrintStatus(true, true, kPrepareFailed);
    o_.fanout([&](const PrintWriteFunc& w) { (void)w(MsgPrintStatus, st); });
    return;
  }
  const int c = clampCopies(copies);
  const std::uint32_t id = nextPrintJobID();
  const auto count = static_cast<std::uint16_t>(pictures.size());
  o_.fanout([&](const PrintWriteFunc& w) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      sendPrintPage(w, id, static_cast<std::uint16_t>(i + 1), count, viewer, AsBytes(pictures[i]),
                    c);
    }
  });
  (void)job->WriteNew("sent", "1", 0644);
}

}  // namespace qel::screen
