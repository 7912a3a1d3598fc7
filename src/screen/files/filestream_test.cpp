#include "screen/files/filestream.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/fileutil.h"
#include "base/textwriter.h"
#include "screen/files/files_testing.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::FilesRoot;
using testing::Rules;

struct sent {
  std::uint8_t type = 0;
  Bytes payload;
};

Bytes uploadMsg(std::uint32_t id, std::int64_t size, std::string_view name, int clip = -1,
                std::uint8_t dir = FileToHost) {
  Bytes b;
  PutU8(b, dir);
  PutU32(b, id);
  PutU64(b, static_cast<std::uint64_t>(size));
  PutU16(b, static_cast<std::uint16_t>(name.size()));
  PutBytes(b, name);
  if (clip >= 0) PutU8(b, static_cast<std::uint8_t>(clip));
  return b;
}

Bytes chunkMsg(std::uint32_t id, std::int64_t offset, ByteView data) {
  Bytes b;
  PutU32(b, id);
  PutU64(b, static_cast<std::uint64_t>(offset));
  PutBytes(b, data);
  return b;
}

Bytes ackMsg(std::uint32_t id, std::uint8_t status, std::string_view reason = "") {
  Bytes b;
  PutU32(b, id);
  PutU8(b, status);
  PutU16(b, static_cast<std::uint16_t>(reason.size()));
  PutBytes(b, reason);
  return b;
}

Bytes nameMsg(std::string_view name, int kind = -1) {
  Bytes b;
  if (kind >= 0) PutU8(b, static_cast<std::uint8_t>(kind));
  PutU16(b, static_cast<std::uint16_t>(name.size()));
  PutBytes(b, name);
  return b;
}

struct ackReply {
  std::uint32_t id;
  std::uint8_t status;
  std::string reason;
};

ackReply decodeAck(const sent& m) {
  EXPECT_EQ(m.type, MsgFileAck);
  std::string reason(reinterpret_cast<const char*>(m.payload.data()) + 7, GetU16(m.payload, 5));
  return {GetU32(m.payload, 0), m.payload[4], reason};
}

Bytes AsBytesCopy(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes randomBytes(std::size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

class FileStreamTest : public ::testing::Test {
 protected:
  FilesRoot root;
  Chan<sent> out{4096};
  std::vector<std::thread> tasks;
  std::mutex clipMu;
  std::vector<fs::path> clipped;
  FakeClock clock;
  CancelFunc cancel;
  std::unique_ptr<fileStream> fsx;
  std::shared_ptr<TextWriter> logOut = std::make_shared<TextWriter>();

  void make(TransferRulesPtr rules) {
    for (auto& t : tasks) t.join();
    tasks.clear();
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    fileStreamDeps d;
    d.ctx = ctx;
    d.write = [this](std::uint8_t t, ByteView p) {
      out.Send(sent{t, Bytes(p.begin(), p.end())});
      return Error();
    };
    d.go = [this](std::string_view, std::function<void()> fn) { tasks.emplace_back(fn); };
    d.queueClip = [this](const fs::path& p) {
      std::lock_guard lk(clipMu);
      clipped.push_back(p);
    };
    d.holdDir = [this] { return root.path() / "hold"; };
    d.drives = [this] { return platform::DriveMap({{'C', root.path()}}); };
    d.clock = &clock;
    d.log = Logger(logOut);
    d.transferDir = root.path() / "transfer";
    fsx = std::make_unique<fileStream>(d, std::move(rules));
  }
  void TearDown() override {
    if (cancel) cancel();
    for (auto& t : tasks) t.join();
  }
  sent next() {
    auto m = out.RecvFor(std::chrono::seconds(10));
    EXPECT_TRUE(m.has_value());
    return m.value_or(sent{});
  }
  ackReply nextAck() { return decodeAck(next()); }
  // Uploads data in chunks of 256 KiB; the final reply.
  ackReply upload(std::uint8_t type, std::uint32_t id, std::string_view name, const Bytes& data,
                  int clip = -1) {
    fsx->Handle(type, uploadMsg(id, static_cast<std::int64_t>(data.size()), name, clip));
    auto first = nextAck();
    if (first.status != FileAckAccept || data.empty()) return first;
    for (std::size_t off = 0; off < data.size(); off += MaxFileChunk) {
      std::size_t n = std::min<std::size_t>(MaxFileChunk, data.size() - off);
      fsx->Handle(MsgFileChunk,
                  chunkMsg(id, static_cast<std::int64_t>(off), ByteView(data).subspan(off, n)));
      auto a = nextAck();
      if (a.status != FileAckChunk) return a;
    }
    return {id, 255, "no final reply"};
  }
  // Plays the viewer of a download: accepts, acknowledges each chunk, collects the bytes.
  Bytes download(std::string* name = nullptr) {
    auto meta = next();
    EXPECT_EQ(meta.type, MsgFileMeta);
    EXPECT_EQ(meta.payload[0], FileToViewer);
    std::uint32_t id = GetU32(meta.payload, 1);
    auto size = static_cast<std::size_t>(GetU64(meta.payload, 5));
    if (name)
      *name = std::string(reinterpret_cast<const char*>(meta.payload.data()) + 15,
                          GetU16(meta.payload, 13));
    fsx->Handle(MsgFileAck, ackMsg(id, FileAckAccept));
    Bytes got;
    while (got.size() < size) {
      auto c = next();
      if (c.type != MsgFileChunk) break;
      EXPECT_EQ(GetU64(c.payload, 4), got.size());
      EXPECT_LE(c.payload.size() - 12, static_cast<std::size_t>(MaxFileChunk));
      got.insert(got.end(), c.payload.begin() + 12, c.payload.end());
      fsx->Handle(MsgFileAck, ackMsg(id, got.size() == size ? FileAckDone : FileAckChunk));
    }
    return got;
  }
};

TEST_F(FileStreamTest, TwentyMebibytesBothWays) {
  make(Rules("both", 64 << 20, ""));
  Bytes data = randomBytes(20 << 20);
  auto done = upload(MsgFileMeta, 5, "..\\big.bin", data);
  EXPECT_EQ(done.status, FileAckDone) << done.reason;
  EXPECT_EQ(done.reason, "big.bin");
  fs::path saved = sessionDesktop() / "big.bin";
  ASSERT_EQ(fs::file_size(saved), data.size());

  // Back again from the transfer folder.
  fs::copy_file(saved, root.path() / "transfer" / "big.bin");
  fsx->Handle(MsgFileGet, nameMsg("big.bin"));
  std::string name;
  EXPECT_EQ(download(&name), data);
  EXPECT_EQ(name, "big.bin");
}

TEST_F(FileStreamTest, UploadRefusals) {
  struct {
    std::string mode, exts;
    std::int64_t max;
    std::uint8_t type;
    std::string name;
    std::int64_t size;
    std::uint8_t dir;
    std::string want;
  } cases[] = {
      {"download", "", 100, MsgFileMeta, "a.txt", 1, FileToHost, "отправка файлов выключена"},
      {"both", "", 100, MsgFileMeta, "a.txt", 101, FileToHost, "файл больше разрешённого размера"},
      {"both", "txt", 100, MsgFileMeta, "a.exe", 1, FileToHost, "этот тип файла запрещён"},
      {"both", "", 100, MsgFileMeta, "a.txt", 1, FileToViewer, "direction not supported"},
      {"both", "", 100, MsgFilePut, "a.txt", 1, FileToHost, "откройте папку на удалённом ПК"},
      {"both", "", 100, MsgFilePut, "a.txt", 1, 0, "direction not supported"},
  };
  for (const auto& c : cases) {
    make(Rules(c.mode, c.max, c.exts));
    fsx->Handle(c.type, uploadMsg(9, c.size, c.name, -1, c.dir));
    auto a = nextAck();
    EXPECT_EQ(a.id, 9u);
    EXPECT_EQ(a.status, FileAckDeny);
    EXPECT_EQ(a.reason, c.want);
  }
  // A payload too short to hold a direction.
  fsx->Handle(MsgFileMeta, Bytes{1, 2, 3});
  EXPECT_EQ(nextAck().reason, "direction not supported");
}

TEST_F(FileStreamTest, ChunkFaultsAndZeroBytes) {
  make(Rules("both", 100, ""));
  fsx->Handle(MsgFileMeta, uploadMsg(1, 0, "empty.txt"));
  auto a = nextAck();
  EXPECT_EQ(a.status, FileAckDone);
  EXPECT_EQ(a.reason, "empty.txt");

  fsx->Handle(MsgFileMeta, uploadMsg(2, 10, "part.txt"));
  EXPECT_EQ(nextAck().status, FileAckAccept);
  fsx->Handle(MsgFileChunk, chunkMsg(2, 3, AsBytes("abc")));
  a = nextAck();
  EXPECT_EQ(a.status, FileAckError);
  EXPECT_EQ(a.reason, "unexpected offset");
  fsx->Handle(MsgFileChunk, chunkMsg(2, 0, AsBytes("abc")));
  EXPECT_EQ(nextAck().reason, "no active transfer");
  EXPECT_FALSE(fs::exists(sessionDesktop() / "part.txt"));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(sessionDesktop())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // only empty.txt
}

TEST_F(FileStreamTest, ClipboardUploadsGoToTheHoldFolder) {
  make(Rules("both", 100, ""));
  auto a = upload(MsgFileMeta, 3, "note.txt", Bytes{'h', 'i'}, 1);
  EXPECT_EQ(a.status, FileAckDone);
  std::lock_guard lk(clipMu);
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0], root.path() / "hold" / "note.txt");
  EXPECT_TRUE(fs::exists(clipped[0]));
}

TEST_F(FileStreamTest, BrowseFetchAndPut) {
  make(Rules("both", 100, ""));
  fs::create_directories(sessionDesktop());
  std::ofstream(sessionDesktop() / "doc.txt") << "document";
  fsx->Handle(MsgFileBrowse, nameMsg("", 0));
  auto dir = DecodeFileDir(next().payload);
  ASSERT_EQ(dir.Entries.size(), 1u);
  EXPECT_EQ(dir.Entries[0].Name, "doc.txt");

  fsx->Handle(MsgFileFetch, nameMsg("doc.txt"));
  EXPECT_EQ(download(), AsBytesCopy("document"));

  auto a = upload(MsgFilePut, 4, "put.txt", Bytes{'x'});
  EXPECT_EQ(a.status, FileAckDone);
  EXPECT_TRUE(fs::exists(sessionDesktop() / "put.txt"));

  // Upload-only policy: no list entries, no downloads.
  make(Rules("upload", 100, ""));
  std::ofstream(root.path() / "transfer" / "t.txt") << "t";
  fsx->Handle(MsgFileListReq, {});
  auto list = next();
  EXPECT_EQ(list.type, MsgFileList);
  EXPECT_TRUE(DecodeFileList(list.payload).empty());
  fsx->Handle(MsgFileGet, nameMsg("t.txt"));
  EXPECT_FALSE(out.RecvFor(std::chrono::milliseconds(50)));
}

TEST_F(FileStreamTest, OffersAreTakenOnce) {
  make(Rules("both", 100, ""));
  fs::path a = root.dir("c") / "a.txt", b = root.path() / "c" / "b.txt";
  std::ofstream(a) << "aaa";
  std::ofstream(b) << "bb";
  fsx->publishOffer(describeCopied({a, b}, *Rules("both", 100, "")));
  auto offer = next();
  EXPECT_EQ(offer.type, MsgFileOffer);
  EXPECT_EQ(GetU32(offer.payload, 0), 1u);

  auto takeMsg = [](std::uint8_t accept, std::uint32_t gen) {
    Bytes m;
    PutU8(m, accept);
    PutU32(m, gen);
    return m;
  };
  fsx->Handle(MsgFileTake, takeMsg(1, 0));  // an older generation
  EXPECT_FALSE(out.RecvFor(std::chrono::milliseconds(30)));
  // b changes after the offer: it is skipped, a is sent.
  std::ofstream(b, std::ios::app) << "more";
  fsx->Handle(MsgFileTake, takeMsg(1, 1));
  std::string name;
  EXPECT_EQ(download(&name), AsBytesCopy("aaa"));
  EXPECT_EQ(name, "a.txt");
  fsx->Handle(MsgFileTake, takeMsg(1, 1));  // already used
  EXPECT_FALSE(out.RecvFor(std::chrono::milliseconds(30)));

  fsx->publishOffer({{a, "a.txt", 3}});
  EXPECT_EQ(GetU32(next().payload, 0), 2u);
  fsx->Handle(MsgFileTake, takeMsg(0, 2));  // declined
  fsx->Handle(MsgFileTake, takeMsg(1, 2));
  EXPECT_FALSE(out.RecvFor(std::chrono::milliseconds(30)));
}

TEST_F(FileStreamTest, OneDownloadAtATime) {
  make(Rules("both", 100, ""));
  std::ofstream(root.path() / "transfer" / "x.txt") << "xyz";
  fsx->Handle(MsgFileGet, nameMsg("x.txt"));
  auto meta = next();
  ASSERT_EQ(meta.type, MsgFileMeta);
  fsx->Handle(MsgFileGet, nameMsg("x.txt"));  // dropped: the first still waits for the viewer
  // The second request's task ends at once as busy; it must be over before the first ends.
  ASSERT_EQ(tasks.size(), 2u);
  tasks.back().join();
  tasks.pop_back();
  ASSERT_TRUE(clock.WaitForTimers(1));
  // A short acknowledgement reads as an error and ends the first download.
  fsx->Handle(MsgFileAck, Bytes{0, 0, 0, static_cast<std::uint8_t>(GetU32(meta.payload, 1))});
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_FALSE(out.RecvFor(std::chrono::milliseconds(30)));
  // Free again: the next request is served.
  fsx->Handle(MsgFileGet, nameMsg("x.txt"));
  EXPECT_EQ(download(), AsBytesCopy("xyz"));
}

TEST_F(FileStreamTest, SenderGivesUpWithoutAcks) {
  make(Rules("both", 100, ""));
  std::ofstream(root.path() / "transfer" / "x.txt") << "xyz";
  Error result;
  std::thread sender([&] {
    auto f = fsx->xfer().OpenDownload("x.txt");
    result = fsx->streamReader(std::move(f->file), f->name, f->size);
  });
  EXPECT_EQ(next().type, MsgFileMeta);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(61));
  sender.join();
  EXPECT_EQ(result.Message(), "timeout waiting for viewer ack");

  std::thread denied([&] {
    auto f = fsx->xfer().OpenDownload("x.txt");
    result = fsx->streamReader(std::move(f->file), f->name, f->size);
  });
  auto meta = next();
  fsx->Handle(MsgFileAck, ackMsg(GetU32(meta.payload, 1) + 5, FileAckAccept));  // another id
  fsx->Handle(MsgFileAck, ackMsg(GetU32(meta.payload, 1), FileAckDeny));
  denied.join();
  EXPECT_EQ(result.Message(), "viewer denied transfer");
}

// A small file system at dir, seen only by this thread (a mount namespace of its own); false
// where this machine cannot make one.
bool mountSmallFileSystem(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// An upload that finds no space fails with a Russian text that names the file and no folder of
// the host; the agent's log keeps the host's error with its path.
TEST_F(FileStreamTest, AnUploadWithoutSpaceNamesTheFileAndLogsThePath) {
  fs::path full = root.dir("full");
  if (!mountSmallFileSystem(full)) GTEST_SKIP() << "no file system of its own can be made here";
  struct unmount {
    fs::path dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } at_end{full};
  make(Rules("both", 1 << 24, ""));
  fsx->Handle(MsgFileBrowse, nameMsg("", 3));
  next();
  fsx->Handle(MsgFileBrowse, nameMsg("C:", 1));
  next();
  fsx->Handle(MsgFileBrowse, nameMsg("full", 1));
  next();
  auto a = upload(MsgFilePut, 4, "big.bin", randomBytes(300000));
  EXPECT_EQ(a.status, FileAckError);
  EXPECT_EQ(a.reason, "на удалённом ПК не хватает места для файла «big.bin»");
  EXPECT_EQ(a.reason.find(root.path().string()), std::string::npos);
  EXPECT_TRUE(logOut->Has("file transfer failed"));
  EXPECT_TRUE(logOut->Has(full.string())) << logOut->Text();
  EXPECT_TRUE(logOut->Has("no space left on device")) << logOut->Text();
  // Nothing of the upload stays.
  EXPECT_TRUE(fs::is_empty(full));
}

}  // namespace
}  // namespace qel::screen
