#include "screen/files/filestream.h"

#include <algorithm>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 262144;
constexpr Duration kAckWait = std::chrono::seconds(60);
constexpr std::size_t kReasonBytes = 512;
constexpr std::size_t kNameBytes = 512;

std::string nameAt(ByteView p, std::size_t off) {
  if (p.size() < off + 2) return {};
  std::size_t n = std::min<std::size_t>(GetU16(p, off), p.size() - off - 2);
  return std::string(reinterpret_cast<const char*>(p.data()) + off + 2, n);
}

struct uploadRequest {
  std::uint8_t dir = 0;
  std::uint32_t id = 0;
  std::int64_t size = 0;
  std::string name;
  bool toClipboard = false;
};

uploadRequest decodeUpload(ByteView p) {
  uploadRequest m;
  if (p.size() < 15) return m;
  m.dir = p[0];
  m.id = GetU32(p, 1);
  m.size = static_cast<std::int64_t>(GetU64(p, 5));
  std::size_t n = std::min<std::size_t>(GetU16(p, 13), p.size() - 15);
  m.name.assign(reinterpret_cast<const char*>(p.data()) + 15, n);
  m.toClipboard = p.size() > 15 + n && p[15 + n] == 1;
  return m;
}

}  // namespace

fileStream::fileStream(fileStreamDeps deps, TransferRulesPtr rules)
    : deps_(std::move(deps)),
      xfer_(std::move(rules), deps_.transferDir.empty() ? transferFolder() : deps_.transferDir),
      browse_(deps_.drives) {}

void fileStream::reply(std::uint32_t id, std::uint8_t status, std::string_view reason) {
  if (reason.size() > kReasonBytes) reason = reason.substr(0, kReasonBytes);
  Bytes b;
  PutU32(b, id);
  PutU8(b, status);
  PutU16(b, static_cast<std::uint16_t>(reason.size()));
  PutBytes(b, reason);
  (void)deps_.write(MsgFileAck, b);
}

void fileStream::failed(std::uint32_t id, std::uint8_t status, const Error& err) {
  {
    std::lock_guard lk(clipMu_);
    clipWant_.erase(id);
  }
  reply(id, status, err.Message());
}

void fileStream::completed(std::uint32_t id, const fs::path& saved) {
  bool clip;
  {
    std::lock_guard lk(clipMu_);
    clip = clipWant_.erase(id) > 0;
  }
  if (clip && deps_.queueClip) deps_.queueClip(saved);
  reply(id, FileAckDone, saved.filename().string());
}

void fileStream::Handle(std::uint8_t type, ByteView p) {
  switch (type) {
    case MsgFileMeta:
    case MsgFilePut:
      upload(type, p);
      break;
    case MsgFileChunk:
      chunk(p);
      break;
    case MsgFileAck:
      ack(p);
      break;
    case MsgFileListReq: {
      std::vector<FileListEntry> list;
      if (xfer_.Policy()->AllowsDownload()) list = xfer_.List();
      (void)deps_.write(MsgFileList, EncodeFileList(list));
      break;
    }
    case MsgFileGet: {
      std::string name = nameAt(p, 0);
      if (name.empty() || !xfer_.Policy()->AllowsDownload()) break;
      deps_.go("download", [this, name] { streamDownload(name); });
      break;
    }
    case MsgFileTake:
      take(p);
      break;
    case MsgFileBrowse: {
      std::uint8_t kind = p.size() >= 3 ? p[0] : 0;
      std::string name = p.size() >= 3 ? nameAt(p, 1) : std::string();
      auto [title, entries] = browse_.Go(kind, name);
      (void)deps_.write(MsgFileDir,
                        EncodeFileDir(title, entries, browse_.note().cut, browse_.note().error));
      break;
    }
    case MsgFileFetch: {
      auto f = browse_.file(nameAt(p, 0));
      if (!f || !xfer_.Policy()->AllowsDownload()) break;
      deps_.go("download", [this, one = *f] { streamCopied({one}); });
      break;
    }
    default:
      break;
  }
}

void fileStream::upload(std::uint8_t type, ByteView p) {
  auto m = decodeUpload(p);
  if (m.dir != FileToHost) {
    reply(m.id, FileAckDeny, "direction not supported");
    return;
  }
  fs::path dir;
  bool clip = false;
  if (type == MsgFilePut) {
    auto folder = browse_.nativeFolder();
    if (!folder) {
      reply(m.id, FileAckDeny, "откройте папку на удалённом ПК");
      return;
    }
    dir = *folder;
  } else if (m.toClipboard) {
    dir = deps_.holdDir();
    clip = true;
  }
  auto path = xfer_.BeginIn(m.id, m.size, m.name, dir);
  if (!path) {
    // A file-system failure is told to the viewer by the file's name; the log keeps the host's
    // own error with its path.
    if (path.error().Cause())
      deps_.log.Warn("file transfer refused",
                     {{"id", m.id}, {"name", m.name}, {"err", path.error().Cause()}});
    reply(m.id, FileAckDeny, path.error().Message());
    return;
  }
  if (clip) {
    std::lock_guard lk(clipMu_);
    clipWant_.insert(m.id);
  }
  deps_.log.Info("file transfer accepted",
                 {{"id", m.id}, {"name", path->filename().string()}, {"size", m.size}});
  if (m.size > 0) {
    reply(m.id, FileAckAccept, "");
    return;
  }
  auto saved = xfer_.Finish(m.id);
  if (!saved) {
    failed(m.id, FileAckError, saved.error());
    return;
  }
  completed(m.id, *saved);
}

void fileStream::chunk(ByteView p) {
  std::uint32_t id = 0;
  std::int64_t offset = 0;
  ByteView data;
  if (p.size() >= 12) {
    id = GetU32(p, 0);
    offset = static_cast<std::int64_t>(GetU64(p, 4));
    data = p.subspan(12);
  }
  auto done = xfer_.WriteChunk(id, offset, data);
  if (!done) {
    {
      std::lock_guard lk(clipMu_);
      clipWant_.erase(id);
    }
    xfer_.Abort();
    if (done.error().Cause())
      deps_.log.Warn("file transfer failed", {{"id", id}, {"err", done.error().Cause()}});
    reply(id, FileAckError, done.error().Message());
    return;
  }
  if (!*done) {
    reply(id, FileAckChunk, "");
    return;
  }
  auto saved = xfer_.Finish(id);
  if (!saved) {
    if (saved.error().Cause())
      deps_.log.Warn("file transfer failed", {{"id", id}, {"err", saved.error().Cause()}});
    failed(id, FileAckError, saved.error());
    return;
  }
  deps_.log.Info("file transfer complete", {{"id", id}, {"name", saved->filename().string()}});
  completed(id, *saved);
}

void fileStream::ack(ByteView p) {
  fileAck a;
  if (p.size() < 7) {
    a.id = p.size() >= 4 ? GetU32(p, 0) : 0;
    a.status = FileAckError;
    a.reason = "short ack";
  } else {
    a.id = GetU32(p, 0);
    a.status = p[4];
    a.reason = nameAt(p, 5);
  }
  std::lock_guard lk(outMu_);
  if (outAckCh_ && a.id == outID_) outAckCh_->TrySend(std::move(a));
}

void fileStream::take(ByteView p) {
  std::uint8_t accept = 0;
  std::uint32_t gen = 0;
  if (p.size() >= 5) {
    accept = p[0];
    gen = GetU32(p, 1);
  }
  std::vector<copiedFile> files;
  {
    std::lock_guard lk(offerMu_);
    if (gen != offerGen_) return;
    if (accept == 1) files = currentOffer_;
    currentOffer_.clear();
  }
  if (files.empty() || !xfer_.Policy()->AllowsDownload()) return;
  deps_.go("download", [this, files = std::move(files)] { streamCopied(files); });
}

void fileStream::publishOffer(std::vector<copiedFile> files) {
  std::uint32_t gen;
  std::vector<FileListEntry> list;
  {
    std::lock_guard lk(offerMu_);
    offerGen_ = offerGen_ == UINT32_MAX ? 1 : offerGen_ + 1;
    gen = offerGen_;
    for (const auto& f : files) list.push_back({f.name, f.size});
    currentOffer_ = std::move(files);
  }
  (void)deps_.write(MsgFileOffer, EncodeFileOffer(gen, list));
}

bool fileStream::clearOffer() {
  std::lock_guard lk(offerMu_);
  if (currentOffer_.empty()) return false;
  currentOffer_.clear();
  return true;
}

void fileStream::clearOutbound(std::uint32_t id) {
  std::lock_guard lk(outMu_);
  if (outID_ != id) return;
  outID_ = 0;
  outAckCh_.reset();
}

Error fileStream::waitOutAck(Chan<fileAck>& queue, std::uint32_t id,
                             std::initializer_list<int> wanted) {
  Clock& clock = deps_.clock ? *deps_.clock : RealClock();
  Signal timer = clock.After(kAckWait);
  while (true) {
    std::optional<fileAck> got;
    bool timedOut = false, ended = false;
    Select()
        .Recv(queue, [&](std::optional<fileAck> a) { got = std::move(a); })
        .Wait(timer, [&] { timedOut = true; })
        .Done(deps_.ctx, [&] { ended = true; })
        .Run();
    if (ended) return deps_.ctx.Err();
    if (timedOut) return Error("timeout waiting for viewer ack");
    if (!got) return Error("timeout waiting for viewer ack");
    if (got->id != id) continue;
    if (got->status == FileAckDeny || got->status == FileAckError)
      return Error(got->reason.empty() ? std::string("viewer denied transfer") : got->reason);
    if (std::find(wanted.begin(), wanted.end(), got->status) != wanted.end()) return {};
  }
}

Error fileStream::streamReader(std::unique_ptr<hostFile> file, const std::string& name_in,
                               std::int64_t size) {
  std::uint32_t id;
  Chan<fileAck> queue(8);
  {
    std::lock_guard lk(outMu_);
    id = nextOutID_;
    nextOutID_ = nextOutID_ == UINT32_MAX ? 1 : nextOutID_ + 1;
    outID_ = id;
    outAckCh_ = queue;
  }
  struct release {
    fileStream* s;
    std::uint32_t id;
    ~release() { s->clearOutbound(id); }
  } guard{this, id};

  std::string name = name_in.size() > kNameBytes ? name_in.substr(0, kNameBytes) : name_in;
  Bytes meta;
  PutU8(meta, FileToViewer);
  PutU32(meta, id);
  PutU64(meta, static_cast<std::uint64_t>(size));
  PutU16(meta, static_cast<std::uint16_t>(name.size()));
  PutBytes(meta, name);
  if (Error err = deps_.write(MsgFileMeta, meta)) return err;

  if (size == 0) {
    if (Error err = waitOutAck(queue, id, {FileAckDone, FileAckAccept})) return err;
    deps_.log.Info("file download complete", {{"id", id}, {"name", name}, {"size", 0}});
    return {};
  }
  if (Error err = waitOutAck(queue, id, {FileAckAccept})) {
    deps_.log.Info("file download not accepted", {{"id", id}, {"err", err}});
    return err;
  }
  Bytes buf(kChunk);
  std::int64_t offset = 0;
  while (offset < size) {
    auto n = file->Read(buf);
    if (!n) {
      deps_.log.Info("file download read", {{"id", id}, {"err", n.error()}});
      return n.error();
    }
    if (*n == 0) break;
    Bytes msg;
    msg.reserve(12 + *n);
    PutU32(msg, id);
    PutU64(msg, static_cast<std::uint64_t>(offset));
    msg.insert(msg.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (Error err = deps_.write(MsgFileChunk, msg)) return err;
    offset += static_cast<std::int64_t>(*n);
    if (offset >= size) {
      if (Error err = waitOutAck(queue, id, {FileAckDone, FileAckChunk})) {
        deps_.log.Info("file download finish ack", {{"id", id}, {"err", err}});
        return err;
      }
      break;
    }
    if (Error err = waitOutAck(queue, id, {FileAckChunk})) {
      deps_.log.Info("file download chunk ack", {{"id", id}, {"err", err}});
      return err;
    }
  }
  deps_.log.Info("file download complete", {{"id", id}, {"name", name}, {"size", size}});
  return {};
}

void fileStream::streamDownload(const std::string& name) {
  std::unique_lock lk(downloadMu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    deps_.log.Info("file download busy", {{"name", name}});
    return;
  }
  auto f = xfer_.OpenDownload(name);
  if (!f) {
    deps_.log.Info("file download denied", {{"name", name}, {"err", f.error()}});
    return;
  }
  (void)streamReader(std::move(f->file), f->name, f->size);
}

void fileStream::streamCopied(const std::vector<copiedFile>& files) {
  std::unique_lock lk(downloadMu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    deps_.log.Info("file download busy", {{"name", "clipboard"}});
    return;
  }
  for (const auto& c : files) {
    auto policy = xfer_.Policy();
    auto f = openCopiedFile(c.path, c.size, *policy);
    if (!f) {
      deps_.log.Info("copied file skipped", {{"name", c.name}, {"err", f.error()}});
      continue;
    }
    if (streamReader(std::move(f->file), f->name, f->size)) return;
  }
}

}  // namespace qel::screen
