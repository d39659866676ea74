#pragma once
// The console's main-window logic without widgets: the owner of the engine's shared objects for
// the life of the process, the three protection states with every check, question and message,
// the engine's four timers and two jobs, and the system-message lines. TfrmTRHMain
// (console/gui/Main.h, where the whole console is described) forwards clicks and ticks here and
// shows what the core reports through IConsoleView; the pages plug in through TConsolePageHooks.
// Service mode: the state commands and the saves go to the protection service
// (console/ServiceRequests.h), the console pipe server runs in both modes, and "Monitor.log" is
// read under the change-log lock shared with the service.
// Everything here runs on the main thread, but for ExecuteIPCRequest.

#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleServices.h"
#include "console/IgnoreFilters.h"
#include "engine/DirMonitor.h"
#include "engine/EngineState.h"
#include "engine/StatusSweep.h"
#include "engine/TarnholdConfig.h"
#include "foundation/SyncObjs.h"
#include "platform/FileLock.h"
#include "platform/LocalPipe.h"

class TIgnoreSettings;
class TIgnoreSettingItem;
class TMonitorItems;
class TMonitorLog;
class TDoJobThread2;

// "Tarnhold 網站監控防護系統": window caption, message-box caption, debug-log header.
extern const char* const cApplicationTitle;
// The updater beside the console, and its two switches.
constexpr const char* cUpdaterProgram = "TRHUpdate";
constexpr const char* cUpdaterAutoCheck = "/AutoCheck";
constexpr const char* cUpdaterUserCheck = "/UserCheck";
// A system-message line longer than cSysMsgLineMaxBytes is shown cut at a character's end, followed
// by the mark and its whole length: " …(cut from 512025 bytes)". The page keeps its newest lines
// up to cSysMsgPageMaxBytes in all; the oldest go.
constexpr size_t cSysMsgLineMaxBytes = 4096;
constexpr size_t cSysMsgPageMaxBytes = 1024 * 1024;
extern const char* const cSysMsgCutMark;  // " …(cut from "
// The line as the page shows it: itself, or cut with the mark. A shown line stays as it is.
std::string ShownSysMsgLine(const std::string& Line);
// The marker of unsaved edits on the two pages that have one.
extern const char* const cUnsavedMark;  // "未儲存"

struct TConsoleOptions {
    std::string ProgramDir;    // g_ExePath; a trailing '/' is added
    bool ServiceMode = false;  // read once at start (console/ConsoleSettings.h)
    // Whether a SIGTERM or SIGINT has come (the program body's handler): looked at between the
    // start-up steps, where no event loop runs that would deliver it.
    std::function<bool()> TerminationSignalled;
};

// What the window shows for the core. Every method has an empty default, so a test can give no
// view or override only what it looks at.
class IConsoleView {
public:
    virtual ~IConsoleView() = default;
    // The lamps and the tray marks: exactly the one of Level on; outside 0..2 all off.
    virtual void ShowProtectLevel(int Level) { (void)Level; }
    virtual void SetIgnoreAllEnabled(bool Enabled) { (void)Enabled; }         // cbIgnoreAll
    // The system-message page shows SysMsgLines() of the core, which keeps them (newest first).
    virtual void SysMsgInserted(const std::string& Line) { (void)Line; }  // new line 0, in SysMsgLines() already
    virtual void SysMsgCleared() {}
    virtual void SysMsgOldestRemoved() {}  // the lines past SysMsgLines() go
    virtual void SetMonitorItemSaveStatus(const std::string& Text) { (void)Text; }  // lblMonitorItemSaveStatus
    virtual void SetIgnoreSettingsSaveTip(const std::string& Text) { (void)Text; }  // lblIgnoreSettingsSaveTip
    virtual void SetTrayIconVisible(bool Visible) { (void)Visible; }
    virtual void ShowVersionLabels() {}
};

// What the pages do for the state commands and the start-up. The pages set these when they are
// installed; an empty hook falls back to what the core can do without the page (noted per hook).
struct TConsolePageHooks {
    // Protected-directory page.
    std::function<void()> EndMonitorGridEdit;           // grid loses the focus, pending row posted; none
    std::function<void()> FocusMonitorGridCheckColumn;  // grid loses the focus, check column selected; none
    std::function<void()> MonitorItemSaveClick;         // btnMonitorItemSaveClick; EAbort ends the command; SaveMonitorItemsFile
    std::function<bool()> HasWatchedItem;               // any item of g_MonitorItems with IsWatching
    std::function<void()> ShowMonitorItems;             // refill the grid from g_MonitorItems; none
    std::function<void()> SaveMonitorGrid;              // grid into g_MonitorItems and the file; EAbort on a failed check; SaveMonitorItemsFile
    // A folder dropped on the page: a new grid row (InitMonitorGridRow), the folder as its path and
    // read-only path, the row focused, SetMonitorItemsModified; none.
    std::function<void(const std::string& Dir)> AppendDroppedMonitorDir;
    // Protection confirmation and first backup: the dialog's MyResult (1 = go on); 0 without the dialog.
    std::function<int()> ProtectQuery;
    // Ignore-rule page: its save button; none.
    std::function<void()> SaveIgnoreSettingsClick;
    // Navigation: show the protected-directory page / the system page (filled with defaults).
    std::function<void()> OpenOverviewPage;
    std::function<void()> OpenSysConfigPage;
    // System page: its save button (writes the values it shows); the defaults of a first start.
    std::function<void()> SaveSystemConfigClick;
};

class TConsoleCore {
public:
    TConsoleCore(TConsoleOptions Options, TConsoleServices Services, IConsoleView* View = nullptr);
    // FormDestroy, when it has not run.
    ~TConsoleCore();
    TConsoleCore(const TConsoleCore&) = delete;
    TConsoleCore& operator=(const TConsoleCore&) = delete;

    TConsolePageHooks Hooks;
    void SetView(IConsoleView* View) { FView = View ? View : &FNoView; }

    // Runs one user operation or tick: an EAbort ends it silently, any other exception is shown in
    // an error box, since none may leave an event handler into the Qt loop.
    void RunGuarded(const std::function<void()>& Fn);

    // ---- the window's life ----
    void FormCreate();
    // At every show of the window (start, back from the tray): the directory checks.
    void FormShow();
    // The close question; true lets the window close.
    bool FormCloseQuery();
    void FormDestroy();
    bool Created() const { return FCreated; }
    bool Destroyed() const { return FDestroyed; }

    // ---- the end on SIGTERM/SIGINT ----
    // From now on no box is shown (each is answered as its close box answers: No, Cancel, OK), and
    // the start-up, a state command or a daily run under way ends at its next step.
    void RequestTermination() { FTerminationRequested = true; }
    bool TerminationRequested() const;

    // ---- the three state commands (also the tray items and the restore question) ----
    void btnMonitorClick();
    void btnProtectClick();
    void btnStopClick();
    void StartLocalMonitoring();
    void ShowProtectLevel(int Level);
    bool CheckProtectionDirs();
    bool CheckWatchedDirs();
    void MonitorFileChange(TDirMonitor* Sender, TAction Action, const std::string& FileName);
    void MonitorDirChange(TDirMonitor* Sender, TAction Action, const std::string& FileName);
    void SaveMonitorItemsFile();
    void SaveConfigFile(bool NoNotify);
    void LoadMonitorLogFile();
    bool HasWatchedItem();

    // ---- engine timers and jobs ----
    void tmrReactTimer();
    void tmrSaveLogTimer();
    // The minute timer's status sweep (local mode, while protecting).
    void SweepStatus();
    void RunScheduledAutoProtect();
    void tmrEmailTimer();
    void tmrNoConfigFileTimer();
    QTimer tmrReact;
    QTimer tmrSaveLog;
    QTimer tmrEmail;
    QTimer tmrNoConfigFile;
    // Waits (serving the main-thread queue) until the mail jobs that run have ended; false on time-out.
    bool WaitForMailJobs(int TimeoutMs);

    // ---- service mode ----
    // The console pipe's request handler, on the pipe server's thread: a "SysMsg" line goes to
    // the main thread, which shows it as it came; anything else is answered empty.
    void ExecuteIPCRequest(const platform::TPipeMessage& Request, platform::TPipeMessage& Response);
    bool PipeServerActive() const { return FIPCServer && FIPCServer->Active(); }
    // The change-log page's refresh, before it shows the records again (TLogPageHost): service
    // mode reloads "Monitor.log" under the change-log lock; local mode keeps what is in memory.
    void BeforeLogRefresh();

    // ---- system messages and the updater ----
    // A WM_SYSMSG line: the time prefix, then line 0 of memoSysLog.
    void WMSysMsg(const std::string& Text);
    // A line shown as it comes (the service's lines), cut as ShownSysMsgLine says; the oldest
    // lines go past the page's bound.
    void InsertSysMsgLine(const std::string& Line);
    void btnClearClick();
    const std::deque<std::string>& SysMsgLines() const { return FSysMsgLines; }
    // g_ExePath + "TRHUpdate" with the switch; not waited for, the result not checked.
    void StartUpdater(const std::string& Switch);
    TWindowHandle WindowHandle() const { return FWindowHandle; }

    // ---- state the pages share ----
    bool ServiceMode() const { return FOptions.ServiceMode; }
    const std::string& ProgramDir() const { return FProgramDir; }
    // The services' boxes, none once the program is being terminated.
    IMessageBoxes& MessageBoxes() { return *FBoxes; }
    IFileDialogs* FileDialogs() { return FServices.FileDialogs; }
    TCriticalSection& CSChange() { return FCSChange; }
    TCriticalSection& CSTarnholdConfig() { return FCSTarnholdConfig; }
    TIgnoreFilters& Filters() { return FFilters; }
    TIgnoreSettings& TmpIgnoreSettings() { return *FTmpIgnoreSettings; }
    // SetMonitorItemsModified of the protected-directory page: the mark and the label.
    void SetMonitorItemsModified();
    // The ignore-rule page's mark and label.
    void SetNeedSaveIgnoreSettings(bool Value);
    // What ShowProtectLevel shows last (-1 none) and whether cbIgnoreAll is enabled.
    int ShownLevel() const { return FShownLevel; }
    bool IgnoreAllEnabled() const { return FIgnoreAllEnabled; }
    void SetIgnoreAllEnabled(bool Enabled);

    // What the pages share: their unsaved edits, which were filled already, the change-log page's place.
    bool FIsNeedSaveMonitorItems = false;
    bool FIsShowedFilterData = false;
    bool FIsShowedMonitorLog = false;
    int FNowLogEndIndex = -1;
    bool NeedSaveIgnoreSettings = false;

private:
    void LoadFiles();
    void StartPipeServer(std::string& Error);
    void OpenLogLock();
    void MoveUnreadableLogAside(const std::string& Message);
    void KeepUnloadedFileAside(const std::string& Path);
    void RemoveSaveLeftovers(const std::string& Path);
    void SaveMonitorLogFile();
    bool SaveMonitorGridFirst();
    bool HasWatchedItemOrSay();
    void EnterProtectLevel(TProtectLevel Level);
    void LocalStopSteps();
    void WaitForItemPasses();
    void DefaultSaveSystemConfig();
    bool FLogSaveFailing = false;  // the last save of the change log failed, and that was shown
    static void Call(const std::function<void()>& Hook) { if (Hook) Hook(); }

    TConsoleOptions FOptions;
    std::string FProgramDir;
    TConsoleServices FServices;
    std::unique_ptr<IMessageBoxes> FBoxes;
    bool FTerminationRequested = false;
    IConsoleView FNoView;
    IConsoleView* FView;

    TCriticalSection FCSChange;
    TCriticalSection FCSTarnholdConfig;
    TIgnoreFilters FFilters{FCSTarnholdConfig};
    TIsIgnoredChangeFunc FFileFilter;
    TIsIgnoredChangeFunc FDirFilter;
    std::unique_ptr<TTarnholdConfig> FConfig;
    std::unique_ptr<TIgnoreSettings> FTmpIgnoreSettings;
    std::unique_ptr<TMonitorItems> FMonitorItems;
    // Started by the minute timer while protecting; stopped before the items and filters go.
    TStatusSweep FStatusSweep;
    std::unique_ptr<TMonitorLog> FMonitorLog;

    TWindowHandle FWindowHandle = 0;
    std::deque<std::string> FSysMsgLines;
    size_t FSysMsgBytes = 0;  // of FSysMsgLines
    int FShownLevel = -1;
    bool FIgnoreAllEnabled = true;
    bool FCreated = false;
    bool FDestroyed = false;
    bool FInReactTick = false;
    // The first daily automatic-protection check of this run (a page save does not reset it).
    TDateTime FAutoProtectChecksSince = 0;
    std::vector<std::shared_ptr<TDoJobThread2>> FMailJobs;

    std::unique_ptr<platform::TPipeServer> FIPCServer;
    // Service mode's change-log lock, shared with the protection service.
    platform::TSharedFileLock FLogLock;
    std::string FLogLockError;  // why it could not be opened
    // The files that stood there at start and were not loaded: never saved over, kept aside first.
    std::vector<std::string> FUnloadedFiles;
    // Lines queued by the pipe server's thread find out whether the core still lives.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
