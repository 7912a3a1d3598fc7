#include "clipboardshare.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <map>

#include "app_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screenpage.h"
#include "transfer_testutil.h"
#include "uichannel/window_channel.h"
#include "viewer_testutil.h"
#include "viewerhub.h"

namespace qel::app {
namespace {

using testutil::ManualTimers;
using testutil::readFile;
using testutil::s;
using testutil::SentMsg;
using uichannel::MethodReply;
using uichannel::Value;

QJsonObject json(const QString& text) {
  return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The runner's window as the page sees it: a scripted clipboard and dialogs.
struct FakeWindow {
  FakeWindow() {
    channel.SetMethodHandler([this](const uichannel::MethodCall& c) {
      calls.push_back(c.method);
      if (c.method == "clipboardFiles") {
        uichannel::ValueList l;
        for (const QString& p : files) l.emplace_back(p.toStdString());
        return MethodReply::Success(std::move(l));
      }
      if (c.method == "clipboardProbe") {
        return MethodReply::Success(uichannel::ValueMap{
            {"seq", Value(seq)}, {"files", Value(!files.isEmpty())}, {"image", Value(image)}});
      }
      if (c.method == "clipboardImage") {
        if (!imageError.empty()) return MethodReply::Failure(imageError, "x");
        return MethodReply::Success(Bytes(png.begin(), png.end()));
      }
      if (c.method == "setClipboardFiles") {
        placed.clear();
        for (const Value& v : *c.args.Get<uichannel::ValueList>()) {
          placed << QString::fromStdString(*v.Get<std::string>());
        }
        files = placed;  // the operator's clipboard now holds them
        return placeFails ? MethodReply::Failure("clipboard", "x") : MethodReply::Success();
      }
      if (c.method == "saveFile") {
        askedName = QString::fromStdString(*c.args.Find("name")->Get<std::string>());
        return savePath.isEmpty() ? MethodReply::Success()
                                  : MethodReply::Success(savePath.toStdString());
      }
      if (c.method == "pickFolder") {
        return folder.isEmpty() ? MethodReply::Success()
                                : MethodReply::Success(folder.toStdString());
      }
      return MethodReply::NotImplemented();
    });
    setWindowChannel(&channel);
  }
  ~FakeWindow() { setWindowChannel(nullptr); }
  int count(const std::string& m) const { return int(std::count(calls.begin(), calls.end(), m)); }

  uichannel::WindowChannel channel;
  std::vector<std::string> calls;
  QStringList files, placed;
  std::int64_t seq = 1;
  bool image = false;
  std::string imageError;
  std::vector<std::uint8_t> png;
  bool placeFails = false;
  QString savePath, folder, askedName;
};

// One page's clipboard sharing with a host that answers every upload.
struct Rig {
  explicit Rig(FakeWindow& w) : window(w) {
    ClipboardShare::Hooks h;
    h.send = [this](std::uint8_t type, const QByteArray& p) {
      sent.push_back({type, p});
      if (autoAck) answer(type, p);
    };
    h.active = [this] { return active; };
    h.wholeScreen = [this] { return whole; };
    h.pasteChord = [this] { ++chords; };
    h.notice = [this](const QString& n) { notices << n; };
    h.host = host;
    h.after = timers.after();
    h.readText = [this] { return localText; };
    h.writeText = [this](const QString& t) { written << t; };
    h.tempDir = tmp.path();
    h.pollEvery = std::chrono::milliseconds(0);
    clip = std::make_unique<ClipboardShare>(std::move(h));
  }
  // The host's side of an upload: accept, chunk and done acknowledgements.
  void answer(std::uint8_t type, const QByteArray& p) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(p.constData());
    ByteView b(d, std::size_t(p.size()));
    if (type == screen::MsgFileMeta) {
      const std::uint32_t id = screen::GetU32(b, 1);
      const auto size = qint64(screen::GetU64(b, 5));
      const int n = screen::GetU16(b, 13);
      uploads.push_back(
          {QString::fromUtf8(p.mid(15, n)), size, p.size() > 15 + n ? int(d[15 + n]) : 0});
      pending[id] = size;
      received[id].clear();
      if (!denyReason.isEmpty()) return ack(id, 1, denyReason);
      ack(id, size == 0 ? 3 : 0, size == 0 ? doneReason : QString());
    } else if (type == screen::MsgFileChunk) {
      const std::uint32_t id = screen::GetU32(b, 0);
      received[id] += p.mid(12);
      const bool last = received[id].size() >= pending[id];
      ack(id, last ? 3 : 2, last ? doneReason : QString());
    }
  }
  void ack(std::uint32_t id, int status, const QString& reason = {}) {
    QJsonObject o{{"type", "file_ack"}, {"id", qint64(id)}, {"status", status}, {"reason", reason}};
    clip->handleText(o);
  }
  void text(const QString& t) { clip->handleText(json(t)); }
  std::vector<SentMsg> of(std::uint8_t type) const {
    std::vector<SentMsg> out;
    for (const SentMsg& m : sent) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  struct Upload {
    QString name;
    qint64 size;
    int flag;
  };

  FakeWindow& window;
  QTemporaryDir tmp;
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  ManualTimers timers;
  std::vector<SentMsg> sent;
  std::vector<Upload> uploads;
  std::map<std::uint32_t, qint64> pending;
  std::map<std::uint32_t, QByteArray> received;
  bool autoAck = true;
  QString denyReason, doneReason;
  bool active = true, whole = true;
  int chords = 0;
  QStringList notices, written;
  QString localText;
  std::unique_ptr<ClipboardShare> clip;
};

TEST(ClipboardShare, RemoteTextAndPastedText) {
  FakeWindow w;
  Rig r(w);
  r.text(R"({"type":"clipboard","text":"с пульта"})");
  r.text(R"({"type":"clipboard"})");
  EXPECT_EQ(r.written, QStringList{"с пульта"});

  // Paste with no files and no picture: the text goes out, then the chord.
  r.localText = QString(200000, QChar(0x0436));  // 400000 bytes of UTF-8
  r.clip->pasteLocalFiles();
  auto texts = r.of(screen::MsgClipboard);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].payload.size(), 262144);
  EXPECT_EQ(QString::fromUtf8(texts[0].payload), QString(131072, QChar(0x0436)));
  EXPECT_EQ(r.chords, 1);
  // The host's clipboard now holds the text: its echo is not written back.
  r.text(QStringLiteral(R"({"type":"clipboard","text":"%1"})").arg(r.localText));
  EXPECT_EQ(r.written.size(), 1);

  // Sharing off: no text either way, only the chord.
  r.clip->toggleClipboard();
  EXPECT_EQ(r.notices.back(), "Буфер обмена выключен");
  EXPECT_EQ(s(r.clip->buttonTip()), "Буфер обмена выключен");
  r.localText = "другое";
  r.clip->pasteLocalFiles();
  EXPECT_EQ(r.of(screen::MsgClipboard).size(), 1u);
  EXPECT_EQ(r.chords, 2);
  r.text(R"({"type":"clipboard","text":"ещё"})");
  EXPECT_EQ(r.written.size(), 1);
  r.clip->toggleClipboard();
  EXPECT_EQ(r.notices.back(), "Буфер включён: текст и файлы");
  EXPECT_EQ(s(r.clip->buttonTip()), "Текст и файлы, не больше лимита из админки");
}

TEST(ClipboardShare, CopiedFilesGoOnceAndPasteSendsTheChordSecond) {
  FakeWindow w;
  Rig r(w);
  ASSERT_TRUE(testutil::writeFile(r.tmp.path() + "/a.txt", "hello"));
  ASSERT_TRUE(testutil::writeFile(r.tmp.path() + "/b.bin", QByteArray(300000, 'b')));
  w.files = {r.tmp.path() + "/a.txt", r.tmp.path() + "/b.bin"};
  r.clip->pasteLocalFiles();
  EXPECT_EQ(r.chords, 0) << "the files have to reach the remote clipboard first";
  ASSERT_EQ(r.uploads.size(), 2u);
  EXPECT_EQ(s(r.uploads[0].name), "a.txt");
  EXPECT_EQ(r.uploads[0].flag, 1);
  EXPECT_EQ(r.uploads[1].flag, 1);
  EXPECT_EQ(r.received[2].size(), 300000);
  EXPECT_EQ(s(r.clip->transferText()), "") << "clipboard files show no progress";
  r.clip->pasteLocalFiles();
  EXPECT_EQ(r.chords, 1);
  EXPECT_EQ(r.uploads.size(), 2u);
  // The poll sees the same copy: nothing again.
  r.clip->pollLocalFiles();
  EXPECT_EQ(r.uploads.size(), 2u);
  // A new copy goes by the poll.
  w.files = {r.tmp.path() + "/a.txt"};
  r.clip->pollLocalFiles();
  EXPECT_EQ(r.uploads.size(), 3u);
}

TEST(ClipboardShare, OnlyTheShownPageWatchesTheClipboard) {
  FakeWindow w;
  Rig shown(w), hidden(w);
  hidden.active = false;
  hidden.clip->claimFiles();
  shown.clip->claimFiles();
  EXPECT_TRUE(shown.clip->isDropPage());
  EXPECT_FALSE(hidden.clip->isDropPage());
  ASSERT_TRUE(testutil::writeFile(shown.tmp.path() + "/a.txt", "x"));
  w.files = {shown.tmp.path() + "/a.txt"};
  hidden.clip->pollLocalFiles();
  shown.clip->pollLocalFiles();
  EXPECT_EQ(hidden.uploads.size(), 0u);
  EXPECT_EQ(shown.uploads.size(), 1u);
  // The window's events reach the drop page only.
  w.files = {shown.tmp.path() + "/a.txt", shown.tmp.path() + "/a.txt"};
  w.channel.SendEvent("clipboardChanged", Value());
  EXPECT_EQ(shown.uploads.size(), 3u);
  EXPECT_EQ(hidden.uploads.size(), 0u);
  w.channel.SendEvent("filesDropped",
                      uichannel::ValueList{Value((shown.tmp.path() + "/a.txt").toStdString())});
  EXPECT_EQ(shown.uploads.size(), 4u);
  EXPECT_EQ(shown.uploads.back().flag, 0);
  // A single remote window is no drop page and does not poll.
  shown.whole = false;
  shown.clip->claimFiles();
  EXPECT_FALSE(shown.clip->isDropPage());
  w.files = {shown.tmp.path() + "/a.txt"};
  shown.clip->pollLocalFiles();
  EXPECT_EQ(shown.uploads.size(), 4u);
}

TEST(ClipboardShare, PlacedRemoteFilesAreNotSentBack) {
  FakeWindow w;
  Rig r(w);
  r.text(
      R"({"type":"file_offer","gen":7,"files":[{"name":"r.txt","size":2},{"name":" ","size":1}]})");
  auto takes = r.of(screen::MsgFileTake);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0].payload.toHex(), QByteArray("0100000007"));
  const QString folder = QDir(r.tmp.path()).filePath("QEL-Clipboard");
  ASSERT_EQ(r.clip->transfer().saveSlots().size(), 1u);
  EXPECT_EQ(s(r.clip->transfer().saveSlots()[0].path), s(folder + QDir::separator() + "r.txt"));
  r.text(R"({"type":"file_meta","direction":2,"id":50,"size":2,"name":"r.txt"})");
  r.text(R"({"type":"file_chunk","id":50,"offset":0,"data":"b2s="})");
  EXPECT_EQ(readFile(folder + "/r.txt"), QByteArray("ok"));
  EXPECT_EQ(w.placed, QStringList{folder + QDir::separator() + "r.txt"});
  EXPECT_EQ(s(r.clip->transferText()), "") << "clipboard-take mode shows no progress";
  // Those files are now on the operator's clipboard: neither the poll nor a paste sends them.
  r.clip->pollLocalFiles();
  EXPECT_TRUE(r.uploads.empty());
  r.clip->pasteLocalFiles();
  EXPECT_TRUE(r.uploads.empty());
  EXPECT_EQ(r.chords, 1);
  // A name from the host cannot lead out of the folder.
  r.text(R"({"type":"file_offer","gen":8,"files":[{"name":"..\\..\\evil.cmd","size":1}]})");
  ASSERT_EQ(r.clip->transfer().saveSlots().size(), 1u);
  EXPECT_EQ(s(r.clip->transfer().saveSlots()[0].path), s(folder + QDir::separator() + "evil.cmd"));
}

TEST(ClipboardShare, RemoteFilesGoIntoAFolderOfTheUserAloneAndOneNameTwiceArrivesTwice) {
  FakeWindow w;
  Rig r(w);
  r.text(
      R"({"type":"file_offer","gen":7,"files":[{"name":"a.txt","size":1},{"name":"a.txt","size":1}]})");
  const QString folder = QDir(r.tmp.path()).filePath("QEL-Clipboard");
  EXPECT_EQ(
      std::filesystem::status(folder.toStdString()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  ASSERT_EQ(r.of(screen::MsgFileTake).size(), 1u);
  EXPECT_EQ(r.of(screen::MsgFileTake)[0].payload.toHex(), QByteArray("0100000007"));
  r.text(R"({"type":"file_meta","direction":2,"id":50,"size":1,"name":"a.txt"})");
  r.text(R"({"type":"file_chunk","id":50,"offset":0,"data":"MQ=="})");
  r.text(R"({"type":"file_meta","direction":2,"id":51,"size":1,"name":"a.txt"})");
  r.text(R"({"type":"file_chunk","id":51,"offset":0,"data":"Mg=="})");
  const QString sep = QDir::separator();
  EXPECT_EQ(w.placed, (QStringList{folder + sep + "a.txt", folder + sep + "a (2).txt"}));
  EXPECT_EQ(readFile(folder + "/a.txt"), QByteArray("1"));
  EXPECT_EQ(readFile(folder + "/a (2).txt"), QByteArray("2"));

  // Someone else's folder in its place (here a link to one) is refused, nothing is written.
  FakeWindow w2;
  Rig q(w2);
  QTemporaryDir elsewhere;
  ASSERT_TRUE(QFile::link(elsewhere.path(), QDir(q.tmp.path()).filePath("QEL-Clipboard")));
  q.text(R"({"type":"file_offer","gen":8,"files":[{"name":"b.txt","size":1}]})");
  EXPECT_TRUE(q.of(screen::MsgFileTake).empty());
  EXPECT_EQ(s(q.clip->transferText()), "Не удалось принять файлы из буфера");
  EXPECT_TRUE(q.clip->transfer().saveSlots().empty());
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST(ClipboardShare, OffersTable) {
  struct {
    const char* what;
    const char* policy;
    bool on;
    const char* offer;
    const char* takeHex;  // "" = nothing sent
    const char* status;
    bool pending;
  } cases[] = {
      {"one too big: declined whole",
       R"({"type":"policy","file_transfer":"both","max_file_bytes":10})", true,
       R"({"type":"file_offer","gen":3,"files":[{"name":"a","size":5},{"name":"b","size":11}]})",
       "0000000003", "Файл больше разрешённого размера", false},
      {"refused type", R"({"type":"policy","file_transfer":"both","allowed_extensions":"pdf"})",
       true, R"({"type":"file_offer","gen":4,"files":[{"name":"a.exe","size":5}]})", "0000000004",
       "Файл больше разрешённого размера", false},
      {"downloads off: ignored", R"({"type":"policy","file_transfer":"upload"})", true,
       R"({"type":"file_offer","gen":5,"files":[{"name":"a","size":5}]})", "", "", false},
      {"sharing off: one file asks", R"({"type":"policy","file_transfer":"both"})", false,
       R"({"type":"file_offer","gen":6,"files":[{"name":"a.pdf","size":5}]})", "",
       "Сохранить a.pdf?", true},
      {"sharing off: several", R"({"type":"policy","file_transfer":"download"})", false,
       R"({"type":"file_offer","gen":6,"files":[{"name":"a","size":5},{"name":"b"}]})", "",
       "Сохранить файлы (2)?", true},
      {"no generation: nothing taken", R"({"type":"policy","file_transfer":"both"})", true,
       R"({"type":"file_offer","files":[{"name":"a","size":5}]})", "", "", false},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    Rig r(w);
    r.text(c.policy);
    if (!c.on) r.clip->toggleClipboard();
    r.text(c.offer);
    auto takes = r.of(screen::MsgFileTake);
    EXPECT_EQ(takes.empty() ? QByteArray() : takes[0].payload.toHex(), QByteArray(c.takeHex))
        << c.what;
    EXPECT_EQ(s(r.clip->transferText()), c.status) << c.what;
    EXPECT_EQ(r.clip->offerPending(), c.pending) << c.what;
    EXPECT_EQ(r.clip->showsStrip(), c.pending || *c.status) << c.what;
  }
}

TEST(ClipboardShare, PendingOfferSaveLaterAndSharingOn) {
  FakeWindow w;
  Rig r(w);
  r.clip->toggleClipboard();
  const char* offer = R"({"type":"file_offer","gen":9,"files":[{"name":"a.txt","size":3}]})";
  r.text(offer);
  ASSERT_TRUE(r.clip->offerPending());
  // The strip carries the two buttons.
  QWidget parent;
  QWidget* strip = r.clip->fileStrip(&parent);
  EXPECT_EQ(s(strip->findChild<QLabel*>("transferText")->text()), "Сохранить a.txt?");
  ASSERT_NE(strip->findChild<QPushButton*>("offerLater"), nullptr);
  // Cancelled save dialog: still pending.
  r.clip->acceptOffer();
  EXPECT_EQ(s(w.askedName), "a.txt");
  EXPECT_TRUE(r.clip->offerPending());
  w.savePath = r.tmp.path() + "/chosen.txt";
  strip->findChild<QPushButton*>("offerSave")->click();
  EXPECT_FALSE(r.clip->offerPending());
  EXPECT_EQ(r.of(screen::MsgFileTake).back().payload.toHex(), QByteArray("0100000009"));
  EXPECT_EQ(s(r.clip->transferText()), "Сохранение a.txt");
  r.text(R"({"type":"file_meta","direction":2,"id":60,"size":3,"name":"a.txt"})");
  EXPECT_EQ(s(r.clip->transferText()), "a.txt · 0%");
  r.text(R"({"type":"file_chunk","id":60,"data":"YWJj"})");
  EXPECT_EQ(s(r.clip->transferText()), "Сохранено: a.txt");
  EXPECT_EQ(readFile(w.savePath), QByteArray("abc"));
  EXPECT_TRUE(w.placed.isEmpty());

  // Several files: a folder; "Не сейчас" declines.
  r.text(R"({"type":"file_offer","gen":10,"files":[{"name":"x","size":1},{"name":"y","size":1}]})");
  r.clip->declineOffer();
  EXPECT_EQ(r.of(screen::MsgFileTake).back().payload.toHex(), QByteArray("000000000a"));
  EXPECT_EQ(s(r.clip->transferText()), "");
  r.text(R"({"type":"file_offer","gen":11,"files":[{"name":"x","size":1},{"name":"y","size":1}]})");
  w.folder = r.tmp.path();
  ASSERT_TRUE(testutil::writeFile(r.tmp.path() + "/x", "old"));
  r.clip->acceptOffer();
  EXPECT_EQ(s(r.clip->transferText()), "Сохранение 2 файлов");
  ASSERT_EQ(r.clip->transfer().saveSlots().size(), 2u);
  EXPECT_EQ(s(r.clip->transfer().saveSlots()[0].path),
            s(r.tmp.path() + QDir::separator() + "x (2)"));
  // An empty offer withdraws a pending one.
  r.text(R"({"type":"file_offer","gen":12,"files":[{"name":"z","size":1}]})");
  r.text(R"({"type":"file_offer","gen":13,"files":[]})");
  EXPECT_FALSE(r.clip->offerPending());
  EXPECT_EQ(s(r.clip->transferText()), "");
  // Turning sharing on takes a pending offer at once.
  r.text(R"({"type":"file_offer","gen":14,"files":[{"name":"z","size":1}]})");
  r.clip->toggleClipboard();
  EXPECT_EQ(r.of(screen::MsgFileTake).back().payload.toHex(), QByteArray("010000000e"));
  EXPECT_FALSE(r.clip->offerPending());
}

TEST(ClipboardShare, PicturesTable) {
  struct {
    const char* what;
    qint64 size;
    std::string error;
    bool sent;
    const char* status;
  } cases[] = {
      {"7 bytes", 7, "", false, ""},
      {"exactly 16 MiB", 16777216, "", true, ""},
      {"one byte more", 16777217, "", false, "Картинка больше 16 МБ"},
      {"runner: too big", 0, "too_big", false, "Картинка больше 16 МБ"},
      {"runner: other error", 0, "clipboard", false, "Не удалось прочитать картинку из буфера"},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.image = true;
    w.seq = 41;
    w.png.assign(std::size_t(c.size), 0x89);
    w.imageError = c.error;
    Rig r(w);
    r.clip->pasteLocalFiles();
    ASSERT_EQ(r.uploads.size(), c.sent ? 1u : 0u) << c.what;
    if (c.sent) {
      EXPECT_EQ(s(r.uploads[0].name), "clipboard.png") << c.what;
      EXPECT_EQ(r.uploads[0].flag, 2) << c.what;
      EXPECT_EQ(r.received[1].size(), c.size) << c.what;
      EXPECT_EQ(r.chords, 1) << c.what << ": the chord follows the picture";
      // The same clipboard picture is not sent again; paste just sends the chord.
      r.clip->pasteLocalFiles();
      EXPECT_EQ(r.uploads.size(), 1u) << c.what;
      EXPECT_EQ(r.chords, 2) << c.what;
    }
    EXPECT_EQ(s(r.clip->transferText()), c.status) << c.what;
    // Under 8 bytes a paste falls back to text and chord.
    if (c.size == 7) {
      EXPECT_EQ(r.chords, 1) << c.what;
    }
    if (!c.error.empty() || c.size > 16777216) {
      EXPECT_EQ(r.chords, 0) << c.what;
    }
  }
}

TEST(ClipboardShare, PictureFailsAndTheChordWaitsForIt) {
  FakeWindow w;
  w.image = true;
  w.png.assign(100, 1);
  Rig r(w);
  r.autoAck = false;
  r.clip->pasteLocalFiles();
  EXPECT_TRUE(r.clip->sendingImage());
  r.clip->pasteLocalFiles();  // while it is being sent: nothing more
  EXPECT_EQ(r.of(screen::MsgFileMeta).size(), 1u);
  EXPECT_EQ(r.chords, 0);
  EXPECT_EQ(r.timers.fire(std::chrono::milliseconds(45000)), 1);
  EXPECT_EQ(s(r.clip->transferText()), "Не удалось передать картинку");
  EXPECT_FALSE(r.clip->sendingImage());
  EXPECT_EQ(r.chords, 0);
}

TEST(ClipboardShare, DroppedFilesAndHostAnswers) {
  FakeWindow w;
  Rig r(w);
  const QString d = r.tmp.path();
  ASSERT_TRUE(testutil::writeFile(d + "/a.txt", "1"));
  ASSERT_TRUE(testutil::writeFile(d + "/b.exe", "2"));
  ASSERT_TRUE(testutil::writeFile(d + "/c.txt", "3"));
  ASSERT_TRUE(QDir(d).mkdir("docs.txt"));
  r.text(
      R"({"type":"policy","file_transfer":"both","max_file_bytes":100,"allowed_extensions":"txt"})");
  EXPECT_EQ(s(r.host->allowedExtensions), "txt") << "the session's copy follows";
  r.clip->acceptDropped({d + "/a.txt", d + "/b.exe", d + "/c.txt"});
  ASSERT_EQ(r.uploads.size(), 2u);
  EXPECT_EQ(s(r.uploads[1].name), "c.txt");
  EXPECT_EQ(r.uploads[0].flag, 0);
  EXPECT_EQ(s(r.clip->transferText()), "c.txt на рабочем столе");

  struct {
    const char* what;
    QString path;
    QString deny, done;
    const char* status;
  } cases[] = {
      {"folder", d + "/docs.txt", "", "", "Можно отправить только файлы"},
      {"host's reason", d + "/a.txt", "диск полон", "", "диск полон"},
      {"bare name", d + "/a.txt", "", "a (2).txt", "a (2).txt на рабочем столе"},
      {"a path", d + "/a.txt", "", "C:\\Users\\u\\Desktop\\a (3).txt", "Сохранено: a (3).txt"},
      {"refused type", d + "/b.exe", "", "", "b.exe: этот тип файла запрещён"},
  };
  for (const auto& c : cases) {
    r.denyReason = c.deny;
    r.doneReason = c.done;
    r.clip->acceptDropped({c.path});
    EXPECT_EQ(s(r.clip->transferText()), c.status) << c.what;
  }
  ASSERT_TRUE(testutil::writeFile(d + "/big.txt", QByteArray(101, 'x')));
  r.denyReason.clear();
  r.clip->acceptDropped({d + "/big.txt"});
  EXPECT_EQ(s(r.clip->transferText()), "big.txt больше разрешённого размера");
  // Not shown: drops are ignored.
  r.active = false;
  const auto before = r.uploads.size();
  r.clip->acceptDropped({d + "/a.txt"});
  EXPECT_EQ(r.uploads.size(), before);
  r.active = true;
  r.text(R"({"type":"policy","file_transfer":"download"})");
  r.clip->acceptDropped({d + "/a.txt"});
  EXPECT_EQ(s(r.clip->transferText()), "Отправка файлов выключена");
}

TEST(ClipboardShare, ProgressOfADroppedFileAndTimeOut) {
  FakeWindow w;
  Rig r(w);
  r.autoAck = false;
  ASSERT_TRUE(testutil::writeFile(r.tmp.path() + "/p.bin", QByteArray(600000, 'p')));
  std::vector<std::string> seen;
  QObject::connect(r.clip.get(), &ClipboardShare::changed,
                   [&] { seen.push_back(s(r.clip->transferText())); });
  r.clip->acceptDropped({r.tmp.path() + "/p.bin"});
  EXPECT_EQ(seen, std::vector<std::string>{"p.bin · 0%"});
  r.ack(1, 0);
  r.ack(1, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"p.bin · 0%", "p.bin · 44%", "p.bin · 87%"}));
  EXPECT_TRUE(r.clip->pumping());
  EXPECT_EQ(r.timers.fire(std::chrono::milliseconds(45000)), 1);
  EXPECT_EQ(seen.back(), "") << "a time-out clears the strip";
  EXPECT_FALSE(r.clip->pumping());
}

TEST(ClipboardShare, FailedReceiveInClipboardModePlacesTheRest) {
  FakeWindow w;
  Rig r(w);
  r.text(R"({"type":"file_offer","gen":1,"files":[{"name":"a","size":1},{"name":"b","size":1}]})");
  r.text(R"({"type":"file_meta","direction":2,"id":5,"size":1,"name":"a"})");
  r.text(R"({"type":"file_chunk","id":5,"data":"eA=="})");
  EXPECT_TRUE(w.placed.isEmpty()) << "b is still to come";
  r.text(R"({"type":"file_meta","direction":2,"id":6,"size":1,"name":"b"})");
  r.text(R"({"type":"file_chunk","id":6,"data":"%%"})");
  EXPECT_EQ(s(r.clip->transferText()), "Не удалось сохранить b");
  ASSERT_EQ(w.placed.size(), 1);
  EXPECT_TRUE(w.placed[0].endsWith("a"));
  // A single remote window ignores announced files.
  r.whole = false;
  r.text(R"({"type":"file_offer","gen":2,"files":[{"name":"c","size":1}]})");
  EXPECT_EQ(r.of(screen::MsgFileTake).size(), 1u);
}

// The screen page hands its texts to its clipboard sharing while it is the page shown.
TEST(ClipboardShare, TheScreenPageDispatchesItsTexts) {
  testutil::FakeViewer viewer;
  auto host = std::make_shared<SessionHost>();
  ScreenPageParams p;
  p.viewerUrl = viewer.url();
  p.host = host;
  ScreenPage page(std::move(p));
  ASSERT_TRUE(testutil::waitFor([&] { return viewer.open() == 1; }));
  EXPECT_TRUE(page.clipboard().isDropPage());
  viewer.broadcastText(R"({"type":"policy","file_transfer":"upload","max_file_bytes":5})");
  ASSERT_TRUE(testutil::waitFor([&] { return page.clipboard().policy().maxFileBytes == 5; }));
  EXPECT_EQ(s(host->transferMode), "upload");
  std::vector<qint64> seen;
  QObject::connect(host.get(), &SessionHost::changed, [&] {
    if (seen.empty() || seen.back() != host->maxFileBytes) seen.push_back(host->maxFileBytes);
  });
  page.setActive(false);
  EXPECT_FALSE(page.clipboard().isDropPage());
  viewer.broadcastText(R"({"type":"policy","file_transfer":"both","max_file_bytes":6})");
  QTest::qWait(50);
  page.setActive(true);
  EXPECT_TRUE(page.clipboard().isDropPage());
  viewer.broadcastText(R"({"type":"policy","file_transfer":"both","max_file_bytes":7})");
  ASSERT_TRUE(testutil::waitFor([&] { return page.clipboard().policy().maxFileBytes == 7; }));
  EXPECT_EQ(seen, std::vector<qint64>{7}) << "a page not shown reads no texts";
  page.setWindowId("4242");
  EXPECT_FALSE(page.clipboard().isDropPage()) << "a single window takes no drops";
}

}  // namespace
}  // namespace qel::app
