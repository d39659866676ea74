#pragma once
// TfrmTRHMain, the console's one window, and how the console is put together.
//
// Layers
//   console/        console_core, no widgets (Qt Core at most). TConsoleCore (ConsoleCore.h) owns the
//                   engine's shared objects, runs the three state commands, the four timers and the
//                   two jobs, and keeps the system-message lines. Page logic (models, validation,
//                   flows) goes here too, one file per page, tested headless.
//   console/gui/    console_gui, the widgets: this window, its pages, dialogs, the Qt services.
//                   The widgets of a page core console/X.h are in console/gui/XView.h
//                   (console/LogPage.h and console/gui/LogPageView.h).
//   console/program the program body (Tarnhold.cpp): single instance, display check, signals.
//
// The window is thin: a click or a tick goes to the core inside TConsoleCore::RunGuarded (an
// EAbort ends it silently, any other exception is shown in an error box); the core reports back
// through IConsoleView, which this window implements.
//
// Where a page plugs in
//   1. pcMain is a QStackedWidget holding one empty page per page of the window, created here
//      with the pages' names: tsOverview, tsLog, tsMail, tsSyslog, tsSysConfig, tsFilter and
//      tsSystemMsg (the last one is this window's own). Page(TConsolePage) gives the widget.
//   2. A page adds one line to InstallPages() (gui/Pages.cpp), e.g. InstallOverviewPage(*this):
//      it builds its widgets inside its page widget (each control carries its name as objectName,
//      by which tests and screenshots find it, e.g. tvMonitorGrid, lblMonitorItemSaveStatus,
//      cbIgnoreAll, lblIgnoreSettingsSaveTip), sets its fill function with SetPageFill(), and
//      sets the core's hooks (Core().Hooks, see TConsolePageHooks) that the state commands and
//      the start-up call.
//   3. The navigation calls the entry points below (nbOverviewClick ... nbExitClick). A page is
//      filled when its item is clicked: mail, syslog and system afresh at every visit, the
//      change log and the ignore rules at the first visit only (the page's fill
//      function keeps FIsShowedMonitorLog / FIsShowedFilterData of the core), the protected-
//      directory grid at start, after a switch to protection and on its refresh button (through
//      the hook ShowMonitorItems). ShowPage() makes a page the active one.
//   4. The navigation bar replaces the placeholder list nbFunction (SetNavigation()); MarkNavItem
//      is the navigation's.
//   5. Screenshots: a page adds a scene file to tests/screenshots/ (see Screenshots.h there);
//      `make screenshots` writes one PNG per scene under build/screenshots/.
//   6. Service mode needs nothing of a page but this: the change-log page's host calls
//      Core().BeforeLogRefresh() from TLogPageHost::BeforeLogRefresh (service mode reloads
//      "Monitor.log" there, under the change-log lock); the saves reach the service through the
//      core's SaveMonitorItemsFile and SaveConfigFile, whose exception a page lets through.
//
// Message boxes, file choosers and process launches go through TConsoleServices (tests answer
// from a queue); the tray through ITrayIcon (not every desktop has one). Date and time texts are
// written with explicit formats: "yyyy-mm-dd" and "hh:nn:ss" (date-time widgets use the display
// formats "yyyy-MM-dd" and "HH:mm:ss").

#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "console/ConsoleCore.h"

class QAction;
class QListWidget;
class QVBoxLayout;
class TMainThreadPump;

enum class TConsolePage { tsOverview, tsLog, tsMail, tsSyslog, tsSysConfig, tsFilter, tsSystemMsg };

// The notification-area icon with the window's tray menu.
class ITrayIcon {
public:
    virtual ~ITrayIcon() = default;
    // Whether the desktop has a notification area; without one minimising is a plain minimise.
    virtual bool IsAvailable() const = 0;
    virtual void SetVisible(bool Visible) = 0;
    virtual bool IsVisible() const = 0;
    // The menu of the icon and the handler of a double click (set by the window).
    virtual void SetMenu(QMenu* Menu) = 0;
    std::function<void()> OnDoubleClick;
};

// A lamp of the state panel: a round light in its on colour, or dark.
class TLed : public QWidget {
    Q_OBJECT
public:
    TLed(const QColor& OnColor, QWidget* Parent);
    void SetOn(bool On);
    bool IsOn() const { return FOn; }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor FOnColor;
    bool FOn = false;
};

class TfrmTRHMain : public QWidget, public IConsoleView {
    Q_OBJECT
public:
    // Tray may be null (no notification area). Services must outlive the window.
    TfrmTRHMain(TConsoleOptions Options, TConsoleServices Services, ITrayIcon* Tray, QWidget* Parent = nullptr);
    // FormDestroy (through the core), while the window is still whole.
    ~TfrmTRHMain() override;

    TConsoleCore& Core() { return *FCore; }

    // The start-up of the window (shown, then FormCreate inside RunGuarded: a failed load is
    // reported in an error box and the window still opens), then the directory checks of FormShow.
    void FormCreate();
    void ShowAndCheck();

    // ---- pages ----
    QWidget* Page(TConsolePage P) const { return FPages.at(P); }
    void ShowPage(TConsolePage P);
    TConsolePage ActivePage() const;
    void SetPageFill(TConsolePage P, std::function<void()> Fill) { FPageFill[P] = std::move(Fill); }
    // Replaces the placeholder navigation list.
    void SetNavigation(QWidget* Navigation);

    // ---- navigation entry points ----
    void nbOverviewClick();
    void nbLogClick();
    void nbMailClick();
    void nbFilterClick();
    void nbSyslogClick();
    void nbSysConfigClick();
    void nbSystemMsgClick();
    void nbUpdaterClick();
    void nbAboutClick();
    void nbExitClick();
    // Called by the navigation's About item; the About box is the navigation's.
    std::function<void()> OnAbout;
    // MarkNavItem: called first by every page-showing entry point (the navigation moves its marker).
    std::function<void(TConsolePage)> OnMarkNavItem;

    // ---- tray and window state ----
    // Minimising goes to the tray when there is one.
    void MinimizeToTray();
    void CnTrayIcon1DblClick();
    // A second start asked for the window: back from the tray or the task bar, to the front.
    void ActivateFromSecondInstance();
    // SIGTERM/SIGINT: close as a confirmed close would, without the question, at any moment: the
    // boxes and dialogs that are up are closed, none is shown after, and the start ends.
    void CloseForTermination();
    bool InTray() const { return FInTray; }

    // Controls of this window, each with its name as objectName.
    QPushButton* btnMonitor;
    QPushButton* btnProtect;
    QPushButton* btnStop;
    TLed* ledProtect;
    TLed* ledMonitor;
    TLed* ledStop;
    QStackedWidget* pcMain;
    QPlainTextEdit* memoSysLog;
    QPushButton* btnClear;
    QLabel* lblVersionCaption;
    QLabel* lblVersion;
    QLabel* lblOwnerCaption;
    QLabel* lblOwner;
    QMenu* pmTray;
    QAction* N1;
    QAction* N2;
    QAction* miStartProtect;
    QAction* miStartMonitor;
    QAction* miStop;

    // ---- IConsoleView ----
    void ShowProtectLevel(int Level) override;
    void SetIgnoreAllEnabled(bool Enabled) override;
    void SysMsgInserted(const std::string& Line) override;
    void SysMsgCleared() override;
    void SysMsgOldestRemoved() override;
    void SetMonitorItemSaveStatus(const std::string& Text) override;
    void SetIgnoreSettingsSaveTip(const std::string& Text) override;
    void SetTrayIconVisible(bool Visible) override;
    void ShowVersionLabels() override;

signals:
    // The close was confirmed (or the program is being terminated): the program ends its loop.
    void Closed();

protected:
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    QWidget* BuildHeader();
    QWidget* BuildLeftPanel();
    void BuildPages();
    void BuildSystemMsgPage();
    void BuildTrayMenu();
    void OpenPage(TConsolePage P);
    void Guard(const std::function<void()>& Fn) { FCore->RunGuarded(Fn); }

    std::unique_ptr<TMainThreadPump> FPump;
    std::unique_ptr<TConsoleCore> FCore;
    ITrayIcon* FTray;
    std::map<TConsolePage, QWidget*> FPages;
    std::map<TConsolePage, std::function<void()>> FPageFill;
    QVBoxLayout* FNavHolder = nullptr;
    QWidget* FNavigation = nullptr;
    bool FInTray = false;
    bool FTerminating = false;
    bool FClosing = false;
};

// Installs every page of the window (gui/Pages.cpp): one line per page.
void InstallPages(TfrmTRHMain& Window);
