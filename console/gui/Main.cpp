/*
 * Builds the console's one window and carries its traffic with TConsoleCore. The window has a
 * gradient header and a left panel holding the navigation list, three state buttons each beside a
 * TLed lamp, and the version labels. A QStackedWidget holds seven empty pages that page installers
 * fill afterwards. Every click, menu item and page fill runs inside Guard, so the core's
 * RunGuarded handles any exception; the core answers through the IConsoleView methods at the end,
 * which set lamps, tray marks, labels and the system-message page. Minimising, tray double clicks,
 * a second start and termination share FInTray, FTerminating and FClosing to decide whether the
 * window hides, comes back, or closes with or without the question.
 */
#include "console/gui/Main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "console/gui/QtServices.h"
#include "engine/SysMsg.h"
#include "platform/VersionNote.h"

namespace {

// Every caption in this file is UTF-8 source text, so fromUtf8 is used to turn it into a QString.
QString Q(const char* Utf8) { return QString::fromUtf8(Utf8); }

// The constructor fixes the window at this size, and the header height and left width are fixed
// too, so pcMain gets the rest: 1293 - 220 = 1073 px wide and 781 - 64 = 717 px tall, since the
// outer margins and spacing are zero.
constexpr int cClientWidth = 1293;
constexpr int cClientHeight = 781;
constexpr int cHeaderHeight = 64;
constexpr int cLeftWidth = 220;

// The maker shown in the side panel (the version note's company name).
constexpr const char* cOwnerName = "Korvane";

// Gives each page widget its objectName in BuildPages, which is how tests and findChild locate it;
// the switch covers all seven enumerators.
const char* PageName(TConsolePage P)
{
    switch (P) {
    case TConsolePage::tsOverview: return "tsOverview";
    case TConsolePage::tsLog: return "tsLog";
    case TConsolePage::tsMail: return "tsMail";
    case TConsolePage::tsSyslog: return "tsSyslog";
    case TConsolePage::tsSysConfig: return "tsSysConfig";
    case TConsolePage::tsFilter: return "tsFilter";
    case TConsolePage::tsSystemMsg: return "tsSystemMsg";
    }
    return "";
}

}  // namespace

// ---- TLed ----

TLed::TLed(const QColor& OnColor, QWidget* Parent) : QWidget(Parent), FOnColor(OnColor)
{
    // Same 22x22 as sizeHint, so no layout can stretch or squash the lamp.
    setFixedSize(22, 22);
}

void TLed::SetOn(bool On)
{
    // ShowProtectLevel sets all three lamps on every call, so an unchanged state skips the
    // repaint.
    if (FOn == On) return;
    FOn = On;
    update();
}

void TLed::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 2 px on each side so the 1 px outline is not clipped: on the 22x22 widget the lamp
    // is an 18x18 ellipse.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    const QColor base = FOn ? FOnColor : FOnColor.darker(350);
    // The highlight centre sits a fifth of the width up and left of the middle (3.6 px on 18 px)
    // with radius 18 / 1.6 = 11.25 px, giving a light falling from the top left; an off lamp uses
    // the on colour darkened by darker(350).
    QRadialGradient g(r.center() - QPointF(r.width() / 5, r.height() / 5), r.width() / 1.6);
    g.setColorAt(0, FOn ? base.lighter(170) : base.lighter(130));
    g.setColorAt(1, base);
    p.setPen(QPen(QColor(0x55, 0x5f, 0x6b), 1));
    p.setBrush(g);
    p.drawEllipse(r);
}

// ---- the window ----

TfrmTRHMain::TfrmTRHMain(TConsoleOptions Options, TConsoleServices Services, ITrayIcon* Tray, QWidget* Parent)
    : QWidget(Parent), FPump(std::make_unique<TMainThreadPump>()), FTray(Tray)
{
    setObjectName("frmTRHMain");
    // The core is created before any widget, since Guard and every connection below reach it
    // through FCore.
    FCore = std::make_unique<TConsoleCore>(std::move(Options), Services, this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Q(cApplicationTitle));
    setWindowIcon(ApplicationIcon());
    setFixedSize(cClientWidth, cClientHeight);
    QFont f = font();
    f.setFamilies({"Noto Sans CJK TC", "Noto Sans", "DejaVu Sans"});
    f.setPixelSize(13);
    setFont(f);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(BuildHeader());
    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(BuildLeftPanel());
    pcMain = new QStackedWidget(this);
    pcMain->setObjectName("pcMain");
    body->addWidget(pcMain, 1);
    root->addLayout(body, 1);
    // BuildPages needs pcMain, which is created just above, and BuildTrayMenu must run before
    // pmTray is handed to the tray.
    BuildPages();
    BuildTrayMenu();

    // Each state button goes through Guard, so an exception from the command is handled by the
    // core instead of leaving the Qt slot.
    connect(btnMonitor, &QPushButton::clicked, this, [this] { Guard([this] { FCore->btnMonitorClick(); }); });
    connect(btnProtect, &QPushButton::clicked, this, [this] { Guard([this] { FCore->btnProtectClick(); }); });
    connect(btnStop, &QPushButton::clicked, this, [this] { Guard([this] { FCore->btnStopClick(); }); });

    // Tray may be null when there is no notification area; every tray use in this file checks it
    // first.
    if (FTray) {
        FTray->SetMenu(pmTray);
        FTray->OnDoubleClick = [this] { CnTrayIcon1DblClick(); };
    }
    // Installers build inside the Page() widgets and may look up pmTray or the lamps, so they run
    // only after all of those exist; the overview is then the first page shown.
    InstallPages(*this);
    ShowPage(TConsolePage::tsOverview);
}

TfrmTRHMain::~TfrmTRHMain()
{
    // FormDestroy runs while every widget is still alive. The tray is then detached so it keeps
    // neither pmTray, which is destroyed with this window, nor a handler that captures this.
    FCore->FormDestroy();
    if (FTray) {
        FTray->SetVisible(false);
        FTray->SetMenu(nullptr);
        FTray->OnDoubleClick = nullptr;
    }
}

QWidget* TfrmTRHMain::BuildHeader()
{
    auto* header = new QWidget(this);
    header->setObjectName("pnlHeader");
    // A plain QWidget paints a style-sheet background only with WA_StyledBackground set.
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setFixedHeight(cHeaderHeight);
    header->setStyleSheet(
        "#pnlHeader { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #10355f, stop:0.6 #1d5a9c, "
        "stop:1 #3c7fc4); }");
    auto* l = new QHBoxLayout(header);
    l->setContentsMargins(18, 6, 18, 6);
    auto* icon = new QLabel(header);
    icon->setPixmap(ApplicationIcon().pixmap(44, 44));
    l->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* title = new QLabel(Q(cApplicationTitle), header);
    title->setObjectName("lblHeaderTitle");
    title->setStyleSheet("color: white; font-size: 22px; font-weight: bold;");
    auto* sub = new QLabel(Q("網站目錄監控、異動紀錄與自動回復"), header);
    sub->setObjectName("lblHeaderSubtitle");
    sub->setStyleSheet("color: #d6e4f5; font-size: 13px;");
    texts->addWidget(title);
    texts->addWidget(sub);
    l->addLayout(texts);
    l->addStretch(1);
    return header;
}

QWidget* TfrmTRHMain::BuildLeftPanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName("pnlLeft");
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setFixedWidth(cLeftWidth);
    panel->setStyleSheet("#pnlLeft { background: #f2f5f9; border-right: 1px solid #c9d3df; }");
    auto* l = new QVBoxLayout(panel);
    l->setContentsMargins(10, 10, 10, 10);
    l->setSpacing(8);

    // The navigation bar comes in its own place; until then a plain list of its items.
    FNavHolder = new QVBoxLayout();
    FNavHolder->setContentsMargins(0, 0, 0, 0);
    auto* nav = new QListWidget(panel);
    nav->setObjectName("nbFunction");
    nav->setStyleSheet("QListWidget { background: white; border: 1px solid #c9d3df; font-size: 15px; }"
                       "QListWidget::item { padding: 5px 8px; }");
    // The list order decides each caption's row, and the click handler picks its action by row, so
    // a caption and its handler must stay together in one pair here.
    const std::vector<std::pair<const char*, std::function<void()>>> items = {
        {"防護目錄設定", [this] { nbOverviewClick(); }}, {"監控防護紀錄", [this] { nbLogClick(); }},
        {"告警郵件設定", [this] { nbMailClick(); }},     {"進階防護設定", [this] { nbFilterClick(); }},
        {"Syslog 設定", [this] { nbSyslogClick(); }},    {"系統設定", [this] { nbSysConfigClick(); }},
        {"系統訊息", [this] { nbSystemMsgClick(); }},    {"檢查更新", [this] { nbUpdaterClick(); }},
        {"關於...", [this] { nbAboutClick(); }},         {"離開 Tarnhold 系統", [this] { nbExitClick(); }},
    };
    // Shared, so the click lambda keeps the handlers alive after this function returns.
    auto handlers = std::make_shared<std::vector<std::function<void()>>>();
    for (const auto& [caption, fn] : items) {
        nav->addItem(Q(caption));
        handlers->push_back(fn);
    }
    connect(nav, &QListWidget::itemClicked, this, [nav, handlers](QListWidgetItem* item) {
        const int row = nav->row(item);
        // Rejects an item that is not one of this list's rows; row() gives -1 for a foreign item.
        if (row >= 0 && row < static_cast<int>(handlers->size())) (*handlers)[row]();
    });
    FNavigation = nav;
    FNavHolder->addWidget(nav);
    l->addLayout(FNavHolder, 1);

    // The state panel: a lamp beside each command.
    auto* state = new QFrame(panel);
    state->setObjectName("pnlState");
    state->setStyleSheet("#pnlState { background: white; border: 1px solid #c9d3df; border-radius: 4px; }");
    auto* sl = new QVBoxLayout(state);
    sl->setContentsMargins(10, 8, 10, 10);
    sl->setSpacing(6);
    auto* caption = new QLabel(Q("監控狀態"), state);
    caption->setObjectName("lblStateCaption");
    caption->setStyleSheet("font-weight: bold; color: #1d3f66;");
    sl->addWidget(caption);
    // Builds one line of the state panel, lamp on the left and the button stretching to the right,
    // and stores both widgets through the reference parameters into the members.
    auto row = [&](TLed*& led, const QColor& on, QPushButton*& btn, const char* name, const char* ledName,
                   const char* text) {
        auto* h = new QHBoxLayout();
        led = new TLed(on, state);
        led->setObjectName(ledName);
        btn = new QPushButton(Q(text), state);
        btn->setObjectName(name);
        btn->setMinimumHeight(32);
        h->addWidget(led);
        h->addWidget(btn, 1);
        sl->addLayout(h);
    };
    row(ledMonitor, QColor(0xf2, 0xc9, 0x1d), btnMonitor, "btnMonitor", "ledMonitor", "監控");
    row(ledProtect, QColor(0x2e, 0xc2, 0x4a), btnProtect, "btnProtect", "ledProtect", "防護回復");
    row(ledStop, QColor(0xe0, 0x2b, 0x2b), btnStop, "btnStop", "ledStop", "停止");
    l->addWidget(state);

    auto* version = new QWidget(panel);
    auto* vl = new QGridLayout(version);
    vl->setContentsMargins(2, 4, 2, 0);
    vl->setHorizontalSpacing(6);
    vl->setVerticalSpacing(2);
    lblVersionCaption = new QLabel(Q("版本資訊:"), version);
    lblVersionCaption->setObjectName("lblVersionCaption");
    lblVersion = new QLabel(version);
    lblVersion->setObjectName("lblVersion");
    lblOwnerCaption = new QLabel(Q("開發廠商:"), version);
    lblOwnerCaption->setObjectName("lblOwnerCaption");
    lblOwner = new QLabel(version);
    lblOwner->setObjectName("lblOwner");
    for (QLabel* lb : {lblVersionCaption, lblVersion, lblOwnerCaption, lblOwner})
        lb->setStyleSheet("color: #4a5868; font-size: 12px;");
    vl->addWidget(lblVersionCaption, 0, 0);
    vl->addWidget(lblVersion, 0, 1);
    vl->addWidget(lblOwnerCaption, 1, 0);
    vl->addWidget(lblOwner, 1, 1);
    vl->setColumnStretch(1, 1);
    l->addWidget(version);
    return panel;
}

void TfrmTRHMain::BuildPages()
{
    // Pages are added in enum order and recorded in FPages; Page() uses at(), so asking for a page
    // missing from this list throws.
    for (TConsolePage p : {TConsolePage::tsOverview, TConsolePage::tsLog, TConsolePage::tsMail, TConsolePage::tsSyslog,
                           TConsolePage::tsSysConfig, TConsolePage::tsFilter, TConsolePage::tsSystemMsg}) {
        auto* w = new QWidget(pcMain);
        w->setObjectName(PageName(p));
        pcMain->addWidget(w);
        FPages[p] = w;
    }
    // tsSystemMsg is the only page whose widgets are built here; InstallPages fills the other six.
    BuildSystemMsgPage();
}

void TfrmTRHMain::BuildSystemMsgPage()
{
    QWidget* page = Page(TConsolePage::tsSystemMsg);
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(12, 10, 12, 12);
    auto* bar = new QHBoxLayout();
    auto* title = new QLabel(Q("系統訊息"), page);
    title->setStyleSheet("font-size: 16px; font-weight: bold; color: #1d3f66;");
    btnClear = new QPushButton(Q("清空"), page);
    btnClear->setObjectName("btnClear");
    bar->addWidget(title);
    bar->addStretch(1);
    bar->addWidget(btnClear);
    l->addLayout(bar);
    memoSysLog = new QPlainTextEdit(page);
    memoSysLog->setObjectName("memoSysLog");
    memoSysLog->setReadOnly(true);
    // Without wrapping, each core line stays one block on one visual line apart from the
    // separators that SysMsgBlockText puts in.
    memoSysLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    memoSysLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoSysLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = memoSysLog->font();
    mono.setFamilies({"DejaVu Sans Mono", "Noto Sans Mono CJK TC", "monospace"});
    memoSysLog->setFont(mono);
    l->addWidget(memoSysLog, 1);
    connect(btnClear, &QPushButton::clicked, this, [this] { Guard([this] { FCore->btnClearClick(); }); });
}

void TfrmTRHMain::BuildTrayMenu()
{
    pmTray = new QMenu(this);
    pmTray->setObjectName("pmTray");
    N1 = pmTray->addAction(Q("離開網站防護"));
    N1->setObjectName("N1");
    N2 = pmTray->addAction(Q("開啟"));
    N2->setObjectName("N2");
    QMenu* n3 = pmTray->addMenu(Q("監控狀態"));
    n3->setObjectName("N3");
    miStartProtect = n3->addAction(Q("啟動防護"));
    miStartProtect->setObjectName("miStartProtect");
    miStartMonitor = n3->addAction(Q("啟動監控"));
    miStartMonitor->setObjectName("miStartMonitor");
    miStop = n3->addAction(Q("停止"));
    miStop->setObjectName("miStop");
    // Until ShowProtectLevel first runs, Stop is the only marked item.
    for (QAction* a : {miStartProtect, miStartMonitor, miStop}) a->setCheckable(true);
    miStop->setChecked(true);
    // close() passes through closeEvent, so leaving from the tray still asks the core's close
    // question.
    connect(N1, &QAction::triggered, this, [this] { close(); });
    connect(N2, &QAction::triggered, this, [this] { CnTrayIcon1DblClick(); });
    // A checkable item flips its own mark when clicked; ShowProtectLevel puts the marks right.
    connect(miStartProtect, &QAction::triggered, this, [this] {
        Guard([this] { FCore->btnProtectClick(); });
        // Runs after Guard even when the command threw or was refused, so the marks always return
        // to the core's shown level.
        ShowProtectLevel(FCore->ShownLevel());
    });
    connect(miStartMonitor, &QAction::triggered, this, [this] {
        Guard([this] { FCore->btnMonitorClick(); });
        ShowProtectLevel(FCore->ShownLevel());
    });
    connect(miStop, &QAction::triggered, this, [this] {
        Guard([this] { FCore->btnStopClick(); });
        ShowProtectLevel(FCore->ShownLevel());
    });
}

void TfrmTRHMain::FormCreate()
{
    // Shown first: the questions of the start (whether to restore the saved state, the protection
    // confirmation) then stand over this window instead of alone on the screen.
    show();
    // Guarded, so a failure in the core's start-up shows an error box and the window stays open.
    Guard([this] { FCore->FormCreate(); });
}

void TfrmTRHMain::ShowAndCheck()
{
    show();
    // FormShow runs the directory checks inside Guard once the window is visible.
    Guard([this] { FCore->FormShow(); });
}

// ---- pages and navigation ----

void TfrmTRHMain::ShowPage(TConsolePage P)
{
    // Page() throws for a page not registered in BuildPages.
    pcMain->setCurrentWidget(Page(P));
}

TConsolePage TfrmTRHMain::ActivePage() const
{
    // Scans the seven entries; a current widget not found among them reports tsOverview.
    for (const auto& [p, w] : FPages)
        if (w == pcMain->currentWidget()) return p;
    return TConsolePage::tsOverview;
}

void TfrmTRHMain::SetNavigation(QWidget* Navigation)
{
    // The old navigation is taken out of the layout and destroyed later by the event loop, so a
    // call made from one of its own signals does not delete it while that signal is still running.
    if (FNavigation) {
        FNavHolder->removeWidget(FNavigation);
        FNavigation->deleteLater();
    }
    FNavigation = Navigation;
    if (Navigation) FNavHolder->addWidget(Navigation);
}

void TfrmTRHMain::OpenPage(TConsolePage P)
{
    // The marker moves before the fill; if the fill throws, Guard reports it and the page is still
    // shown.
    if (OnMarkNavItem) OnMarkNavItem(P);
    // A page with no fill function, or with an empty one, is only shown.
    auto fill = FPageFill.find(P);
    if (fill != FPageFill.end() && fill->second) Guard(fill->second);
    ShowPage(P);
}

void TfrmTRHMain::nbOverviewClick() { OpenPage(TConsolePage::tsOverview); }
void TfrmTRHMain::nbLogClick() { OpenPage(TConsolePage::tsLog); }
void TfrmTRHMain::nbMailClick() { OpenPage(TConsolePage::tsMail); }
void TfrmTRHMain::nbFilterClick() { OpenPage(TConsolePage::tsFilter); }
void TfrmTRHMain::nbSyslogClick() { OpenPage(TConsolePage::tsSyslog); }
void TfrmTRHMain::nbSysConfigClick() { OpenPage(TConsolePage::tsSysConfig); }
void TfrmTRHMain::nbSystemMsgClick() { OpenPage(TConsolePage::tsSystemMsg); }

void TfrmTRHMain::nbUpdaterClick()
{
    // Runs the updater with the user-check mode inside Guard.
    Guard([this] { FCore->StartUpdater(cUpdaterUserCheck); });
}

void TfrmTRHMain::nbAboutClick()
{
    // Without an OnAbout handler, the About item does nothing.
    if (OnAbout) Guard(OnAbout);
}

void TfrmTRHMain::nbExitClick()
{
    // The close question in closeEvent still decides whether the window really closes.
    close();
}

// ---- tray, close, termination ----

void TfrmTRHMain::changeEvent(QEvent* Event)
{
    QWidget::changeEvent(Event);
    // Hiding is put off by a zero timer so the state change completes first; the lambda checks
    // again because the window may already be restored or in the tray by the time it runs.
    if (Event->type() == QEvent::WindowStateChange && isMinimized() && !FInTray && FTray && FTray->IsAvailable())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized() && !FInTray) MinimizeToTray();
        });
}

void TfrmTRHMain::MinimizeToTray()
{
    // Only where the desktop has a notification area: otherwise the window stays a plain minimised
    // window, so it never disappears without a way back.
    if (!FTray || !FTray->IsAvailable()) {
        showMinimized();
        return;
    }
    FTray->SetVisible(true);
    FInTray = true;
    hide();
}

void TfrmTRHMain::CnTrayIcon1DblClick()
{
    // FormShow's checks run again only for a window coming back from hidden, not for one that was
    // just minimised or is already visible.
    const bool wasHidden = !isVisible();
    showNormal();
    raise();
    activateWindow();
    FInTray = false;
    if (wasHidden) Guard([this] { FCore->FormShow(); });
    // Once the window is back, the tray icon is hidden again.
    if (FTray) FTray->SetVisible(false);
}

void TfrmTRHMain::ActivateFromSecondInstance()
{
    WriteSysMsg("(act)Tarnhold was started again: this window is brought to the front", cLogDebug);
    // A hidden or tray-held window takes the double-click path, so FInTray is cleared and FormShow
    // runs.
    if (FInTray || !isVisible()) {
        CnTrayIcon1DblClick();
        return;
    }
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

void TfrmTRHMain::CloseForTermination()
{
    // Set first, so the close() below and any close that comes in while dialogs unwind are
    // accepted in closeEvent without the question.
    FTerminating = true;
    FCore->RequestTermination();
    // Every box and dialog up now is left as its close box leaves it (the first backup's dialog
    // once its job has stopped); the code that opened it sees the request after it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && w->isModal()) w->close();
    close();
}

void TfrmTRHMain::closeEvent(QCloseEvent* Event)
{
    if (FTerminating) {
        Event->accept();
        emit Closed();
        return;
    }
    // The question's own loop must not let a second close ask again.
    if (FClosing) {
        Event->ignore();
        return;
    }
    FClosing = true;
    bool ok = false;
    // ok stays false when FormCloseQuery throws, so a failure keeps the window open.
    Guard([&] { ok = FCore->FormCloseQuery(); });
    // Reset before the answer is applied, so a later close can ask again.
    FClosing = false;
    if (ok) {
        Event->accept();
        emit Closed();
    } else {
        Event->ignore();
    }
}

// ---- IConsoleView ----

void TfrmTRHMain::ShowProtectLevel(int Level)
{
    // Each of plReverse, plLog and plNone lights exactly one lamp and marks one menu item; any
    // other level clears all three.
    ledProtect->SetOn(Level == plReverse);
    ledMonitor->SetOn(Level == plLog);
    ledStop->SetOn(Level == plNone);
    miStartProtect->setChecked(Level == plReverse);
    miStartMonitor->setChecked(Level == plLog);
    miStop->setChecked(Level == plNone);
}

void TfrmTRHMain::SetIgnoreAllEnabled(bool Enabled)
{
    // Found by objectName, so nothing happens until a page has created cbIgnoreAll.
    if (auto* w = findChild<QWidget*>("cbIgnoreAll")) w->setEnabled(Enabled);
}

namespace {

// A line's own breaks are shown as line separators: each line of the core is one block of the
// page, so the core's count of lines is the page's too.
QString SysMsgBlockText(const std::string& Line)
{
    // "\r\n" is replaced first so the pair becomes one separator, not two: "a\r\nb" turns into a,
    // one separator, b.
    QString text = QString::fromStdString(Line);
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    // What QTextCursor::insertText takes for the start of a new block.
    for (const QChar c : {QChar(u'\r'), QChar(u'\n'), QChar(QChar::ParagraphSeparator), QChar(0xFDD0), QChar(0xFDD1)})
        text.replace(c, QChar::LineSeparator);
    return text;
}

}  // namespace

void TfrmTRHMain::SysMsgInserted(const std::string& Line)
{
    const QString text = SysMsgBlockText(Line);
    // An empty page and a page of one empty line are alike to the document: the core tells them apart.
    if (FCore->SysMsgLines().size() <= 1) {
        memoSysLog->setPlainText(text);
        return;
    }
    // The text plus "\n" goes in at Start, so the newest line becomes block 0 and the earlier ones
    // move down one, keeping the block count equal to the core's line count.
    QTextCursor c(memoSysLog->document());
    c.movePosition(QTextCursor::Start);
    c.insertText(text + "\n");
}

void TfrmTRHMain::SysMsgCleared()
{
    memoSysLog->clear();
}

void TfrmTRHMain::SysMsgOldestRemoved()
{
    // The blocks past the lines the core keeps.
    const size_t keep = FCore->SysMsgLines().size();
    // With nothing kept there is no block to anchor on, so the page is cleared.
    if (keep == 0) {
        memoSysLog->clear();
        return;
    }
    QTextCursor c(memoSysLog->document()->findBlockByNumber(static_cast<int>(keep - 1)));
    c.movePosition(QTextCursor::EndOfBlock);
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

void TfrmTRHMain::SetMonitorItemSaveStatus(const std::string& Text)
{
    // Found by objectName, so the text is dropped until the page that owns the label has built it.
    if (auto* l = findChild<QLabel*>("lblMonitorItemSaveStatus")) l->setText(QString::fromStdString(Text));
}

void TfrmTRHMain::SetIgnoreSettingsSaveTip(const std::string& Text)
{
    // Found by objectName, so the text is dropped until the page that owns the label has built it.
    if (auto* l = findChild<QLabel*>("lblIgnoreSettingsSaveTip")) l->setText(QString::fromStdString(Text));
}

void TfrmTRHMain::SetTrayIconVisible(bool Visible)
{
    // Without a tray the request is ignored.
    if (FTray) FTray->SetVisible(Visible);
}

void TfrmTRHMain::ShowVersionLabels()
{
    lblOwner->setText(Q(cOwnerName));
    // The version text is read from the running executable through the Linux /proc/self/exe link.
    lblVersion->setText(QString::fromStdString(platform::FileVersionText("/proc/self/exe")));
}
