#include "screen/print/queues.h"

#include <gtest/gtest.h>

#include "base/textwriter.h"
#include "platform/env.h"
#include "platform/sim/spooler.h"
#include "screen/print/print_testutil.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string sfx(std::string s) {
  return s + std::string(kRedirectSuffix);
}

TEST(PrinterNames, CleaningAndPortFileNames) {
  EXPECT_EQ(kRedirectSuffix.size(), 30u);
  std::string cyr100;
  for (int i = 0; i < 100; ++i) cyr100 += "ж";
  std::string cyr80;
  for (int i = 0; i < 80; ++i) cyr80 += "ж";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  HP, Office/Floor\\2  ", "HP OfficeFloor2"},
      {"a\tb\x01"
       "c",
       "abc"},
      {cyr100, cyr80},
      // The cut can leave a blank at the end; it is trimmed again.
      {std::string(79, 'x') + "  yz", std::string(79, 'x')},
      {" , / ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPrinterName(c.in), c.want) << c.in;

  EXPECT_EQ(queuePortFileName(sfx("HP: A")), "HP_ A (этот компьютер).xps");
  EXPECT_EQ(queuePortFileName("a\"*/<>?|b"), "a_______b.xps");
  EXPECT_EQ(queuePortFileName("   "), "printer.xps");
  EXPECT_TRUE(isRedirectQueue(sfx("x")));
  EXPECT_FALSE(isRedirectQueue("x (этот компьютер) "));
}

TEST(PrinterNames, SanitizeAndDefaultQueue) {
  std::vector<RedirectPrinter> in = {{"Office", false}, {"office", true}, {"  ", true}};
  for (int i = 0; i < 17; ++i) in.push_back({"P" + std::to_string(i), false});
  auto out = sanitizePrinters(in);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], (RedirectPrinter{"Office", false}));
  EXPECT_EQ(out[1].Name, "P0");
  EXPECT_EQ(out[15].Name, "P14");

  EXPECT_EQ(defaultQueueName({{"A", false}, {"B", false}}), sfx("A"));
  EXPECT_EQ(defaultQueueName({{"A", false}, {"B", true}}), sfx("B"));
  EXPECT_EQ(defaultQueueName({{" ", true}}), "");
}

class Queues : public ::testing::Test {
 protected:
  TempDir dir;
  platform::SpoolFolderSpooler spooler{dir.path() / "spool"};
  PrintQueues queues{spooler, Logger(std::make_shared<TextWriter>())};
  QueueScope mine{dir.path() / "s1-ports", 1000};
  QueueScope other{dir.path() / "s2-ports", 2000};
};

TEST_F(Queues, InstallMakesOneQueuePerPrinterOnFilePorts) {
  auto def =
      queues.installRedirectPrinters({{"HP: A", false}, {"Canon", true}, {"canon", false}}, mine);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, sfx("Canon"));
  auto names = spooler.LocalPrinters();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{sfx("HP: A"), sfx("Canon")}));
  auto hp = spooler.Printer(sfx("HP: A"));
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->port, (mine.ports / "HP_ A (этот компьютер).xps").string());
  EXPECT_EQ(hp->driver, platform::kCompatPrinterDriver);
  EXPECT_EQ(hp->attributes, 0x41u);
  EXPECT_EQ(hp->print_processor, "winprint");
  EXPECT_EQ(hp->datatype, "RAW");
  EXPECT_EQ(hp->print_user, std::optional<platform::UserID>(1000));
  EXPECT_TRUE(fs::is_directory(mine.ports));

  // A second install replaces the session's queues; a port already there is no error.
  def = queues.installRedirectPrinters({{"Canon", false}}, mine);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, sfx("Canon"));
  EXPECT_EQ(*spooler.LocalPrinters(), std::vector<std::string>{sfx("Canon")});
}

TEST_F(Queues, SessionsKeepTheirOwnQueues) {
  ASSERT_TRUE(queues.installRedirectPrinters({{"A", false}}, other));
  ASSERT_TRUE(queues.installRedirectPrinters({{"B", false}}, mine));
  EXPECT_EQ(*spooler.LocalPrinters(), (std::vector<std::string>{sfx("A"), sfx("B")}));
  // A name that another session's queue holds is not taken over.
  auto r = queues.installRedirectPrinters({{"A", false}}, mine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "не удалось добавить принтер (1802)");
  EXPECT_EQ(spooler.Printer(sfx("A"))->port, (other.ports / "A (этот компьютер).xps").string());

  queues.RemoveSessionPrinters(mine);
  EXPECT_EQ(*spooler.LocalPrinters(), std::vector<std::string>{sfx("A")});
  spooler.AddPort("/x/plain.xps");
  platform::PrinterInfo plain{"Plain", "/x/plain.xps", std::string(platform::kCompatPrinterDriver)};
  ASSERT_EQ(spooler.AddPrinter(plain), 0u);
  queues.RemoveSessionPrinters(std::nullopt);
  EXPECT_EQ(*spooler.LocalPrinters(), std::vector<std::string>{"Plain"});
}

TEST_F(Queues, LeftOverQueueOfTheSessionIsReplaced) {
  ASSERT_EQ(spooler.AddPort((mine.ports / "old.xps").string()), 0u);
  platform::PrinterInfo stale{sfx("A"), (mine.ports / "old.xps").string(),
                              std::string(platform::kCompatPrinterDriver)};
  ASSERT_EQ(spooler.AddPrinter(stale), 0u);
  ASSERT_FALSE(
      queues.addRedirectPrinter(sfx("A"), std::string(platform::kCompatPrinterDriver), mine));
  EXPECT_EQ(spooler.Printer(sfx("A"))->port, (mine.ports / "A (этот компьютер).xps").string());
}

TEST_F(Queues, MissingDriverIsInstalledFromItsFileOrRefused) {
  TempDir sysroot;
  ASSERT_FALSE(platform::Setenv("SystemRoot", sysroot.path().string()));
  struct restore {
    ~restore() { (void)platform::Unsetenv("SystemRoot"); }
  } guard;
  spooler.RemoveDriver(platform::kCompatPrinterDriver);
  auto r = queues.installRedirectPrinters({{"A", false}}, mine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "на удалённом ПК нет драйвера для проброса принтера");
  EXPECT_TRUE(spooler.LocalPrinters()->empty());

  fs::create_directories(sysroot.path() / "inf");
  testing::writeFile(sysroot.path() / "inf" / "prnms003.inf", "[Version]\n");
  EXPECT_TRUE(queues.installRedirectPrinters({{"A", false}}, mine));
  EXPECT_TRUE(queues.hasDriver("microsoft ENHANCED point and print compatibility driver"));
}

TEST_F(Queues, EmptyListIsRefused) {
  auto r = queues.installRedirectPrinters({{" ", false}}, mine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "нет принтеров для проброса");
}

TEST_F(Queues, DefaultPrinterSwap) {
  ASSERT_TRUE(queues.installRedirectPrinters({{"A", false}}, mine));
  ASSERT_EQ(spooler.AddPort("/x/office.xps"), 0u);
  ASSERT_EQ(
      spooler.AddPrinter({"Office", "/x/office.xps", std::string(platform::kCompatPrinterDriver)}),
      0u);
  spooler.SetDefaultPrinter("Office");
  EXPECT_EQ(queues.swapDefaultPrinter(sfx("A")), "Office");
  EXPECT_EQ(spooler.DefaultPrinter(), sfx("A"));
  // A redirect queue as the previous default counts as none.
  EXPECT_EQ(queues.swapDefaultPrinter(sfx("A")), "");
  queues.setDefaultPrinter("  ");
  EXPECT_EQ(spooler.DefaultPrinter(), sfx("A"));
}

}  // namespace
}  // namespace qel::screen
