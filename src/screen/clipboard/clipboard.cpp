#include "screen/clipboard/clipboard.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "platform/utf16.h"
#include "screen/files/filestream.h"
#include "screen/protocol/types.h"

namespace qel::screen {

namespace fs = std::filesystem;

namespace {

constexpr Duration kReadWait = std::chrono::milliseconds(80);
constexpr Duration kFilesWait = std::chrono::seconds(3);
constexpr Duration kOpenRetry = std::chrono::milliseconds(50);
constexpr std::size_t kMaxTextBlock = 524292;
constexpr std::size_t kMaxDropNames = 50;
constexpr std::size_t kMaxDropName = 32768;
constexpr std::uint32_t kDropEffectCopyLink = 5;

// ---- snapshot store

struct store {
  std::mutex mu;  // userClipMu
  ClipboardSnap snap;
  bool on = false;
  std::atomic<bool> required{false};
  ClipboardPlacer placer;
};
store& userClip() {
  static store s;
  return s;
}

struct closer {
  platform::Clipboard& cb;
  ~closer() { cb.Close(); }
};

std::string cleanLower(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return ToLowerASCII(s);
}

}  // namespace

// ---- snapshots

std::string EncodeClipboardSnap(const ClipboardSnap& s) {
  nlohmann::ordered_json j;
  j["seq"] = s.Seq;
  if (!s.Files.empty()) j["files"] = s.Files;
  if (!s.Text.empty()) j["text"] = s.Text;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ClipboardSnap> DecodeClipboardSnap(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ClipboardSnap s;
  for (auto& [k, v] : j.items()) {
    std::string key = ToLowerASCII(k);
    if (key == "seq" && v.is_number_unsigned()) s.Seq = v.get<std::uint32_t>();
    if (key == "files" && v.is_array()) {
      for (auto& f : v)
        if (f.is_string()) s.Files.push_back(f.get<std::string>());
    }
    if (key == "text" && v.is_string()) s.Text = v.get<std::string>();
  }
  return s;
}

// ---- platform access

Error openClipboardFor(platform::Clipboard& cb, Duration wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    Error err = cb.Open();
    if (!err) return {};
    if (std::chrono::steady_clock::now() >= until) return err;
    std::this_thread::sleep_for(kOpenRetry);
  }
}

Result<std::string> GetClipboardUTF8(platform::Clipboard& cb) {
  if (!cb.IsFormatAvailable(platform::kCfUnicodeText)) return std::string();
  if (Error err = openClipboardFor(cb, kReadWait)) return Unexpected(err);
  closer c{cb};
  auto data = cb.GetData(platform::kCfUnicodeText);
  if (!data) return Unexpected(data.error());
  std::size_t size = data->size();
  if (size == 0 || size > kMaxTextBlock) size = kMaxTextBlock;
  return platform::UTF8FromUTF16(ByteView(*data).first(std::min(size, data->size())), 0, size / 2,
                                 nullptr);
}

Error SetClipboardUTF8(platform::Clipboard& cb, std::string_view text) {
  auto units = platform::UTF16FromUTF8(text);
  if (!units) return units.error();
  if (Error err = openClipboardFor(cb, kReadWait)) return err;
  closer c{cb};
  if (Error err = cb.Empty()) return err;
  return cb.SetData(platform::kCfUnicodeText, *units);
}

Result<Bytes> buildDropFiles(const std::vector<std::string>& paths) {
  Bytes body;
  bool any = false;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    auto u = platform::UTF16FromUTF8(p);
    if (!u) return Unexpected(u.error());
    body.insert(body.end(), u->begin(), u->end());
    any = true;
  }
  if (!any) return Unexpected(Error("empty clipboard"));
  body.push_back(0);
  body.push_back(0);
  Bytes out;
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le32(20);  // offset of the file list
  le32(0);   // drop point x
  le32(0);   // drop point y
  le32(0);   // non-client flag
  le32(1);   // wide names
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::string> parseDropFiles(ByteView block) {
  std::vector<std::string> out;
  if (block.size() < 20) return out;
  std::uint32_t off =
      block[0] | (block[1] << 8) | (block[2] << 16) | (static_cast<std::uint32_t>(block[3]) << 24);
  bool wide = block[16] != 0;
  if (!wide || off > block.size() || off % 2 != 0) return out;
  std::size_t i = off / 2, n = block.size() / 2;
  while (i < n && out.size() < kMaxDropNames) {
    std::size_t next = i;
    std::string name = platform::UTF8FromUTF16(block, i, kMaxDropName, &next);
    if (name.empty()) break;  // the list ends with an empty name
    out.push_back(std::move(name));
    i = next;
  }
  return out;
}

std::vector<std::string> ClipboardFiles(platform::Clipboard& cb) {
  if (!cb.IsFormatAvailable(platform::kCfHDrop)) return {};
  if (openClipboardFor(cb, kReadWait)) return {};
  closer c{cb};
  auto data = cb.GetData(platform::kCfHDrop);
  if (!data) return {};
  return parseDropFiles(*data);
}

Error SetClipboardFiles(platform::Clipboard& cb, const std::vector<std::string>& paths) {
  auto drop = buildDropFiles(paths);
  if (!drop) return drop.error();
  if (Error err = openClipboardFor(cb, kFilesWait)) return err;
  closer c{cb};
  if (Error err = cb.Empty()) return err;
  if (Error err = cb.SetData(platform::kCfHDrop, *drop)) return err;
  // The drop effect tells pasting programs to copy; its failure does not matter.
  if (auto fmt = cb.RegisterFormat("Preferred DropEffect")) {
    Bytes e{kDropEffectCopyLink, 0, 0, 0};
    (void)cb.SetData(*fmt, e);
  }
  return {};
}

// ---- modes

void RunClipboardWatch(platform::Clipboard& cb, Writer& out,
                       const std::function<bool(Duration)>& sleep) {
  constexpr Duration kPoll = std::chrono::milliseconds(300);
  bool first = true;
  std::uint32_t prev = 0;
  int misses = 0;
  while (true) {
    std::uint32_t r = cb.SequenceNumber();
    if (first || r != prev) {
      ClipboardSnap s;
      s.Seq = r;
      s.Files = ClipboardFiles(cb);
      if (s.Files.empty()) s.Text = GetClipboardUTF8(cb).value_or("");
      if (!first && s.Files.empty() && s.Text.empty() && misses < 4) {
        // The clipboard may be busy or still being filled: read the same change again.
        if (!sleep(kPoll)) return;
        ++misses;
        continue;
      }
      std::string line = EncodeClipboardSnap(s) + "\n";
      if (WriteAll(out, AsBytes(line))) return;
      misses = 0;
      first = false;
    }
    if (!sleep(kPoll)) return;
    prev = r;
  }
}

Error PlaceClipboardFile(platform::Clipboard& cb, const fs::path& list) {
  std::ifstream in(list, std::ios::binary);
  std::stringstream buf;
  bool ok = static_cast<bool>(in);
  if (ok) buf << in.rdbuf();
  in.close();
  std::error_code ec;
  fs::remove(list, ec);
  if (!ok) return Errorf("open {}: cannot read", list.string());
  std::vector<std::string> paths;
  std::string line;
  std::istringstream lines(buf.str());
  while (std::getline(lines, line, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(line);
  }
  return SetClipboardFiles(cb, paths);
}

// ---- store

void RequireUserClipboard() {
  userClip().required.store(true);
}

void NoteClipboardSnap(const ClipboardSnap& snap) {
  std::lock_guard lk(userClip().mu);
  userClip().snap = snap;
  userClip().on = true;
}

void SetClipboardPlacer(ClipboardPlacer fn) {
  if (!fn) return;
  std::lock_guard lk(userClip().mu);
  userClip().placer = std::move(fn);
}

std::pair<ClipboardSnap, bool> loadUserClipboard() {
  std::lock_guard lk(userClip().mu);
  return {userClip().snap, userClip().on};
}

void resetUserClipboardForTest() {
  std::lock_guard lk(userClip().mu);
  userClip().snap = {};
  userClip().on = false;
  userClip().required.store(false);
  userClip().placer = nullptr;
}

observedClipboard observeClipboard(platform::Clipboard& cb, std::optional<std::uint32_t> known) {
  auto [snap, on] = loadUserClipboard();
  observedClipboard o;
  if (on) {
    o.seq = snap.Seq;
    o.files = snap.Files;
    o.text = snap.Text;
    o.ready = true;
    return o;
  }
  if (userClip().required.load()) return o;
  o.ready = true;
  o.seq = cb.SequenceNumber();
  if (known && o.seq == *known) return o;
  o.files = ClipboardFiles(cb);
  if (!o.files.empty()) return o;
  auto t = GetClipboardUTF8(cb);
  if (t) {
    o.text = *t;
  } else {
    o.err = t.error();
  }
  return o;
}

bool pathsUnderDir(const std::vector<std::string>& paths, const fs::path& dir) {
  if (dir.empty() || paths.empty()) return false;
  std::string want = cleanLower(dir);
  for (const auto& p : paths) {
    if (cleanLower(fs::path(p).lexically_normal().parent_path()) != want) return false;
  }
  return true;
}

// ---- per stream

clipboardStream::clipboardStream(clipboardDeps deps) : deps_(std::move(deps)) {
  if (!deps_.holdDir) deps_.holdDir = clipboardHoldDir;
  // The clipboard as it was before the viewer came is never sent.
  lastClipSeq_ = deps_.clipboard->SequenceNumber();
}

void clipboardStream::resync() {
  std::lock_guard lk(mu_);
  auto [snap, on] = loadUserClipboard();
  lastClipSeq_ = on ? snap.Seq : deps_.clipboard->SequenceNumber();
}

bool clipboardStream::PlaceText(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(MaxClipboardBytes))
    text = text.substr(0, MaxClipboardBytes);
  if (text.empty()) return true;
  if (Error err = SetClipboardUTF8(*deps_.clipboard, text)) {
    deps_.log.Debug("set clipboard", {{"err", err}});
    return false;
  }
  std::lock_guard lk(mu_);
  auto [snap, on] = loadUserClipboard();
  lastClipSeq_ = on ? snap.Seq : deps_.clipboard->SequenceNumber();
  lastClipTxt_ = std::string(text);
  return true;
}

bool clipboardStream::tick() {
  std::uint32_t lastSeq;
  {
    std::lock_guard lk(mu_);
    lastSeq = lastClipSeq_;
  }
  // An unchanged sequence number ends the tick, so its content is not read every 400 ms (a
  // change of lastClipSeq meanwhile is looked at on the next tick).
  auto o = observeClipboard(*deps_.clipboard, lastSeq);
  if (o.ready && o.seq == lastSeq) return true;
  std::string lastTxt;
  {
    std::lock_guard lk(mu_);
    lastSeq = lastClipSeq_;
    lastTxt = lastClipTxt_;
  }
  if (!o.ready || o.seq == lastSeq) return true;
  std::uint32_t epoch = clipEpoch_.load();
  if (!o.files.empty()) {
    if (clipEpoch_.load() != epoch) {
      resync();
      return true;
    }
    {
      std::lock_guard lk(mu_);
      lastClipSeq_ = o.seq;
    }
    if (pathsUnderDir(o.files, deps_.holdDir())) return true;  // our own placed uploads
    std::vector<copiedFile> offer;
    auto policy = deps_.files->xfer().Policy();
    if (policy->AllowsDownload()) {
      std::vector<fs::path> paths(o.files.begin(), o.files.end());
      offer = describeCopied(paths, *policy);
    }
    deps_.files->publishOffer(std::move(offer));
    return true;
  }
  if (deps_.files->clearOffer()) deps_.files->publishOffer({});
  if (clipEpoch_.load() != epoch) {
    resync();
    return true;
  }
  if (o.err || o.text.empty() || o.text == lastTxt) {
    std::lock_guard lk(mu_);
    lastClipSeq_ = o.seq;
    return true;
  }
  {
    std::lock_guard lk(mu_);
    lastClipSeq_ = o.seq;
    lastClipTxt_ = o.text;
  }
  std::string_view text = o.text;
  if (text.size() > static_cast<std::size_t>(MaxClipboardBytes))
    text = text.substr(0, MaxClipboardBytes);
  return !deps_.write(MsgClipboard, AsBytes(text));
}

void clipboardStream::watchClipboard() {
  constexpr Duration kTick = std::chrono::milliseconds(400);
  // The ticks fall on the wake grid, with the program's other periodic wakes.
  PeriodicWake ticks(clock(), kTick);
  while (ticks.Wait(deps_.ctx.DoneSignal())) {
    if (!tick()) return;
  }
}

void clipboardStream::queueClip(const fs::path& path) {
  if (path.empty()) return;
  int g;
  {
    std::lock_guard lk(clipMu_);
    clipPaths_.push_back(path.string());
    g = ++clipGen_;
  }
  auto self = shared_from_this();
  clock().AfterFunc(std::chrono::milliseconds(600), [self, g] {
    // Placing may wait seconds for the clipboard: it runs on a task of its own, which may
    // outlive the stream.
    std::thread([self, g] { self->placeBatch(g); }).detach();
  });
}

void clipboardStream::placeBatch(int gen) {
  std::vector<std::string> batch;
  {
    std::lock_guard lk(clipMu_);
    if (clipGen_ != gen) return;
    batch.swap(clipPaths_);
  }
  if (batch.empty()) return;
  clipEpoch_.fetch_add(1);
  ClipboardPlacer placer;
  {
    std::lock_guard lk(userClip().mu);
    placer = userClip().placer;
  }
  Error err = placer ? placer(batch) : SetClipboardFiles(*deps_.clipboard, batch);
  if (err) {
    deps_.log.Info("clipboard files", {{"err", err}});
  } else {
    std::uint32_t seq = notePlacedClipboard();
    std::lock_guard lk(mu_);
    lastClipSeq_ = seq;
  }
  clipEpoch_.fetch_add(1);
}

std::uint32_t clipboardStream::notePlacedClipboard() {
  if (userClip().required.load()) {
    fs::path hold = deps_.holdDir();
    auto until = clock().Now() + std::chrono::seconds(1);
    while (clock().Now() < until) {
      auto [snap, on] = loadUserClipboard();
      if (on && pathsUnderDir(snap.Files, hold)) return snap.Seq;
      if (!clock().SleepUntilSignal(std::chrono::milliseconds(50), Signal())) break;
    }
    auto [snap, on] = loadUserClipboard();
    if (on) return snap.Seq;
  }
  return deps_.clipboard->SequenceNumber();
}

}  // namespace qel::screen
