#include "app/launch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

struct LaunchCase {
  QStringList args;
  bool main_app;
  QString ws, end, error;
};

TEST(ScreenViewerLaunch, ReadsTheArgumentsAsTheRunnerPassesThem) {
  const QString bad = kLaunchUnreadable, remote = kLaunchNotLocal;
  const LaunchCase cases[] = {
      {{}, true},
      {{"--screen-viewer="}, true},
      {{"--screen-viewer=   "}, true},
      {{"--screen-viewer"}, true},
      {{"--other", "x"}, true},
      {{"--screen-viewer", "http://127.0.0.1:51234/"},
       false,
       "ws://127.0.0.1:51234/ws?pixels=1&texture=1",
       "http://127.0.0.1:51234/end-session"},
      {{"--screen-viewer=\"http://127.0.0.1:51234/\""},
       false,
       "ws://127.0.0.1:51234/ws?pixels=1&texture=1",
       "http://127.0.0.1:51234/end-session"},
      {{"--screen-viewer='http://localhost:7/a'"},
       false,
       "ws://localhost:7/ws?pixels=1&texture=1",
       "http://localhost:7/end-session"},
      {{"--screen-viewer=\"http://127.0.0.1:51234/'"}, false, "", "", bad},
      {{"--screen-viewer=http://192.168.1.20:51234/"}, false, "", "", remote},
      {{"--screen-viewer=http://[::1]:51234/x?y=1#f"},
       false,
       "ws://[::1]:51234/ws?pixels=1&texture=1",
       "http://[::1]:51234/end-session"},
      {{"--screen-viewer=https://127.0.0.1:51234/"},
       false,
       "wss://127.0.0.1:51234/ws?pixels=1&texture=1",
       "https://127.0.0.1:51234/end-session"},
      {{"--screen-viewer=ftp://127.0.0.1/"}, false, "", "", bad},
      {{"--screen-viewer=not a url at all"}, false, "", "", bad},
      {{"--screen-viewer=HTTP://LOCALHOST:51234/"},
       false,
       "ws://localhost:51234/ws?pixels=1&texture=1",
       "http://localhost:51234/end-session"},
      {{"--screen-viewer=  http://user@127.0.0.1:9/  "},
       false,
       "ws://user@127.0.0.1:9/ws?pixels=1&texture=1",
       "http://user@127.0.0.1:9/end-session"},
      // The first launch argument wins, in either form.
      {{"--screen-viewer=http://10.0.0.1/", "--screen-viewer", "http://127.0.0.1:1/"},
       false,
       "",
       "",
       remote},
      {{"--screen-viewer", "http://127.0.0.1:1/", "--screen-viewer=http://10.0.0.1/"},
       false,
       "ws://127.0.0.1:1/ws?pixels=1&texture=1",
       "http://127.0.0.1:1/end-session"},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    auto got = screenViewerLaunch(c.args);
    ASSERT_EQ(!got.has_value(), c.main_app);
    if (!got) continue;
    EXPECT_EQ(got->ws_url.toStdString(), c.ws.toStdString());
    EXPECT_EQ(got->end_url.toStdString(), c.end.toStdString());
    EXPECT_EQ(got->error.toStdString(), c.error.toStdString());
    EXPECT_EQ(got->ok(), c.error.isEmpty());
  }
}

TEST(ClientPath, RecordsOnlyTheRunner) {
  EXPECT_TRUE(isRunnerPath("C:\\Apps\\QEL\\QEL_UI.EXE"));
  EXPECT_TRUE(isRunnerPath("/opt/qel/dist/ui/qel_ui"));
  EXPECT_FALSE(isRunnerPath("C:\\Apps\\QEL\\qel-client-engine.exe"));
  EXPECT_FALSE(isRunnerPath("C:\\Apps\\QEL\\my_qel_ui.exe"));
  EXPECT_FALSE(isRunnerPath("/usr/bin/ui_app_test"));

  QTemporaryDir local;
  QString file = QDir(local.path()).filePath("QEL/client.path");
  writeClientPath("C:\\Apps\\other.exe", local.path());
  EXPECT_FALSE(QFile::exists(file));
  writeClientPath("C:\\Apps\\QEL\\QEL_UI.EXE", "");
  EXPECT_FALSE(QFile::exists(file));

  writeClientPath("C:\\Apps\\Новая\\QEL_UI.EXE", local.path());
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QString("C:\\Apps\\Новая\\QEL_UI.EXE\n").toUtf8());
  f.close();
  // Rewritten whole at the next start.
  writeClientPath("D:\\q\\qel_ui.exe", local.path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("D:\\q\\qel_ui.exe\n"));
}

TEST(ClientPath, AFolderThatCannotBeMadeIsIgnored) {
  QTemporaryDir local;
  QFile blocker(QDir(local.path()).filePath("QEL"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  writeClientPath("C:\\QEL\\qel_ui.exe", local.path());  // QEL is a file: nothing, no crash
  EXPECT_FALSE(QFile::exists(QDir(local.path()).filePath("QEL/client.path")));
}

// The runner found another program (or user) on the engine port: the main app shows its text and
// never starts the sign-in page, so nothing is sent there; with our engine the sign-in page opens.
TEST(QelApp, AForeignEnginePortBlocksTheSignIn) {
  testutil::FakeEngine engine;
  testutil::EngineAt at(engine.base());
  for (std::string state : {"foreign", "running"}) {
    uichannel::ValueMap status;
    status["state"] = uichannel::Value(state);
    status["message"] = uichannel::Value("Порт занят.");
    const uichannel::MethodReply answer = uichannel::MethodReply::Success(status);
    uichannel::WindowChannel channel;
    channel.SetMethodHandler([&](const uichannel::MethodCall& c) {
      return c.method == "engineStatus" ? answer : uichannel::MethodReply::NotImplemented();
    });
    testutil::TestHost host({}, {1280, 720}, &channel);
    ASSERT_EQ(host.result(), 0);
    QLabel* blocked = host.find<QLabel>("engineBlocked");
    if (state == "foreign") {
      ASSERT_NE(blocked, nullptr);
      EXPECT_EQ(blocked->text().toStdString(), "Порт занят.");
      EXPECT_EQ(host.find<QWidget>("LoginPage"), nullptr);
      QTest::qWait(200);
      EXPECT_TRUE(engine.requests().isEmpty());
    } else {
      EXPECT_EQ(blocked, nullptr);
      EXPECT_NE(host.find<QWidget>("LoginPage"), nullptr);
    }
  }
}

}  // namespace
}  // namespace qel::app
