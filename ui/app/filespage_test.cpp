#include "filespage.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <map>

#include "app_testutil.h"
#include "platform/knownfolders.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "theme.h"
#include "transfer_testutil.h"
#include "uichannel/window_channel.h"
#include "viewer_testutil.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testutil::FakeViewer;
using testutil::ManualTimers;
using testutil::s;
using testutil::waitFor;
using Side = FilesPage::Side;

DirRow file(const char* name, qint64 size = 1, qint64 modified = 0) {
  return {QString::fromUtf8(name), size, false, false, modified};
}
DirRow folder(const char* name, qint64 modified = 0) {
  return {QString::fromUtf8(name), 0, true, false, modified};
}

std::vector<std::string> names(const std::vector<DirRow>& rows) {
  std::vector<std::string> out;
  for (const DirRow& r : rows) out.push_back(s(r.name));
  return out;
}

TEST(FilesPageText, SizesDatesPathsAndHeadings) {
  const std::pair<qint64, const char*> sizes[] = {
      {0, "0 Б"},          {1023, "1023 Б"},    {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},    {10240, "10 КБ"},    {1048575, "1024 КБ"},
      {1048576, "1.0 МБ"}, {12582912, "12 МБ"}, {5e9, "4768 МБ"}};
  for (auto [n, want] : sizes) EXPECT_EQ(s(fileBytes(n)), want) << n;

  EXPECT_EQ(s(fileWhen(0)), "");
  EXPECT_EQ(s(fileWhen(-5)), "");
  const QDateTime at(QDate(2024, 3, 5), QTime(9, 7, 59));  // local time
  EXPECT_EQ(s(fileWhen(at.toSecsSinceEpoch())), "05.03.2024 09:07");

  EXPECT_EQ(s(panelHeading("Этот компьютер", "PC-7")), "Этот компьютер: PC-7");
  EXPECT_EQ(s(panelHeading("Удалённый компьютер", "")), "Удалённый компьютер");
  qputenv("COMPUTERNAME", "  OPS-12 ");
  EXPECT_EQ(s(localComputerName()), "OPS-12");
  qunsetenv("COMPUTERNAME");
  EXPECT_FALSE(localComputerName().isEmpty());  // the host name
}

TEST(FilesPageText, VisibleRowsFilterAndKeepFoldersFirstInBothDirections) {
  const std::vector<DirRow> rows = {file("b.txt", 30, 200), folder("Zeta", 100),
                                    file("A.doc", 10, 300), folder("alpha", 400),
                                    file("c.TXT", 20, 100)};
  EXPECT_EQ(names(visibleRows(rows, "", SortCol::kName, true)),
            (std::vector<std::string>{"alpha", "Zeta", "A.doc", "b.txt", "c.TXT"}));
  EXPECT_EQ(names(visibleRows(rows, "", SortCol::kName, false)),
            (std::vector<std::string>{"Zeta", "alpha", "c.TXT", "b.txt", "A.doc"}));
  EXPECT_EQ(names(visibleRows(rows, "", SortCol::kSize, true)),
            (std::vector<std::string>{"Zeta", "alpha", "A.doc", "c.TXT", "b.txt"}));
  EXPECT_EQ(names(visibleRows(rows, "", SortCol::kDate, false)),
            (std::vector<std::string>{"alpha", "Zeta", "A.doc", "b.txt", "c.TXT"}));
  EXPECT_EQ(names(visibleRows(rows, "  TxT ", SortCol::kName, true)),
            (std::vector<std::string>{"b.txt", "c.TXT"}));
  EXPECT_TRUE(visibleRows(rows, "nothing", SortCol::kName, true).empty());
}

// The operator's disk in a temporary folder: the profile and the drive roots are set by the
// test; everything else is the toolkit's.
class TestDisk : public LocalDisk {
 public:
  QString profileDir;
  std::vector<Drive> roots;
  std::vector<Drive> drives() const override { return roots; }
  QString profile() const override { return profileDir; }
};

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << s(path);
  f.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QString json(const QJsonObject& o) {
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString dirText(const QString& path, const QJsonArray& entries) {
  return json({{"type", "file_dir"}, {"path", path}, {"entries", entries}});
}

QJsonObject entry(const char* name, qint64 size, bool dir = false, bool drive = false) {
  return {{"name", name}, {"size", size}, {"dir", dir}, {"drive", drive}, {"modified", 1700000000}};
}

// The page on a fake viewer with a temporary disk.
struct PageFixture {
  QTemporaryDir tmp;
  FakeViewer viewer;
  ManualTimers timers;
  std::shared_ptr<TestDisk> disk = std::make_shared<TestDisk>();
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  std::unique_ptr<FilesPage> page;
  std::size_t seen = 0;  // binary messages already looked at

  QString path(const QString& rel = {}) const {
    return rel.isEmpty() ? tmp.path() : tmp.path() + "/" + rel;
  }
  void start(const QString& remote_name = "PC-9") {
    page =
        std::make_unique<FilesPage>(viewer.url(), host, remote_name, nullptr, disk, timers.after());
    page->resize(900, 500);
    page->show();
  }
  // The next framed message the viewer got.
  screen::Msg next() {
    EXPECT_TRUE(waitFor([&] { return viewer.binaries().size() > seen; }));
    if (viewer.binaries().size() <= seen) return {};
    auto msgs = testutil::readFrames({viewer.binaries()[seen++]});
    return msgs.empty() ? screen::Msg{} : msgs[0];
  }
  // The page opened on a remote folder "C:\Users\op\Desktop" with two files and a folder.
  void startBrowsing() {
    start();
    screen::Msg first = next();
    EXPECT_EQ(first.type, screen::MsgFileBrowse);
    EXPECT_EQ(first.payload, (Bytes{0, 0, 0}));
    viewer.broadcastText(dirText(
        "C:\\Users\\op\\Desktop",
        {entry("notes.txt", 5), entry("Проект", 0, true), entry("  ", 3), entry("report.pdf", 9)}));
    EXPECT_TRUE(waitFor([&] { return !page->state().remotePath.isEmpty(); }));
  }
  void ack(std::uint32_t id, int status, const char* reason = "") {
    viewer.broadcastText(
        json({{"type", "file_ack"}, {"id", qint64(id)}, {"status", status}, {"reason", reason}}));
  }
};

Bytes browse(std::uint8_t kind, std::string_view name) {
  Bytes b{kind};
  screen::PutU16(b, std::uint16_t(name.size()));
  screen::PutBytes(b, name);
  return b;
}

TEST(FilesPageLook, OutlinedButtonsDrawTheirOutline) {
  QWidget root;
  applyTheme(&root);
  root.resize(220, 80);
  QPushButton* outlined = roleButton("На удалённый", "outlined", "copy", &root);
  outlined->setGeometry(10, 10, 180, 40);
  root.show();
  const QImage img = root.grab(outlined->geometry()).toImage();
  const QColor surface = themeColors().surface;
  auto far = [&](const QColor& c) {
    return std::abs(c.red() - surface.red()) + std::abs(c.green() - surface.green()) +
               std::abs(c.blue() - surface.blue()) >
           60;
  };
  // The outline runs along the top edge between the rounded corners; inside is the surface.
  EXPECT_TRUE(far(img.pixelColor(img.width() / 2, 0)))
      << img.pixelColor(img.width() / 2, 0).name().toStdString();
  EXPECT_FALSE(far(img.pixelColor(img.width() / 2, 4)));
}

TEST(FilesPageLook, AStatusComingAndGoingMovesNoPane) {
  PageFixture f;
  f.start();
  auto paneTop = [&] {
    QCoreApplication::processEvents();
    int top = 1 << 20;
    for (auto* l : f.page->findChildren<QLineEdit*>("search")) {
      top = std::min(top, l->mapTo(f.page.get(), QPoint()).y());
    }
    return top;
  };
  ASSERT_EQ(s(f.page->state().statusLine), "");
  const int empty = paneTop();
  f.page->copyLeft();  // no folder open here yet: the strip says so
  ASSERT_FALSE(f.page->state().statusLine.isEmpty());
  EXPECT_EQ(paneTop(), empty);
}

TEST(FilesPageLocal, TheProfileIsThePlatformsWhereTheVariableIsNotSet) {
  const QByteArray saved = qgetenv("USERPROFILE");
  const bool had = qEnvironmentVariableIsSet("USERPROFILE");
  qunsetenv("USERPROFILE");
  auto known = platform::KnownFolderPath(platform::KnownFolder::kProfile);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_EQ(s(LocalDisk().profile()), known->string());
  qputenv("USERPROFILE", "/home/someone");
  EXPECT_EQ(s(LocalDisk().profile()), "/home/someone");
  if (had) {
    qputenv("USERPROFILE", saved);
  } else {
    qunsetenv("USERPROFILE");
  }
}

TEST(FilesPageLocal, OpensTheDesktopTheProfileOrTheDriveList) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  writeFile(f.path("prof/Desktop/a.txt"), "abc");
  f.disk->profileDir = f.path("prof");
  f.disk->roots = {{"C:", f.path() + "/"}, {"Q:", f.path("missing/")}};
  f.start();
  EXPECT_EQ(s(f.page->state().localPath), s(f.path("prof/Desktop")));
  EXPECT_EQ(names(f.page->state().localRows), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(f.page->state().localRows[0].size, 3);
  EXPECT_GT(f.page->state().localRows[0].modified, 0);

  QDir(f.path("prof/Desktop")).removeRecursively();
  f.page->openLocalDesktop();
  EXPECT_EQ(s(f.page->state().localPath), s(f.path("prof")));

  f.disk->profileDir.clear();
  f.page->openLocalDesktop();
  EXPECT_TRUE(f.page->state().localAtDrives);
  EXPECT_EQ(s(f.page->state().localPath), "Диски");
  ASSERT_EQ(f.page->state().localRows.size(), 1u);  // Q: does not exist
  EXPECT_EQ(f.page->state().localRows[0], (DirRow{"C:", 0, true, true, 0}));
  // Entering the drive opens its root; up from the root is the drive list; up there does nothing.
  f.page->localEnter(f.page->state().localRows[0]);
  EXPECT_EQ(s(f.page->state().localPath), s(f.path() + "/"));
  f.page->localEnter(DirRow{"prof", 0, true, false, 0});
  EXPECT_EQ(s(f.page->state().localPath), s(f.path("prof")));
  f.page->localUp();
  EXPECT_EQ(s(f.page->state().localPath), s(f.path()));
  f.page->loadLocal("/");
  f.page->localUp();
  EXPECT_TRUE(f.page->state().localAtDrives);
  f.page->localUp();
  EXPECT_TRUE(f.page->state().localAtDrives);
}

TEST(FilesPageLocal, ReadsAtMost500EntriesLeavesHiddenOnesOutAndKeepsStateOnFailure) {
  PageFixture f;
  QDir(f.path()).mkpath("big");
  for (int i = 0; i < 700; i++) writeFile(f.path(QString("big/f%1.txt").arg(i)), "x");
  f.disk->profileDir = f.path("big");
  uichannel::WindowChannel channel;
  int asked = 0;
  channel.SetMethodHandler([&](const uichannel::MethodCall& c) {
    if (c.method != "hiddenPaths") return uichannel::MethodReply::Success();
    ++asked;
    uichannel::ValueList out;
    for (const uichannel::Value& v : *c.args.Get<uichannel::ValueList>()) {
      const std::string& p = *v.Get<std::string>();
      EXPECT_EQ(p.rfind(s(f.path("big/")), 0), 0u) << p;  // full native paths
      out.emplace_back(p.ends_with("0.txt"));
    }
    return uichannel::MethodReply::Success(std::move(out));
  });
  setWindowChannel(&channel);
  f.start();
  setWindowChannel(nullptr);
  EXPECT_EQ(asked, 1);
  const auto& rows = f.page->state().localRows;
  EXPECT_LT(rows.size(), 500u);
  EXPECT_GT(rows.size(), 400u);
  for (const DirRow& r : rows) EXPECT_FALSE(r.name.endsWith("0.txt")) << s(r.name);

  // Without an answer (no window), every entry stays.
  f.page->localRefresh();
  EXPECT_EQ(f.page->state().localRows.size(), 500u);

  f.page->setFilter(Side::kLocal, "f1");
  f.page->loadLocal(f.path("nowhere"));
  EXPECT_EQ(s(f.page->state().localMessage), "Нет доступа к папке");
  EXPECT_EQ(s(f.page->state().localPath), s(f.path("big")));
  EXPECT_EQ(f.page->state().localRows.size(), 500u);
  EXPECT_EQ(s(f.page->state().localFilter), "f1");
}

TEST(FilesPageRemote, ListsTheHostsFolderAndBrowsesWithTheRightKinds) {
  PageFixture f;
  f.startBrowsing();
  const auto& st = f.page->state();
  EXPECT_EQ(s(st.remotePath), "C:\\Users\\op\\Desktop");
  EXPECT_EQ(names(st.remoteRows), (std::vector<std::string>{"notes.txt", "Проект", "report.pdf"}));
  EXPECT_TRUE(st.remoteRows[1].dir);
  EXPECT_EQ(st.remoteRows[0].modified, 1700000000);
  EXPECT_EQ(s(st.remoteMessage), "");

  f.page->remoteEnter(st.remoteRows[1]);
  EXPECT_EQ(f.next().payload, browse(1, "Проект"));
  f.page->remoteEnter(st.remoteRows[0]);  // a file: nothing
  f.page->remoteUp();
  EXPECT_EQ(f.next().payload, browse(2, ""));
  f.page->remoteRefresh();
  EXPECT_EQ(f.next().payload, browse(1, ""));

  f.viewer.broadcastText(
      dirText("Диски", {entry("C:", 0, true, true), entry("D:", 0, true, true)}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "Диски"; }));
  EXPECT_TRUE(st.remoteRows[0].drive);
  f.page->remoteUp();
  EXPECT_EQ(f.next().payload, browse(3, ""));
  f.page->remoteRefresh();
  EXPECT_EQ(f.next().payload, browse(3, ""));

  // Other texts, unreadable ones and binaries change nothing.
  f.viewer.broadcastText("{nope");
  f.viewer.broadcastText(json({{"type", "hello"}, {"w", 10}}));
  f.viewer.broadcastBinary(QByteArray("\x01\x02", 2));
  f.viewer.broadcastText(dirText("C:\\", {entry("x.bin", 1)}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "C:\\"; }));
  EXPECT_EQ(names(st.remoteRows), std::vector<std::string>{"x.bin"});
}

TEST(FilesPageRemote, AnOldAgentThatNeverAnswersIsNamedAfterFourSeconds) {
  PageFixture f;
  f.start();
  EXPECT_EQ(s(f.page->state().remoteMessage), "Открываю папку…");
  EXPECT_EQ(f.next().type, screen::MsgFileBrowse);
  EXPECT_EQ(f.timers.fire(3999ms), 0);
  EXPECT_EQ(s(f.page->state().remoteMessage), "Открываю папку…");
  EXPECT_EQ(f.timers.fire(4000ms), 1);
  EXPECT_EQ(s(f.page->state().remoteMessage),
            "На этом компьютере ещё прежний агент. Список появится после его обновления.");
  // The refresh button asks again while nothing is shown.
  f.page->remoteRefresh();
  EXPECT_EQ(f.next().payload, browse(0, ""));
}

TEST(FilesPagePanes, SortFlipsAndNewColumnsStartAsTheyShould) {
  PageFixture f;
  f.start();
  const auto& st = f.page->state();
  f.page->sortBy(Side::kLocal, SortCol::kDate);
  EXPECT_EQ(st.localSort, SortCol::kDate);
  EXPECT_FALSE(st.localAscending);
  f.page->sortBy(Side::kLocal, SortCol::kDate);
  EXPECT_TRUE(st.localAscending);
  f.page->sortBy(Side::kLocal, SortCol::kName);
  EXPECT_TRUE(st.localAscending);
  f.page->sortBy(Side::kRemote, SortCol::kSize);
  EXPECT_FALSE(st.remoteAscending);
  EXPECT_EQ(st.localSort, SortCol::kName);
}

TEST(FilesPagePanes, TapsSelectFilesAndDoubleTapsEnterFolders) {
  PageFixture f;
  f.startBrowsing();
  auto* list = f.page->findChild<QWidget*>("remotePane")->findChild<QTreeWidget*>("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(s(list->topLevelItem(0)->text(0)), "Проект");  // folders first
  EXPECT_EQ(s(list->headerItem()->text(0)), "Имя ↑");
  emit list->header()->sectionClicked(2);
  EXPECT_EQ(s(list->headerItem()->text(2)), "Размер ↓");
  EXPECT_EQ(s(list->headerItem()->text(0)), "Имя");
  EXPECT_EQ(s(list->topLevelItem(1)->text(0)), "report.pdf");  // 9 bytes before 5
  emit list->header()->sectionClicked(0);
  EXPECT_EQ(s(list->topLevelItem(1)->text(2)), "5 Б");
  EXPECT_EQ(s(list->topLevelItem(0)->text(2)), "");
  emit list->itemClicked(list->topLevelItem(2), 0);
  emit list->itemClicked(list->topLevelItem(1), 0);
  emit list->itemClicked(list->topLevelItem(0), 0);  // a folder: not selected
  EXPECT_EQ(f.page->state().remoteSelection, (std::vector<QString>{"report.pdf", "notes.txt"}));
  emit list->itemClicked(list->topLevelItem(2), 0);
  EXPECT_EQ(f.page->state().remoteSelection, (std::vector<QString>{"notes.txt"}));
  emit list->itemDoubleClicked(list->topLevelItem(0), 0);
  EXPECT_EQ(f.next().payload, browse(1, "Проект"));

  auto* empty = f.page->findChild<QWidget*>("remotePane")->findChild<QLabel*>("empty");
  auto* search = f.page->findChild<QWidget*>("remotePane")->findChild<QLineEdit*>("search");
  search->setText("zzz");
  EXPECT_EQ(s(f.page->state().remoteFilter), "zzz");
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_EQ(s(empty->text()), "Ничего не найдено");
  // A new listing clears the search input and the selection.
  f.viewer.broadcastText(dirText("C:\\Temp", {}));
  ASSERT_TRUE(waitFor([&] { return f.page->state().remotePath == "C:\\Temp"; }));
  EXPECT_EQ(s(search->text()), "");
  EXPECT_TRUE(f.page->state().remoteSelection.empty());
}

// What an empty list says, the line under a cut list, and a refresh that keeps the search.
TEST(FilesPageRemote, EmptyMissingAndCutFoldersSaySoAndARefreshKeepsTheSearch) {
  PageFixture f;
  f.startBrowsing();
  const auto& st = f.page->state();
  auto* pane = f.page->findChild<QWidget*>("remotePane");
  auto* empty = pane->findChild<QLabel*>("empty");
  auto* up = pane->findChild<QPushButton*>("emptyUp");
  auto* cut = pane->findChild<QLabel*>("cutNote");
  auto* search = pane->findChild<QLineEdit*>("search");
  auto* list = pane->findChild<QTreeWidget*>("list");
  ASSERT_TRUE(empty && up && cut && search && list);

  struct {
    QString text;
    const char* path;
    const char* message;
    bool up;
  } cases[] = {
      {dirText("C:\\Temp", {}), "C:\\Temp", "Папка пуста", true},
      {json({{"type", "file_dir"},
             {"path", "C:\\Users\\op\\Desktop"},
             {"entries", QJsonArray()},
             {"error", "папка не найдена"}}),
       "C:\\Users\\op\\Desktop", "Папка не найдена", true},
      {dirText("Диски", {}), "Диски", "Дисков нет", false},
  };
  for (const auto& c : cases) {
    f.viewer.broadcastText(c.text);
    ASSERT_TRUE(waitFor([&] { return st.remotePath == c.path; })) << c.path;
    EXPECT_EQ(s(st.remoteMessage), c.message) << c.path;
    EXPECT_EQ(s(empty->text()), c.message) << c.path;
    EXPECT_EQ(up->isVisibleTo(pane), c.up) << c.path;
    EXPECT_FALSE(cut->isVisibleTo(pane)) << c.path;
  }
  // The way up of an empty folder asks for the folder above.
  f.viewer.broadcastText(dirText("C:\\Temp", {}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "C:\\Temp"; }));
  f.seen = f.viewer.binaries().size();
  up->click();
  EXPECT_EQ(f.next().payload, browse(2, ""));

  // A listing the host cut at 500 entries says so, and so does a search in it.
  QJsonArray many;
  for (int i = 0; i < 500; i++) many.append(entry(qPrintable(QString("f%1.txt").arg(i)), 1));
  QJsonObject big{{"type", "file_dir"}, {"path", "C:\\Big"}, {"entries", many}, {"cut", true}};
  f.viewer.broadcastText(json(big));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "C:\\Big"; }));
  EXPECT_TRUE(st.remoteCut);
  EXPECT_TRUE(cut->isVisibleTo(pane));
  EXPECT_EQ(s(cut->text()), "Показаны первые 500 записей папки, остальные не прочитаны");
  search->setText("f49");
  EXPECT_EQ(s(cut->text()), "Поиск только среди первых 500 записей папки");
  EXPECT_EQ(list->topLevelItemCount(), 11);  // f49 and f490..f499
  f.page->toggleSelected(Side::kRemote, "f499.txt");
  search->setText("new");
  EXPECT_EQ(s(empty->text()), "Ничего не найдено среди первых 500 записей");

  // The same folder listed again (an upload's end, a refresh) keeps the search; the new file
  // shows under it. A selected file that is gone leaves the selection.
  many.removeLast();
  many.append(entry("new.txt", 3));
  big["entries"] = many;
  big["cut"] = false;
  f.viewer.broadcastText(json(big));
  ASSERT_TRUE(waitFor([&] { return st.remoteRows.back().name == "new.txt"; }));
  EXPECT_EQ(s(search->text()), "new");
  EXPECT_EQ(s(st.remoteFilter), "new");
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(s(list->topLevelItem(0)->text(0)), "new.txt");
  EXPECT_FALSE(cut->isVisibleTo(pane));
  EXPECT_TRUE(st.remoteSelection.empty());
}

TEST(FilesPageCopy, RefusalsComeBeforeAnythingIsSent) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop/sub");
  writeFile(f.path("prof/Desktop/a.txt"), "abc");
  writeFile(f.path("prof/Desktop/b.exe"), "abc");
  f.disk->profileDir = f.path("prof");
  f.start();
  EXPECT_EQ(f.next().type, screen::MsgFileBrowse);
  const auto& st = f.page->state();
  f.page->copyRight();  // no remote folder yet
  EXPECT_EQ(s(st.statusLine), "Откройте папку на удалённом компьютере");
  f.viewer.broadcastText(dirText("Диски", {entry("C:", 0, true, true)}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "Диски"; }));
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Откройте папку на удалённом компьютере");
  f.viewer.broadcastText(dirText("C:\\", {entry("r.txt", 4), entry("Dir", 0, true)}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "C:\\"; }));

  f.page->toggleSelected(Side::kLocal, "sub");  // folders are never copied
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Выберите файлы слева");
  f.page->toggleSelected(Side::kLocal, "a.txt");
  f.page->setFilter(Side::kLocal, "B");  // hides the selected a.txt
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Выберите файлы слева");
  f.page->setFilter(Side::kLocal, "");

  f.host->allowedExtensions = "txt";
  f.page->toggleSelected(Side::kLocal, "b.exe");
  f.host->transferMode = "download";
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Отправка файлов выключена");
  f.host->transferMode = "upload";
  f.page->toggleSelected(Side::kLocal, "a.txt");  // only b.exe now
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Выберите файлы слева");  // b.exe refused, nothing taken

  f.page->toggleSelected(Side::kRemote, "Dir");
  f.page->copyLeft();
  EXPECT_EQ(s(st.statusLine), "Получение файлов выключено");
  f.host->transferMode = "both";
  f.page->copyLeft();
  EXPECT_EQ(s(st.statusLine), "Выберите файлы справа");
  f.page->loadLocalDrives();
  f.page->copyLeft();
  EXPECT_EQ(s(st.statusLine), "Откройте папку на этом компьютере");
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "Откройте папку на этом компьютере");
  EXPECT_EQ(f.viewer.binaries().size(), f.seen);  // nothing more went out
}

TEST(FilesPageCopy, UploadsInAcknowledgedChunksAndRefreshesTheRemoteFolder) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  QByteArray big(262145, 'z');
  big[0] = 'a';
  writeFile(f.path("prof/Desktop/big.bin"), big);
  writeFile(f.path("prof/Desktop/empty.txt"), "");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  const auto& st = f.page->state();
  f.page->toggleSelected(Side::kLocal, "big.bin");
  f.page->toggleSelected(Side::kLocal, "empty.txt");
  f.page->copyRight();

  screen::Msg put = f.next();
  EXPECT_EQ(put.type, screen::MsgFilePut);
  Bytes want{1, 0, 0, 0, 1};
  screen::PutU64(want, 262145);
  screen::PutU16(want, 7);
  screen::PutBytes(want, std::string_view("big.bin"));
  EXPECT_EQ(put.payload, want);
  EXPECT_EQ(s(st.statusLine), "big.bin · 0%");
  f.ack(1, 0);
  screen::Msg c1 = f.next();
  EXPECT_EQ(c1.type, screen::MsgFileChunk);
  EXPECT_EQ(c1.payload.size(), 12u + 262144u);
  EXPECT_EQ(c1.payload[12], 'a');
  EXPECT_EQ(s(st.statusLine), "big.bin · 100%");
  f.ack(7, 2);  // another id: nothing
  f.ack(1, 2);
  screen::Msg c2 = f.next();
  EXPECT_EQ(c2.payload.size(), 13u);
  EXPECT_EQ(screen::GetU64(c2.payload, 4), 262144u);
  f.ack(1, 3);
  EXPECT_EQ(f.next().payload, browse(1, ""));  // the remote folder again

  // The empty file waits for done alone.
  screen::Msg put2 = f.next();
  EXPECT_EQ(put2.type, screen::MsgFilePut);
  EXPECT_EQ(screen::GetU32(put2.payload, 1), 2u);
  f.ack(2, 3);
  EXPECT_EQ(f.next().payload, browse(1, ""));
  EXPECT_EQ(s(st.statusLine), "empty.txt скопирован");
}

TEST(FilesPageCopy, UploadFailuresAreShownAndTheNextCopyStartsClean) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  writeFile(f.path("prof/Desktop/a.txt"), "abc");
  writeFile(f.path("prof/Desktop/c.txt"), "abcdefgh");
  f.disk->profileDir = f.path("prof");
  f.host->maxFileBytes = 7;
  f.startBrowsing();
  const auto& st = f.page->state();
  f.page->toggleSelected(Side::kLocal, "c.txt");
  f.page->copyRight();
  EXPECT_EQ(s(st.statusLine), "c.txt больше разрешённого размера");
  EXPECT_EQ(f.viewer.binaries().size(), f.seen);

  f.page->toggleSelected(Side::kLocal, "c.txt");
  f.page->toggleSelected(Side::kLocal, "a.txt");
  f.page->copyRight();
  EXPECT_EQ(screen::GetU32(f.next().payload, 1), 1u);
  f.ack(1, 1, "Exception: диск полон");
  ASSERT_TRUE(waitFor([&] { return st.statusLine == "диск полон"; })) << s(st.statusLine);

  f.page->copyRight();
  EXPECT_EQ(screen::GetU32(f.next().payload, 1), 2u);
  f.ack(2, 0);
  EXPECT_EQ(f.next().type, screen::MsgFileChunk);
  f.ack(2, 0);  // not what a chunk is answered with
  ASSERT_TRUE(waitFor([&] { return st.statusLine == "нет ответа"; })) << s(st.statusLine);

  f.page->copyRight();
  EXPECT_EQ(screen::GetU32(f.next().payload, 1), 3u);
  EXPECT_EQ(f.timers.fire(45000ms), 1);
  EXPECT_EQ(s(st.statusLine), "Удалённый компьютер не ответил");

  f.page->copyRight();
  EXPECT_EQ(screen::GetU32(f.next().payload, 1), 4u);
  f.ack(4, 4);
  ASSERT_TRUE(waitFor([&] { return st.statusLine == "ошибка передачи"; })) << s(st.statusLine);

  // A file gone since the listing is named, and nothing is sent.
  QFile::remove(f.path("prof/Desktop/a.txt"));
  f.page->copyRight();
  ASSERT_TRUE(waitFor([&] { return st.statusLine == "a.txt: файл недоступен"; }))
      << s(st.statusLine);
  EXPECT_EQ(f.viewer.binaries().size(), f.seen);
}

TEST(FilesPageCopy, DownloadsIntoTheFolderUnderAFreePlainName) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  writeFile(f.path("prof/Desktop/notes.txt"), "old");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  const auto& st = f.page->state();
  f.page->toggleSelected(Side::kRemote, "notes.txt");
  f.page->copyLeft();
  screen::Msg get = f.next();
  EXPECT_EQ(get.type, screen::MsgFileFetch);
  Bytes want;
  screen::PutU16(want, 9);
  screen::PutBytes(want, std::string_view("notes.txt"));
  EXPECT_EQ(get.payload, want);
  EXPECT_EQ(s(st.statusLine), "Копирование notes.txt");

  f.viewer.broadcastText(json(
      {{"type", "file_meta"}, {"direction", 2}, {"id", 40}, {"size", 5}, {"name", "notes.txt"}}));
  screen::Msg accept = f.next();
  EXPECT_EQ(accept.type, screen::MsgFileAck);
  EXPECT_EQ(accept.payload[4], 0);
  EXPECT_EQ(s(st.statusLine), "notes.txt · 0%");
  f.viewer.broadcastText(json({{"type", "file_chunk"},
                               {"id", 40},
                               {"offset", 0},
                               {"data", QString::fromLatin1(QByteArray("hello").toBase64())}}));
  screen::Msg done = f.next();
  EXPECT_EQ(done.payload[4], 3);
  EXPECT_EQ(s(st.statusLine), "Сохранено: notes (2).txt");
  EXPECT_EQ(readFile(f.path("prof/Desktop/notes (2).txt")), "hello");
  EXPECT_EQ(readFile(f.path("prof/Desktop/notes.txt")), "old");
  // The left pane was read again.
  EXPECT_EQ(names(visibleRows(st.localRows, "", SortCol::kName, true)),
            (std::vector<std::string>{"notes (2).txt", "notes.txt"}));
}

TEST(FilesPageCopy, ARemoteNameWithAPathStaysInTheChosenFolder) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  const QString evil = "..\\..\\evil.txt";
  f.viewer.broadcastText(dirText("C:\\x", {entry("..\\..\\evil.txt", 2)}));
  ASSERT_TRUE(waitFor([&] { return f.page->state().remotePath == "C:\\x"; }));
  f.page->toggleSelected(Side::kRemote, evil);
  f.page->copyLeft();
  EXPECT_EQ(f.next().type, screen::MsgFileFetch);
  f.viewer.broadcastText(
      json({{"type", "file_meta"}, {"direction", 2}, {"id", 3}, {"size", 2}, {"name", evil}}));
  EXPECT_EQ(f.next().payload[4], 0);
  f.viewer.broadcastText(json({{"type", "file_chunk"},
                               {"id", 3},
                               {"offset", 0},
                               {"data", QString::fromLatin1(QByteArray("ok").toBase64())}}));
  EXPECT_EQ(f.next().payload[4], 3);
  EXPECT_EQ(readFile(f.path("prof/Desktop/evil.txt")), "ok");
  EXPECT_FALSE(QFile::exists(f.path("evil.txt")));
  EXPECT_FALSE(QFile::exists(f.path("../evil.txt")));
}

TEST(FilesPageCopy, AnUnansweredDownloadEndsAfter180SecondsAndItsSlotGoes) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  const auto& st = f.page->state();
  f.page->toggleSelected(Side::kRemote, "report.pdf");
  f.page->copyLeft();
  EXPECT_EQ(f.next().type, screen::MsgFileFetch);
  EXPECT_EQ(f.timers.fire(179999ms), 0);
  EXPECT_EQ(s(st.statusLine), "Копирование report.pdf");
  EXPECT_EQ(f.timers.fire(180000ms), 1);
  EXPECT_EQ(s(st.statusLine), "Файл не пришёл");
  // A late announcement of that file finds no slot and is not saved.
  f.viewer.broadcastText(json(
      {{"type", "file_meta"}, {"direction", 2}, {"id", 9}, {"size", 0}, {"name", "report.pdf"}}));
  f.viewer.broadcastText(dirText("C:\\late", {}));
  ASSERT_TRUE(waitFor([&] { return st.remotePath == "C:\\late"; }));
  EXPECT_FALSE(QFile::exists(f.path("prof/Desktop/report.pdf")));
  EXPECT_EQ(f.viewer.binaries().size(), f.seen);
}

TEST(FilesPageCopy, ABrokenChunkDeletesThePartialFile) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  f.page->toggleSelected(Side::kRemote, "notes.txt");
  f.page->copyLeft();
  EXPECT_EQ(f.next().type, screen::MsgFileFetch);
  f.viewer.broadcastText(json(
      {{"type", "file_meta"}, {"direction", 2}, {"id", 5}, {"size", 10}, {"name", "notes.txt"}}));
  EXPECT_EQ(f.next().payload[4], 0);
  f.viewer.broadcastText(json({{"type", "file_chunk"}, {"id", 5}, {"offset", 0}, {"data", "%%"}}));
  EXPECT_EQ(f.next().payload[4], 4);
  EXPECT_EQ(s(f.page->state().statusLine), "ошибка");
  EXPECT_FALSE(QFile::exists(f.path("prof/Desktop/notes.txt")));
}

TEST(FilesPageCopy, AStalledFileFailsTheNextOneFollowsAndThePageLeavesOnlyAPartialName) {
  PageFixture f;
  QDir(f.path()).mkpath("prof/Desktop");
  f.disk->profileDir = f.path("prof");
  f.startBrowsing();
  const auto& st = f.page->state();
  f.page->toggleSelected(Side::kRemote, "notes.txt");
  f.page->toggleSelected(Side::kRemote, "report.pdf");
  f.page->copyLeft();
  EXPECT_EQ(f.next().type, screen::MsgFileFetch);
  f.viewer.broadcastText(json(
      {{"type", "file_meta"}, {"direction", 2}, {"id", 1}, {"size", 10}, {"name", "notes.txt"}}));
  EXPECT_EQ(f.next().payload[4], 0);
  f.viewer.broadcastText(json({{"type", "file_chunk"},
                               {"id", 1},
                               {"offset", 0},
                               {"data", QString::fromLatin1(QByteArray("half").toBase64())}}));
  EXPECT_EQ(f.next().payload[4], 2);
  EXPECT_EQ(s(st.statusLine), "notes.txt · 40%");
  // The host stalls: after the acknowledgement wait without a chunk the file fails, its part
  // is removed, and the next file is asked for.
  EXPECT_EQ(f.timers.fire(FileTransfer::kAckWait), 1);
  EXPECT_EQ(f.next().payload[4], 4);
  screen::Msg get = f.next();
  EXPECT_EQ(get.type, screen::MsgFileFetch);
  EXPECT_EQ(s(st.statusLine), "Копирование report.pdf");
  EXPECT_FALSE(QFile::exists(f.path("prof/Desktop/notes.txt")));
  EXPECT_FALSE(QFile::exists(f.path("prof/Desktop/notes.txt.part")));
  f.viewer.broadcastText(json(
      {{"type", "file_meta"}, {"direction", 2}, {"id", 2}, {"size", 3}, {"name", "report.pdf"}}));
  EXPECT_EQ(f.next().payload[4], 0);
  f.viewer.broadcastText(json({{"type", "file_chunk"},
                               {"id", 2},
                               {"offset", 0},
                               {"data", QString::fromLatin1(QByteArray("ab").toBase64())}}));
  EXPECT_EQ(f.next().payload[4], 2);

  // Removing the page closes the open file and leaves it under its temporary name only.
  f.page.reset();
  EXPECT_FALSE(QFile::exists(f.path("prof/Desktop/report.pdf")));
  EXPECT_EQ(readFile(f.path("prof/Desktop/report.pdf.part")), "ab");
}

}  // namespace
}  // namespace qel::app
