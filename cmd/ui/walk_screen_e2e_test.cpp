// A walk through the operator program as a person meets it: qel_ui from the program folder the
// build makes (dist/ui), on a display of its own, against the local control server and a console
// agent whose display runs an xterm, an xclock and xeyes. Pointer and keys come from the X server
// (XTest, xdotool); what the program shows is read from its accessibility tree, the state it
// gives screen readers, on a private session bus; every step leaves a screenshot under
// ui/screenshots/ (uxw-walk-*.png).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QRegularExpression>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/net.h"
#include "base/strings.h"
#include "clientupdate/release.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/loopback.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/programfiles.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"

// An object of the accessibility bus: the service that holds it and its path.
struct A11yRef {
  QString service;
  QDBusObjectPath path;
};
Q_DECLARE_METATYPE(A11yRef)
Q_DECLARE_METATYPE(QList<A11yRef>)

QDBusArgument& operator<<(QDBusArgument& a, const A11yRef& r) {
  a.beginStructure();
  a << r.service << r.path;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, A11yRef& r) {
  a.beginStructure();
  a >> r.service >> r.path;
  a.endStructure();
  return a;
}

struct A11yBox {
  int x = 0, y = 0, w = 0, h = 0;
};
Q_DECLARE_METATYPE(A11yBox)

QDBusArgument& operator<<(QDBusArgument& a, const A11yBox& b) {
  a.beginStructure();
  a << b.x << b.y << b.w << b.h;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, A11yBox& b) {
  a.beginStructure();
  a >> b.x >> b.y >> b.w >> b.h;
  a.endStructure();
  return a;
}

namespace qel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr unsigned kStateShowing = 25;  // of the accessibility state set

std::string s(const QString& q) {
  return q.toStdString();
}

std::uint16_t freePort() {
  return static_cast<std::uint16_t>(std::stoul(fixtures::FreePort()));
}

// Polls until done holds, at most timeout; false when it never did.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// One shown element of the program, as a screen reader sees it.
struct Element {
  A11yRef ref;
  QString role, name, description;
  QRect box;  // on the screen
  QPoint centre() const { return box.center(); }
};

// The program's accessibility tree, read over the accessibility bus of a private session bus.
class A11yTree {
 public:
  // Connects to the accessibility bus that the session bus at address announces.
  bool Connect(const QString& session_address) {
    qDBusRegisterMetaType<A11yRef>();
    qDBusRegisterMetaType<QList<A11yRef>>();
    qDBusRegisterMetaType<A11yBox>();
    QDBusConnection session = QDBusConnection::connectToBus(session_address, "walk-session");
    if (!session.isConnected()) return false;
    QDBusInterface bus("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", session);
    QDBusReply<QString> address = bus.call("GetAddress");
    if (!address.isValid()) return false;
    bus_ = QDBusConnection::connectToBus(address.value(), "walk-a11y");
    return bus_->isConnected();
  }

  // Every shown element of the first application on the bus, parents before children.
  std::vector<Element> Shown() {
    std::vector<Element> out;
    auto apps =
        children({"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")});
    for (const A11yRef& app : apps) {
      for (const A11yRef& window : children(app)) walk(window, out, 0);
      if (!out.empty()) break;
    }
    return out;
  }
  // The shown elements that match.
  std::vector<Element> All(const std::function<bool(const Element&)>& match) {
    std::vector<Element> out;
    for (Element& e : Shown()) {
      if (match(e)) out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<Element> First(const std::function<bool(const Element&)>& match) {
    auto all = All(match);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The innermost shown element of a role at a point of the screen, or none.
  std::optional<Element> At(QPoint p, const QString& role) {
    std::optional<Element> best;
    for (Element& e : Shown()) {
      if (e.role == role && e.box.contains(p) &&
          (!best || e.box.width() * e.box.height() <= best->box.width() * best->box.height())) {
        best = std::move(e);
      }
    }
    return best;
  }

 private:
  std::vector<A11yRef> children(const A11yRef& r) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(r.service, r.path.path(), kAccessible, "GetChildren");
    QDBusReply<QList<A11yRef>> reply = bus_->call(m, QDBus::Block, 5000);
    if (!reply.isValid()) return {};
    const QList<A11yRef> list = reply.value();
    return {list.begin(), list.end()};
  }
  QVariant property(const A11yRef& r, const char* name) {
    QDBusMessage m = QDBusMessage::createMethodCall(r.service, r.path.path(),
                                                    "org.freedesktop.DBus.Properties", "Get");
    m << QString(kAccessible) << QString(name);
    QDBusReply<QDBusVariant> reply = bus_->call(m, QDBus::Block, 5000);
    return reply.isValid() ? reply.value().variant() : QVariant();
  }
  template <class T>
  std::optional<T> call(const A11yRef& r, const char* iface, const char* method,
                        QList<QVariant> args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(r.service, r.path.path(), iface, method);
    m.setArguments(args);
    QDBusReply<T> reply = bus_->call(m, QDBus::Block, 5000);
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
  }
  void walk(const A11yRef& r, std::vector<Element>& out, int depth) {
    if (depth > 40) return;
    auto states = call<QList<uint>>(r, kAccessible, "GetState");
    if (!states || states->size() < 1 || !((*states)[0] & (1u << kStateShowing))) return;
    Element e;
    e.ref = r;
    e.role = call<QString>(r, kAccessible, "GetRoleName").value_or(QString());
    e.name = property(r, "Name").toString();
    e.description = property(r, "Description").toString();
    if (auto b = call<A11yBox>(r, kComponent, "GetExtents", {QVariant::fromValue(0u)})) {
      e.box = QRect(b->x, b->y, b->w, b->h);
    }
    out.push_back(e);
    for (const A11yRef& c : children(r)) walk(c, out, depth + 1);
  }

  std::optional<QDBusConnection> bus_;
};

std::function<bool(const Element&)> named(const QString& name, const QString& role = {}) {
  return [=](const Element& e) { return e.name == name && (role.isEmpty() || e.role == role); };
}
std::function<bool(const Element&)> described(const QString& description) {
  return [=](const Element& e) { return e.description == description; };
}
std::function<bool(const Element&)> nameHas(const QRegularExpression& re) {
  return [=](const Element& e) { return re.match(e.name).hasMatch(); };
}

// A program of the test, ended with the test.
struct Child {
  platform::ProcessPtr p;
  ~Child() {
    if (p && !p->Exited()) {
      (void)p->KillGroup();
      (void)p->WaitFor(10s);
    }
  }
};

// The operator's side of a walk: a display of its own, a session bus for the accessibility tree,
// the local control server, and qel_ui started from a program folder as a user starts it.
class WalkFixture : public ::testing::Test {
 protected:
  // The operator's screen; a walk of another size sets it before SetUp.
  int kWidth = 1280, kHeight = 800;
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "walk";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void startServer() {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  }

  // The operator's display, and a session bus of the test's own for the accessibility tree.
  void startOperatorDisplay() {
    auto x = platform::x11::Xvfb::Start(kWidth, kHeight, 24);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto paint = platform::x11::Painter::Connect(x_->display());
    ASSERT_TRUE(paint) << paint.error().Message();
    paint_ = std::move(*paint);
    runtime_ = root_.path() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    bus_ = "unix:path=" + (runtime_ / "bus").string();
    start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_},
          {{"XDG_RUNTIME_DIR", runtime_.string()}});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(runtime_ / "bus"); }, 10s));
  }

  // The program as a user starts it, from a program folder (its runner's errors go to
  // qel_ui.log).
  void startRunner(const fs::path& folder) {
    start({(folder / platform::ProgramFile(platform::kRunnerProgram)).string()},
          {{"DISPLAY", x_->display()},
           {"QEL_UI_ENGINE_PORT", std::to_string(freePort())},
           {"QT_QPA_PLATFORM", "xcb"},
           {"DBUS_SESSION_BUS_ADDRESS", bus_},
           {"XDG_RUNTIME_DIR", runtime_.string()},
           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}},
          root_.path() / "qel_ui.log");
    ASSERT_TRUE(ui_.Connect(QString::fromStdString(bus_)));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(root_.path() / "qel_ui.log");
      std::cerr << "qel_ui.log:\n" << std::string(std::istreambuf_iterator<char>(in), {}) << "\n";
    }
  }

  void start(std::vector<std::string> args, platform::EnvList env, fs::path log = {}) {
    platform::ProcessOptions o;
    o.program = args[0];
    o.args.assign(args.begin() + 1, args.end());
    o.env = std::move(env);
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    if (!log.empty()) o.std_err = platform::Stdio::File(log);
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << args[0] << ": " << p.error().Message();
    children_.push_back(std::make_unique<Child>());
    children_.back()->p = std::move(*p);
  }

  // The operator's screen as the X server has it, saved as ui/screenshots/uxw-walk-<name>.png.
  void shot(const std::string& name) {
    std::this_thread::sleep_for(150ms);  // the last paint reaches the server
    const auto px = paint_->RootImage(0, 0, kWidth, kHeight);
    QImage img(kWidth, kHeight, QImage::Format_RGB888);
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        const auto& c = px[std::size_t(y) * kWidth + std::size_t(x)];
        img.setPixel(x, y, qRgb(c.r, c.g, c.b));
      }
    }
    const QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
    QDir().mkpath(dir);
    const QString suffix = kWidth == 1280 ? QString() : QStringLiteral("-%1").arg(kWidth);
    EXPECT_TRUE(img.save(dir + "/uxw-walk-" + QString::fromStdString(name) + suffix + ".png"))
        << name;
  }

  // Waits for a shown element that matches; fails and ends the test when none comes in time.
  Element await(const std::function<bool(const Element&)>& match, const std::string& what,
                std::chrono::milliseconds timeout = 30s) {
    std::optional<Element> e;
    waitUntil([&] { return (e = ui_.First(match)).has_value(); }, timeout);
    // The walk cannot go on without it: the test ends here.
    if (!e) throw std::runtime_error("not shown: " + what + "\n" + dump());
    return *e;
  }
  std::string dump() {
    std::string out;
    for (const Element& e : ui_.Shown()) {
      out += s(e.role) + " '" + s(e.name) + "' '" + s(e.description) + "' " +
             std::to_string(e.box.x()) + "," + std::to_string(e.box.y()) + " " +
             std::to_string(e.box.width()) + "x" + std::to_string(e.box.height()) + "\n";
    }
    return out;
  }
  void click(const Element& e) { paint_->Click(e.centre().x(), e.centre().y()); }
  // Whether the screen shows the theme's blue (a menu's current mark) in r.
  bool blueIn(const QRect& r) {
    int n = 0;
    for (const auto& c : paint_->RootImage(r.x(), r.y(), r.width(), r.height())) {
      n += c.b > 200 && c.r < 90 && c.g > 70 && c.g < 140;
    }
    return n > 20;
  }
  // Types text into the focused input as the keyboard would (xdotool knows the layout).
  void type(const std::string& text) { xdotool({"type", "--delay", "15", text}); }
  void key(const std::string& chord) { xdotool({"key", chord}); }
  void xdotool(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = "/usr/bin/xdotool";
    o.args = std::move(args);
    o.env = {{"DISPLAY", x_->display()}};
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE((*p)->WaitFor(20s));
  }
  // The program's window (the first element of its tree).
  std::optional<Element> window() {
    auto all = ui_.Shown();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The inputs of the page in front, top to bottom.
  std::vector<Element> inputs() {
    auto all = ui_.All([](const Element& e) {
      return e.role == "text" || e.role == "entry" || e.role == "password text";
    });
    std::sort(all.begin(), all.end(),
              [](const Element& a, const Element& b) { return a.box.y() < b.box.y(); });
    return all;
  }
  // Points the sign-in page at server through the connection-settings dialog.
  void setServer(const std::string& server) {
    click(await(described("Настройки соединения"), "the gear"));
    await(named("Сервер"), "the settings dialog");
    key("ctrl+a");
    type(server);
    key("Return");
    ASSERT_TRUE(waitUntil([&] { return !ui_.First(named("Сервер")); }, 10s));
  }

  platform::testing::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  std::unique_ptr<platform::x11::Painter> paint_;
  fs::path runtime_;
  std::string bus_;
  std::vector<std::unique_ptr<Child>> children_;
  A11yTree ui_;
};

// The walk against a console agent whose display runs an xterm, an xclock and xeyes.
// The walk on an operator's screen of either size; each size leaves its own screenshots.
class UIWalkScreen : public WalkFixture, public ::testing::WithParamInterface<QSize> {
 protected:
  UIWalkScreen() {
    kWidth = GetParam().width();
    kHeight = GetParam().height();
  }
  void SetUp() override {
    startServer();
    if (HasFatalFailure()) return;
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    dev_ = *dev;
    // Two Windows sessions: "Экран" asks which one, and stays busy while it asks.
    cs_->Engine().SetDeviceInfo(dev_.id,
                                {"", "2026.11.01-q1", false, "org-7", "", nlohmann::json::parse(R"([
            {"id": 1, "user": "op", "state": "active", "is_console": true, "helper_ready": true},
            {"id": 2, "user": "guest", "state": "disconnected"}])"),
                                 ""});

    // The remote computer: its own display with a terminal, a clock and eyes.
    auto remote = platform::x11::Xvfb::Start(1024, 640, 24);
    ASSERT_TRUE(remote) << remote.error().Message();
    remote_x_ = std::move(*remote);
    // Two displays side by side, the left one primary and holding every window.
    auto remote_paint = platform::x11::Painter::Connect(remote_x_->display());
    ASSERT_TRUE(remote_paint) << remote_paint.error().Message();
    (*remote_paint)->SetMonitors({{0, 0, 800, 640}, {800, 0, 224, 640}});
    for (std::vector<std::string> args :
         {std::vector<std::string>{"/usr/bin/xterm", "-geometry", "80x24+20+20"},
          {"/usr/bin/xclock", "-update", "1", "-geometry", "160x160+600+40"},
          {"/usr/bin/xeyes", "-geometry", "160x120+600+260"}}) {
      start(args, {{"DISPLAY", remote_x_->display()}});
    }
    auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root_, cs_->HTTPURL(), dev_.token,
                                             remote_x_->display());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(dev_.id, 20s)) << fixtures::ConsoleAgentLog(root_);

    startOperatorDisplay();
    if (HasFatalFailure()) return;
    startRunner(QEL_DIST_UI_DIR);
  }

  controlserver::Device dev_;
  std::unique_ptr<platform::x11::Xvfb> remote_x_;
  std::unique_ptr<platform::Process> agent_;
};

TEST_P(UIWalkScreen, SignInScreenTabToolbarMenusAndFullScreen) {
  // A first start: the page says the server is not set and where it is set.
  await(named("Вход в организацию"), "the sign-in page", 60s);
  // No window manager runs here: the window asks to be maximised, and the test gives it the
  // whole screen as a window manager would.
  const auto normal = window();
  ASSERT_TRUE(normal);
  const auto uiWindow = paint_->FindTitled("qel_ui");
  ASSERT_NE(uiWindow, 0u);
  auto maximise = [&] {
    paint_->Move(uiWindow, 0, 0);
    paint_->Resize(uiWindow, kWidth, kHeight);
    EXPECT_TRUE(waitUntil(
        [&] {
          auto w = window();
          return w && w->box == QRect(0, 0, kWidth, kHeight);
        },
        10s));
  };
  maximise();
  const Element hint =
      await(nameHas(QRegularExpression("^Сервер организации не указан")), "the server hint");
  EXPECT_TRUE(hint.name.contains("Настройки соединения")) << s(hint.name);
  shot("01-first-start");

  // The settings dialog names itself once.
  click(await(described("Настройки соединения"), "the gear"));
  await(named("Сервер"), "the settings dialog");
  EXPECT_EQ(ui_.All(named("Настройки соединения", "label")).size(), 1u) << dump();
  shot("02-settings");
  key("Escape");
  ASSERT_TRUE(waitUntil([&] { return !ui_.First(named("Сервер")); }, 10s));

  // A server that cannot be reached (a closed loopback port): the error names it and points at
  // the setting.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(freePort());
  setServer(nowhere);
  EXPECT_FALSE(ui_.First(nameHas(QRegularExpression("^Сервер организации не указан"))));
  auto fields = inputs();
  ASSERT_EQ(fields.size(), 3u) << dump();
  for (auto [field, text] : {std::pair{0, "op@example.org"}, {1, "secret1"}, {2, "ORG7"}}) {
    click(fields[std::size_t(field)]);
    type(text);
  }
  click(await(named("Войти", "push button"), "Войти"));
  const Element error = await(nameHas(QRegularExpression("^Нет связи с сервером")), "the error");
  EXPECT_TRUE(error.name.contains(QString::fromStdString(nowhere))) << s(error.name);
  EXPECT_TRUE(error.name.contains("Настройки соединения")) << s(error.name);
  shot("03-server-unreachable");

  // The real server: the workbench with the device.
  setServer(cs_->HTTPURL());
  click(await(named("Войти", "push button"), "Войти"));
  await(named("Ромашка"), "the workbench", 60s);
  await(named("В сети"), "the device online", 60s);
  shot("04-workbench");

  // "Экран": busy while the host's session is chosen, then the screen tab with its toolbar.
  click(await(named("Экран", "push button"), "the tile's Экран"));
  const Element session = await(named("op", "label"), "the host-session choice");
  EXPECT_FALSE(ui_.First(named("Экран", "push button"))) << "the busy button keeps its text";
  paint_->Warp(kWidth - 5, kHeight - 5);
  shot("05-screen-busy");
  click(session);
  const Element quality = await(described("Качество: Авто"), "the quality menu", 60s);
  const Element view = await(described("Вид: Вписать"), "the view menu");
  const Element full = await(described("Полный экран"), "the full-screen button");
  const QRegularExpression live("^\\d+ fps");
  const auto early = ui_.First(nameHas(live));
  shot("06-toolbar");
  // The live label arrives (or, when it came already, changes its rate) and moves nothing.
  if (!early) {
    await(nameHas(live), "the live label", 40s);
  } else {
    await([&](const Element& e) { return live.match(e.name).hasMatch() && e.name != early->name; },
          "a change of the live label", 60s);
  }
  shot("07-toolbar-live");
  for (const Element& before : {quality, view, full}) {
    auto under = ui_.At(before.centre(), "push button");
    ASSERT_TRUE(under) << s(before.description);
    EXPECT_EQ(s(under->description), s(before.description)) << dump();
    EXPECT_EQ(under->box, before.box) << s(before.description);
  }

  // The host's two displays reach the page, which attached after the first frame: the monitor
  // button, and its menu with the primary display's entry marked.
  const Element monitor = await(described("Монитор 1"), "the monitor menu", 20s);
  const QRect first(monitor.box.left(), monitor.box.bottom() + 1, 160, 48);
  ASSERT_FALSE(blueIn(first));
  click(monitor);
  ASSERT_TRUE(waitUntil([&] { return blueIn(first); }, 10s)) << dump();
  shot("07b-monitor-menu");
  key("Escape");
  ASSERT_TRUE(waitUntil([&] { return !blueIn(first); }, 10s));

  // A view pick applies on the first click. A popup menu is no window of the accessibility tree:
  // its entries stand 48 px high under the button ("Авто (по высоте)", "100%", "Вписать", ...),
  // and the menu is open once the current entry's blue mark shows in the third row.
  const int rows = view.box.bottom() + 1;
  ASSERT_FALSE(blueIn(QRect(view.box.left(), rows + 2 * 48, 160, 48)));
  click(view);
  ASSERT_TRUE(
      waitUntil([&] { return blueIn(QRect(view.box.left(), rows + 2 * 48, 160, 48)); }, 10s));
  shot("08-view-menu");
  paint_->Click(view.box.left() + 50, rows + 48 + 24);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto under = ui_.At(view.centre(), "push button");
        return under && under->description == "Вид: 100%";
      },
      10s))
      << dump();
  shot("09-view-100");

  // Full screen: the plaque shows, hides itself, comes back from the strip at the top edge, and
  // its "Окно" returns to the window.
  const auto frame = window();
  ASSERT_TRUE(frame);
  click(full);
  await(named("Окно"), "the plaque's Окно", 10s);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto f = window();
        return f && f->box == QRect(0, 0, kWidth, kHeight);
      },
      10s))
      << "the window covers the screen\n"
      << dump();
  shot("10-full-screen");
  paint_->Warp(kWidth / 2, kHeight / 2);
  ASSERT_TRUE(waitUntil([&] { return !ui_.First(named("Окно")); }, 15s)) << dump();
  shot("11-full-screen-plaque-hidden");
  const auto top = window();
  ASSERT_TRUE(top);
  paint_->Warp(top->box.center().x(), top->box.top() + 4);
  await(named("Окно"), "the plaque from the top-edge strip", 10s);
  shot("12-full-screen-plaque-found");
  // Where the button rests once the plaque has slid in.
  click(await(named("Окно"), "the plaque's Окно at rest", 10s));
  await(described("Полный экран"), "the toolbar in the window again", 10s);
  EXPECT_FALSE(ui_.First(named("Окно")));
  // Back at its normal place, asking to be maximised again.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto w = window();
        return w && w->box == normal->box;
      },
      10s))
      << s(QStringLiteral("%1,%2 %3x%4")
               .arg(normal->box.x())
               .arg(normal->box.y())
               .arg(normal->box.width())
               .arg(normal->box.height()));
  maximise();
  const auto after = window();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->box, frame->box);
  shot("13-window-again");
}

INSTANTIATE_TEST_SUITE_P(Sizes, UIWalkScreen,
                         ::testing::Values(QSize(1280, 800), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize>& i) {
                           return std::to_string(i.param.width()) + "x" +
                                  std::to_string(i.param.height());
                         });

// An update applied from the program folder a user gets: a copy of dist/ui in a folder of its
// own, whose sign-in page offers a newer signed package of the same programs. «Обновить» replaces
// that folder in place, and the runner started there again shows the new version.
class UIUpdateInPlace : public WalkFixture {
 protected:
  void SetUp() override {
    startServer();
    if (HasFatalFailure()) return;
    folder_ = root_.path() / "Apps" / "QEL";
    fs::create_directories(folder_.parent_path());
    fs::copy(QEL_DIST_UI_DIR, folder_, fs::copy_options::recursive);
    startOperatorDisplay();
  }
  static std::string read(const fs::path& p) { return ReadFileLimited(p, 256 << 20).value_or(""); }

  fs::path folder_;
};

TEST_F(UIUpdateInPlace, TheOfferedUpdateReplacesTheFolderAndTheRunnerShowsTheNewVersion) {
  const std::string runner_file = platform::ProgramFile(platform::kRunnerProgram);
  const std::string engine_file = platform::ProgramFile(platform::kEngineProgram);
  const std::string current(TrimSpaceASCII(read(folder_ / "release-version.txt")));
  auto parsed = clientupdate::parseRelease(current);
  ASSERT_TRUE(parsed) << current;
  const std::string next = parsed->date + "-q" + std::to_string(parsed->counter + 1);
  const std::map<std::string, std::string> files = {
      {runner_file, read(folder_ / runner_file)},
      {engine_file, read(QEL_CLIENT_ENGINE_SMALL_EXE)},
      {"data/app.so", read(folder_ / "data" / "app.so")}};
  for (const auto& [name, bytes] : files) ASSERT_FALSE(bytes.empty()) << name;
  cs_->Engine().PublishClientRelease(
      controlserver::MakeClientRelease(controlserver::TestBuildReleaseKey(), files, next));

  startRunner(folder_);
  await(named("Версия " + QString::fromStdString(current)), "the sign-in page's version", 60s);
  setServer(cs_->HTTPURL());
  const Element offer =
      await(named("Есть новая версия. Обновить?", "push button"), "the update offer", 60s);
  shot("update-01-offer");
  click(offer);

  // The UI ends with its runner and engine; the staged engine installs into the folder and
  // starts the runner there again.
  await(named("Версия " + QString::fromStdString(next)), "the new version", 120s);
  shot("update-02-new-version");
  EXPECT_EQ(read(folder_ / "release-version.txt"), next + "\n");
  EXPECT_TRUE(read(folder_ / engine_file) == files.at(engine_file)) << "not the package's engine";
  auto local = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  ASSERT_TRUE(local);
  // The runner that shows it is the folder's own, and no copy went to the per-user folder.
  EXPECT_EQ(read(*local / "QEL" / "client.path"), (folder_ / runner_file).string() + "\n");
  EXPECT_FALSE(fs::exists(*local / "QEL" / "client" / runner_file));
  EXPECT_FALSE(fs::exists(clientupdate::uiUpdateDir() / "ready"));
  // The build's own folder is not what was updated.
  EXPECT_EQ(read(fs::path(QEL_DIST_UI_DIR) / "release-version.txt"), current + "\n");
}

}  // namespace
}  // namespace qel::ui
