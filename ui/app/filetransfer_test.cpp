#include "filetransfer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include "app_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "transfer_testutil.h"
#include "viewer_testutil.h"
#include "viewerhub.h"

namespace qel::app {
namespace {

using testutil::ManualTimers;
using testutil::msg;
using testutil::readFile;
using testutil::s;
using testutil::SentMsg;

QByteArray hex(const char* h) {
  return QByteArray::fromHex(h);
}

QByteArray pattern(qint64 n) {
  QByteArray b(n, Qt::Uninitialized);
  for (qint64 i = 0; i < n; ++i) b[i] = char((i * 7 + 3) & 0xff);
  return b;
}

QString ackText(std::uint32_t id, int status, const char* reason = "") {
  return QStringLiteral(R"({"type":"file_ack","id":%1,"status":%2,"reason":"%3"})")
      .arg(id)
      .arg(status)
      .arg(QString::fromUtf8(reason));
}

QJsonObject json(const QString& text) {
  return QJsonDocument::fromJson(text.toUtf8()).object();
}

// One page's transfer with its sent messages, timers and endings recorded.
struct Rig {
  explicit Rig(TransferFlavor flavor = screenFlavor()) {
    FileTransfer::Hooks h;
    h.send = [this](std::uint8_t type, const QByteArray& p) { sent.push_back({type, p}); };
    h.after = timers.after();
    h.gate = [this] { return gate; };
    h.receiving = [this](const QString& name, int pct) {
      progress.push_back(progressText(name, pct));
    };
    h.received = [this](const ReceiveResult& r) { ended.push_back(r); };
    ft = std::make_unique<FileTransfer>(std::move(flavor), std::move(h));
  }
  void ack(std::uint32_t id, int status, const char* reason = "") {
    ft->handle(json(ackText(id, status, reason)));
  }
  // The acks the page sent, as (id, status, reason).
  std::vector<std::tuple<std::uint32_t, int, std::string>> acks() const {
    std::vector<std::tuple<std::uint32_t, int, std::string>> out;
    for (const SentMsg& m : sent) {
      if (m.type != screen::MsgFileAck) continue;
      const auto* p = reinterpret_cast<const std::uint8_t*>(m.payload.constData());
      ByteView b(p, std::size_t(m.payload.size()));
      out.emplace_back(screen::GetU32(b, 0), b[4], m.payload.mid(7).toStdString());
    }
    return out;
  }
  ManualTimers timers;
  std::vector<SentMsg> sent;
  std::vector<QString> progress;
  std::vector<ReceiveResult> ended;
  Incoming gate = Incoming::Take;
  std::unique_ptr<FileTransfer> ft;
};

TEST(FileTransferMessages, Layouts) {
  struct {
    const char* what;
    QByteArray got, want;
  } cases[] = {
      {"meta, no flag", fileMetaPayload(7, 5, "a.txt"),
       hex("01000000070000000000000005"
           "0005") +
           "a.txt"},
      {"meta, clipboard file", fileMetaPayload(1, 0, "b", 1),
       hex("01"
           "00000001"
           "0000000000000000"
           "0001"
           "62"
           "01")},
      {"meta, clipboard picture", fileMetaPayload(2, 9, "clipboard.png", 2),
       hex("010000000200000000000000090"
           "00d") +
           "clipboard.png" + hex("02")},
      {"put", browsePutPayload(3, 256, "я"),
       hex("0100000003000000000000010000"
           "02d18f")},
      {"chunk", fileChunkPayload(4, 262144, "hi"), hex("000000040000000000040000") + "hi"},
      {"ack", fileAckPayload(9, 4, "ошибка"), hex("0000000904000c") + QString("ошибка").toUtf8()},
      {"ack, no reason", fileAckPayload(0xfffffffe, 0, ""), hex("fffffffe000000")},
      {"take", fileTakePayload(true, 0x01020304), hex("0101020304")},
      {"decline", fileTakePayload(false, 5), hex("0000000005")},
      {"browse", browseDirPayload(1, "Docs"), hex("010004") + "Docs"},
      {"get", browseGetPayload("x.pdf"), hex("0005") + "x.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.toHex(), c.want.toHex()) << c.what;
}

TEST(TransferPolicy, ModesAndSizes) {
  struct {
    const char* mode;
    bool up, down;
  } modes[] = {{"both", true, true},  {"upload", true, false}, {"download", false, true},
               {"off", false, false}, {"Both", false, false},  {"", false, false}};
  for (const auto& m : modes) {
    TransferPolicy p;
    p.mode = m.mode;
    EXPECT_EQ(p.canUpload(), m.up) << m.mode;
    EXPECT_EQ(p.canDownload(), m.down) << m.mode;
  }
  TransferPolicy p;
  EXPECT_FALSE(p.tooBig(52428800));
  EXPECT_TRUE(p.tooBig(52428801));
  p.maxFileBytes = 0;
  EXPECT_FALSE(p.tooBig(qint64(1) << 40));
  p.maxFileBytes = -5;
  EXPECT_FALSE(p.tooBig(1));
}

TEST(TransferPolicy, AllowedNames) {
  struct {
    const char* list;
    const char* name;
    bool screen, files;  // byBaseName true / false
  } cases[] = {
      {"jpg, .PNG", "a.png", true, true},
      {"jpg, .PNG", "b.JPG", true, true},
      {"jpg, .PNG", "c", false, false},
      {"jpg, .PNG", "d.jpeg", false, false},
      {"", "c", true, true},
      {"  ", "c", true, true},
      {"PDF", "Report.Pdf", true, true},
      {" .pdf ", "Report.Pdf", true, true},
      {"gz", "archive.tar.gz", true, true},
      {"profile", ".profile", false, false},
      {",,pdf,", "x.pdf", true, true},
      {"v2\\notes", "dir.v2\\notes", false, true},
      {"txt", "C:\\a.b\\c.txt", true, true},
  };
  for (const auto& c : cases) {
    TransferPolicy p;
    p.allowedExtensions = c.list;
    EXPECT_EQ(p.allowsName(c.name, true), c.screen) << c.list << " / " << c.name;
    EXPECT_EQ(p.allowsName(c.name, false), c.files) << c.list << " / " << c.name;
  }
}

TEST(TransferPolicy, FromMessageAndSessionHost) {
  TransferPolicy prev;
  prev.maxFileBytes = 1234;
  auto p = TransferPolicy::fromMessage(
      msg(R"({"type":"policy","file_transfer":"upload","max_file_bytes":99,"allowed_extensions":"pdf"})"),
      prev);
  EXPECT_EQ(s(p.mode), "upload");
  EXPECT_EQ(p.maxFileBytes, 99);
  EXPECT_EQ(s(p.allowedExtensions), "pdf");
  p = TransferPolicy::fromMessage(msg(R"({"type":"policy"})"), prev);
  EXPECT_EQ(s(p.mode), "off");
  EXPECT_EQ(p.maxFileBytes, 1234);
  EXPECT_EQ(s(p.allowedExtensions), "");

  SessionHost host;
  int pings = 0;
  QObject::connect(&host, &SessionHost::changed, [&] { ++pings; });
  EXPECT_EQ(s(TransferPolicy::of(host).mode), "both");
  EXPECT_EQ(TransferPolicy::of(host).maxFileBytes, 52428800);
  TransferPolicy q;
  q.mode = "download";
  q.maxFileBytes = 7;
  q.allowedExtensions = "txt";
  q.storeIn(host);
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(s(host.transferMode), "download");
  EXPECT_EQ(TransferPolicy::of(host).maxFileBytes, 7);
  EXPECT_EQ(s(TransferPolicy::of(host).allowedExtensions), "txt");
}

TEST(LocalNames, BaseExtensionJoin) {
  EXPECT_EQ(s(baseName("C:\\Users\\a\\report.pdf")), "report.pdf");
  EXPECT_EQ(s(baseName("/home/a/x.txt")), "x.txt");
  EXPECT_EQ(s(baseName("x.txt")), "x.txt");
  EXPECT_EQ(s(baseName("C:\\dir\\")), "C:\\dir\\");
  EXPECT_EQ(s(extensionOf("archive.tar.gz")), ".gz");
  EXPECT_EQ(s(extensionOf(".profile")), "");
  EXPECT_EQ(s(extensionOf("C:\\v1.2\\README")), "");
  EXPECT_EQ(s(extensionOf("A.PDF")), ".pdf");
  const QString sep = QDir::separator();
  EXPECT_EQ(s(joinName("C:\\tmp\\", "a")), "C:\\tmp\\a");
  EXPECT_EQ(s(joinName("/tmp/", "a")), "/tmp/a");
  EXPECT_EQ(s(joinName("/tmp", "a")), s("/tmp" + sep + "a"));
  EXPECT_EQ(s(progressText("a.txt", 0)), "a.txt · 0%");
  EXPECT_EQ(percentOf(1, 3), 33);
  EXPECT_EQ(percentOf(2, 3), 67);
  EXPECT_EQ(percentOf(5, 3), 100);
  EXPECT_EQ(percentOf(0, 0), 100);
}

TEST(LocalNames, FreePathNumbersTheStem) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(dir.isValid());
  const QString d = dir.path() + "/";
  EXPECT_EQ(s(freeLocalPath(d + "report.pdf")), s(d + "report.pdf"));
  ASSERT_TRUE(testutil::writeFile(d + "report.pdf", "x"));
  EXPECT_EQ(s(freeLocalPath(d + "report.pdf")), s(d + "report (2).pdf"));
  ASSERT_TRUE(testutil::writeFile(d + "report (2).pdf", "x"));
  EXPECT_EQ(s(freeLocalPath(d + "report.pdf")), s(d + "report (3).pdf"));
  ASSERT_TRUE(testutil::writeFile(d + ".hosts", "x"));
  EXPECT_EQ(s(freeLocalPath(d + ".hosts")), s(d + ".hosts (2)"));
  ASSERT_TRUE(testutil::writeFile(d + "n", "x"));
  for (int i = 2; i <= 999; ++i) {
    ASSERT_TRUE(testutil::writeFile(d + QStringLiteral("n (%1)").arg(i), ""));
  }
  EXPECT_EQ(s(freeLocalPath(d + "n")), "") << "nothing may be overwritten";
}

TEST(LocalNames, RemoteNamesStayInTheFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(dir.isValid());
  const QString d = dir.path();
  struct {
    const char* remote;
    const char* local;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..", "file.bin"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\x.exe", "x.exe"},
      {"/etc/shadow", "shadow"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"D:", "D_"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"", "file.bin"},
      {"dir/", "dir"},
      {"a:b.txt", "a_b.txt"},
  };
  for (const auto& c : cases) {
    const QString got = localTarget(d, QString::fromUtf8(c.remote));
    EXPECT_EQ(s(got), s(d + QDir::separator() + c.local)) << c.remote;
    EXPECT_EQ(s(QFileInfo(got).absoluteDir().absolutePath()), s(QDir(d).absolutePath()))
        << c.remote;
  }
  ASSERT_TRUE(testutil::writeFile(d + "/report.pdf", "x"));
  EXPECT_EQ(s(localTarget(d, "sub\\report.pdf")), s(d + QDir::separator() + "report (2).pdf"));
}

TEST(ChunkBytes, Base64AndLists) {
  EXPECT_EQ(chunkBytes(QJsonValue("aGk="), false), QByteArray("hi"));
  EXPECT_EQ(chunkBytes(QJsonValue(""), false), QByteArray());
  EXPECT_FALSE(chunkBytes(QJsonValue("a$$"), false));
  EXPECT_FALSE(chunkBytes(QJsonValue(QJsonArray{104, 105}), false));
  EXPECT_EQ(chunkBytes(QJsonValue(QJsonArray{104, 105}), true), QByteArray("hi"));
  EXPECT_FALSE(chunkBytes(QJsonValue(QJsonArray{104, 256}), true));
  EXPECT_FALSE(chunkBytes(QJsonValue(QJsonArray{"a"}), true));
  EXPECT_FALSE(chunkBytes(QJsonValue(5), true));
}

// Runs an upload of size bytes, acknowledging as the host does; gives the chunk sizes seen.
std::vector<qint64> uploadAcked(Rig& r, const QString& path, SendResult* result) {
  const std::uint32_t id = r.ft->nextId();
  FileTransfer::Upload up;
  up.path = path;
  up.id = id;
  up.start = fileMetaPayload(id, QFileInfo(path).size(), baseName(path));
  up.startType = screen::MsgFileMeta;
  up.progress = [&r, path](int pct) { r.progress.push_back(progressText(baseName(path), pct)); };
  bool done = false;
  r.ft->sendFile(up, [&](const SendResult& res) {
    *result = res;
    done = true;
  });
  std::vector<qint64> chunks;
  qint64 got = 0;
  const qint64 size = QFileInfo(path).size();
  if (size > 0 && !done) r.ack(id, screen::FileAckAccept);
  while (!done) {
    const SentMsg& m = r.sent.back();
    if (m.type != screen::MsgFileChunk) {
      r.ack(id, screen::FileAckDone);  // a zero-byte file
      break;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.payload.constData());
    EXPECT_EQ(screen::GetU64(ByteView(p, 12), 4), std::uint64_t(got)) << "offset";
    chunks.push_back(m.payload.size() - 12);
    got += m.payload.size() - 12;
    r.ack(id, got >= size ? screen::FileAckDone : screen::FileAckChunk);
  }
  return chunks;
}

TEST(FileTransferSend, ChunkingTable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct {
    qint64 size;
    std::vector<qint64> chunks;
  } cases[] = {{0, {}},
               {1, {1}},
               {262144, {262144}},
               {262145, {262144, 1}},
               {600000, {262144, 262144, 75712}}};
  for (const auto& c : cases) {
    Rig r;
    const QString path = dir.path() + QStringLiteral("/f%1.bin").arg(c.size);
    ASSERT_TRUE(testutil::writeFile(path, pattern(c.size)));
    SendResult res{SendResult::Failed, "unset"};
    const auto chunks = uploadAcked(r, path, &res);
    EXPECT_TRUE(res.ok()) << c.size << " " << s(res.message);
    EXPECT_EQ(chunks, c.chunks) << c.size;
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(r.sent.front().type, screen::MsgFileMeta);
    EXPECT_EQ(r.timers.pending(), 0) << "every wait ended";
    QByteArray sent;
    for (const SentMsg& m : r.sent) {
      if (m.type == screen::MsgFileChunk) sent += m.payload.mid(12);
    }
    EXPECT_EQ(sent, pattern(c.size)) << c.size;
    EXPECT_FALSE(r.ft->sending());
  }
}

TEST(FileTransferSend, ZeroBytesWaitsForDoneOnlyAndProgressFollowsChunks) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Rig r;
  ASSERT_TRUE(testutil::writeFile(dir.path() + "/empty", ""));
  SendResult res{SendResult::Failed, "unset"};
  bool done = false;
  FileTransfer::Upload up;
  up.path = dir.path() + "/empty";
  up.id = r.ft->nextId();
  up.start = fileMetaPayload(up.id, 0, "empty");
  r.ft->sendFile(up, [&](const SendResult& x) {
    res = x;
    done = true;
  });
  ASSERT_EQ(r.sent.size(), 1u);
  r.ack(up.id, screen::FileAckAccept);  // only done is awaited
  EXPECT_TRUE(done);
  EXPECT_EQ(s(res.message), "нет ответа удалённого ПК");

  Rig q;
  ASSERT_TRUE(testutil::writeFile(dir.path() + "/p.bin", pattern(600000)));
  uploadAcked(q, dir.path() + "/p.bin", &res);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(q.progress, (std::vector<QString>{"p.bin · 44%", "p.bin · 87%", "p.bin · 100%"}));
}

TEST(FileTransferSend, AcknowledgementTable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(testutil::writeFile(dir.path() + "/a.bin", pattern(300000)));
  struct {
    const char* what;
    TransferFlavor flavor;
    std::vector<QString> acks;  // after the meta; %1 is the id
    SendResult::Kind kind;
    const char* message;
  } cases[] = {
      {"deny with reason",
       screenFlavor(),
       {R"({"type":"file_ack","id":%1,"status":1,"reason":"этот тип файла запрещён"})"},
       SendResult::Failed,
       "этот тип файла запрещён"},
      {"error without reason",
       screenFlavor(),
       {R"({"type":"file_ack","id":%1,"status":4})"},
       SendResult::Failed,
       "ошибка передачи"},
      {"no status counts as error",
       filesFlavor(),
       {R"({"type":"file_ack","id":%1})"},
       SendResult::Failed,
       "ошибка передачи"},
      {"0 while waiting for 2",
       screenFlavor(),
       {R"({"type":"file_ack","id":%1,"status":0})", R"({"type":"file_ack","id":%1,"status":0})"},
       SendResult::Failed,
       "нет ответа удалённого ПК"},
      {"files page wording",
       filesFlavor(),
       {R"({"type":"file_ack","id":%1,"status":3})"},
       SendResult::Failed,
       "нет ответа"},
      {"other id, then deny",
       screenFlavor(),
       {R"({"type":"file_ack","id":99,"status":1})",
        R"({"type":"file_ack","id":%1,"status":1,"reason":"x"})"},
       SendResult::Failed,
       "x"},
  };
  for (const auto& c : cases) {
    Rig r(c.flavor);
    const std::uint32_t id = r.ft->nextId();
    std::optional<SendResult> res;
    FileTransfer::Upload up;
    up.path = dir.path() + "/a.bin";
    up.id = id;
    up.start = fileMetaPayload(id, 300000, "a.bin");
    r.ft->sendFile(up, [&](const SendResult& x) { res = x; });
    for (const QString& a : c.acks) r.ft->handle(json(a.contains("%1") ? a.arg(id) : a));
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->kind, c.kind) << c.what;
    EXPECT_EQ(s(res->message), c.message) << c.what;
    // A second acknowledgement after the end changes nothing.
    r.ack(id, screen::FileAckDone);
    EXPECT_EQ(res->kind, c.kind) << c.what;
    EXPECT_EQ(r.timers.pending(), 0) << c.what;
  }
}

TEST(FileTransferSend, TimeOutAfter45SecondsAndRefusals) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(testutil::writeFile(dir.path() + "/a.bin", pattern(10)));
  Rig r;
  std::optional<SendResult> res;
  FileTransfer::Upload up;
  up.path = dir.path() + "/a.bin";
  up.id = r.ft->nextId();
  up.start = fileMetaPayload(up.id, 10, "a.bin");
  r.ft->sendFile(up, [&](const SendResult& x) { res = x; });
  EXPECT_EQ(r.timers.lastDelay(), std::chrono::milliseconds(45000));
  EXPECT_EQ(r.timers.fire(std::chrono::milliseconds(44999)), 0);
  EXPECT_FALSE(res);
  EXPECT_EQ(r.timers.fire(std::chrono::milliseconds(45000)), 1);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->kind, SendResult::TimedOut);
  r.ack(up.id, screen::FileAckAccept);  // too late: nothing more is sent
  EXPECT_EQ(r.sent.size(), 1u);

  up.policy.maxFileBytes = 9;
  r.ft->sendFile(up, [&](const SendResult& x) { res = x; });
  EXPECT_EQ(res->kind, SendResult::TooBig);
  up.path = dir.path();
  r.ft->sendFile(up, [&](const SendResult& x) { res = x; });
  EXPECT_EQ(res->kind, SendResult::NotAFile);
  up.path = dir.path() + "/missing";
  r.ft->sendFile(up, [&](const SendResult& x) { res = x; });
  EXPECT_EQ(res->kind, SendResult::NotAFile);
  EXPECT_EQ(r.sent.size(), 1u) << "refused files send nothing";
}

TEST(FileTransferSend, DoneReasonAndIdCounters) {
  Rig r;
  std::optional<SendResult> res;
  r.ft->sendBytes(r.ft->nextId(), fileMetaPayload(1, 3, "clipboard.png", 2), screen::MsgFileMeta,
                  "abc", [&](const SendResult& x) { res = x; });
  r.ack(1, screen::FileAckAccept);
  r.ack(1, screen::FileAckDone, "clipboard (2).png");
  ASSERT_TRUE(res && res->ok());
  EXPECT_EQ(s(r.ft->takeDoneReason()), "clipboard (2).png");
  EXPECT_EQ(s(r.ft->takeDoneReason()), "");

  Rig f(filesFlavor());
  f.ft->sendBytes(f.ft->nextId(), browsePutPayload(1, 0, "e"), screen::MsgFilePut, "",
                  [&](const SendResult& x) { res = x; });
  f.ack(1, screen::FileAckDone, "e");
  EXPECT_TRUE(res->ok());
  EXPECT_EQ(s(f.ft->takeDoneReason()), "") << "the files page does not keep it";
  EXPECT_EQ(f.sent.front().type, screen::MsgFilePut);

  // The screen page's ids start again at 1 after 2147483647; the files page's go on.
  Rig w;
  EXPECT_EQ(w.ft->nextId(), 1u);
  EXPECT_EQ(w.ft->nextId(), 2u);
  EXPECT_EQ(followingId(2147483646u, screenFlavor().idWrap), 2147483647u);
  EXPECT_EQ(followingId(2147483647u, screenFlavor().idWrap), 1u);
  EXPECT_EQ(followingId(2147483647u, filesFlavor().idWrap), 2147483648u);
}

TEST(FileTransferReceive, SavesIntoItsSlotsAndAnswers) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Rig r;
  const QString a = dir.path() + "/a.txt", b = dir.path() + "/a (2).txt";
  r.ft->setSlots({{"a.txt", a}, {"a.txt", b}});
  // Direction 1, or a name without a slot: another page's, ignored.
  r.ft->handle(msg(R"({"type":"file_meta","direction":1,"id":5,"size":2,"name":"a.txt"})"));
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":2,"name":"b.txt"})"));
  EXPECT_TRUE(r.sent.empty());
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":5,"name":"a.txt"})"));
  r.ft->handle(msg(R"({"type":"file_chunk","id":6,"offset":0,"data":"aGk="})"));  // other id
  r.ft->handle(msg(R"({"type":"file_chunk","id":5,"offset":0,"data":"aGk="})"));
  r.ft->handle(msg(R"({"type":"file_chunk","id":5,"offset":2,"data":[108,108,111]})"));
  EXPECT_EQ(readFile(a), QByteArray("hillo"));
  using A = std::tuple<std::uint32_t, int, std::string>;
  EXPECT_EQ(r.acks(), (std::vector<A>{{5, 0, ""}, {5, 2, ""}, {5, 3, ""}}));
  EXPECT_EQ(r.progress, (std::vector<QString>{"a.txt · 0%", "a.txt · 40%", "a.txt · 100%"}));
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_EQ(r.ended[0].kind, ReceiveResult::Saved);
  EXPECT_EQ(s(r.ended[0].path), s(a));
  // The same name again fills the second slot; zero bytes end at once with done, no accept.
  r.sent.clear();
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":7,"size":0,"name":"a.txt"})"));
  EXPECT_EQ(r.acks(), (std::vector<A>{{7, 3, ""}}));
  EXPECT_TRUE(QFileInfo(b).isFile());
  EXPECT_EQ(r.ended.back().kind, ReceiveResult::Saved);
  // Both slots are spent.
  r.sent.clear();
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":8,"size":1,"name":"a.txt"})"));
  EXPECT_TRUE(r.sent.empty());
}

TEST(FileTransferReceive, FailuresTable) {
  using A = std::tuple<std::uint32_t, int, std::string>;
  struct {
    const char* what;
    TransferFlavor flavor;
    std::vector<const char*> msgs;
    Incoming gate;
    std::vector<A> acks;
    ReceiveResult::Kind ended;
    bool fileLeft;
  } cases[] = {
      {"bad base64",
       screenFlavor(),
       {R"({"type":"file_chunk","id":5,"data":"!!"})"},
       Incoming::Take,
       {{5, 0, ""}, {5, 4, "ошибка"}},
       ReceiveResult::Failed,
       false},
      {"list on the files page",
       filesFlavor(),
       {R"({"type":"file_chunk","id":5,"data":[1,2]})"},
       Incoming::Take,
       {{5, 0, ""}, {5, 4, "ошибка"}},
       ReceiveResult::Failed,
       false},
      {"second file while open",
       screenFlavor(),
       {R"({"type":"file_meta","direction":2,"id":6,"size":3,"name":"y"})"},
       Incoming::Take,
       {{5, 0, ""}, {6, 1, "busy"}},
       ReceiveResult::Busy,
       true},
      {"downloads off",
       screenFlavor(),
       {},
       Incoming::Refuse,
       {{5, 1, "получение файлов выключено"}},
       ReceiveResult::Saved,
       false},
      {"single window", screenFlavor(), {}, Incoming::Ignore, {}, ReceiveResult::Saved, false},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Rig r(c.flavor);
    r.gate = c.gate;
    const QString x = dir.path() + "/x", y = dir.path() + "/y";
    r.ft->setSlots({{"x", x}, {"y", y}});
    r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":3,"name":"x"})"));
    for (const char* m : c.msgs) r.ft->handle(msg(m));
    EXPECT_EQ(r.acks(), c.acks) << c.what;
    if (!c.msgs.empty()) {
      ASSERT_FALSE(r.ended.empty()) << c.what;
      EXPECT_EQ(r.ended.back().kind, c.ended) << c.what;
    } else {
      EXPECT_TRUE(r.ended.empty()) << c.what;
    }
    // The file being received lies under its temporary name; the target is never part-written.
    EXPECT_FALSE(QFileInfo(x).exists()) << c.what;
    EXPECT_EQ(QFileInfo(x + ".part").exists(), c.fileLeft) << c.what;
  }
}

TEST(FileTransferReceive, TheTargetGetsOnlyAWholeFileAndAStalledOneFails) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  using A = std::tuple<std::uint32_t, int, std::string>;
  // The operator chose to replace an existing file: until the new one is whole the old one is
  // there unchanged, and a download that stops keeps it.
  const QString kept = dir.path() + "/report.pdf";
  {
    QFile f(kept);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  Rig r;
  r.ft->setSlots({{"report.pdf", kept}});
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":6,"name":"report.pdf"})"));
  r.ft->handle(msg(R"({"type":"file_chunk","id":5,"data":"bmV3"})"));
  EXPECT_EQ(readFile(kept), QByteArray("old"));
  EXPECT_EQ(readFile(kept + ".part"), QByteArray("new"));
  // Each chunk starts the wait again: one timer runs.
  EXPECT_EQ(r.timers.pending(), 1);
  EXPECT_EQ(r.timers.lastDelay(), FileTransfer::kAckWait);
  EXPECT_EQ(r.timers.fire(FileTransfer::kAckWait), 1);
  EXPECT_EQ(r.acks(), (std::vector<A>{{5, 0, ""}, {5, 2, ""}, {5, 4, "ошибка"}}));
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_EQ(r.ended[0].kind, ReceiveResult::Failed);
  EXPECT_EQ(readFile(kept), QByteArray("old"));
  EXPECT_FALSE(QFileInfo::exists(kept + ".part"));
  EXPECT_FALSE(r.ft->receiving());
  // A late chunk changes nothing.
  r.ft->handle(msg(R"({"type":"file_chunk","id":5,"data":"bmV3"})"));
  EXPECT_EQ(r.acks().size(), 3u);

  // A whole file replaces the old one; a link planted at the target is replaced, not followed,
  // and a leftover of that temporary name is not written over either.
  const QString victim = dir.path() + "/victim";
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("mine");
  }
  const QString linked = dir.path() + "/l.txt";
  ASSERT_TRUE(QFile::link(victim, linked));
  ASSERT_TRUE(QFile::link(victim, linked + ".part"));
  r.ft->setSlots({{"report.pdf", kept}, {"l.txt", linked}});
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":6,"size":3,"name":"report.pdf"})"));
  r.ft->handle(msg(R"({"type":"file_chunk","id":6,"data":"bmV3"})"));
  EXPECT_EQ(readFile(kept), QByteArray("new"));
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":7,"size":3,"name":"l.txt"})"));
  r.ft->handle(msg(R"({"type":"file_chunk","id":7,"data":"YWJj"})"));
  EXPECT_EQ(readFile(victim), QByteArray("mine"));
  EXPECT_FALSE(QFileInfo(linked).isSymLink());
  EXPECT_EQ(readFile(linked), QByteArray("abc"));
  EXPECT_EQ(r.ended.back().kind, ReceiveResult::Saved);
  EXPECT_EQ(r.timers.pending(), 0);
}

TEST(FileTransferReceive, UnopenableSlotAndStaleSlots) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Rig r(filesFlavor());
  r.ft->addSlot({"x", dir.path() + "/missing-folder/x"});
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":3,"name":"x"})"));
  using A = std::tuple<std::uint32_t, int, std::string>;
  EXPECT_EQ(r.acks(), (std::vector<A>{{5, 4, "не удалось сохранить"}}));
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_EQ(r.ended[0].kind, ReceiveResult::OpenFailed);
  EXPECT_TRUE(r.ft->saveSlots().empty());

  // A download that never came leaves no slot behind: the next file of that name goes where
  // the operator asked the second time.
  const QString old_path = dir.path() + "/old.txt", new_path = dir.path() + "/new.txt";
  r.ft->addSlot({"r.txt", old_path});
  r.ft->addSlot({"r.txt", new_path});
  EXPECT_EQ(r.ft->saveSlots().size(), 1u);
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":9,"size":0,"name":"r.txt"})"));
  EXPECT_TRUE(QFileInfo(new_path).exists());
  EXPECT_FALSE(QFileInfo(old_path).exists());
  r.ft->addSlot({"t.txt", old_path});
  r.ft->dropSlot(old_path);
  EXPECT_TRUE(r.ft->saveSlots().empty());
  // The files page names a file without "name" as "", the screen page as "file.bin".
  r.ft->addSlot({"", dir.path() + "/noname"});
  r.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":10,"size":0})"));
  EXPECT_TRUE(QFileInfo(dir.path() + "/noname").exists());
  Rig q;
  q.ft->setSlots({{"file.bin", dir.path() + "/fb"}});
  q.ft->handle(msg(R"({"type":"file_meta","direction":2,"id":10,"size":0})"));
  EXPECT_TRUE(QFileInfo(dir.path() + "/fb").exists());
}

TEST(FileTransferReceive, PageGoneLeavesThePartialFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto r = std::make_unique<Rig>();
  r->ft->setSlots({{"x", dir.path() + "/x"}});
  r->ft->handle(msg(R"({"type":"file_meta","direction":2,"id":5,"size":4,"name":"x"})"));
  r->ft->handle(msg(R"({"type":"file_chunk","id":5,"data":"aGk="})"));
  const auto sent = r->sent.size();
  r->ft.reset();
  // Left on disk under its temporary name: the target never holds a part of the file.
  EXPECT_EQ(readFile(dir.path() + "/x.part"), QByteArray("hi"));
  EXPECT_FALSE(QFileInfo::exists(dir.path() + "/x"));
  EXPECT_EQ(r->sent.size(), sent);
  EXPECT_EQ(r->timers.pending(), 0);
}

// The whole road through a viewer hub: an upload framed onto the websocket and answered by the
// fake viewer, then a download of the same bytes.
TEST(FileTransferHub, UploadAndDownloadThroughTheViewerSocket) {
  testutil::FakeViewer viewer;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray data = pattern(300000);
  ASSERT_TRUE(testutil::writeFile(dir.path() + "/up.bin", data));
  QObject ctx;
  ViewerHub* hub = nullptr;
  FileTransfer* ftp = nullptr;
  FileTransfer::Hooks h;
  h.send = [&](std::uint8_t type, const QByteArray& p) {
    Bytes b;
    screen::PutU8(b, type);
    screen::PutU32(b, std::uint32_t(p.size()));
    hub->send(QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())) + p);
  };
  h.after = qtAfter(&ctx);
  FileTransfer ft(screenFlavor(), std::move(h));
  ftp = &ft;
  hub = ViewerHub::listen(viewer.url(), &ctx, [&](const HubEvent& e) {
    if (const auto* t = std::get_if<QString>(&e)) {
      ftp->handle(QJsonDocument::fromJson(t->toUtf8()).object());
    }
  });
  ASSERT_TRUE(testutil::waitFor([&] { return hub->isOpen() && viewer.open() == 1; }));
  std::optional<SendResult> res;
  FileTransfer::Upload up;
  up.path = dir.path() + "/up.bin";
  up.id = ft.nextId();
  up.start = fileMetaPayload(up.id, std::uint64_t(data.size()), "up.bin");
  ft.sendFile(up, [&](const SendResult& x) { res = x; });
  // The fake host: accepts, then acknowledges each chunk as it arrives.
  QByteArray got;
  std::size_t seen = 0;
  ASSERT_TRUE(testutil::waitFor([&] {
    const auto frames = testutil::readFrames(viewer.binaries());
    for (; seen < frames.size(); ++seen) {
      const auto& m = frames[seen];
      if (m.type == screen::MsgFileMeta) viewer.broadcastText(ackText(up.id, 0));
      if (m.type == screen::MsgFileChunk) {
        got += QByteArray(reinterpret_cast<const char*>(m.payload.data()) + 12,
                          qsizetype(m.payload.size()) - 12);
        viewer.broadcastText(ackText(up.id, got.size() == data.size() ? 3 : 2));
      }
    }
    return res.has_value();
  }));
  EXPECT_TRUE(res->ok()) << s(res->message);
  EXPECT_EQ(got, data);

  const QString target = localTarget(dir.path(), "..\\up.bin");
  EXPECT_EQ(s(target), s(dir.path() + QDir::separator() + "up (2).bin"));
  ft.setSlots({{"up.bin", target}});
  viewer.broadcastText(
      R"({"type":"file_meta","direction":2,"id":40,"size":300000,"name":"up.bin"})");
  viewer.broadcastText(QStringLiteral(R"({"type":"file_chunk","id":40,"offset":0,"data":"%1"})")
                           .arg(QString::fromLatin1(data.left(200000).toBase64())));
  viewer.broadcastText(
      QStringLiteral(R"({"type":"file_chunk","id":40,"offset":200000,"data":"%1"})")
          .arg(QString::fromLatin1(data.mid(200000).toBase64())));
  ASSERT_TRUE(testutil::waitFor(
      [&] { return !ft.receiving() && QFileInfo(target).size() == data.size(); }));
  EXPECT_EQ(readFile(target), data);
  ViewerHub::forget(viewer.url(), &ctx);
}

}  // namespace
}  // namespace qel::app
