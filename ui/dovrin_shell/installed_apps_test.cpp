#include "dovrin_shell/installed_apps.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/app_testutil.h"
#include "platform/commands.h"
#include "platform/knownfolders.h"
#include "platform/shell.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"

namespace qel::dovrin_shell {
namespace {

namespace fs = std::filesystem;
using app::testutil::s;
using app::testutil::waitFor;

QByteArray bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int x : b) out.append(char(x));
  return out;
}

QByteArray utf16(const QString& t) {
  QByteArray out;
  for (QChar c : t) out.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
  return out;
}

TEST(DecodeProcessOutput, TableOfByteStringsAndTheirText) {
  const QString ru = "Привет, мир";
  struct Case {
    const char* what;
    QByteArray in;
    QString text;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"utf-16le with mark", "\xFF\xFE" + utf16(ru), ru},
      {"utf-16le without mark", utf16("Блокнот notepad.exe"), "Блокнот notepad.exe"},
      {"utf-16le odd last byte dropped", "\xFF\xFE" + utf16("ab") + "\x41", "ab"},
      {"utf-8 with mark", "\xEF\xBB\xBF" + ru.toUtf8(), ru},
      {"utf-8", ru.toUtf8(), ru},
      {"ascii", "[]", "[]"},
      // "Привет, мир" in Windows-1251 and in CP866.
      {"windows-1251", bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x2C, 0x20, 0xEC, 0xE8, 0xF0}),
       ru},
      {"cp866", bytes({0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2, 0x2C, 0x20, 0xAC, 0xA8, 0xE0}), ru},
      {"cp866 capitals and ё", bytes({0x80, 0x9F, 0xF1, 0xF0}), "АЯёЁ"},
      {"windows-1251 ё and the undefined 0x98", bytes({0xC5, 0xF9, 0xB8, 0x98, 0xDF}),
       QString("Ещё") + QChar(0x98) + "Я"},
      {"even counts read as cp866", bytes({0xA8, 0xDF}), "и▀"},
      {"windows-1251 ascii kept", bytes({'C', ':', '\\', 0xCF, 0xF0, 0xEE, 0xE3}), "C:\\Прог"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s(decodeProcessOutput(c.in)), s(c.text)) << c.what;
  }
}

TEST(PowerShellArgs, EncodeTheScriptAsUtf16LeBase64AfterTheFlags) {
  QStringList a = powerShellArgs("Write 'й'", false);
  ASSERT_EQ(a.size(), 6);
  EXPECT_EQ(a.mid(0, 5), (QStringList{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"}));
  EXPECT_EQ(QByteArray::fromBase64(a[5].toLatin1()), utf16("Write 'й'"));
  QStringList sta = powerShellArgs("x", true);
  EXPECT_EQ(sta[1], "-STA");
  EXPECT_FALSE(sta.contains("-NonInteractive"));
}

TEST(ParseInstalledApps, AcceptsListsBareObjectsAndSkipsIncompleteEntries) {
  struct Case {
    const char* out;
    QList<InstalledApp> apps;
  };
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {"[]", {}},
      {R"({"name":" Блокнот ","exe":" Notepad.EXE "})", {{"Блокнот", "notepad.exe"}}},
      {R"([{"name":"zeta","exe":"z.exe"},{"name":"Alpha","exe":"a.exe"},)"
       R"({"name":"","exe":"e.exe"},{"name":"x","exe":null},3,"t",{"name":"beta","exe":"b.exe"}])",
       {{"Alpha", "a.exe"}, {"beta", "b.exe"}, {"zeta", "z.exe"}}},
  };
  for (const Case& c : cases) {
    auto o = parseInstalledApps(c.out);
    EXPECT_FALSE(o.failed) << c.out;
    EXPECT_EQ(o.value, c.apps) << c.out;
  }
  auto bad = parseInstalledApps("[{\"name\":");
  EXPECT_TRUE(bad.failed);
  EXPECT_FALSE(bad.raised);
}

TEST(PickedExe, FileNameLowerCasedOnlyForExe) {
  EXPECT_EQ(pickedExe("C:\\Program Files\\Tool\\MyTool.EXE"), "mytool.exe");
  EXPECT_EQ(pickedExe("D:/apps/run.exe"), "run.exe");
  EXPECT_EQ(pickedExe("plain.exe"), "plain.exe");
  EXPECT_EQ(pickedExe("C:\\docs\\readme.txt"), std::nullopt);
  EXPECT_EQ(pickedExe(""), std::nullopt);
}

TEST(FilterApps, QueryMatchesNameCaseInsensitivelyOrExe) {
  QList<InstalledApp> apps{{"Блокнот", "notepad.exe"}, {"Calculator", "calc.exe"}};
  EXPECT_EQ(filterApps(apps, "   "), apps);
  EXPECT_EQ(filterApps(apps, " БЛОК "), (QList<InstalledApp>{apps[0]}));
  EXPECT_EQ(filterApps(apps, "pad"), (QList<InstalledApp>{apps[0]}));
  EXPECT_EQ(filterApps(apps, "CALC.EXE"), (QList<InstalledApp>{apps[1]}));
  EXPECT_TRUE(filterApps(apps, "word").isEmpty());
}

// A platform root with Start-menu shortcuts.
class StartMenu : public ::testing::Test {
 protected:
  void link(platform::KnownFolder where, const fs::path& rel, const std::string& program) {
    auto dir = platform::KnownFolderPath(where);
    ASSERT_TRUE(dir);
    fs::path file = *dir / "Programs" / rel;
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(platform::WriteShortcut(file, {.program = program}));
  }
  void choose(const std::string& path) {
    fs::create_directories(root_.path() / ".kernel");
    std::ofstream(root_.path() / ".kernel" / "openfile.txt") << path << "\n";
  }
  Outcome<QList<InstalledApp>> scan() {
    std::optional<Outcome<QList<InstalledApp>>> got;
    loadInstalledApps(nullptr, [&](const auto& o) { got = o; });
    EXPECT_TRUE(waitFor([&] { return got.has_value(); }));
    return got.value_or(Outcome<QList<InstalledApp>>{});
  }
  platform::testing::TempRoot root_;
};

TEST_F(StartMenu, ScanListsExeShortcutsOfBothMenusOnceAndSkipsSystemPrograms) {
  using platform::KnownFolder;
  link(KnownFolder::kCommonStartMenu, "Accessories/Блокнот.lnk", R"(C:\Windows\notepad.exe)");
  link(KnownFolder::kCommonStartMenu, "Tool/Tool.lnk", R"(C:\Program Files\Tool\TOOL.EXE)");
  link(KnownFolder::kCommonStartMenu, "Tool/Uninstall Tool.lnk",
       R"(C:\Program Files\Tool\unins000.exe)");
  link(KnownFolder::kCommonStartMenu, "Tool/Readme.lnk", R"(C:\Program Files\Tool\readme.txt)");
  link(KnownFolder::kCommonStartMenu, "System/Command Prompt.lnk", "cmd.exe");
  link(KnownFolder::kCommonStartMenu, "System/PowerShell.lnk", R"(C:\Windows\powershell.exe)");
  link(KnownFolder::kCommonStartMenu, "QEL.Dovrin/Dovrin.lnk",
       R"(C:\Program Files\QEL.Dovrin\dovrin_shell.exe)");
  // The user's own menu: a second shortcut to notepad is dropped, named after the first one.
  link(KnownFolder::kStartMenu, "Notes.lnk", R"(C:\Windows\NOTEPAD.exe)");
  link(KnownFolder::kStartMenu, "archiver.lnk", R"(C:\Program Files\7z\7zFM.exe)");

  auto o = scan();
  ASSERT_FALSE(o.failed) << s(o.error);
  EXPECT_EQ(o.value,
            (QList<InstalledApp>{
                {"archiver", "7zfm.exe"}, {"Tool", "tool.exe"}, {"Блокнот", "notepad.exe"}}));
}

TEST_F(StartMenu, OneShortcutGivesOneAppAndNoneGivesAnEmptyList) {
  EXPECT_TRUE(scan().value.isEmpty());
  link(platform::KnownFolder::kStartMenu, "Only.lnk", R"(C:\only\only.exe)");
  EXPECT_EQ(scan().value, (QList<InstalledApp>{{"Only", "only.exe"}}));
}

TEST(RunScript, FailuresCarryTheDecodedErrorTheFallbackOrTheTimeout) {
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  auto run = [](std::chrono::milliseconds timeout = 5s) {
    std::optional<Outcome<QString>> got;
    runScript(nullptr, "script", "запасной текст", timeout, false, [&](const auto& o) { got = o; });
    EXPECT_TRUE(waitFor([&] { return got.has_value(); }));
    return got.value_or(Outcome<QString>{});
  };
  // "Ошибка" in CP866, the console's code page.
  runner->On("powershell", platform::AnyArgs(),
             {.exit_code = 1, .stderr_text = "\x8E\xE8\xA8\xA1\xAA\xA0\r\n"});
  auto o = run();
  EXPECT_TRUE(o.failed && o.raised);
  EXPECT_EQ(s(o.text()), "Exception: Ошибка");
  runner->On("powershell", platform::AnyArgs(), {.exit_code = 2, .stderr_text = "  \r\n"});
  EXPECT_EQ(s(run().text()), "Exception: запасной текст");
  runner->On("powershell", platform::AnyArgs(), {.stdout_text = "\xEF\xBB\xBF  out\r\n"});
  o = run();
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(s(o.value), "out");
  runner->OnCall("powershell", platform::AnyArgs(),
                 [](const Context& ctx, const platform::Command&) {
                   ctx.DoneSignal().Wait();
                   return platform::CommandAnswer{.start_error = ctx.Err()};
                 });
  o = run(50ms);
  EXPECT_TRUE(o.failed);
  EXPECT_FALSE(o.raised);
  EXPECT_EQ(s(o.text()), "Время ожидания ответа истекло (0 с).");
  ASSERT_EQ(runner->CallsOf("powershell").size(), 4u);
  EXPECT_EQ(runner->CallsOf("powershell")[0].program, "powershell.exe");
}

// The dialog on the simulated Start menu and open-file dialog.
class Picker : public StartMenu {
 protected:
  void SetUp() override {
    link(platform::KnownFolder::kCommonStartMenu, "Блокнот.lnk", R"(C:\Windows\notepad.exe)");
    link(platform::KnownFolder::kCommonStartMenu, "Calculator.lnk", R"(C:\Windows\calc.exe)");
  }
  QStackedWidget* body(AppPickerDialog& d) { return d.findChild<QStackedWidget*>("body"); }
  QString current(AppPickerDialog& d) { return body(d)->currentWidget()->objectName(); }
};

TEST_F(Picker, ShowsTheAppsFiltersThemAndClosesWithTheTappedRowsExe) {
  AppPickerDialog d;
  EXPECT_EQ(s(d.windowTitle()), "Выберите приложение");
  EXPECT_TRUE(d.loading());
  d.show();
  ASSERT_TRUE(waitFor([&] { return !d.loading(); }));
  EXPECT_EQ(s(current(d)), "apps");
  auto* list = d.findChild<QListWidget*>("apps");
  ASSERT_EQ(list->count(), 2);
  auto* search = d.findChild<QLineEdit*>("search");
  EXPECT_EQ(s(search->placeholderText()), "Название или имя exe");
  search->setText("pad");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(s(list->itemWidget(list->item(0))->findChild<QLabel*>("name")->text()), "Блокнот");
  search->setText("word");
  EXPECT_EQ(s(current(d)), "empty");
  search->setText("  ");
  ASSERT_EQ(list->count(), 2);
  QString picked;
  QObject::connect(&d, &AppPickerDialog::picked, [&](const QString& e) { picked = e; });
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(list->item(1)).center());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.chosen(), "notepad.exe");
  EXPECT_EQ(s(picked), "notepad.exe");
}

TEST_F(Picker, BrowseGivesThePickedExeAndCancellingStaysOpen) {
  AppPickerDialog d;
  d.show();
  ASSERT_TRUE(waitFor([&] { return !d.loading(); }));
  auto* browse = d.findChild<QPushButton*>("browse");
  EXPECT_EQ(s(browse->text()), "Указать exe…");
  // Cancelled (no choice), then a document: the dialog stays.
  browse->click();
  choose(R"(C:\docs\readme.txt)");
  browse->click();
  QTest::qWait(200);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.chosen(), std::nullopt);
  choose(R"(C:\Program Files\My Tool\MyTool.EXE)");
  browse->click();
  ASSERT_TRUE(waitFor([&] { return d.chosen().has_value(); }));
  EXPECT_EQ(d.chosen(), "mytool.exe");
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(Picker, AFailedScanShowsItsTextAndBrowseStillWorks) {
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::AddShellScriptRules(*runner);
  runner->On("powershell", [](const auto& a) { return a[1] == "-NonInteractive"; },
             {.exit_code = 1});
  platform::ScopedCommandRunner scoped(runner);
  AppPickerDialog d;
  d.show();
  ASSERT_TRUE(waitFor([&] { return !d.loading(); }));
  EXPECT_EQ(s(current(d)), "error");
  EXPECT_EQ(s(d.findChild<QLabel*>("error")->text()), "Exception: не удалось прочитать меню Пуск");
  choose(R"(C:\x\y.exe)");
  d.findChild<QPushButton*>("browse")->click();
  ASSERT_TRUE(waitFor([&] { return d.chosen().has_value(); }));
  EXPECT_EQ(d.chosen(), "y.exe");
}

TEST_F(Picker, AFailedPickIsShownOnlyWhileTheListIsEmptyAndCancelGivesNothing) {
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::AddShellScriptRules(*runner);
  runner->On("powershell", [](const auto& a) { return a[1] == "-STA"; },
             {.exit_code = 1, .stderr_text = "no forms"});
  platform::ScopedCommandRunner scoped(runner);
  AppPickerDialog d;
  d.show();
  ASSERT_TRUE(waitFor([&] { return !d.loading(); }));
  d.findChild<QPushButton*>("browse")->click();
  ASSERT_TRUE(waitFor([&] { return !d.error().isEmpty(); }));
  EXPECT_EQ(s(d.error()), "Exception: no forms");
  EXPECT_EQ(s(current(d)), "apps");
  d.findChild<QPushButton*>("cancel")->click();
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(d.chosen(), std::nullopt);
}

TEST_F(Picker, AScanThatEndsAfterTheDialogClosedIsDropped) {
  auto d = std::make_unique<AppPickerDialog>();
  QPointer<AppPickerDialog> p(d.get());
  d.reset();
  QTest::qWait(300);  // the scan's answer arrives and finds no dialog
  EXPECT_TRUE(p.isNull());
}

}  // namespace
}  // namespace qel::dovrin_shell
