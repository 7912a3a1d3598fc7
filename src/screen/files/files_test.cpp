#include "screen/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "base/file.h"
#include "base/winpath.h"

#include "screen/files/files_testing.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::FilesRoot;
using testing::Rules;

TEST(UniqueFileName, NumbersTheStem) {
  std::set<std::string> taken{"report.pdf"};
  auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
  EXPECT_EQ(uniqueFileName("report.pdf", isTaken), "report (2).pdf");
  EXPECT_EQ(uniqueFileName("free.pdf", isTaken), "free.pdf");
  EXPECT_EQ(uniqueFileName("report.pdf", nullptr), "report.pdf");
  EXPECT_EQ(uniqueFileName("..\\..\\report.pdf", isTaken), "report (2).pdf");
  taken.insert(".profile");
  EXPECT_EQ(uniqueFileName(".profile", isTaken), "file (2).profile");
  for (int n = 2; n <= 999; ++n) taken.insert("report (" + std::to_string(n) + ").pdf");
  EXPECT_EQ(uniqueFileName("report.pdf", isTaken), "report (1000).pdf");
}

class ReceiverTest : public ::testing::Test {
 protected:
  FilesRoot root;
  fs::path target = root.dir("target");
  std::vector<fs::path> listing(const fs::path& d) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReceiverTest, PolicyRefusals) {
  struct {
    std::string mode;
    std::int64_t max;
    std::string exts, name;
    std::int64_t size;
    std::string want;
  } cases[] = {
      {"download", 100, "", "a.txt", 1, "отправка файлов выключена"},
      {"off", 100, "", "a.txt", 1, "отправка файлов выключена"},
      {"both", 100, "", "a.txt", 101, "файл больше разрешённого размера"},
      {"both", 100, "", "a.txt", -1, "файл больше разрешённого размера"},
      {"upload", 100, "pdf, .TXT", "d.exe", 1, "этот тип файла запрещён"},
      {"upload", 100, "pdf, .TXT", "c", 1, "этот тип файла запрещён"},
      {"upload", 100, "pdf, .TXT", "a.PDF", 1, ""},
      {"upload", 100, "pdf, .TXT", "b.txt", 1, ""},
  };
  for (const auto& c : cases) {
    transferReceiver r(Rules(c.mode, c.max, c.exts), root.dir("transfer"));
    auto p = r.BeginIn(1, c.size, c.name, target);
    if (c.want.empty()) {
      EXPECT_TRUE(p.has_value()) << c.name;
      r.Abort();
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(listing(target).empty());
}

// Hostile names end up as one plain file inside the target folder, and nothing else is
// created anywhere under the root.
TEST_F(ReceiverTest, HostileNamesStayInTheTarget) {
  std::string names[] = {"../escape.txt",
                         "..\\..\\escape.txt",
                         "/etc/passwd",
                         "C:\\Windows\\x.dll",
                         "sub/../../up.txt",
                         "..",
                         "CON",
                         "nul.txt",
                         std::string("z\0y", 3),
                         "a:b?.txt"};
  transferReceiver r(Rules("both", 1 << 20, ""), root.dir("transfer"));
  for (const auto& n : names) {
    auto p = r.BeginIn(7, 3, n, target);
    ASSERT_TRUE(p.has_value()) << n;
    EXPECT_EQ(p->parent_path(), target) << n;
    ASSERT_TRUE(r.WriteChunk(7, 0, AsBytes("abc")).value());
    auto saved = r.Finish(7);
    ASSERT_TRUE(saved.has_value()) << n;
    EXPECT_EQ(saved->parent_path(), target);
    EXPECT_TRUE(winpath::IsPlainFileName(saved->filename().string())) << *saved;
  }
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root.path())) {
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(e.path().parent_path(), target) << e.path();
    }
  }
  EXPECT_EQ(files, std::size(names));
}

TEST_F(ReceiverTest, IncompleteUploadsLeaveNothing) {
  transferReceiver r(Rules("both", 1 << 20, ""), root.dir("transfer"));
  // A chunk at the wrong offset, one past the declared size, a finish before the end, an abort
  // and a second start each discard the partial file.
  std::function<void()> breakers[] = {
      [&] {
        EXPECT_FALSE(r.WriteChunk(1, 5, AsBytes("x")).has_value());
        r.Abort();
      },
      [&] {
        EXPECT_FALSE(r.WriteChunk(1, 4, AsBytes("toolong")).has_value());
        r.Abort();
      },
      [&] { EXPECT_EQ(r.Finish(1).error().Message(), "incomplete transfer"); },
      [&] { r.Abort(); },
      [&] {
        ASSERT_TRUE(r.BeginIn(2, 10, "other.bin", target));
        r.Abort();
      },
  };
  for (auto& brk : breakers) {
    auto p = r.BeginIn(1, 10, "data.bin", target);
    ASSERT_TRUE(p.has_value());
    ASSERT_FALSE(r.WriteChunk(1, 0, AsBytes("abcd")).value());
    // While it arrives, the final name does not exist yet.
    EXPECT_FALSE(fs::exists(*p));
    brk();
    EXPECT_TRUE(listing(target).empty());
  }
  EXPECT_EQ(r.WriteChunk(1, 0, AsBytes("a")).error().Message(), "no active transfer");
}

TEST_F(ReceiverTest, ReceiverGoneMidUploadLeavesNothing) {
  {
    transferReceiver r(Rules("both", 1 << 20, ""), root.dir("transfer"));
    ASSERT_TRUE(r.BeginIn(1, 10, "data.bin", target));
    ASSERT_TRUE(r.WriteChunk(1, 0, AsBytes("abcd")));
  }
  EXPECT_TRUE(listing(target).empty());
}

// The next upload into a folder removes the temporary files of uploads that nobody writes any
// more (a host that ended mid-upload), and leaves those still being written, by this process or
// by another (which holds its file locked).
TEST_F(ReceiverTest, TheNextUploadRemovesLeftoverTemporaryFiles) {
  const fs::path left = target / ".qel-upload-0a1b2c3d4e5f.part";
  const fs::path held = target / ".qel-upload-ffeeddccbbaa.part";
  const fs::path other = target / "notes.part";
  for (const auto& p : {left, held, other}) std::ofstream(p) << "partial";
  auto holder = File::OpenRead(held);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->TryLockExclusive());
  transferReceiver first(Rules("both", 1 << 20, ""), root.dir("transfer"));
  ASSERT_TRUE(first.BeginIn(1, 4, "a.bin", target));
  ASSERT_FALSE(first.WriteChunk(1, 0, AsBytes("ab")).value());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  // A second receiver's upload leaves the first one's temporary file alone.
  transferReceiver second(Rules("both", 1 << 20, ""), root.dir("transfer"));
  ASSERT_TRUE(second.BeginIn(2, 1, "b.bin", target));
  ASSERT_TRUE(first.WriteChunk(1, 2, AsBytes("cd")).value());
  auto saved = first.Finish(1);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->filename(), "a.bin");
  (void)(*holder)->Close();
}

TEST_F(ReceiverTest, ExistingNamesAreKept) {
  transferReceiver r(Rules("both", 1 << 20, ""), root.dir("transfer"));
  std::ofstream(target / "report.pdf") << "old";
  auto p = r.BeginIn(1, 3, "report.pdf", target);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "report (2).pdf");
  // A file that appears under the chosen name meanwhile is not replaced either.
  std::ofstream(target / "report (2).pdf") << "racer";
  ASSERT_TRUE(r.WriteChunk(1, 0, AsBytes("new")).value());
  auto saved = r.Finish(1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename(), "report (3).pdf");
  std::ifstream in(target / "report (2).pdf");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "racer");

  for (int n = 3; n <= 999; ++n) std::ofstream(target / ("report (" + std::to_string(n) + ").pdf"));
  std::ofstream(target / "report (1000).pdf");
  auto refused = r.BeginIn(2, 1, "report.pdf", target);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("exists"), std::string::npos)
      << refused.error().Message();
}

TEST_F(ReceiverTest, DesktopByDefaultAndNoDesktop) {
  transferReceiver r(Rules("both", 1 << 20, ""), root.dir("transfer"));
  auto p = r.BeginIn(1, 0, "empty.txt", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), sessionDesktop());
  EXPECT_TRUE(r.Finish(1));
  EXPECT_TRUE(fs::exists(sessionDesktop() / "empty.txt"));
}

TEST_F(ReceiverTest, ListAndOpenDownload) {
  fs::path dir = root.dir("transfer");
  std::ofstream(dir / "a.txt") << "hello";
  std::ofstream(dir / "b.exe") << "x";
  fs::create_directories(dir / "folder.txt");
  transferReceiver r(Rules("both", 4, "txt"), dir);
  std::ofstream(dir / "big.txt") << "0123456789";
  auto list = r.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (FileListEntry{"a.txt", 5}));
  EXPECT_EQ(list[1], (FileListEntry{"big.txt", 10}));

  EXPECT_EQ(r.OpenDownload("big.txt").error().Message(), "файл больше разрешённого размера");
  EXPECT_EQ(r.OpenDownload("b.exe").error().Message(), "этот тип файла запрещён");
  EXPECT_FALSE(r.OpenDownload("missing.txt"));
  transferReceiver small(Rules("both", 100, "txt"), dir);
  auto f = small.OpenDownload("../../x/a.txt");  // folder parts are dropped
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->name, "a.txt");
  EXPECT_EQ(f->size, 5);
  transferReceiver up(Rules("upload", 100, ""), dir);
  EXPECT_EQ(up.OpenDownload("a.txt").error().Message(), "получение файлов выключено");
}

TEST_F(ReceiverTest, CopiedFiles) {
  fs::path d = root.dir("copied");
  std::ofstream(d / "a.txt") << "aaa";
  std::ofstream(d / "b.exe") << "b";
  fs::create_directories(d / "sub");
  auto rules = Rules("both", 100, "txt");
  auto got =
      describeCopied({d / "a.txt", d / "b.exe", d / "sub", "rel.txt", d / "gone.txt"}, *rules);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (copiedFile{d / "a.txt", "a.txt", 3}));
  auto ok = openCopiedFile(d / "a.txt", 3, *rules);
  ASSERT_TRUE(ok);
  std::ofstream(d / "a.txt", std::ios::app) << "more";
  EXPECT_EQ(openCopiedFile(d / "a.txt", 3, *rules).error().Message(), "file changed");
  EXPECT_EQ(openCopiedFile("rel.txt", 3, *rules).error().Message(), "invalid path");
  EXPECT_EQ(openCopiedFile(d / "a.txt", 3, *Rules("upload", 100, "")).error().Message(),
            "получение файлов выключено");
}

TEST_F(ReceiverTest, HookFailures) {
  // A session without a logged-on user: the hook cannot run anything.
  SetFileAccess([](const std::function<Error()>&) { return Error("no user token"); });
  transferReceiver r(Rules("both", 100, ""), root.dir("transfer"));
  auto desk = r.BeginIn(1, 1, "a.txt", {});
  auto other = r.BeginIn(2, 1, "a.txt", target);
  auto list = r.List();
  fs::path hold = clipboardHoldDir();
  SetFileAccess([](const std::function<Error()>& fn) { return fn(); });
  ASSERT_FALSE(desk);
  EXPECT_EQ(desk.error().Message(), "рабочий стол недоступен");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "no user token");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(hold.filename(), "QEL-Clipboard");
}

TEST(BrowserNames, SegmentsAndDrives) {
  EXPECT_TRUE(oneSegment(" docs "));
  for (std::string bad : {"", " ", ".", "..", "a\\b", "a/b", "c:", "a*", "a?", "\"", "<", ">", "|"})
    EXPECT_FALSE(oneSegment(bad)) << bad;
  EXPECT_EQ(driveRoot(" d: ").value_or(""), "D:\\");
  for (std::string bad : {"d", "d:\\", "1:", "dd"}) EXPECT_FALSE(driveRoot(bad)) << bad;
}

class BrowserTest : public ::testing::Test {
 protected:
  FilesRoot root;
  fs::path c = root.path();
  fs::path d = root.dir("mnt-d");
  dirBrowser b{[this] { return platform::DriveMap({{'C', c}, {'D', d}}); }};
  std::vector<std::string> names(const std::vector<DirEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name);
    return out;
  }
};

TEST_F(BrowserTest, Walk) {
  fs::path desk = sessionDesktop();
  fs::create_directories(desk / "Work");
  std::ofstream(desk / "b.txt") << "bb";
  std::ofstream(desk / "A.txt") << "a";
  std::ofstream(desk / ".hidden") << "h";

  // Nothing shown yet: enter and parent give the drive list.
  EXPECT_EQ(b.Go(1, "Work").first, "Диски");
  auto [t0, drives] = b.Go(2, "");
  EXPECT_EQ(t0, "Диски");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0], (DirEntry{"C:", 0, true, true, 0}));
  EXPECT_EQ(drives[1].Name, "D:");

  auto [title, entries] = b.Go(0, "");
  auto winDesk = platform::DriveMap({{'C', c}}).ToWindows(desk).value();
  EXPECT_EQ(title, winDesk);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Work", "A.txt", "b.txt"}));
  EXPECT_TRUE(entries[0].Dir);
  EXPECT_EQ(entries[2].Size, 2);
  EXPECT_TRUE(b.file("b.txt"));
  EXPECT_FALSE(b.file("Work"));

  // "..", separators and file names re-show the same folder.
  for (std::string n : {"..", "Work\\..\\..", "b.txt", "missing"})
    EXPECT_EQ(b.Go(1, n).first, winDesk);
  EXPECT_EQ(b.Go(1, "Work").first, winDesk + "\\Work");
  EXPECT_EQ(b.nativeFolder().value(), desk / "Work");
  EXPECT_EQ(b.Go(2, "").first, winDesk);

  // Up to the drive root, then the drive list.
  std::string t = winDesk;
  for (int i = 0; i < 10 && t != "C:\\"; ++i) t = b.Go(2, "").first;
  EXPECT_EQ(t, "C:\\");
  EXPECT_EQ(b.Go(2, "").first, "Диски");
  EXPECT_FALSE(b.nativeFolder());
  // Drive letters while the drive list shows; a drive without a folder shows empty.
  auto [td, ed] = b.Go(1, "d:");
  EXPECT_EQ(td, "D:\\");
  EXPECT_TRUE(ed.empty());
  b.Go(3, "");
  auto [tq, eq] = b.Go(1, "q:");
  EXPECT_EQ(tq, "Q:\\");
  EXPECT_TRUE(eq.empty());
  b.Go(3, "");
  EXPECT_EQ(b.Go(1, "nonsense").first, "Диски");
}

TEST_F(BrowserTest, ListsAtMost500FoldersFirst) {
  for (int i = 0; i < 400; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "f%03d.txt", i);
    std::ofstream(d / n);
  }
  for (int i = 0; i < 400; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "g%03d", i);
    fs::create_directories(d / n);
  }
  std::map<std::string, copiedFile> files;
  auto es = readUserDir(d, &files);
  ASSERT_EQ(es.size(), 500u);
  // The first 500 in name order: all 400 files, then 100 folders; the folders sort first.
  EXPECT_EQ(es.front().Name, "g000");
  EXPECT_EQ(es[99].Name, "g099");
  EXPECT_EQ(es[100].Name, "f000.txt");
  EXPECT_EQ(files.size(), 400u);
}

TEST_F(BrowserTest, TellsACutListingAndAFolderThatCannotBeRead) {
  struct {
    int files;
    bool cut;
  } cases[] = {{499, false}, {500, false}, {501, true}};
  for (const auto& c : cases) {
    fs::path dir = d / ("n" + std::to_string(c.files));
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    std::ofstream(dir / ".hidden-after-the-rest");  // hidden entries never make a cut
    dirNote note;
    note.error = "stale";
    auto es = readUserDir(dir, nullptr, &note);
    EXPECT_EQ(es.size(), std::min<std::size_t>(c.files, 500)) << c.files;
    EXPECT_EQ(note.cut, c.cut) << c.files;
    EXPECT_EQ(note.error, "") << c.files;
  }
  dirNote missing;
  EXPECT_TRUE(readUserDir(d / "gone", nullptr, &missing).empty());
  EXPECT_EQ(missing.error, "папка не найдена");
  EXPECT_FALSE(missing.cut);

  // The browser carries the note of what it shows into the listing message.
  fs::create_directories(d / "empty");
  b.Go(3, "");
  b.Go(1, "D:");
  auto [t, es] = b.Go(1, "empty");
  EXPECT_EQ(t, "D:\\empty");
  EXPECT_TRUE(es.empty());
  EXPECT_EQ(b.note().error, "");
  fs::remove(d / "empty");
  EXPECT_EQ(b.Go(1, "").first, "D:\\empty");  // shown again: it is gone now
  EXPECT_EQ(b.note().error, "папка не найдена");
  FileDir msg = DecodeFileDir(EncodeFileDir("D:\\empty", {}, b.note().cut, b.note().error));
  EXPECT_EQ(msg.ReadError, "папка не найдена");
  EXPECT_EQ(b.Go(2, "").first, "D:\\");
  EXPECT_EQ(b.note().error, "");
}

TEST_F(BrowserTest, StartsInTheDesktopElseTheHomeFolderElseTheDriveList) {
  fs::path desk = sessionDesktop(), home = sessionHome();
  ASSERT_FALSE(home.empty());
  auto win = [&](const fs::path& p) { return platform::DriveMap({{'C', c}}).ToWindows(p).value(); };
  fs::create_directories(home);
  fs::remove_all(desk);
  EXPECT_EQ(b.Go(0, "").first, win(home));
  EXPECT_EQ(b.note().error, "");
  fs::create_directories(desk);
  EXPECT_EQ(b.Go(0, "").first, win(desk));
  fs::remove_all(desk);
  fs::remove_all(home);
  EXPECT_EQ(b.Go(0, "").first, "Диски");
}

}  // namespace
}  // namespace qel::screen
