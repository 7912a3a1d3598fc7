#include "screen/print/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/textwriter.h"
#include "screen/print/print_testutil.h"
#include "screen/print/queues.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string sfx(std::string s) {
  return s + std::string(kRedirectSuffix);
}

struct sent {
  std::uint8_t type;
  Bytes payload;
};

TEST(PrintTexts, ClipAndFailText) {
  EXPECT_EQ(clipPrintErr("  a \n\t b  ", {}), "a b");
  EXPECT_EQ(clipPrintErr(" ", Error("exit  status\n2")), "exit status 2");
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "я";
  EXPECT_EQ(clipPrintErr(cyr, {}).size(), 320u);  // 160 characters of 2 bytes
  EXPECT_EQ(printFailText("  "), "не удалось подготовить документ к печати");
  EXPECT_EQ(printFailText(" нет  страниц "),
            "не удалось подготовить документ к печати: нет страниц");
  EXPECT_EQ(printFailText(std::string(500, 'x')).size(),
            std::string_view("не удалось подготовить документ к печати: ").size() + (160 - 42));
}

TEST(PrintTicket, CopiesFromTheTicket) {
  TempDir dir;
  struct Case {
    std::string copies;
    int want;
  } cases[] = {{"3", 3}, {"0", 1}, {"250", 99}, {"", 1}};
  for (const auto& c : cases) {
    writeFile(dir.path() / "a.xps", testing::xpsWithCopies(c.copies));
    int fd = ::open((dir.path() / "a.xps").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xpsJobCopies(fd), c.want) << c.copies;
  }
  writeFile(dir.path() / "a.xps", "not a zip at all");
  EXPECT_EQ(xpsJobCopies(::open((dir.path() / "a.xps").c_str(), O_RDONLY)), 1);
}

TEST(PrintPages, PictureGoesInChunksWithCopiesOnTheLast) {
  std::string jpeg(500000, '\0');
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  std::vector<sent> out;
  sendPrintPage(
      [&](std::uint8_t t, ByteView p) {
        out.push_back({t, Bytes(p.begin(), p.end())});
        return Error();
      },
      9, 2, 3, std::string(130, 'n'), AsBytes(jpeg), 250);
  ASSERT_EQ(out.size(), 3u);
  std::string joined;
  std::uint32_t offsets[] = {0, 204800, 409600};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].type, MsgPrintPage);
    auto c = DecodePrintPage(out[i].payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Job, 9u);
    EXPECT_EQ(c->Page, 2);
    EXPECT_EQ(c->Pages, 3);
    EXPECT_EQ(c->Offset, offsets[i]);
    EXPECT_EQ(c->Total, 500000u);
    EXPECT_EQ(c->Printer, std::string(120, 'n'));
    joined.append(std::string(AsString(c->Chunk)));
    // Only the last chunk has the two bytes of copies after its picture bytes.
    std::size_t data = i < 2 ? 204800 : 500000 - 409600;
    EXPECT_EQ(out[i].payload.size(), 18 + 120 + data + (i == 2 ? 2 : 0));
  }
  EXPECT_EQ(GetU16(out[2].payload, out[2].payload.size() - 2), 99);
  EXPECT_EQ(joined, jpeg);
}

// A renderer that stands in for the real one: it checks what it was given and writes pages.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "print";
    fs::create_directories(root / "s1");
    fs::create_directories(root / "s1-ports");
    PrintJobsOptions o;
    o.root = root;
    o.session = 1;
    o.user = ::getuid();
    o.clock = &clock;
    o.log = Logger(logs);
    o.user_command = [this](const Context&, const platform::Command& cmd) -> Error {
      commands.push_back(cmd);
      return render(cmd);
    };
    o.fanout = [this](const std::function<void(const PrintWriteFunc&)>& fn) {
      for (int i = 0; i < viewers; ++i) {
        fn([this, i](std::uint8_t t, ByteView p) {
          received[i].push_back({t, Bytes(p.begin(), p.end())});
          return Error();
        });
      }
    };
    jobs = std::make_unique<PrintJobs>(o);
  }
  // A port file written long enough ago to be taken.
  void Port(const std::string& name, const std::string& data,
            Duration age = std::chrono::seconds(2)) {
    writeFile(root / "s1-ports" / name, data);
    fs::last_write_time(root / "s1-ports" / name,
                        fs::file_time_type::clock::from_sys(clock.WallNow() - age));
  }
  // The raster folder of the command (its last argument is the output prefix).
  static fs::path outOf(const platform::Command& cmd) {
    return fs::path(cmd.args.back()).parent_path();
  }
  std::vector<sent> Statuses(int viewer = 0) {
    std::vector<sent> out;
    for (const auto& m : received[viewer])
      if (m.type == MsgPrintStatus) out.push_back(m);
    return out;
  }
  static std::string StatusText(const sent& s) {
    return std::string(AsString(ByteView(s.payload).subspan(4)));
  }

  TempDir dir;
  fs::path root;
  FakeClock clock;
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  std::vector<platform::Command> commands;
  std::function<Error(const platform::Command&)> render = [](const platform::Command& cmd) {
    for (int p = 1; p <= 2; ++p)
      writeFile(outOf(cmd) / fmt::format("raw-{}.jpg", p), "JPEG" + std::to_string(p));
    return Error();
  };
  int viewers = 1;
  std::map<int, std::vector<sent>> received;
  std::unique_ptr<PrintJobs> jobs;
};

TEST_F(Jobs, PortFileBecomesPagesForEveryViewer) {
  viewers = 2;
  std::string xps = testing::xpsWithCopies("3");
  Port(sfx("HP_ A") + ".xps", "\x1b%-12345X" + xps);
  jobs->Scan();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "xpstojpeg");
  for (int v = 0; v < 2; ++v) {
    ASSERT_EQ(received[v].size(), 2u) << v;
    for (int p = 0; p < 2; ++p) {
      auto c = DecodePrintPage(received[v][p].payload);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Page, p + 1);
      EXPECT_EQ(c->Pages, 2);
      EXPECT_EQ(c->Printer, "HP_ A");
      EXPECT_EQ(c->Copies, 3);
      EXPECT_EQ(std::string(AsString(c->Chunk)), "JPEG" + std::to_string(p + 1));
    }
  }
  // Everything of the job is gone; the diagnostics stay.
  for (const auto& e : fs::directory_iterator(root / "s1")) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "ports.txt" || n == "last-ok.txt") << n;
  }
  EXPECT_TRUE(fs::is_empty(root / "s1-ports"));
  EXPECT_EQ(readFile(root / "s1" / "last-ok.txt"), "pages=2 copies=3");
}

TEST_F(Jobs, RendererSeesTheDocumentFromItsArchiveOn) {
  std::string xps = testing::xpsWithCopies("");
  render = [&](const platform::Command& cmd) {
    // Rendering as the session user happens in its own print folder.
    EXPECT_EQ(outOf(cmd).parent_path(), root / "s1");
    EXPECT_EQ(readFile(outOf(cmd) / "job.xps"), xps);
    writeFile(outOf(cmd) / "raw-1.jpg", "J");
    return Error();
  };
  Port(sfx("A") + ".xps", std::string(100, 'z') + xps);
  jobs->Scan();
  ASSERT_EQ(received[0].size(), 1u);
  EXPECT_EQ(DecodePrintPage(received[0][0].payload)->Copies, 1);
}

TEST_F(Jobs, AnotherSessionsJobsAreLeftAlone) {
  fs::create_directories(root / "s2-ports");
  fs::create_directories(root / "s2");
  writeFile(root / "s2-ports" / (sfx("A") + ".xps"), testing::xpsWithCopies(""));
  fs::last_write_time(
      root / "s2-ports" / (sfx("A") + ".xps"),
      fs::file_time_type::clock::from_sys(clock.WallNow() - std::chrono::seconds(5)));
  fs::create_directories(root / "s2" / "job-1");
  writeFile(root / "s2" / "job-1" / "job.json", R"({"printer":")" + sfx("A") + R"(","pages":0})");
  jobs->Scan();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(fs::exists(root / "s2-ports" / (sfx("A") + ".xps")));
  EXPECT_TRUE(fs::exists(root / "s2" / "job-1" / "job.json"));
}

TEST_F(Jobs, YoungOrSmallPortFilesWait) {
  Port(sfx("A") + ".xps", testing::xpsWithCopies(""), std::chrono::milliseconds(100));
  Port(sfx("B") + ".xps", "PK\x03\x04 tiny");
  jobs->Scan();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(fs::exists(root / "s1-ports" / (sfx("A") + ".xps")));
  EXPECT_TRUE(fs::exists(root / "s1-ports" / (sfx("B") + ".xps")));
  auto listing = readFile(root / "s1" / "ports.txt");
  EXPECT_NE(listing.find(sfx("B") + ".xps 9 "), std::string::npos) << listing;
  clock.Advance(std::chrono::seconds(1));
  jobs->Scan();
  EXPECT_EQ(commands.size(), 1u);
}

TEST_F(Jobs, FailedJobsReachTheViewerAsStatus) {
  struct Case {
    std::string what;
    std::string port;
    std::function<Error(const platform::Command&)> render;
    std::string text;
  } cases[] = {
      {"no archive", std::string(70, 'Q'), nullptr,
       "не удалось подготовить документ к печати: файл печати не XPS (5151515151515151)"},
      {"no pages", testing::xpsWithCopies(""), [](const platform::Command&) { return Error(); },
       "не удалось подготовить документ к печати: нет страниц"},
      {"renderer failed", testing::xpsWithCopies(""),
       [](const platform::Command&) { return Error("код 1"); },
       "не удалось подготовить документ к печати: код 1"},
      {"error text despite success", testing::xpsWithCopies(""),
       [](const platform::Command& cmd) {
         writeFile(outOf(cmd) / "raw-1.jpg", "J");
         writeFile(outOf(cmd) / "error.txt", "  broken\n page  ");
         return Error();
       },
       "не удалось подготовить документ к печати: broken page"},
  };
  for (const auto& c : cases) {
    received.clear();
    if (c.render) render = c.render;
    Port(sfx("A") + ".xps", c.port);
    jobs->Scan();
    auto st = Statuses();
    ASSERT_EQ(st.size(), 1u) << c.what;
    EXPECT_EQ(st[0].payload[0], 1);
    EXPECT_EQ(st[0].payload[1], 1);
    EXPECT_EQ(StatusText(st[0]), c.text) << c.what;
    EXPECT_EQ(readFile(root / "s1" / "last-error.txt"), c.text.substr(c.text.find(": ") + 2));
  }
}

class JobFolders : public Jobs {
 protected:
  fs::path Job(const std::string& name, const std::string& printer, int pages,
               std::vector<std::size_t> sizes, int copies = 0) {
    fs::path j = root / "s1" / name;
    fs::create_directories(j);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      writeFile(j / fmt::format("page-{:03d}.jpg", i + 1), std::string(sizes[i], 'p'));
    }
    std::string json = fmt::format(R"({{"printer":"{}","document":"","pages":{})", printer, pages);
    if (copies) json += fmt::format(R"(,"copies":{})", copies);
    writeFile(j / "job.json", json + "}\n");
    return j;
  }
  std::vector<PrintPage> Pages(int viewer = 0) {
    std::vector<PrintPage> out;
    for (const auto& m : received[viewer]) {
      if (m.type != MsgPrintPage) continue;
      auto c = DecodePrintPage(m.payload);
      if (c && c->Offset == 0) out.push_back(*c);
    }
    return out;
  }
};

TEST_F(JobFolders, PagesAreBoundedInCountAndSize) {
  Job("job-1", sfx("A"), 45, std::vector<std::size_t>(45, 10));
  jobs->deliverReadyJobs();
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 40u);
  EXPECT_EQ(pages.back().Page, 40);
  EXPECT_EQ(pages.back().Pages, 40);
  EXPECT_FALSE(fs::exists(root / "s1" / "job-1.take"));

  received.clear();
  Job("job-2", sfx("A"), 3, {20 << 20, 13 << 20, 10});
  jobs->deliverReadyJobs();
  pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Pages, 1);
  EXPECT_EQ(pages[0].Total, 20u << 20);
}

TEST_F(JobFolders, OnlyRedirectQueuesAndLiveViewersGetJobs) {
  Job("job-1", "Office", 1, {10});
  jobs->deliverReadyJobs();
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(fs::exists(root / "s1" / "job-1.take"));
  EXPECT_FALSE(fs::exists(root / "s1" / "job-1"));

  viewers = 0;
  Job("job-2", sfx("A"), 1, {10});
  jobs->deliverReadyJobs();
  EXPECT_FALSE(fs::exists(root / "s1" / "job-2"));

  // A job already sent once is not sent again.
  viewers = 1;
  fs::path j = Job("job-3", sfx("A"), 1, {10});
  writeFile(j / "sent", "1");
  jobs->deliverReadyJobs();
  EXPECT_TRUE(received.empty());
}

TEST_F(JobFolders, LinksInTheJobFolderAreNotFollowed) {
  writeFile(dir.path() / "secret", std::string(50, 's'));
  fs::path j = Job("job-1", sfx("A"), 2, {});
  fs::create_symlink(dir.path() / "secret", j / "page-001.jpg");
  fs::create_hard_link(dir.path() / "secret", j / "page-002.jpg");
  jobs->deliverReadyJobs();
  auto st = Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(StatusText(st[0]), "не удалось подготовить документ к печати");
  EXPECT_TRUE(Pages().empty());
  EXPECT_EQ(readFile(dir.path() / "secret"), std::string(50, 's'));

  // A linked job folder is not delivered; a linked port file is not claimed.
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  writeFile(outside / "job.json", R"({"printer":")" + sfx("A") + R"(","pages":0})");
  fs::create_directory_symlink(outside, root / "s1" / "job-9");
  fs::create_symlink(dir.path() / "secret", root / "s1-ports" / (sfx("A") + ".xps"));
  received.clear();
  jobs->Scan();
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(fs::exists(outside / "job.json"));
}

}  // namespace
}  // namespace qel::screen
