#include "app/workbench.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/companionseat.h"
#include "app/devicetile.h"
#include "app/engineclient.h"
#include "app/express.h"
#include "app/expressview.h"
#include "app/expresswarmup.h"
#include "app/hostsession.h"
#include "app/loginpage.h"
#include "app/navigator.h"
#include "app/overlaydialog.h"
#include "app/rdpaccounts.h"
#include "app/rdpmarks.h"
#include "app/screenpage.h"
#include "app/spinner.h"
#include "app/theme.h"
#include "app/updateoffer.h"
#include "app/windowchips.h"

namespace qel::app {

namespace {

constexpr int kTileGap = 12;

}  // namespace

int tileColumns(int avail, int min_width) {
  // As many columns as keep tiles at most the widest a tile gets, but no more than let each
  // tile hold its texts.
  const int for_max =
      (avail + kTileGap + kTileMaxWidth + kTileGap - 1) / (kTileMaxWidth + kTileGap);
  const int fit = (avail + kTileGap) / (std::min(min_width, kTileMaxWidth) + kTileGap);
  return std::max(1, std::min(for_max, fit));
}

int tileMinWidth(const QWidget* w) {
  QFont italic = w->font();
  italic.setItalic(true);
  const QFontMetrics fm(w->font()), fi(italic);
  // The text column: the pencil and the description's hint on one line, the longest status.
  const int text = std::max(
      fm.horizontalAdvance(QString::fromUtf8("✎")) + 6 + fi.horizontalAdvance("Добавить описание"),
      12 + fm.horizontalAdvance("Сеанс открыт · выбран"));
  // The mode buttons: 16 px padding each side around at least 56 px of text.
  const int buttons = 32 + std::max({56, fm.horizontalAdvance("Окно"),
                                     fm.horizontalAdvance("Экран"), fm.horizontalAdvance("RDP ✓")});
  return 14 + text + 12 + buttons + 12 + 8;  // margins, the row's spacing, some air
}

int indexOfWindowTab(const std::vector<std::pair<QString, QString>>& tabs, const QString& device,
                     const QString& window) {
  for (std::size_t i = 0; i < tabs.size(); i++) {
    if (tabs[i].first == device && tabs[i].second == window) return static_cast<int>(i);
  }
  return -1;
}

WorkbenchHooks& workbenchHooks() {
  static WorkbenchHooks hooks;
  return hooks;
}

namespace {

// The label editor: the note, at most 120 characters; the result is the text trimmed.
void openDescriptionDialog(QWidget* owner, const QString& note,
                           std::function<void(std::optional<QString>)> done) {
  auto* d = new OverlayDialog(owner, "Описание", true);
  d->setObjectName("DescriptionDialog");
  auto* field = new QLineEdit(note, d->card());
  field->setObjectName("field");
  field->setPlaceholderText("Коротко, для себя");
  field->setMaxLength(120);
  field->setMinimumWidth(360);
  d->content()->addWidget(field);
  d->actions()->addStretch(1);
  auto* cancel = new QPushButton("Отмена", d->card());
  cancel->setObjectName("cancel");
  cancel->setProperty("role", "text");
  auto* save = new QPushButton("Сохранить", d->card());
  save->setObjectName("save");
  save->setProperty("role", "filled");
  d->actions()->addWidget(cancel);
  d->actions()->addWidget(save);
  auto result = std::make_shared<std::optional<QString>>();
  auto take = [d, field, result] {
    *result = field->text().trimmed();
    d->finish(true);
  };
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->finish(false); });
  QObject::connect(save, &QPushButton::clicked, d, take);
  QObject::connect(field, &QLineEdit::returnPressed, d, take);
  QObject::connect(d, &OverlayDialog::finished, owner,
                   [result, done = std::move(done)](bool) { done(*result); });
  d->open();
  field->setFocus();
}

// A scroll area that shows the page's background through it.
QScrollArea* clearScrollArea(const char* name, QWidget* parent) {
  auto* a = new QScrollArea(parent);
  a->setObjectName(name);
  a->setFrameShape(QFrame::NoFrame);
  a->setWidgetResizable(true);
  a->setStyleSheet("QScrollArea { background: transparent; }");
  a->viewport()->setAutoFillBackground(false);
  return a;
}

QIcon standardIcon(QWidget* w, QStyle::StandardPixmap p) {
  return w->style()->standardIcon(p);
}

// The companion tab's shield. The style has no shield of its own on every platform (the
// standard one exists only where the system draws it), so the page draws one.
QIcon shieldIcon() {
  const ThemeColors c = themeColors();
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    QPixmap px(size, size);
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    QPainterPath shield;
    shield.moveTo(12, 2);
    shield.lineTo(20, 5);
    shield.lineTo(20, 11);
    shield.cubicTo(20, 16.5, 16.5, 20.5, 12, 22);
    shield.cubicTo(7.5, 20.5, 4, 16.5, 4, 11);
    shield.lineTo(4, 5);
    shield.closeSubpath();
    p.setPen(QPen(c.shield, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(c.selection);
    p.drawPath(shield);
    p.setPen(QPen(c.shield, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(8.5, 12);
    tick.lineTo(11, 14.5);
    tick.lineTo(15.5, 9.5);
    p.drawPath(tick);
    p.end();
    icon.addPixmap(px);
  }
  return icon;
}

}  // namespace

// One session tab's entry in the page stack: its page is made when the tab is first shown.
struct TabView {
  std::shared_ptr<OpenSession> tab;
  QWidget* box = nullptr;
  QPointer<ScreenPage> screen;
  QPointer<QWidget> files;
};

class WorkbenchImpl : public QObject, public WorkbenchState {
 public:
  WorkbenchImpl(WorkbenchPage* page, const QString& org);
  ~WorkbenchImpl() override;

  ScreenPage* screenPage(const OpenSession& tab) const override {
    const TabView* v = view(tab);
    return v ? v->screen.data() : nullptr;
  }
  RdpMarks& rdp() override { return rdp_; }
  CompanionSeat& seat() override { return seat_; }
  UpdateOffer& update() override { return update_offer_; }
  ExpressWarmup& express() override { return express_; }

  // A new width of the page changes the number of tile columns and the cut of the name.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == page_ && e->type() == QEvent::Resize) {
      QTimer::singleShot(0, this, [this] { renderComputers(); });
    }
    // The list narrows without the page when the express panel opens beside it: the tiles take
    // the columns of the list's own width.
    if (o == listViewport_ && e->type() == QEvent::Resize &&
        tileColumns(std::max(200, listScroll_->viewport()->width() - 4),
                    tileMinWidth(listScroll_)) != columns_) {
      QTimer::singleShot(0, this, [this] { renderComputers(); });
    }
    return false;
  }

  TabView* view(const OpenSession& tab) const {
    for (const auto& v : views_) {
      if (v->tab.get() == &tab) return v.get();
    }
    return nullptr;
  }
  const DeviceRecord* device(const QString& id) const {
    for (const DeviceRecord& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  bool hasTab(const QString& device_id) const {
    return std::any_of(tabs.begin(), tabs.end(),
                       [&](const auto& t) { return t->deviceId == device_id; });
  }
  bool tabUses(const QString& session_id) const {
    return std::any_of(tabs.begin(), tabs.end(),
                       [&](const auto& t) { return t->sessionId == session_id; });
  }

  void load();
  // The express warm-up and its panel.
  void warmExpress(const DeviceRecord& d);
  void toggleExpress(const DeviceRecord& d);
  void openExpress(const DeviceRecord& d);
  void detachExpress(std::optional<QString> error = std::nullopt);
  void dropExpress(const QString& device_id);
  ExpressView* expressHold();
  const DeviceRecord* expressPanelDevice() const;
  void renderExpress();
  void editDescription(const QString& id);
  void openByCode();
  void openDevice(const DeviceRecord& d, std::function<void()> done);
  void openShared(const DeviceRecord& d, const QString& window_id, const QString& window_title,
                  const QString& window_icon);
  void openFiles(const OpenSession& source);
  void openRdp(const DeviceRecord& d);
  void closeTab(const OpenSession& tab);
  void selectTab(int index);
  void openInvite();
  void closeInvite();
  void querySeat();
  void pollRdp();
  void notice(const QString& text);
  void addTab(std::shared_ptr<OpenSession> tab);
  QString computerName(const QString& device_id) const;

  // The page's widgets.
  QWidget* buildHeader();
  QHBoxLayout* buildTopRow();
  QScrollArea* buildToolbarStrip();
  QWidget* buildComputers();
  QWidget* buildDeviceList();
  QHBoxLayout* buildActions(QWidget* list);
  void buildNotice();

  // Rendering of the state.
  void render();
  void renderHeader();
  void renderBody();
  void renderComputers();
  void rebuildGroups();
  void buildVisibleTiles();
  void watchSelectedHost();

  WorkbenchPage* page_;
  QWidget* header_;
  QHBoxLayout* tabRow_;
  QStringList tabsKey_;  // the tabs the strip shows (renderHeader)
  QWidget* tabStrip_;
  QPushButton* update_;
  QToolButton* refresh_;
  QScrollArea* toolbarStrip_;
  QStackedWidget* stack_;
  QStackedWidget* computers_;
  QWidget* loadingView_;
  QLabel* centredError_;
  QLabel* orgLabel_;
  QLabel* errorLine_;
  QPushButton* codeButton_;
  Spinner* codeBusy_;
  QScrollArea* listScroll_;
  QWidget* listViewport_ = nullptr;  // compared only: the events the filter sees name it
  QWidget* listInner_ = nullptr;
  QWidget* listArea_;
  ExpressPanel* expressPanel_;
  ExpressView* expressView_ = nullptr;
  QLabel* transient_;
  QTimer* transientTimer_;
  std::vector<std::unique_ptr<TabView>> views_;
  std::vector<TileSlot*> slots_;
  QPointer<QWidget> dovrinPage_, invitePage_;
  std::shared_ptr<SessionHost> idle_ = std::make_shared<SessionHost>();
  QMetaObject::Connection hostWatch_;
  ExpressWarmup express_{[](const QString& url) { ViewerHub::hold(url); },
                         [](const QString& url) { ViewerHub::release(url); }};
  // The watch asks the engine every second while a tile is marked.
  RdpMarks rdp_{[this] { pollRdp(); }, std::chrono::seconds(1)};
  // The seat is asked every 15 s; the UI-host role is claimed every 2 s while the tab is allowed.
  CompanionSeat seat_{{.query = [this] { querySeat(); },
                       .claim =
                           [] {
                             if (workbenchHooks().claimGateway) workbenchHooks().claimGateway();
                           },
                       .release =
                           [] {
                             if (workbenchHooks().releaseGateway) workbenchHooks().releaseGateway();
                           },
                       .decided =
                           [this] {
                             if (!seat_.allowed()) dovrinSelected = false;
                             render();
                           }},
                      {.poll = std::chrono::seconds(15), .claim = std::chrono::seconds(2)}};
  // A staged or applied update ends the process: the runner starts the new UI.
  UpdateOffer update_offer_{
      {.status = [this](bool probe, bool apply,
                        auto done) { clientUpdateStatus(this, {}, probe, apply, std::move(done)); },
       .exit = [] { processExit()(0); },
       .changed = [this] { render(); }}};
  // What the device tiles read of the page and do on it.
  const TileHost tileHost_{.device = [this](const QString& id) { return device(id); },
                           .selected = [this](const QString& id) { return selectedDevice == id; },
                           .hasTab = [this](const QString& id) { return hasTab(id); },
                           .looks =
                               [this](const DeviceRecord& d) {
                                 return tileLooks(d, express_, busyKey.value_or(QString()),
                                                  rdp_.contains(d.id));
                               },
                           .select = [this](const QString& id) { page_->selectDevice(id); },
                           .editNote = [this](const QString& id) { editDescription(id); },
                           .window = [this](const DeviceRecord& d) { toggleExpress(d); },
                           .screen = [this](const DeviceRecord& d) { openDevice(d, {}); },
                           .rdp = [this](const DeviceRecord& d) { openRdp(d); }};
  bool groupsDirty_ = true;
  int columns_ = 0;
};

WorkbenchImpl::WorkbenchImpl(WorkbenchPage* page, const QString& org) : QObject(page), page_(page) {
  orgName = org;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(buildHeader());
  stack_ = new QStackedWidget(page);
  stack_->setObjectName("stack");
  v->addWidget(stack_, 1);
  stack_->addWidget(buildComputers());
  buildNotice();
  // New widths of the page and of the list change the tile columns (eventFilter).
  page->installEventFilter(this);
  listViewport_ = listScroll_->viewport();
  listViewport_->installEventFilter(this);
}

QWidget* WorkbenchImpl::buildHeader() {
  header_ = new QWidget(page_);
  header_->setObjectName("header");
  auto* hv = new QVBoxLayout(header_);
  hv->setContentsMargins(8, 6, 8, 0);
  hv->setSpacing(4);
  hv->addLayout(buildTopRow());
  hv->addWidget(buildToolbarStrip());
  return header_;
}

// Back, the tab strip, the update offer and the list's refresh.
QHBoxLayout* WorkbenchImpl::buildTopRow() {
  auto* top = new QHBoxLayout;
  auto* back = new QToolButton(header_);
  back->setObjectName("back");
  back->setIcon(standardIcon(page_, QStyle::SP_ArrowBack));
  back->setToolTip("Назад");
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(page_)) nav->close(page_);
  });
  top->addWidget(back);
  auto* tabScroll = clearScrollArea("tabScroll", header_);
  tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tabScroll->setFixedHeight(44);
  tabStrip_ = new QWidget(tabScroll);
  tabStrip_->setObjectName("tabs");
  tabRow_ = new QHBoxLayout(tabStrip_);
  tabRow_->setContentsMargins(0, 0, 0, 0);
  tabRow_->setSpacing(4);
  tabScroll->setWidget(tabStrip_);
  tabStrip_->setAutoFillBackground(false);
  top->addWidget(tabScroll, 1);
  update_ = new QPushButton(header_);
  update_->setObjectName("update");
  update_->setProperty("role", "tonal");
  update_->hide();
  connect(update_, &QPushButton::clicked, this, [this] { update_offer_.run(); });
  top->addWidget(update_);
  refresh_ = new QToolButton(header_);
  refresh_->setObjectName("refresh");
  refresh_->setIcon(standardIcon(page_, QStyle::SP_BrowserReload));
  refresh_->setToolTip("Обновить");
  refresh_->setAutoRaise(true);
  connect(refresh_, &QToolButton::clicked, this, [this] { load(); });
  top->addWidget(refresh_);
  return top;
}

QScrollArea* WorkbenchImpl::buildToolbarStrip() {
  toolbarStrip_ = clearScrollArea("toolbarStrip", header_);
  toolbarStrip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A 40 px band: the 36 px toolbar over a 4 px scroll bar that shows when the toolbar is wider
  // than the window, so that the bar never covers the buttons.
  toolbarStrip_->setFixedHeight(40);
  toolbarStrip_->setStyleSheet(
      QString("QScrollArea { background: transparent; }"
              " QScrollBar:horizontal { height: 4px; background: transparent; margin: 0; }"
              " QScrollBar::handle:horizontal { background: %1; border-radius: 2px;"
              " min-width: 24px; }"
              " QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }")
          .arg(themeCss(themeColors().scrollbar)));
  toolbarStrip_->hide();
  return toolbarStrip_;
}

// The computers body: progress, a centred error, or the list.
QWidget* WorkbenchImpl::buildComputers() {
  computers_ = new QStackedWidget(stack_);
  computers_->setObjectName("computers");
  loadingView_ = new QWidget(computers_);
  auto* lv = new QVBoxLayout(loadingView_);
  auto* spinner = new Spinner(32, themeColors().primary, loadingView_);
  spinner->setObjectName("loading");
  lv->addWidget(spinner, 0, Qt::AlignCenter);
  centredError_ = new QLabel(computers_);
  centredError_->setObjectName("loadError");
  centredError_->setProperty("role", "error");
  centredError_->setAlignment(Qt::AlignCenter);
  centredError_->setWordWrap(true);
  QWidget* list = buildDeviceList();
  computers_->addWidget(loadingView_);
  computers_->addWidget(centredError_);
  computers_->addWidget(list);
  return computers_;
}

// The organisation, the action buttons, the error line and the list area.
QWidget* WorkbenchImpl::buildDeviceList() {
  auto* list = new QWidget(computers_);
  auto* lvv = new QVBoxLayout(list);
  lvv->setContentsMargins(20, 16, 20, 0);
  lvv->setSpacing(10);
  orgLabel_ = new QLabel(list);
  orgLabel_->setObjectName("orgName");
  orgLabel_->setProperty("role", "title");
  orgLabel_->setMinimumWidth(1);
  lvv->addWidget(orgLabel_);
  lvv->addLayout(buildActions(list));
  errorLine_ = new QLabel(list);
  errorLine_->setObjectName("error");
  errorLine_->setProperty("role", "error");
  errorLine_->setWordWrap(true);
  errorLine_->hide();
  lvv->addWidget(errorLine_);
  listScroll_ = clearScrollArea("deviceList", list);
  listScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(listScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { buildVisibleTiles(); });
  // The list area: the device groups, with the express panel at their side or above them.
  listArea_ = new QWidget(list);
  listArea_->setObjectName("listArea");
  auto* area = new QBoxLayout(QBoxLayout::LeftToRight, listArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(12);
  expressPanel_ = new ExpressPanel([this] { detachExpress(); }, listArea_);
  expressPanel_->hide();
  area->addWidget(listScroll_, 1);
  area->addWidget(expressPanel_);
  lvv->addWidget(listArea_, 1);
  return list;
}

QHBoxLayout* WorkbenchImpl::buildActions(QWidget* list) {
  auto* buttons = new QHBoxLayout;
  auto* invite = new QPushButton("Пригласить", list);
  invite->setObjectName("invite");
  invite->setProperty("role", "tonal");
  connect(invite, &QPushButton::clicked, this, [this] { openInvite(); });
  auto* agent = new QPushButton("Агент на этот ПК", list);
  agent->setObjectName("agent");
  agent->setProperty("role", "tonal");
  connect(agent, &QPushButton::clicked, this, [this] {
    if (workbenchHooks().agentInstall) workbenchHooks().agentInstall(page_);
  });
  codeButton_ = new QPushButton("По коду", list);
  codeButton_->setObjectName("byCode");
  codeButton_->setProperty("role", "tonal");
  codeButton_->setIcon(QIcon::fromTheme("dialog-password"));
  codeBusy_ = new Spinner(14, themeColors().primary, codeButton_);
  codeBusy_->setObjectName("busy");
  codeBusy_->hide();
  connect(codeButton_, &QPushButton::clicked, this, [this] { openByCode(); });
  for (QPushButton* b : {invite, agent, codeButton_}) buttons->addWidget(b);
  buttons->addStretch(1);
  return buttons;
}

// The short notice at the bottom of the page.
void WorkbenchImpl::buildNotice() {
  transient_ = new QLabel(page_);
  transient_->setObjectName("notice");
  transient_->setStyleSheet(
      QString("background: %1; color: %2; border-radius: 8px; padding: 10px 16px;")
          .arg(themeCss(themeColors().notice), themeCss(themeColors().on_notice)));
  transient_->hide();
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  connect(transientTimer_, &QTimer::timeout, transient_, &QLabel::hide);
}

WorkbenchImpl::~WorkbenchImpl() = default;

void WorkbenchImpl::render() {
  renderHeader();
  renderBody();
  renderComputers();
}

void WorkbenchImpl::renderHeader() {
  const int n = static_cast<int>(tabs.size());
  TabView* front = !dovrinSelected && selectedTab >= 1 && selectedTab <= n
                       ? views_[selectedTab - 1].get()
                       : nullptr;
  header_->setVisible(!(front && front->screen && front->screen->fullscreen()));
  // The tabs as they would be drawn (each by its page key). The header follows the selected
  // session's every change (a live label per frame rate): unchanged tabs stay, so a tab being
  // pressed takes its click.
  const bool home = !dovrinSelected && (selectedTab == 0 || selectedTab > n + (inviteOpen ? 1 : 0));
  QStringList tabs_key{QString("0:%1").arg(home)};
  if (seat_.allowed()) tabs_key << QString("dovrin:%1").arg(dovrinSelected);
  for (int k = 1; k <= n; k++) {
    tabs_key << QString("%1:%2:%3")
                    .arg(tabs[k - 1]->pageKey)
                    .arg(!dovrinSelected && selectedTab == k)
                    .arg(tabs[k - 1]->title);
  }
  if (inviteOpen) tabs_key << QString("invite:%1").arg(!dovrinSelected && selectedTab == n + 1);
  const bool same_tabs = tabs_key == tabsKey_;
  tabsKey_ = tabs_key;
  // The old tabs may be what is being pressed: they leave the strip now and go later.
  while (QLayoutItem* item = same_tabs ? nullptr : tabRow_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  auto addTab = [&](const QString& name, const QString& text, const QIcon& icon, bool selected,
                    std::function<void()> press, std::function<void()> close) {
    auto* box = new QFrame(tabStrip_);
    box->setObjectName(name);
    box->setProperty("selected", selected);
    box->setStyleSheet(selected ? QString("QFrame#%1 { background: %2; border-radius: 10px; }")
                                      .arg(name, themeCss(themeColors().selection))
                                : QString());
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(4, 0, 4, 0);
    h->setSpacing(0);
    auto* b = new QToolButton(box);
    b->setObjectName("tab");
    b->setText(text);
    b->setIcon(icon);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, std::move(press));
    h->addWidget(b);
    if (close) {
      auto* c = new QToolButton(box);
      c->setObjectName("close");
      c->setText(QString::fromUtf8("✕"));
      c->setToolTip("Закрыть");
      c->setAutoRaise(true);
      connect(c, &QToolButton::clicked, this, std::move(close));
      h->addWidget(c);
    }
    tabRow_->addWidget(box);
  };
  if (!same_tabs) {
    addTab("tab-0", "Компьютеры", standardIcon(page_, QStyle::SP_FileDialogListView), home,
           [this] { selectTab(0); }, {});
    if (seat_.allowed()) {
      addTab("tab-dovrin", "Dovrin", shieldIcon(), dovrinSelected, [this] { selectTab(-1); }, {});
    }
    for (int k = 1; k <= n; k++) {
      const std::shared_ptr<OpenSession>& t = tabs[k - 1];
      QIcon icon;
      if (t->files) {
        icon = standardIcon(page_, QStyle::SP_DirIcon);
      } else if (!t->windowId.isEmpty()) {
        QPixmap px;
        if (t->windowIcon && px.loadFromData(*t->windowIcon, "PNG")) {
          icon = QIcon(px);
        } else {
          icon = standardIcon(page_, QStyle::SP_TitleBarNormalButton);
        }
      } else {
        icon = standardIcon(page_, QStyle::SP_ComputerIcon);
      }
      std::weak_ptr<OpenSession> weak = t;
      addTab(
          QString("tab-%1").arg(k), t->title, icon, !dovrinSelected && selectedTab == k,
          [this, k] { selectTab(k); },
          [this, weak] {
            if (auto t = weak.lock()) closeTab(*t);
          });
    }
    if (inviteOpen) {
      addTab(
          "tab-invite", "Пригласить", standardIcon(page_, QStyle::SP_FileDialogNewFolder),
          !dovrinSelected && selectedTab == n + 1, [this, n] { selectTab(n + 1); },
          [this] { closeInvite(); });
    }
    tabRow_->addStretch(1);
  }

  if (auto text = update_offer_.buttonText()) {
    update_->setText(*text);
    update_->setEnabled(!update_offer_.running());
    update_->show();
  } else {
    update_->hide();
  }
  refresh_->setVisible(!front);
  refresh_->setEnabled(!loading);

  // The strip under the tabs holds the toolbar of the screen or window tab in front, unless
  // that page shows its toolbar vertically.
  const bool strip =
      front && !front->tab->files && !(front->screen && front->screen->verticalBar());
  retireToolbar(toolbarStrip_->takeWidget());
  if (strip && front->screen) {
    QWidget* bar = front->screen->toolbar(false, nullptr);
    toolbarStrip_->setWidget(bar);
    bar->setAutoFillBackground(false);
  }
  toolbarStrip_->setVisible(strip);
}

void WorkbenchImpl::watchSelectedHost() {
  const int n = static_cast<int>(tabs.size());
  std::shared_ptr<SessionHost> host = idle_;
  if (!dovrinSelected && selectedTab >= 1 && selectedTab <= n && tabs[selectedTab - 1]->host)
    host = tabs[selectedTab - 1]->host;
  disconnect(hostWatch_);
  hostWatch_ = connect(host.get(), &SessionHost::changed, this, [this] { renderHeader(); });
}

void WorkbenchImpl::renderBody() {
  const int n = static_cast<int>(tabs.size());
  // The companion page exists only while its tab is selected.
  if (dovrinSelected && !dovrinPage_ && workbenchHooks().dovrinTab) {
    dovrinPage_ = workbenchHooks().dovrinTab(stack_);
    if (dovrinPage_) stack_->addWidget(dovrinPage_);
  }
  if (!dovrinSelected && dovrinPage_) {
    stack_->removeWidget(dovrinPage_);
    dovrinPage_->deleteLater();
    dovrinPage_ = nullptr;
  }
  if (inviteOpen && !invitePage_) {
    auto& make = workbenchHooks().invitePage;
    QPointer<WorkbenchPage> page = page_;
    invitePage_ = make ? make(
                             devices,
                             [page](const QString& id) {
                               if (page) page->editDescription(id);
                             },
                             stack_)
                       : new QWidget(stack_);
    invitePage_->setObjectName(invitePage_->objectName().isEmpty() ? "invitePage"
                                                                   : invitePage_->objectName());
    stack_->addWidget(invitePage_);
  }
  if (!inviteOpen && invitePage_) {
    stack_->removeWidget(invitePage_);
    invitePage_->deleteLater();
    invitePage_ = nullptr;
  }
  QWidget* shown = computers_;
  if (dovrinSelected && dovrinPage_) {
    shown = dovrinPage_;
  } else if (!dovrinSelected && selectedTab >= 1 && selectedTab <= n) {
    TabView* v = views_[selectedTab - 1].get();
    const OpenSession& t = *v->tab;
    if (t.files && !v->files) {
      auto& make = workbenchHooks().filesPage;
      v->files =
          make ? make(t.viewerUrl, t.host, computerName(t.deviceId), v->box) : new QWidget(v->box);
      v->files->setObjectName("files-" + t.deviceId);
      v->box->layout()->addWidget(v->files);
    } else if (!t.files && !v->screen) {
      ScreenPageParams p;
      p.title = t.title;
      p.sessionId = t.sessionId;
      p.viewerUrl = t.viewerUrl;
      p.windowId = t.windowId;
      p.host = t.host;
      p.active = true;
      std::weak_ptr<OpenSession> weak = v->tab;
      p.onEnd = [this, weak] {
        if (auto t = weak.lock()) closeTab(*t);
      };
      if (t.windowId.isEmpty()) {
        p.onFiles = [this, weak] {
          if (auto t = weak.lock()) openFiles(*t);
        };
      }
      v->screen = new ScreenPage(std::move(p), v->box);
      v->screen->setObjectName("ScreenPage");
      v->box->layout()->addWidget(v->screen);
    }
    shown = v->box;
  } else if (!dovrinSelected && inviteOpen && selectedTab == n + 1) {
    shown = invitePage_;
  }
  for (int k = 1; k <= n; k++) {
    TabView* v = views_[k - 1].get();
    if (v->screen) v->screen->setActive(!dovrinSelected && selectedTab == k);
  }
  stack_->setCurrentWidget(shown);
  watchSelectedHost();
}

void WorkbenchImpl::renderComputers() {
  if (loading && devices.empty()) {
    computers_->setCurrentWidget(loadingView_);
  } else if (error && devices.empty()) {
    centredError_->setText(*error);
    computers_->setCurrentIndex(1);
  } else {
    computers_->setCurrentIndex(2);
  }
  orgLabel_->setText(orgLabel_->fontMetrics().elidedText(orgName, Qt::ElideRight,
                                                         std::max(100, listScroll_->width())));
  errorLine_->setVisible(error.has_value() && !devices.empty());
  errorLine_->setText(error.value_or(QString()));
  codeButton_->setEnabled(!oneshotBusy);
  codeBusy_->move(10, (codeButton_->height() - codeBusy_->height()) / 2);
  codeBusy_->setVisible(oneshotBusy);
  codeButton_->setIcon(oneshotBusy ? QIcon() : QIcon::fromTheme("dialog-password"));
  const int avail = std::max(200, listScroll_->viewport()->width() - 4);
  const int cols = tileColumns(avail, tileMinWidth(listScroll_));
  if (groupsDirty_ || cols != columns_) {
    columns_ = cols;
    rebuildGroups();
  } else {
    for (TileSlot* s : slots_) {
      if (s->built()) s->fill();
    }
  }
  renderExpress();
  QTimer::singleShot(0, this, [this] { buildVisibleTiles(); });
}

void WorkbenchImpl::rebuildGroups() {
  groupsDirty_ = false;
  slots_.clear();
  QWidget* inner = new QWidget;
  inner->setObjectName("groups");
  auto* v = new QVBoxLayout(inner);
  v->setContentsMargins(0, 0, 8, 16);
  v->setSpacing(10);
  if (devices.empty()) {
    auto* none = new QLabel("Нет компьютеров", inner);
    none->setObjectName("noDevices");
    none->setAlignment(Qt::AlignCenter);
    v->addWidget(none);
  }
  int g = 0;
  for (const auto& [name, members] : groupDevicesByOrg(devices)) {
    auto* heading = new QLabel(name, inner);
    heading->setObjectName(QString("group-%1").arg(g++));
    heading->setStyleSheet("font-weight: 700; font-size: 14px;");
    v->addWidget(heading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kTileGap);
    grid->setVerticalSpacing(kTileGap);
    for (std::size_t i = 0; i < members.size(); i++) {
      auto* slot = new TileSlot(&tileHost_, members[i], inner);
      slots_.push_back(slot);
      grid->addWidget(slot, static_cast<int>(i) / columns_, static_cast<int>(i) % columns_);
    }
    for (int c = 0; c < columns_; c++) grid->setColumnStretch(c, 1);
    // Room beyond the tiles' widest stays after them: the tiles stand at the list's start.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, columns_);
    v->addLayout(grid);
  }
  v->addStretch(1);
  listScroll_->setWidget(inner);
  inner->setAutoFillBackground(false);
  listInner_ = inner;
}

void WorkbenchImpl::buildVisibleTiles() {
  if (!listInner_) return;
  const QRect view(listInner_->mapFrom(listScroll_->viewport(), QPoint(0, 0)),
                   listScroll_->viewport()->size());
  for (TileSlot* s : slots_) {
    if (!s->built() && s->geometry().intersects(view)) s->fill();
  }
}

QString WorkbenchImpl::computerName(const QString& device_id) const {
  for (const DeviceRecord& d : devices) {
    if (d.id == device_id && !d.name.trimmed().isEmpty()) return d.name.trimmed();
  }
  for (const auto& t : tabs) {
    if (t->deviceId == device_id && !t->files && !t->title.trimmed().isEmpty())
      return t->title.trimmed();
  }
  return {};
}

void WorkbenchImpl::load() {
  loading = true;
  error.reset();
  render();
  getJson(this, "/v1/devices", [this](const EngineReply& r) {
    QString failure = r.failed ? r.error : QString();
    std::vector<DeviceRecord> list;
    if (!r.failed) {
      QJsonValue v = r.object.value("devices");
      if (!v.isUndefined() && !v.isArray()) {
        failure = "Ответ без списка компьютеров.";
      } else {
        for (const QJsonValue& e : v.toArray()) {
          if (!e.isObject()) {
            failure = "Ответ с непонятным компьютером в списке.";
            break;
          }
          list.push_back(deviceRecord(e.toObject()));
        }
      }
    }
    if (failure.isEmpty()) {
      sortDevices(list);
      devices = std::move(list);
      groupsDirty_ = true;
      if (invitePage_ && workbenchHooks().inviteDevices) {
        workbenchHooks().inviteDevices(invitePage_, devices);
      }
      if (selectedDevice && !device(*selectedDevice)) {
        selectedDevice.reset();
        detachExpress();
      }
    } else {
      error = cleanError(failure);
    }
    loading = false;
    render();
  });
}

void WorkbenchImpl::editDescription(const QString& id) {
  const DeviceRecord* d = device(id);
  if (!d) return;
  const QString shown = deviceNote(*d);
  openDescriptionDialog(page_, shown, [this, id, shown](std::optional<QString> result) {
    if (!result || *result == shown) return;
    const QString label = *result;
    patchJson(this, "/v1/devices/" + routeId(id) + "/label", {{"label", label}},
              [this, id, label](const EngineReply& r) {
                if (r.failed) {
                  error = cleanError(r.error);
                } else {
                  for (DeviceRecord& d : devices) {
                    if (d.id != id) continue;
                    QJsonValue v = r.object.value("label");
                    d.label = v.isUndefined() || v.isNull() ? label : jsonText(v);
                  }
                  groupsDirty_ = false;
                }
                render();
              });
  });
}

void WorkbenchImpl::openByCode() {
  auto& dialog = workbenchHooks().oneshotDialog;
  if (!dialog || oneshotBusy) return;
  QPointer<WorkbenchImpl> self(this);
  dialog(page_, [this, self](std::optional<OneshotCodes> code) {
    if (!code || !self) return;
    oneshotBusy = true;
    error.reset();
    render();
    auto finish = [this] {
      oneshotBusy = false;
      render();
    };
    postJson(this, "/v1/oneshot", {{"code", code->code}, {"password", code->password}},
             [this, finish](const EngineReply& r) {
               if (r.failed) {
                 error = cleanError(r.error);
                 finish();
                 return;
               }
               const QString id = jsonText(r.object.value("device_id")).trimmed();
               if (id.isEmpty()) {
                 error = "Сервер не вернул компьютер";
                 finish();
                 return;
               }
               QString name = jsonText(r.object.value("name")).trimmed();
               DeviceRecord d{
                   .id = id, .name = name.isEmpty() ? "Разовый доступ" : name, .status = "online"};
               openDevice(d, finish);
             });
  });
}

void WorkbenchImpl::openDevice(const DeviceRecord& d, std::function<void()> done) {
  const QString id = d.id;
  auto finish = [done] {
    if (done) done();
  };
  if (hasTab(id) || express_.usable(id)) {
    openShared(d, {}, {}, {});
    finish();
    return;
  }
  if (express_.creating(id)) {
    express_.waitToOpen(id);
    busyKey = id + ":screen";
    error.reset();
    render();
    finish();
    return;
  }
  auto start = [this, d, id, finish] {
    busyKey = id + ":screen";
    error.reset();
    render();
    QString title = deviceTitle(d);
    chooseHostSession(page_, id, title, [this, id, title, finish](const HostChoice& c) {
      auto end = [this, finish](std::optional<QString> failure) {
        if (failure) error = cleanError(*failure);
        busyKey.reset();
        render();
        finish();
      };
      if (c.failed) return end(c.error);
      if (!c.id) return end(std::nullopt);
      QJsonObject body{{"device_id", id}, {"name", title}};
      if (*c.id != 0) body.insert("host_session_id", *c.id);
      QPointer<WorkbenchImpl> self(this);
      // No context: an answer that finds the page gone still deletes the new session.
      postJson(nullptr, "/v1/screen", body, [this, self, id, title, end](const EngineReply& r) {
        const QString sid = jsonText(r.object.value("session_id"));
        if (!self) {
          if (!r.failed) deleteSession(sid);
          return;
        }
        if (r.failed) return end(r.error);
        auto tab = std::make_shared<OpenSession>(id, sid, title.isEmpty() ? id : title,
                                                 jsonText(r.object.value("viewer_ws")));
        tab->host = std::make_shared<SessionHost>();
        addTab(tab);
        end(std::nullopt);
      });
    });
  };
  if (express_.exists()) detachExpress();
  start();
}

void WorkbenchImpl::addTab(std::shared_ptr<OpenSession> tab) {
  ViewerHub::hold(tab->viewerUrl);
  auto v = std::make_unique<TabView>();
  v->tab = tab;
  v->box = new QWidget(stack_);
  v->box->setObjectName(QString("view-%1").arg(tab->pageKey));
  auto* l = new QVBoxLayout(v->box);
  l->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(v->box);
  views_.push_back(std::move(v));
  tabs.push_back(std::move(tab));
  selectedTab = static_cast<int>(tabs.size());
  render();
}

void WorkbenchImpl::openShared(const DeviceRecord& d, const QString& window_id,
                               const QString& window_title, const QString& window_icon) {
  const QString id = d.id;
  std::vector<std::pair<QString, QString>> keys;
  for (const auto& t : tabs) keys.emplace_back(t->deviceId, t->windowId);
  if (int i = indexOfWindowTab(keys, id, window_id); i >= 0) {
    selectTab(i + 1);
    return;
  }
  QString sid, url;
  auto first =
      std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t->deviceId == id; });
  if (first != tabs.end()) {
    sid = (*first)->sessionId;
    url = (*first)->viewerUrl;
  } else if (express_.usable(id)) {
    sid = *express_.session();
    url = *express_.viewer();
  }
  if (sid.isEmpty() || url.isEmpty()) return;
  QString title = window_title.trimmed();
  if (title.isEmpty()) title = deviceTitle(d);
  if (title.isEmpty()) title = id;
  std::optional<QByteArray> icon = window_icon.isEmpty() ? std::nullopt : pngIconBytes(window_icon);
  auto tab = std::make_shared<OpenSession>(id, sid, title, url, window_id, false,
                                           std::make_shared<SessionHost>(), icon);
  busyKey.reset();
  addTab(std::move(tab));
}

void WorkbenchImpl::warmExpress(const DeviceRecord& d) {
  const ExpressWarmup::Warm w = express_.warm(d, selectedDevice == d.id);
  if (w.detach) detachExpress();
  if (w.open) openExpress(d);
}

void WorkbenchImpl::toggleExpress(const DeviceRecord& d) {
  if (express_.closesOn(d.id)) return detachExpress();
  if (express_.othersExist(d.id)) detachExpress();
  selectedDevice = d.id;
  if (express_.show(d) == ExpressWarmup::Show::Open) return openExpress(d);
  render();
}

void WorkbenchImpl::openExpress(const DeviceRecord& d) {
  const QString id = d.id;
  std::vector<std::tuple<QString, QString, QString>> keys;
  for (const auto& t : tabs) keys.emplace_back(t->deviceId, t->sessionId, t->viewerUrl);
  if (auto reuse = viewerForDevice(keys, id)) {
    express_.adopt(id, reuse->first, reuse->second);
    express_.clearError();
    if (express_.takeOpenAfterWarm(id)) return openShared(d, {}, {}, {});
    return render();
  }
  const ExpressWarmup::Begun begun = express_.begin(id);
  render();
  QPointer<WorkbenchImpl> self(this);
  // No context: a stale answer or one that finds the page gone still deletes its session.
  postJson(nullptr, "/v1/screen", QJsonObject{{"device_id", id}, {"name", deviceTitle(d)}},
           [this, self, begun, d, id](const EngineReply& r) {
             const QString sid = jsonText(r.object.value("session_id"));
             if (!self || !express_.current(begun.generation)) {
               if (!r.failed && !sid.isEmpty()) deleteSession(sid);
               return;
             }
             if (r.failed) {
               if (express_.fail(id, cleanError(r.error))) {
                 busyKey.reset();
                 error = express_.error();
               }
               return render();
             }
             express_.adopt(id, sid, jsonText(r.object.value("viewer_ws")));
             if (begun.previous && *begun.previous != sid && !tabUses(*begun.previous)) {
               deleteSession(*begun.previous);
             }
             if (express_.takeOpenAfterWarm(id)) return openShared(d, {}, {}, {});
             render();
           });
}

void WorkbenchImpl::detachExpress(std::optional<QString> failure) {
  const ExpressWarmup::Dropped dropped = express_.detach(std::move(failure));
  // The screen open that waited for the warm-up is cancelled with it.
  if (dropped.openCancelled) busyKey.reset();
  render();
  // A session that a tab uses stays with that tab.
  if (dropped.session && !tabUses(*dropped.session)) deleteSession(*dropped.session);
}

void WorkbenchImpl::dropExpress(const QString& device_id) {
  express_.markUnsupported(device_id);
  detachExpress();
}

ExpressView* WorkbenchImpl::expressHold() {
  const std::optional<QString>& viewer = express_.viewer();
  const DeviceRecord* d = nullptr;
  if (viewer && !viewer->isEmpty() && express_.device()) {
    for (const DeviceRecord& r : devices) {
      if (r.id == *express_.device()) d = &r;
    }
  }
  if (!d || (expressView_ && expressView_->viewerUrl() != *viewer)) {
    delete expressView_;
    expressView_ = nullptr;
  }
  if (!d) return nullptr;
  if (!expressView_) {
    ExpressViewParams p;
    p.viewerUrl = *viewer;
    p.active = selectedTab == 0 && !dovrinSelected;
    const QString id = d->id;
    p.onOpenWindow = [this, id](const QString& window, const QString& title, const QString& icon) {
      if (const DeviceRecord* now = device(id)) openShared(*now, window, title, icon);
    };
    // Later: the view reports from its own timer, and dropping it deletes the view.
    p.onUnsupported = [this, id] { QTimer::singleShot(0, this, [this, id] { dropExpress(id); }); };
    expressView_ = new ExpressView(std::move(p), expressPanel_);
  }
  expressView_->setActive(selectedTab == 0 && !dovrinSelected);
  return expressView_;
}

const DeviceRecord* WorkbenchImpl::expressPanelDevice() const {
  const std::optional<QString> id = express_.panelDevice();
  return id ? device(*id) : nullptr;
}

void WorkbenchImpl::renderExpress() {
  ExpressView* view = expressHold();
  const DeviceRecord* d = expressPanelDevice();
  auto* area = static_cast<QBoxLayout*>(listArea_->layout());
  if (!d) {
    // Hidden, the view keeps working so that the warm-up's state survives until the panel opens.
    expressPanel_->hide();
    if (view) expressPanel_->show(DeviceRecord{}, std::nullopt, false, view);
    expressPanel_->hide();
    return;
  }
  const ExpressPlacement place = expressPlacement(listArea_->width());
  area->setDirection(place.side ? QBoxLayout::LeftToRight : QBoxLayout::BottomToTop);
  if (place.side) {
    expressPanel_->setFixedWidth(place.width);
    expressPanel_->setMinimumHeight(0);
    expressPanel_->setMaximumHeight(QWIDGETSIZE_MAX);
  } else {
    expressPanel_->setMinimumWidth(0);
    expressPanel_->setMaximumWidth(QWIDGETSIZE_MAX);
    expressPanel_->setFixedHeight(place.height);
  }
  expressPanel_->show(*d, express_.error(), express_.opening(), view);
}

void WorkbenchImpl::openFiles(const OpenSession& source) {
  for (std::size_t i = 0; i < tabs.size(); i++) {
    if (tabs[i]->files && tabs[i]->deviceId == source.deviceId) {
      selectTab(static_cast<int>(i) + 1);
      return;
    }
  }
  addTab(std::make_shared<OpenSession>(source.deviceId, source.sessionId, "Файлы", source.viewerUrl,
                                       QString(), true, source.host));
}

void WorkbenchImpl::openRdp(const DeviceRecord& d) {
  const QString id = d.id;
  if (rdp_.contains(id)) {
    QPointer<WorkbenchImpl> self(this);
    deleteSession(rdp_.marks().value(id), [this, self, id] {
      if (!self) return;
      rdp_.unmark(id);
      notice("Окно RDP закрыто");
      render();
    });
    return;
  }
  busyKey = id + ":rdp";
  error.reset();
  render();
  const QString title = deviceTitle(d);
  chooseRdpAccount(page_, id, title, [this, id, title](const RdpSignIn& s) {
    auto end = [this](std::optional<QString> failure) {
      if (failure) error = cleanError(*failure);
      busyKey.reset();
      render();
    };
    if (s.failed) return end(s.error);
    if (!s.choice) return end(std::nullopt);
    QJsonObject body{{"device_id", id}, {"name", title}};
    if (!s.choice->account_id.isEmpty()) body.insert("account_id", s.choice->account_id);
    if (s.choice->console) body.insert("console", true);
    QPointer<WorkbenchImpl> self(this);
    postJson(nullptr, "/v1/rdp", body, [this, self, id, end](const EngineReply& r) {
      const QString sid = jsonText(r.object.value("session_id"));
      if (!self) {
        if (!r.failed) deleteSession(sid);
        return;
      }
      if (r.failed) return end(r.error);
      rdp_.mark(id, sid);
      notice("Окно RDP открыто");
      end(std::nullopt);
    });
  });
}

void WorkbenchImpl::pollRdp() {
  getJson(this, "/v1/rdp-open", [this](const EngineReply& r) {
    if (r.failed) return;
    QSet<QString> open;
    for (const QJsonValue& v : r.object.value("sessions").toArray()) open.insert(jsonText(v));
    if (rdp_.keepOpen(open)) render();
  });
}

void WorkbenchImpl::notice(const QString& text) {
  transient_->setText(text);
  transient_->adjustSize();
  transient_->move((page_->width() - transient_->width()) / 2,
                   page_->height() - transient_->height() - 24);
  transient_->raise();
  transient_->show();
  transientTimer_->start(4000);
}

void WorkbenchImpl::closeTab(const OpenSession& tab) {
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.get() == &tab; });
  if (it == tabs.end() || closingTabs.contains(&tab)) return;
  closingTabs.insert(&tab);
  std::shared_ptr<OpenSession> keep = *it;
  // Another tab that is not closing itself keeps the session; of tabs that close together, the
  // last one deletes it.
  const bool shared = std::any_of(tabs.begin(), tabs.end(),
                                  [&](const auto& t) {
                                    return t.get() != &tab && t->sessionId == tab.sessionId &&
                                           !closingTabs.contains(t.get());
                                  }) ||
                      express_.session() == tab.sessionId;
  ViewerHub::release(tab.viewerUrl);
  QPointer<WorkbenchImpl> self(this);
  auto remove = [this, self, keep] {
    if (!self) return;
    auto it = std::find(tabs.begin(), tabs.end(), keep);
    if (it == tabs.end()) return;
    const int closed = static_cast<int>(it - tabs.begin()) + 1;
    // Out of tabs, a second close stops at the first check; the address may be reused.
    closingTabs.remove(keep.get());
    tabs.erase(it);
    auto v =
        std::find_if(views_.begin(), views_.end(), [&](const auto& v) { return v->tab == keep; });
    if (v != views_.end()) {
      stack_->removeWidget((*v)->box);
      (*v)->box->deleteLater();
      views_.erase(v);
    }
    if (selectedTab == closed) {
      selectedTab = closed - 1;
    } else if (closed < selectedTab) {
      selectedTab -= 1;
    }
    const int most = static_cast<int>(tabs.size()) + (inviteOpen ? 1 : 0);
    if (selectedTab > most) selectedTab = most;
    render();
  };
  ScreenPage* screen = screenPage(tab);
  if (screen) {
    screen->leaveFullscreen();
    screen->shutdown(!shared);
    remove();
  } else {
    const QString sid = tab.sessionId;
    windowCall("setFullscreen", uichannel::Value(false),
               [remove, sid, shared](bool, const uichannel::Value&) {
                 if (shared) return remove();
                 deleteSession(sid, remove);
               });
  }
}

void WorkbenchImpl::selectTab(int index) {
  if (index < 0) {
    if (!seat_.allowed()) return;
    dovrinSelected = true;
  } else {
    dovrinSelected = false;
    selectedTab = index;
  }
  render();
}

void WorkbenchImpl::openInvite() {
  inviteOpen = true;
  selectedTab = static_cast<int>(tabs.size()) + 1;
  dovrinSelected = false;
  render();
}

void WorkbenchImpl::closeInvite() {
  const int n = static_cast<int>(tabs.size());
  inviteOpen = false;
  if (selectedTab == n + 1) selectedTab = 0;
  render();
}

void WorkbenchImpl::querySeat() {
  getJson(this, "/v1/dovrin/seat", [this](const EngineReply& r) {
    if (r.failed) return seat_.failed();
    auto& allows = workbenchHooks().seatAllowsTab;
    seat_.answered(allows && allows(r.object));
  });
}

WorkbenchPage::WorkbenchPage(const QString& org_name, QWidget* parent) : QWidget(parent) {
  setObjectName("WorkbenchPage");
  auto* impl = new WorkbenchImpl(this, org_name);
  state_ = impl;
  impl->render();
  // Start: the device list, the update offer and the companion seat, none awaited.
  load();
  impl->update_offer_.probe();
  impl->seat_.start();
}

WorkbenchPage::~WorkbenchPage() {
  auto* impl = static_cast<WorkbenchImpl*>(state_);
  // Leaving the page releases what it holds: hub holds, every session of its tabs and RDP marks,
  // the express session no tab uses, the timers, the UI-host role and any invite.
  QSet<QString> sessions;
  for (const auto& t : impl->tabs) {
    if (!impl->closingTabs.contains(t.get())) ViewerHub::release(t->viewerUrl);
  }
  const std::optional<QString> warm = impl->express_.detach().session;
  for (const auto& t : impl->tabs) {
    if (!impl->closingTabs.contains(t.get()) && !sessions.contains(t->sessionId)) {
      sessions.insert(t->sessionId);
      deleteSession(t->sessionId);
    }
  }
  for (const QString& sid : impl->rdp_.marks()) deleteSession(sid);
  if (warm && !sessions.contains(*warm)) deleteSession(*warm);
  impl->seat_.stop();
  disconnect(impl->hostWatch_);
  // The tabs' screen pages stop listening before the page goes (they must not delete sessions).
  for (const auto& v : impl->views_) {
    if (v->screen) v->screen->shutdown(false);
  }
  postJson(nullptr, "/v1/invite/stop", QJsonObject{}, [](const EngineReply&) {});
}

void WorkbenchPage::load() {
  static_cast<WorkbenchImpl*>(state_)->load();
}
void WorkbenchPage::selectDevice(const QString& device_id) {
  auto* impl = static_cast<WorkbenchImpl*>(state_);
  impl->selectedDevice = device_id;
  impl->render();
  if (const DeviceRecord* d = impl->device(device_id)) impl->warmExpress(*d);
}
void WorkbenchPage::editDescription(const QString& device_id) {
  static_cast<WorkbenchImpl*>(state_)->editDescription(device_id);
}
void WorkbenchPage::openByCode() {
  static_cast<WorkbenchImpl*>(state_)->openByCode();
}
void WorkbenchPage::openDevice(const DeviceRecord& device) {
  static_cast<WorkbenchImpl*>(state_)->openDevice(device, {});
}
void WorkbenchPage::openShared(const DeviceRecord& device, const QString& window_id,
                               const QString& window_title, const QString& window_icon) {
  static_cast<WorkbenchImpl*>(state_)->openShared(device, window_id, window_title, window_icon);
}
void WorkbenchPage::openFiles(const OpenSession& tab) {
  static_cast<WorkbenchImpl*>(state_)->openFiles(tab);
}
void WorkbenchPage::openRdp(const DeviceRecord& device) {
  static_cast<WorkbenchImpl*>(state_)->openRdp(device);
}
void WorkbenchPage::closeTab(const OpenSession& tab) {
  static_cast<WorkbenchImpl*>(state_)->closeTab(tab);
}
void WorkbenchPage::selectTab(int index) {
  static_cast<WorkbenchImpl*>(state_)->selectTab(index);
}
void WorkbenchPage::openInvite() {
  static_cast<WorkbenchImpl*>(state_)->openInvite();
}
void WorkbenchPage::closeInvite() {
  static_cast<WorkbenchImpl*>(state_)->closeInvite();
}
void WorkbenchPage::refreshDovrinSeat() {
  static_cast<WorkbenchImpl*>(state_)->seat_.query();
}
void WorkbenchPage::refreshRdpMarks() {
  static_cast<WorkbenchImpl*>(state_)->rdp_.check();
}

}  // namespace qel::app
