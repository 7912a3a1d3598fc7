// The files page on the whole road: a real console agent on the Xvfb display and the real engine
// against the local control server; the page browses the remote Desktop and copies a file each
// way, with the bytes compared on both disks, and a screenshot of the page is saved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "app/filespage.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/environment.h"
#include "platform/knownfolders.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::waitFor;
using Side = FilesPage::Side;

std::string agentLog(const fixtures::TempRoot& root) {
  return fixtures::ConsoleAgentLog(root);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Bytes that no text encoding would pass through unchanged, over more than one chunk.
QByteArray pattern(int n, int seed) {
  QByteArray b(n, '\0');
  for (int i = 0; i < n; i++) b[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return b;
}

TEST(FilesPageE2E, BrowsesTheRemoteDesktopAndCopiesAFileEachWay) {
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);

  // The remote user's Desktop holds a file to fetch.
  auto remoteDesktop = platform::EnsureKnownFolder(platform::KnownFolder::kDesktop);
  ASSERT_TRUE(remoteDesktop) << remoteDesktop.error().Message();
  const QString remoteDir = QString::fromStdString(remoteDesktop->string());
  const QByteArray remoteBytes = pattern(300000, 1);
  ASSERT_TRUE(write(remoteDir + "/отчёт.bin", remoteBytes));

  // The operator's profile with its own Desktop and a file to send.
  QTemporaryDir profile;
  ASSERT_TRUE(QDir(profile.path()).mkpath("Desktop"));
  const QString localDir = profile.path() + "/Desktop";
  const QByteArray localBytes = pattern(400000, 2);
  ASSERT_TRUE(write(localDir + "/local.bin", localBytes));
  qputenv("USERPROFILE", profile.path().toUtf8());

  auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root, (*cs)->HTTPURL(), dev->token,
                                           qgetenv("DISPLAY").toStdString());
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << agentLog(root);

  EngineProcess engine(QEL_CLIENT_ENGINE_EXE);
  ASSERT_TRUE(engine.WaitUp());
  EngineAt at(engine.base());
  std::optional<EngineReply> login, opened;
  postJson(nullptr, "/v1/login",
           {{"server", QString::fromStdString((*cs)->HTTPURL())},
            {"email", "op@example.org"},
            {"password", "secret1"}},
           [&](const EngineReply& r) { login = r; });
  ASSERT_TRUE(waitFor([&] { return login.has_value(); }, 30000));
  ASSERT_FALSE(login->failed) << s(login->error);
  postJson(nullptr, "/v1/screen",
           {{"device_id", QString::fromStdString(dev->id)}, {"name", "PC-1"}},
           [&](const EngineReply& r) { opened = r; });
  ASSERT_TRUE(waitFor([&] { return opened.has_value(); }, 30000));
  ASSERT_FALSE(opened->failed) << s(opened->error) << agentLog(root);
  const QString viewerUrl = opened->object.value("viewer_ws").toString();
  const QString sessionId = opened->object.value("session_id").toString();
  ASSERT_TRUE(viewerUrl.startsWith("ws://127.0.0.1:")) << s(viewerUrl);

  {
    QWidget window;
    window.resize(1100, 620);
    auto* page = new FilesPage(viewerUrl, std::make_shared<SessionHost>(), "PC-1", &window);
    page->resize(window.size());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const FilesPageState& st = page->state();
    EXPECT_EQ(s(st.localPath), s(localDir));

    // The host answers the first request with its user's Desktop.
    ASSERT_TRUE(waitFor([&] { return !st.remotePath.isEmpty(); }, 20000))
        << s(st.remoteMessage) << agentLog(root);
    EXPECT_TRUE(st.remotePath.endsWith("\\Desktop")) << s(st.remotePath);
    auto has = [](const std::vector<DirRow>& rows, const QString& name) {
      return std::any_of(rows.begin(), rows.end(), [&](const DirRow& r) { return r.name == name; });
    };
    ASSERT_TRUE(has(st.remoteRows, "отчёт.bin"));

    // This PC to the remote Desktop.
    page->toggleSelected(Side::kLocal, "local.bin");
    page->copyRight();
    ASSERT_TRUE(waitFor([&] { return st.statusLine == "local.bin скопирован"; }, 30000))
        << s(st.statusLine);
    EXPECT_EQ(readAll(remoteDir + "/local.bin"), localBytes);
    // The remote pane was read again and lists the new file.
    ASSERT_TRUE(waitFor([&] { return has(st.remoteRows, "local.bin"); }, 10000));

    // The remote Desktop to this PC.
    page->toggleSelected(Side::kRemote, "отчёт.bin");
    page->copyLeft();
    ASSERT_TRUE(waitFor([&] { return st.statusLine == "Сохранено: отчёт.bin"; }, 30000))
        << s(st.statusLine);
    EXPECT_EQ(readAll(localDir + "/отчёт.bin"), remoteBytes);
    EXPECT_TRUE(has(st.localRows, "отчёт.bin"));

    page->toggleSelected(Side::kLocal, "отчёт.bin");
    saveScreenshot(window, "files-page");
  }

  std::optional<EngineReply> closed;
  deleteJson(nullptr, "/v1/screen/" + sessionId, [&](const EngineReply& r) { closed = r; });
  EXPECT_TRUE(waitFor([&] { return closed.has_value(); }, 30000));
  qunsetenv("USERPROFILE");
  (void)(*agent)->Kill();
  (void)(*agent)->WaitFor(10s);
  if (::testing::Test::HasFailure()) std::cerr << "agent.log:\n" << agentLog(root) << "\n";
}

}  // namespace
}  // namespace qel::app
