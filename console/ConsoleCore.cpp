#include "console/ConsoleCore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "console/ConsoleJobs.h"
#include "console/ServiceRequests.h"
#include "console/SystemDefaults.h"
#include "engine/ChangeCapture.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/StopSteps.h"
#include "engine/SysMsg.h"
#include "foundation/Classes.h"
#include "foundation/DebugLog.h"
#include "foundation/FileUtils.h"
#include "foundation/MainThread.h"
#include "foundation/uDoJobThread.h"
#include "platform/Text.h"

const char* const cApplicationTitle = "Tarnhold 網站監控防護系統";
const char* const cUnsavedMark = "未儲存";
const char* const cSysMsgCutMark = " …(cut from ";

namespace {

// The syslog ident of the console's ReportEventLog entries.
constexpr const char* cEventLogSource = "Tarnhold";

bool FileExists(const std::string& Path)
{
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Path)
{
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Something stands under the name, readable or not (a link to nowhere, a folder, a file of
// mode 000); only "no such file" is missing.
bool Present(const std::string& Path)
{
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Only a regular file is read as settings: a folder cannot be one, and a FIFO would hang the start.
void CheckRegularFile(const std::string& Path)
{
    struct stat st {};
    const int error = ::stat(Path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error) throw EFOpenError("Cannot open file \"" + Path + "\". " + SysErrorMessage(error), error);
    if (!S_ISREG(st.st_mode)) throw EFOpenError("Cannot open file \"" + Path + "\". Not a regular file", EINVAL);
}

// Renames Path to Path + "." + the time (+ "-N" when taken); false with the reason when it cannot.
bool MoveAside(const std::string& Path, std::string& Aside, std::string& Error)
{
    const std::string stamp = FormatDateTime("yyyymmddhhnnss", Now());
    for (int n = 0; n < 100; ++n) {
        Aside = Path + "." + stamp + (n ? "-" + std::to_string(n) : std::string());
        try {
            RenameFileIO(Path, Aside);
            Error.clear();
            return true;
        } catch (const EInOutError& e) {
            Error = e.Message();
            if (e.ErrorCode != EEXIST) break;
        }
    }
    return false;
}

// The administrator's boxes; once the program is being terminated none is shown.
class TEndingBoxes : public IMessageBoxes {
public:
    TEndingBoxes(IMessageBoxes* Boxes, std::function<bool()> Ending) : FBoxes(Boxes), FEnding(std::move(Ending)) {}
    TModalResult MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) override
    {
        if (FBoxes && !FEnding()) return FBoxes->MessageDlg(Text, Type, Buttons);
        return Buttons == TMsgDlgButtons::mbYesNo     ? TModalResult::mrNo
               : Buttons == TMsgDlgButtons::mbOKCancel ? TModalResult::mrCancel
                                                         : TModalResult::mrOK;
    }

private:
    IMessageBoxes* FBoxes;
    std::function<bool()> FEnding;
};

}  // namespace

std::string ShownSysMsgLine(const std::string& Line)
{
    if (Line.size() <= cSysMsgLineMaxBytes) return Line;
    const std::string tail = cSysMsgCutMark + std::to_string(Line.size()) + " bytes)";
    size_t keep = cSysMsgLineMaxBytes - tail.size();
    // Not inside a character: back over at most three continuation bytes.
    for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(Line[keep]) & 0xC0) == 0x80; ++i) --keep;
    return Line.substr(0, keep) + tail;
}

TConsoleCore::TConsoleCore(TConsoleOptions Options, TConsoleServices Services, IConsoleView* View)
    : FOptions(std::move(Options)),
      FProgramDir(IncludeTrailingPathDelimiter(FOptions.ProgramDir)),
      FServices(Services),
      FBoxes(std::make_unique<TEndingBoxes>(Services.MessageBoxes, [this] { return TerminationRequested(); })),
      FView(View ? View : &FNoView)
{
    FFileFilter = FFilters.FileChangeFilter();
    FDirFilter = FFilters.DirChangeFilter();
    tmrReact.setObjectName("tmrReact");
    tmrSaveLog.setObjectName("tmrSaveLog");
    tmrEmail.setObjectName("tmrEmail");
    tmrNoConfigFile.setObjectName("tmrNoConfigFile");
    tmrSaveLog.setInterval(60000);
    tmrEmail.setInterval(60000);
    tmrNoConfigFile.setInterval(1000);
    QObject::connect(&tmrReact, &QTimer::timeout, &tmrReact, [this] { RunGuarded([this] { tmrReactTimer(); }); });
    QObject::connect(&tmrSaveLog, &QTimer::timeout, &tmrSaveLog, [this] { RunGuarded([this] { tmrSaveLogTimer(); }); });
    QObject::connect(&tmrSaveLog, &QTimer::timeout, &tmrSaveLog, [this] { RunGuarded([this] { SweepStatus(); }); });
    QObject::connect(&tmrEmail, &QTimer::timeout, &tmrEmail, [this] { RunGuarded([this] { tmrEmailTimer(); }); });
    QObject::connect(&tmrNoConfigFile, &QTimer::timeout, &tmrNoConfigFile,
                     [this] { RunGuarded([this] { tmrNoConfigFileTimer(); }); });
}

TConsoleCore::~TConsoleCore()
{
    if (!FDestroyed) FormDestroy();
}

void TConsoleCore::RunGuarded(const std::function<void()>& Fn)
{
    // One operation waits for the protection service within one bound, however many requests it makes.
    TServiceWaitScope serviceWait;
    try {
        Fn();
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)") + e.what());
        MessageBoxes().Error(e.what());
    } catch (...) {
        // Nothing may leave an event handler into the Qt loop.
        DebugOutput("(err)Unknown exception");
        MessageBoxes().Error("Unknown exception");
    }
}

bool TConsoleCore::TerminationRequested() const
{
    return FTerminationRequested || (FOptions.TerminationSignalled && FOptions.TerminationSignalled());
}

// ---- the window's life ----

void TConsoleCore::FormCreate()
{
    if (FCreated) return;
    FCreated = true;
    // Every date and time text of ours is written with its own explicit format
    // ("yyyy-mm-dd hh:nn:ss"); nothing depends on the regional settings.
    g_LogToPipe = false;
    // The console pipe server, both modes; a failure is told once the window can show it.
    std::string pipeError;
    StartPipeServer(pipeError);
    g_ExePath = FProgramDir;
    g_ProtectLevel = plNone;
    NeedSaveIgnoreSettings = false;
    FView->SetIgnoreSettingsSaveTip("");
    g_ConfigFile = g_ExePath + "Tarnhold.cfg";
    g_MonitorDataFile = g_ExePath + "MonitorData.dat";
    g_MonitorLogFile = g_ExePath + "Monitor.log";
    FView->SetTrayIconVisible(false);
    ShowProtectLevel(plNone);
    g_HasNewAlert = false;
    FWindowHandle = AllocateWindow([this](uint32_t Msg, uintptr_t, intptr_t LParam) {
        if (Msg == WM_SYSMSG && LParam) {
            const auto* d = reinterpret_cast<const TSysMsgData*>(LParam);
            WMSysMsg(d->Text ? d->Text : "");
        }
    });
    g_MainHandle = FWindowHandle;
    FSysMsgLines.clear();
    FSysMsgBytes = 0;
    FView->SysMsgCleared();
    if (!pipeError.empty()) WriteSysMsg(pipeError, cLogUser);
    FIsShowedFilterData = false;
    FIsNeedSaveMonitorItems = false;
    FIsShowedMonitorLog = false;
    FNowLogEndIndex = -1;
    FView->SetMonitorItemSaveStatus("");
    FView->ShowVersionLabels();
    if (ServiceMode()) OpenLogLock();
    FConfig = std::make_unique<TTarnholdConfig>();
    g_Config = FConfig.get();
    FTmpIgnoreSettings = std::make_unique<TIgnoreSettings>();
    FMonitorItems = std::make_unique<TMonitorItems>();
    g_MonitorItems = FMonitorItems.get();
    FMonitorLog = std::make_unique<TMonitorLog>();
    g_MonitorLog = FMonitorLog.get();
    // An exception leaves FormCreate here; the window still opens.
    LoadFiles();
    FTmpIgnoreSettings->CopyFrom(FConfig->IgnoreSettings(), true);
    Call(Hooks.ShowMonitorItems);
    // A signal ends the start here and after each step below: the program then closes.
    if (TerminationRequested()) return;
    if (FileExists(g_ConfigFile)) {
        Call(Hooks.OpenOverviewPage);
        const TProtectLevel saved = FConfig->ProtectLevel();
        if (!ServiceMode()) {
            if (saved != plNone) {
                const std::string q = "Tarnhold 之前為" + ProtectLevelToText(saved) + "狀態，是否回復該狀態?";
                const TModalResult answer = MessageBoxes().Confirm(q, TMsgDlgButtons::mbYesNo);
                // Closed under a signal, the box gives no answer of the administrator's.
                if (TerminationRequested()) return;
                if (answer == TModalResult::mrYes) {
                    if (saved == plLog)
                        btnMonitorClick();
                    else if (saved == plReverse)
                        btnProtectClick();
                } else {
                    FConfig->SetProtectLevel(plNone);
                    SaveConfigFile(false);
                }
            }
        } else {
            // Service mode: the saved state is taken as the protection service's.
            ShowProtectLevel(saved);
            g_ProtectLevel = saved;
        }
    } else {
        Call(Hooks.OpenSysConfigPage);
        tmrNoConfigFile.start();
    }
    if (!TerminationRequested()) StartUpdater(cUpdaterAutoCheck);
}

void TConsoleCore::LoadFiles()
{
    // A file that stands there and is not loaded is never saved over: what is in memory then is
    // defaults, not the administrator's settings (KeepUnloadedFileAside). In service mode the
    // log is the service's, and the console never writes it.
    FUnloadedFiles.clear();
    for (const std::string& f : {g_ConfigFile, g_MonitorDataFile}) {
        RemoveSaveLeftovers(f);
        if (Present(f)) FUnloadedFiles.push_back(f);
    }
    if (!ServiceMode()) RemoveSaveLeftovers(g_MonitorLogFile);
    if (!ServiceMode() && Present(g_MonitorLogFile)) FUnloadedFiles.push_back(g_MonitorLogFile);

    std::string loading;
    const auto loadSettings = [&](const std::string& Path, const std::function<void()>& Load) {
        loading = Path;
        if (!Present(Path)) return;
        try {
            CheckRegularFile(Path);
            Load();
        } catch (const std::exception& e) {
            WriteSysMsg("(err)" + Path + " cannot be read: " + e.what() +
                            "; it is not saved over, and the first save keeps it aside",
                        cLogUser);
            throw Exception(std::string(e.what()) + "\r\n" + "無法讀取 " + Path + "。此檔不會被覆寫，儲存時會先將它改名保存。");
        }
        std::erase(FUnloadedFiles, Path);
    };
    try {
        loadSettings(g_ConfigFile, [this] { FConfig->LoadFromFile(g_ConfigFile); });
        loadSettings(g_MonitorDataFile, [this] { FMonitorItems->LoadFromFile(g_MonitorDataFile); });
        loading = g_MonitorLogFile;
        struct stat st {};
        if (::lstat(g_MonitorLogFile.c_str(), &st) == 0) {
            try {
                LoadMonitorLogFile();
            } catch (const std::exception& e) {
                // In service mode the file is the service's, and the console never writes it.
                if (!ServiceMode()) {
                    MoveUnreadableLogAside(e.what());
                } else {
                    WriteSysMsg("(err)" + g_MonitorLogFile + " cannot be read: " + e.what(), cLogUser);
                    MessageBoxes().Error(e.what());
                }
            }
        }
        std::erase(FUnloadedFiles, g_MonitorLogFile);
    } catch (...) {
        // The start ends here: the files it did not get to are not loaded either.
        auto it = std::find(FUnloadedFiles.begin(), FUnloadedFiles.end(), loading);
        for (it = it == FUnloadedFiles.end() ? it : it + 1; it != FUnloadedFiles.end(); ++it)
            WriteSysMsg("(err)" + *it + " was not loaded: the start stopped at an unreadable file; it is not saved "
                                        "over, and the first save keeps it aside",
                        cLogUser);
        throw;
    }
}

// Before the first save over a file that stood there at start and was not loaded.
void TConsoleCore::KeepUnloadedFileAside(const std::string& Path)
{
    const auto it = std::find(FUnloadedFiles.begin(), FUnloadedFiles.end(), Path);
    if (it == FUnloadedFiles.end()) return;
    if (!Present(Path)) {
        FUnloadedFiles.erase(it);
        return;
    }
    std::string aside, error;
    if (!MoveAside(Path, aside, error)) {
        WriteSysMsg("(err)" + Path + " was not saved: it was not loaded at start and keeping it aside failed: " + error,
                    cLogUser);
        throw Exception("無法將 " + Path + " 改名保存，未儲存: " + error);
    }
    FUnloadedFiles.erase(it);
    WriteSysMsg("(act)" + Path + " was not loaded at start; it is kept as " + aside + " before it is saved", cLogUser);
}

// A save that was killed leaves its temporary file, for the log a copy of the whole log.
void TConsoleCore::RemoveSaveLeftovers(const std::string& Path)
{
    for (const std::string& left : RemoveAtomicWriteLeftovers(Path))
        WriteSysMsg("(act)" + left + " removed: an unfinished save of " + Path + " left it", cLogUser);
}

void TConsoleCore::StartPipeServer(std::string& Error)
{
    auto alive = FAlive;
    FIPCServer = std::make_unique<platform::TPipeServer>(
        cConsolePipeName,
        [this](const platform::TPipeMessage& Request, platform::TPipeMessage& Response) {
            ExecuteIPCRequest(Request, Response);
        });
    FIPCServer->SetOnError([alive, this](const std::string& Text) {
        MainThread::Queue([alive, this, Text] {
            if (*alive) WriteSysMsg("(err)" + Text, cLogUser);
        });
    });
    try {
        FIPCServer->Start();
    } catch (const std::exception& e) {
        FIPCServer.reset();
        Error = std::string("(err)The console pipe cannot be served, the protection service's messages will not "
                            "arrive: ") +
                e.what();
    }
}

void TConsoleCore::ExecuteIPCRequest(const platform::TPipeMessage& Request, platform::TPipeMessage& Response)
{
    Response.Clear();
    if (!platform::SameTextUtf8(platform::AnsiToUtf8(Request.ReadString("Command")), "SysMsg")) return;
    // Cut here already, so a flood of long lines waits in the queue at the page's size.
    std::string line = ShownSysMsgLine(platform::AnsiToUtf8(Request.ReadString("Msg")));
    auto alive = FAlive;
    MainThread::Queue([this, alive, line = std::move(line)] {
        if (*alive) InsertSysMsgLine(line);
    });
}

void TConsoleCore::BeforeLogRefresh()
{
    if (ServiceMode()) LoadMonitorLogFile();
}

void TConsoleCore::OpenLogLock()
{
    const std::string dir = ServiceEndpoint().Dir;
    int error = 0;
    if (FLogLock.Open(dir, cLogLockName, &error)) return;
    FLogLockError = "the change-log lock " + IncludeTrailingPathDelimiter(dir) + cLogLockName +
                    " cannot be opened: " + SysErrorMessage(error);
    WriteSysMsg("(err)" + FLogLockError, cLogUser);
}

// An unreadable "Monitor.log" would be overwritten by the next save with the few new records:
// it is kept beside under a dated name, and the console goes on with an empty log.
void TConsoleCore::MoveUnreadableLogAside(const std::string& Message)
{
    std::string aside;
    std::string renameError;
    if (!MoveAside(g_MonitorLogFile, aside, renameError)) {
        // Nothing could be kept aside: stop here, as a failed load does, and say why.
        WriteSysMsg("(err)" + g_MonitorLogFile + " cannot be read: " + Message + "; moving it aside failed: " +
                        renameError,
                    cLogUser);
        throw Exception(Message + "\r\n" + "無法將監控紀錄檔改名保存: " + renameError);
    }
    WriteSysMsg("(err)" + g_MonitorLogFile + " cannot be read: " + Message + "; it is kept as " + aside +
                    " and the change log starts empty",
                cLogUser);
    MessageBoxes().Error(Message + "\r\n" + "無法讀取的監控紀錄檔已改名保存為 " + aside + "，監控紀錄將重新開始。");
}

void TConsoleCore::FormShow()
{
    if (!FConfig) return;
    CheckProtectionDirs();
}

bool TConsoleCore::FormCloseQuery()
{
    const char* q = ServiceMode() ? "關閉 Tarnhold 設定視窗?" : "關閉 Tarnhold 將不再監控與防護，是否確定關閉?";
    return MessageBoxes().Confirm(q, TMsgDlgButtons::mbYesNo) == TModalResult::mrYes;
}

void TConsoleCore::FormDestroy()
{
    if (FDestroyed) return;
    FDestroyed = true;
    tmrNoConfigFile.stop();
    if (FConfig) {
        RunGuarded([this] { tmrSaveLogTimer(); });
        // The saved state is not changed.
        if (!ServiceMode()) RunGuarded([this] { LocalStopSteps(); });
    }
    if (FIPCServer) {
        FIPCServer->Stop();
        FIPCServer.reset();
    }
    *FAlive = false;
    tmrReact.stop();
    tmrSaveLog.stop();
    tmrEmail.stop();
    // A mail job holds only copies, but it should not be cut off in the middle of a send.
    WaitForMailJobs(5000);
    // The sweep reads the items' lists and the filters' rules.
    FStatusSweep.Stop();
    // The protected directories first: freeing one joins its passes, which write into the
    // change log and read the configuration.
    g_MonitorItems = nullptr;
    FMonitorItems.reset();
    // A pass that a stop left to end on its own still writes into the change log.
    JoinLatePasses();
    g_Config = nullptr;
    FConfig.reset();
    FTmpIgnoreSettings.reset();
    g_MonitorLog = nullptr;
    FMonitorLog.reset();
    FLogLock.Close();
    if (FWindowHandle) {
        if (g_MainHandle == FWindowHandle) g_MainHandle = 0;
        DeallocateWindow(FWindowHandle);
        FWindowHandle = 0;
    }
}

// ---- the state commands ----

bool TConsoleCore::HasWatchedItem()
{
    if (Hooks.HasWatchedItem) return Hooks.HasWatchedItem();
    for (int i = 0; i < FMonitorItems->Count(); ++i)
        if (FMonitorItems->Item(i)->IsWatching()) return true;
    return false;
}

void TConsoleCore::btnMonitorClick()
{
    if (g_ProtectLevel == plLog) return;
    if (!FileExists(g_ConfigFile)) {
        MessageBoxes().Information("請先設定系統資訊");
        return;
    }
    Call(Hooks.EndMonitorGridEdit);
    if (!SaveMonitorGridFirst() || !HasWatchedItemOrSay()) return;
    if (!CheckWatchedDirs() || TerminationRequested()) return;
    EnterProtectLevel(plLog);
}

// The unsaved directory grid is saved before a switch: false when the administrator cancels.
bool TConsoleCore::SaveMonitorGridFirst()
{
    if (!FIsNeedSaveMonitorItems) return true;
    if (MessageBoxes().Confirm("Tarnhold 需先儲存您的防護目錄設定，是否繼續 ?", TMsgDlgButtons::mbOKCancel) !=
        TModalResult::mrOK)
        return false;
    if (Hooks.MonitorItemSaveClick)
        Hooks.MonitorItemSaveClick();
    else
        SaveMonitorItemsFile();
    return true;
}

bool TConsoleCore::HasWatchedItemOrSay()
{
    if (HasWatchedItem()) return true;
    MessageBoxes().Information("請先設定或勾選監控防護目錄");
    return false;
}

// The engine starts (local mode) or the service is told, then the new state is saved and shown.
void TConsoleCore::EnterProtectLevel(TProtectLevel Level)
{
    if (!ServiceMode())
        StartLocalMonitoring();
    else
        SendProtectLevelChange(Level);  // cannot connect: the exception ends the command in an error box
    // The state is reached: the lamps show it even when the reload after the save fails.
    g_ProtectLevel = Level;
    FConfig->SetProtectLevel(Level);
    ShowProtectLevel(Level);
    if (Level == plReverse) SetIgnoreAllEnabled(false);
    Call(Hooks.FocusMonitorGridCheckColumn);
    SaveConfigFile(false);
}

void TConsoleCore::btnProtectClick()
{
    if (g_ProtectLevel == plReverse) return;
    if (!FileExists(g_ConfigFile)) {
        MessageBoxes().Information("請先設定系統資訊");
        return;
    }
    Call(Hooks.EndMonitorGridEdit);
    if (NeedSaveIgnoreSettings) {
        if (MessageBoxes().Confirm("Tarnhold 需先儲存您的檔案過濾設定，是否繼續 ?", TMsgDlgButtons::mbOKCancel) !=
            TModalResult::mrOK)
            return;
        Call(Hooks.SaveIgnoreSettingsClick);
    }
    if (!SaveMonitorGridFirst() || !HasWatchedItemOrSay()) return;
    if (!CheckProtectionDirs() || TerminationRequested()) return;
    const int result = Hooks.ProtectQuery ? Hooks.ProtectQuery() : 0;
    if (result != 1 || TerminationRequested()) return;
    // Coming from monitoring, the items are replaced below: no pass of an old one may still run.
    if (!ServiceMode() && g_ProtectLevel == plLog) WaitForItemPasses();
    Call(Hooks.ShowMonitorItems);
    if (Hooks.SaveMonitorGrid)
        Hooks.SaveMonitorGrid();
    else
        SaveMonitorItemsFile();
    EnterProtectLevel(plReverse);
}

void TConsoleCore::btnStopClick()
{
    if (!ServiceMode()) {
        LocalStopSteps();
    } else {
        try {
            SendProtectLevelChange(plNone);
        } catch (const std::exception&) {
            if (MessageBoxes().Confirm("連接防護控制器失敗，是否停止監控/防護？", TMsgDlgButtons::mbYesNo) ==
                TModalResult::mrYes) {
                g_ProtectLevel = plNone;
                FConfig->SetProtectLevel(plNone);
                SaveConfigFile(true);
                ShowProtectLevel(plNone);
                SetIgnoreAllEnabled(true);
                tmrSaveLogTimer();
            }
            return;
        }
    }
    // Stopped: shown before the save, whose reload may fail.
    g_ProtectLevel = plNone;
    FConfig->SetProtectLevel(plNone);
    ShowProtectLevel(plNone);
    SetIgnoreAllEnabled(true);
    SaveConfigFile(false);
    tmrSaveLogTimer();
}

void TConsoleCore::LocalStopSteps()
{
    tmrReact.stop();
    tmrSaveLog.stop();
    tmrEmail.stop();
    FStatusSweep.Stop();
    if (!FMonitorItems) return;
    for (int i = 0; i < FMonitorItems->Count(); ++i) {
        TMonitorItem* mi = FMonitorItems->Item(i);
        if (!mi->IsWatching()) continue;
        EndItemPasses(mi);
        WriteSysMsg("(act)Stop monitor and protect - " + mi->WatchName(), cLogUser);
        try {
            mi->StopMonitor();
        } catch (const std::exception&) {
            ReportEventLog(cEventLogSource, "Stop Monitor \"" + mi->WatchPath() + "\" Fail", EVENTLOG_ERROR_TYPE);
        }
    }
}

void TConsoleCore::WaitForItemPasses()
{
    for (int i = 0; i < FMonitorItems->Count(); ++i) {
        TMonitorItem* mi = FMonitorItems->Item(i);
        if (!mi->IsWatching()) continue;
        mi->NotReversingEvent().WaitForServing(1000);
        mi->NotDirReversingEvent().WaitForServing(1000);
    }
}

void TConsoleCore::StartLocalMonitoring()
{
    for (int i = 0; i < FMonitorItems->Count(); ++i) {
        TMonitorItem* mi = FMonitorItems->Item(i);
        if (!mi->IsWatching()) continue;
        WriteSysMsg("(act)Start monitor/protect - " + mi->WatchName(), cLogUser);
        try {
            mi->StartMonitor(
                [this](TDirMonitor* Sender, TAction Action, const std::string& FileName) {
                    MonitorFileChange(Sender, Action, FileName);
                },
                [this](TDirMonitor* Sender, TAction Action, const std::string& FileName) {
                    MonitorDirChange(Sender, Action, FileName);
                });
        } catch (const std::exception&) {
            ReportEventLog(cEventLogSource, "Monitor Directory \"" + mi->WatchPath() + "\" Fail", EVENTLOG_ERROR_TYPE);
        }
    }
    tmrReact.setInterval(FConfig->ReactTime());
    tmrReact.start();
    tmrSaveLog.start();
    tmrEmail.start();
}

void TConsoleCore::ShowProtectLevel(int Level)
{
    FShownLevel = Level >= plNone && Level <= plReverse ? Level : -1;
    FView->ShowProtectLevel(FShownLevel);
}

void TConsoleCore::SetIgnoreAllEnabled(bool Enabled)
{
    FIgnoreAllEnabled = Enabled;
    FView->SetIgnoreAllEnabled(Enabled);
}

bool TConsoleCore::CheckProtectionDirs()
{
    const std::string& q = FConfig->QuarantinePath();
    if (!DirectoryExists(q)) {
        MessageBoxes().Information("隔離目錄 " + q + " 不存在");
        return false;
    }
    return CheckWatchedDirs();
}

bool TConsoleCore::CheckWatchedDirs()
{
    for (int i = 0; i < FMonitorItems->Count(); ++i) {
        TMonitorItem* mi = FMonitorItems->Item(i);
        if (mi->IsWatching() && !DirectoryExists(mi->WatchPath())) {
            MessageBoxes().Information("監控防護目錄不存在: " + mi->WatchPath());
            return false;
        }
    }
    return true;
}

void TConsoleCore::MonitorFileChange(TDirMonitor* Sender, TAction Action, const std::string& FileName)
{
    OnFileChange(Sender, Action, FileName, FCSChange, FFileFilter);
}

void TConsoleCore::MonitorDirChange(TDirMonitor* Sender, TAction Action, const std::string& FileName)
{
    OnDirChange(Sender, Action, FileName, FCSChange, FDirFilter);
}

void TConsoleCore::SaveMonitorItemsFile()
{
    KeepUnloadedFileAside(g_MonitorDataFile);
    RemoveSaveLeftovers(g_MonitorDataFile);
    FMonitorItems->SaveToFile(g_MonitorDataFile);
    FIsNeedSaveMonitorItems = false;
    FView->SetMonitorItemSaveStatus("");
    if (ServiceMode()) SendLoadMonitorDirDataFile();
}

void TConsoleCore::SaveConfigFile(bool NoNotify)
{
    KeepUnloadedFileAside(g_ConfigFile);
    RemoveSaveLeftovers(g_ConfigFile);
    FConfig->SaveToFile(g_ConfigFile);
    if (ServiceMode() && !NoNotify) SendLoadTarnholdConfig();
}

void TConsoleCore::LoadMonitorLogFile()
{
    struct stat st {};
    if (!ServiceMode()) {
        if (::lstat(g_MonitorLogFile.c_str(), &st) == 0) FMonitorLog->LoadFromFile(g_MonitorLogFile);
        return;
    }
    // The service writes the file under the lock; a wait that runs out loads nothing.
    const int waitMs = ServiceEndpoint().LogLockWaitMs;
    int error = 0;
    if (!FLogLock.IsOpen()) {
        WriteSysMsg("(err)" + g_MonitorLogFile + " was not loaded: " + FLogLockError, cLogUser);
        return;
    }
    if (!FLogLock.Acquire(waitMs, &error)) {
        if (error == ETIMEDOUT)
            WriteSysMsg("(err)" + g_MonitorLogFile + " was not loaded: the protection service kept the change-log "
                            "lock for more than " + std::to_string(waitMs) + " ms",
                        cLogUser);
        else
            WriteSysMsg("(err)" + g_MonitorLogFile + " was not loaded: the change-log lock cannot be taken: " +
                            SysErrorMessage(error),
                        cLogUser);
        return;
    }
    try {
        if (::lstat(g_MonitorLogFile.c_str(), &st) == 0) FMonitorLog->LoadFromFile(g_MonitorLogFile);
    } catch (...) {
        FLogLock.Release();
        throw;
    }
    FLogLock.Release();
}

void TConsoleCore::SetMonitorItemsModified()
{
    FIsNeedSaveMonitorItems = true;
    FView->SetMonitorItemSaveStatus(cUnsavedMark);
}

void TConsoleCore::SetNeedSaveIgnoreSettings(bool Value)
{
    NeedSaveIgnoreSettings = Value;
    FView->SetIgnoreSettingsSaveTip(Value ? cUnsavedMark : "");
}

// ---- timers and jobs ----

void TConsoleCore::tmrReactTimer()
{
    // The change lock is re-entrant: a tick that a wait inside ProcessAll let through would
    // take it again, so a tick under way is skipped as a busy lock is.
    if (FInReactTick || !FMonitorItems) return;
    if (!FCSChange.TryEnter()) return;
    FInReactTick = true;
    WriteSysMsg("Enter CS For ProcessAll", cLogDebug);
    try {
        FMonitorItems->ProcessAll();
    } catch (...) {
        FInReactTick = false;
        FCSChange.Leave();
        WriteSysMsg("Leave CS After ProcessAll", cLogDebug);
        throw;
    }
    FInReactTick = false;
    FCSChange.Leave();
    WriteSysMsg("Leave CS After ProcessAll", cLogDebug);
}

void TConsoleCore::tmrSaveLogTimer()
{
    // Service mode: "Monitor.log" and the daily automatic protection are the service's; the
    // console's ticks (at Stop, at the end) would write the file outside its lock.
    if (!FMonitorLog || ServiceMode()) return;
    if (FMonitorLog->IsEdit()) SaveMonitorLogFile();
    if (g_ProtectLevel == plReverse) RunScheduledAutoProtect();
}

void TConsoleCore::SweepStatus()
{
    // Service mode: the service watches, and sweeps, its trees.
    if (!FMonitorItems || ServiceMode()) return;
    FStatusSweep.Start(*FMonitorItems, FFileFilter, FDirFilter);
}

// Saved every minute: a disk that stays full gets one box, not one a minute, and every failure
// its line on the system-message page.
void TConsoleCore::SaveMonitorLogFile()
{
    WriteSysMsg("(act)auto save monitor log", cLogUser);
    try {
        KeepUnloadedFileAside(g_MonitorLogFile);
        RemoveSaveLeftovers(g_MonitorLogFile);
        FMonitorLog->SaveToFile(g_MonitorLogFile);
    } catch (const std::exception& e) {
        WriteSysMsg(std::string("(err)") + e.what(), cLogUser);
        if (FLogSaveFailing) return;
        FLogSaveFailing = true;
        MessageBoxes().Error(e.what());
        return;
    }
    if (FLogSaveFailing) WriteSysMsg("(act)" + g_MonitorLogFile + " is saved again", cLogUser);
    FLogSaveFailing = false;
}

void TConsoleCore::RunScheduledAutoProtect()
{
    TIgnoreSettings& rules = FConfig->IgnoreSettings();
    for (int i = 0; i < rules.Count(); ++i) {
        // An error box below runs a loop of its own, in which Stop may be pressed or the program
        // be ended: the rest of the run waits for the next tick while protecting.
        if (g_ProtectLevel != plReverse || TerminationRequested()) return;
        TIgnoreSettingItem* rule = rules.Items(i);
        if (!rule->AutoProtectNewFile()) continue;
        const TDateTime now = Now();
        if (FAutoProtectChecksSince == 0) FAutoProtectChecksSince = now;
        if (!rule->IsAutoProtectDue(now, FAutoProtectChecksSince)) continue;
        const std::string dirName = rule->DirName();
        WriteSysMsg("(act)Auto protect new files in Dir=" + dirName, cLogUser);
        rule->SetAutoProtectExecuteDttm(now);

        TAutoProtectJobData data;
        data.DirName = dirName;
        data.BackupPath = FConfig->BackupPath();
        if (TMonitorItem* mi = FMonitorItems->FindItemByWatchSubDir(dirName)) {
            data.HasItem = true;
            data.WatchPath = mi->WatchPath();
            data.WatchName = mi->WatchName();
            data.IsWatching = mi->IsWatching();
        }
        std::shared_ptr<TDoJobThread2> job = TDoJobThread2::Create(true);
        job->Data = &data;
        job->DoJobProc = AutoProtectNewFilesJob;
        job->Start();
        // Serves the main-thread queue (log lines, watcher hand-overs), never the Qt loop.
        job->WaitFor();
        job.reset();
        // Nothing of the rule is touched after the box (a save of the rule page may replace it).
        if (data.ShowErrorBox) MessageBoxes().Error(cAutoProtectErrorText);
        WriteSysMsg("(act)Finished of auto protect new files in Dir=" + dirName, cLogUser);
    }
}

void TConsoleCore::tmrEmailTimer()
{
    if (!FConfig->MailSettings().IsSendNotify()) return;
    // Cleared as the records are taken: a change from now on is in them or sets it for the next
    // mail, however long this one takes to send.
    if (!g_HasNewAlert.exchange(false)) return;
    WriteSysMsg("(act)send alert mail", cLogUser);
    auto data = std::make_shared<TAlertMailJobData>();
    data->Mail = FConfig->MailSettings();
    FMonitorLog->GetLog(data->Records, 0, 14, std::floor(Now()) - 1);
    std::shared_ptr<TDoJobThread2> job = TDoJobThread2::Create(true);
    job->DoJobProc = [data](TDoJobThread2* Thread, void*) { SendAlertMailJob(Thread, data.get()); };
    std::erase_if(FMailJobs, [](const std::shared_ptr<TDoJobThread2>& j) { return j->Finished(); });
    FMailJobs.push_back(job);
    job->Start();
}

bool TConsoleCore::WaitForMailJobs(int TimeoutMs)
{
    const bool done = MainThread::ServeUntil(
        [this] {
            for (const auto& j : FMailJobs)
                if (!j->Finished()) return false;
            return true;
        },
        TimeoutMs);
    std::erase_if(FMailJobs, [](const std::shared_ptr<TDoJobThread2>& j) { return j->Finished(); });
    return done;
}

void TConsoleCore::tmrNoConfigFileTimer()
{
    tmrNoConfigFile.stop();
    if (FileExists(g_ConfigFile)) return;
    MessageBoxes().Information("此為系統預設防護設定值，您也可以依您的實際需要修改儲存。");
    if (Hooks.SaveSystemConfigClick)
        Hooks.SaveSystemConfigClick();
    else
        DefaultSaveSystemConfig();
}

void TConsoleCore::DefaultSaveSystemConfig()
{
    FillDefaultSystemConfig(*FConfig, g_ExePath);
    SaveConfigFile(false);
}

// ---- system messages and the updater ----

void TConsoleCore::WMSysMsg(const std::string& Text)
{
    InsertSysMsgLine(FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " " + Text);
}

void TConsoleCore::InsertSysMsgLine(const std::string& Line)
{
    std::string shown = ShownSysMsgLine(Line);
    FSysMsgBytes += shown.size();
    FSysMsgLines.push_front(std::move(shown));
    FView->SysMsgInserted(FSysMsgLines.front());
    size_t dropped = 0;
    while (FSysMsgBytes > cSysMsgPageMaxBytes && FSysMsgLines.size() > 1) {
        FSysMsgBytes -= FSysMsgLines.back().size();
        FSysMsgLines.pop_back();
        ++dropped;
    }
    if (dropped) FView->SysMsgOldestRemoved();
}

void TConsoleCore::btnClearClick()
{
    FSysMsgLines.clear();
    FSysMsgBytes = 0;
    FView->SysMsgCleared();
}

void TConsoleCore::StartUpdater(const std::string& Switch)
{
    if (FServices.Launcher) FServices.Launcher->StartDetached(g_ExePath + cUpdaterProgram, {Switch});
}
