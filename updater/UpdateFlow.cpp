/*
 * Drives the updater window's flow on the main thread: a five-second countdown, a background fetch
 * of the update description, the version comparison, the download of new files and, after
 * confirmation, their installation on another thread. Worker threads report back through callbacks
 * that hold a shared pointer to the flow, which the destructor sets to null, so a late callback
 * does nothing. FState holds what the window shows, and each change is pushed with Changed. FEnded
 * lets every ending path close the window once, and FSilent keeps a silent run's exit code with
 * one output or error line.
 */
#include "updater/UpdateFlow.h"

#include <chrono>
#include <thread>

#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"
#include "foundation/Threads.h"
#include "platform/Text.h"
#include "updater/DownloadThread.h"
#include "updater/HttpsTransport.h"
#include "updater/UpdateMessages.h"

namespace updater {

const char* const ApplicationTitle = "Tarnhold 網站監控防護更新程式";

namespace {

const char* const kCountdownSuffix = " 秒後開始進行更新程序 ...";
const char* const kCheckStarts = "開始檢查更新 ...";
const char* const kUpToDate = "您已更新到最新版本 !";
const char* const kNoDescription = "無法取得更新資訊";
const char* const kCheckUnfinished = "檢查更新沒有完成";
const char* const kUpdateWaits = "有可用的更新: ";
const char* const kWelcomePage = "update_welcome.php";
constexpr int kCountdownMs = 5000;
const char* const kReplacingFiles = "正在更新檔案，請稍候 ...";
const char* const kEndingUpdate = "正在結束更新，請稍候 ...";

// Every byte up to and including a blank is trimmed at both ends, so a description of only breaks
// and blanks counts as empty.
std::string TrimBlanksAndControls(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// Case folding is ASCII-only; all other bytes must match exactly.
bool ContainsNoCase(const std::string& text, const std::string& what)
{
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return lower(text).find(lower(what)) != std::string::npos;
}

// Fetches the welcome page beside the main thread and hands it over synchronously, so that the
// owner's wait for this thread also delivers it (or drops it, once stopped).
class TWelcomeThread : public TThread {
public:
    TWelcomeThread(THttpsSettings Settings, std::string Url, std::function<void(const std::string&)> Done)
        : FSettings(std::move(Settings)), FUrl(std::move(Url)), FDone(std::move(Done))
    {
    }

protected:
    void Execute() override
    {
        std::string html;
        TTransferEvents events;
        // Terminate on this thread ends the transfer through this probe.
        events.Cancelled = [this] { return Terminated(); };
        const TTransferResult r = HttpsGetText(FSettings, FUrl, html, MaxTextBytes, events);
        if (!r.Ok) {
            if (!r.Cancelled) DebugOutput("(err)Welcome page " + FUrl + ": " + r.Error);
            return;
        }
        // The handover runs synchronously, so a WaitFor on this thread also waits for it; once the
        // thread is terminated, the page is dropped.
        Synchronize([&] {
            if (!Terminated()) FDone(html);
        });
    }

private:
    THttpsSettings FSettings;
    std::string FUrl;
    std::function<void(const std::string&)> FDone;
};

// Fetches the description beside the main thread and queues it for the flow: the window stays
// live meanwhile, and a close cancels the transfer.
class TCheckThread : public TThread {
public:
    TCheckThread(TBrevikUpdater2& Updater, std::shared_ptr<THttpsTransport> Transport,
                 std::function<void(const std::string&)> Done)
        : FUpdater(Updater), FTransport(std::move(Transport)), FDone(std::move(Done))
    {
    }

protected:
    void Execute() override
    {
        std::string text;
        try {
            // A failure is only logged and leaves text empty, which CheckDone handles as no
            // description.
            text = FUpdater.GetUpdateInfo();
        } catch (const std::exception& e) {
            DebugOutput(std::string("(err)GetUpdateInfo: ") + e.what());
        }
        if (Terminated()) return;
        // Copies of the callback and the text are queued, so they do not depend on this thread
        // object once it has ended.
        Queue([done = FDone, text] { done(text); });
    }
    void TerminateRequested() override
    {
        // The transport's cancel flag is never reset, so after this the updater's later transfers
        // fail as well.
        if (FTransport) FTransport->Cancel();
    }

private:
    TBrevikUpdater2& FUpdater;
    std::shared_ptr<THttpsTransport> FTransport;
    std::function<void(const std::string&)> FDone;
};

// One line: line breaks and other control characters become blanks.
std::string OneLine(std::string s)
{
    // Keeps a silent run's line on one line; e.g. "a\nb" becomes "a b".
    for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7F') c = ' ';
    return s;
}

}  // namespace

// Installs the staged files beside the window, so that it stays live while a service step takes
// its time; its end is queued to the main thread (a wait for this thread never deadlocks on it).
class TReplaceThread : public TThread {
public:
    TReplaceThread(TBrevikUpdater2& Updater, std::function<void(const std::string& Error)> Done)
        : FUpdater(Updater), FDone(std::move(Done))
    {
    }

protected:
    void Execute() override
    {
        std::string error;
        try {
            FUpdater.ReplaceNewFile();
        } catch (const std::exception& e) {
            error = e.what();
            // An exception with empty text still yields a non-empty error, because an empty one
            // means success to ReplacementDone.
            if (error.empty()) error = "無法安裝更新";
        }
        // Queued rather than synchronized, so a main thread waiting in StopThreads does not block
        // on it.
        Queue([done = FDone, error] { done(error); });
    }

private:
    TBrevikUpdater2& FUpdater;
    std::function<void(const std::string&)> FDone;
};

std::string ByteCountText(int64_t Done, int64_t Size)
{
    const std::string done = std::to_string(Done) + " bytes";
    // Without a known size only the count is shown: (1200, 0) gives "1200 bytes", and (1200, 4096)
    // gives "1200 bytes / 4096 bytes".
    return Size > 0 ? done + " / " + std::to_string(Size) + " bytes" : done;
}

TUpdateSwitches TUpdateSwitches::Parse(const std::vector<std::string>& Args)
{
    TUpdateSwitches s;
    // Only Args[1] is compared, case-insensitively, with /AutoCheck and /UserCheck, while /Silence
    // is searched in all arguments joined by blanks, even inside another argument.
    if (Args.size() > 1) {
        s.AutoCheck = platform::SameTextUtf8(Args[1], "/AutoCheck");
        s.UserCheck = platform::SameTextUtf8(Args[1], "/UserCheck");
    }
    std::string line;
    for (const auto& a : Args) line += (line.empty() ? "" : " ") + a;
    s.Silence = ContainsNoCase(line, "/Silence");
    return s;
}

TUpdateEnvironment TUpdateEnvironment::System(const std::string& ExeDir)
{
    TUpdateEnvironment e;
    e.ExeDir = ExeDir;
    // Uses milliseconds on the steady clock, so wall-clock changes do not disturb the countdown.
    e.TickCount = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    e.Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    e.KillMainProgram = [](const std::string& path) { return KillProcessByPath(path); };
    e.Runner = SystemProcessRunner();
    return e;
}

TUpdateFlow::TUpdateFlow(const TUpdateSwitches& Switches, TUpdateEnvironment Env, IUpdateWindow& Window)
    : FSwitches(Switches), FEnv(std::move(Env)), FWindow(Window)
{
    FState.Hidden = FSwitches.Silence;
    FHandle = AllocateUpdateWindow([this](uint32_t Msg) { OnMessage(Msg); });
    // Thread callbacks hold copies of this pointer and check it before calling into the flow.
    FSelf = std::make_shared<TUpdateFlow*>(this);
    // Until a check has ended, a silent run has nothing to report but that.
    SetSilentResult(ExitCheckFailed, kCheckUnfinished);
}

TUpdateFlow::~TUpdateFlow()
{
    // FEnded is set and the pointer cleared before StopThreads, so callbacks that still run during
    // the wait do nothing.
    FEnded = true;
    *FSelf = nullptr;
    StopThreads();
    ReleaseUpdateWindow(FHandle);
    // The updater is released only after the threads that use it have been waited for.
    FUpdater.reset();
}

void TUpdateFlow::Changed()
{
    FWindow.Refresh();
}

void TUpdateFlow::FormActivate()
{
    // Only the first activation builds the updater, the transport and the threads.
    if (FActivated) return;
    FActivated = true;
    const std::string& dir = FEnv.ExeDir;
    FUpdater = std::make_unique<TBrevikUpdater2>(dir, dir + StagingDirName, dir + BackupDirName, FEnv.Https.Host,
                                                 FEnv.Https.UpdatePath(), LocalVersionFileNameDefault,
                                                 UpdaterProgramFileName);
    // The transport is shared with the check thread so that its TerminateRequested can cancel the
    // updater's transfers.
    FTransport = std::make_shared<THttpsTransport>(FEnv.Https);
    FUpdater->SetTransport(FTransport);
    if (FEnv.Runner) FUpdater->SetProcessRunner(FEnv.Runner);
    FUpdater->SetServiceBounds(FEnv.ServiceBounds);
    SetUpDownloadThread(*FUpdater, FEnv.Https, FDownloadThread);

    auto welcome = std::make_shared<TWelcomeThread>(FEnv.Https, FEnv.Https.UpdatePath() + kWelcomePage,
                                                    [this](const std::string& html) {
                                                        FState.WelcomeHtml = html;
                                                        Changed();
                                                    });
    FWelcomeThread = welcome;
    welcome->Start();

    FData.CallFormHandle = FHandle;
    FState.TimerEnabled = true;
    FBeg = FEnv.TickCount();
    Changed();
}

void TUpdateFlow::TimerTick()
{
    if (!FState.TimerEnabled) return;
    const uint64_t elapsed = FEnv.TickCount() - FBeg;
    if (elapsed < static_cast<uint64_t>(kCountdownMs)) {
        // The countdown rounds up to whole seconds: with 1200 ms elapsed, 3800 ms are left and 4
        // is shown.
        const uint64_t left = (kCountdownMs - elapsed + 999) / 1000;
        FState.Desc = std::to_string(left) + kCountdownSuffix;
        Changed();
        return;
    }
    // The timer is disabled before the check, so later ticks return at once and the check starts
    // only once.
    FState.TimerEnabled = false;
    FState.Desc = kCheckStarts;
    Changed();
    RunUpdateCheck();
}

void TUpdateFlow::RunUpdateCheck()
{
    FState.BottomVisible = false;
    Changed();
    // These handlers are called for download progress and pass their updates to the main thread.
    FUpdater->SetIhWork([this](TWorkMode m, int64_t n) { DownloadWork(m, n); });
    FUpdater->SetIhWorkBeg([this](TWorkMode m, int64_t n) { DownloadWorkBegin(m, n); });
    FUpdater->SetIhWorkEnd([this](TWorkMode m) { DownloadWorkEnd(m); });
    FUpdater->SetRecordData(&FData);
    // The fetch runs beside the window; the rest of the check follows on this thread.
    FChecking = true;
    // The callback holds FSelf rather than this, so a check that ends after the flow is gone is
    // dropped.
    auto check = std::make_shared<TCheckThread>(*FUpdater, FTransport, [self = FSelf](const std::string& text) {
        if (TUpdateFlow* flow = *self) flow->CheckDone(text);
    });
    FCheckThread = check;
    check->Start();
}

void TUpdateFlow::CheckDone(const std::string& Text)
{
    FChecking = false;
    if (FEnded) return;
    FState.Desc.clear();
    Changed();
    try {
        const std::string& text = Text;
        // Empty text takes the updater's last message, or a default, as the reason; a user check
        // shows it on a page, and any other run ends.
        if (TrimBlanksAndControls(text).empty()) {
            std::string reason = FUpdater->GetLastMessage();
            if (reason.empty()) reason = kNoDescription;
            SetSilentResult(ExitCheckFailed, reason);
            if (FSwitches.UserCheck) {
                ShowResultPage(reason);
            } else {
                EndUpdater();
            }
            return;
        }
        FUpdater->ParseUpdateInfo(text);
        // What a killed installation left goes on every run that knows the folders.
        FUpdater->RemoveInstallLeftovers();
        FUpdater->GetLocalVersionList();
        FUpdater->CompareVersion();
        if (!FUpdater->HasNewVersion()) {
            SetSilentResult(ExitNothingNew, "");
            ShowResultPage(kUpToDate);
            return;
        }
        // A silent run lists each needed file by its first two '#' fields, joined by ", ", and
        // ends without asking.
        if (FSwitches.Silence) {
            std::string files;
            TStringList fields;
            for (const std::string& line : FUpdater->NeedUpdateList()) {
                SplitToList(fields, line, '#');
                files += (files.empty() ? "" : ", ") + (fields.Count() > 0 ? fields[0] : std::string()) + " " +
                         (fields.Count() > 1 ? fields[1] : std::string());
            }
            SetSilentResult(ExitUpdateAvailable, kUpdateWaits + files);
            EndUpdater();
            return;
        }
        // Declining ends the updater.
        if (!FWindow.AskUpdate()) {
            EndUpdater();
            return;
        }
        if (FEnded) return;  // the window was closed meanwhile
        FTolCount = FUpdater->GetTotalDownloadCount();
        FNowCount = 0;
        FHasUpdate = true;
        FState.Page = TUpdatePage::tsDownload;
        Changed();
        // The main program is stopped by its path before the download starts.
        FEnv.KillMainProgram(FEnv.ExeDir + MainProgramFileName);
        FUpdater->DownloadNewFile();
    } catch (const std::exception& e) {
        // Any exception in the check is recorded as a failed check for a silent run and then
        // reported.
        SetSilentResult(ExitCheckFailed, e.what());
        ReportError(e.what());
    }
}

void TUpdateFlow::SetSilentResult(int Code, const std::string& Line)
{
    FSilent.Code = Code;
    FSilent.Out.clear();
    FSilent.Err.clear();
    // ExitUpdateAvailable goes to Out, ExitNothingNew leaves both lines empty, and every other
    // code goes to Err.
    const std::string line = "TRHUpdate: " + OneLine(Line);
    if (Code == ExitUpdateAvailable) FSilent.Out = line;
    else if (Code != ExitNothingNew) FSilent.Err = line;
}

void TUpdateFlow::ShowResultPage(const std::string& Text)
{
    // Automatic and silent runs never show a result page; they end instead.
    if (FSwitches.AutoCheck || FSwitches.Silence) {
        EndUpdater();
        return;
    }
    FState.Complete = Text;
    FState.ConfirmCaption = "離開";
    FState.StartMainCaption = "啟動 Tarnhold";
    FState.StartMainChecked = false;
    // The option to start the main program is shown only when the user did not start the check.
    FState.StartMainVisible = !FSwitches.UserCheck;
    FState.Page = TUpdatePage::tsReadyToUpdate;
    Changed();
}

void TUpdateFlow::ShowReadyPage()
{
    // A default-constructed state supplies the designed texts, and starting the main program is
    // preselected.
    const TUpdateWindowState designed;
    FState.Complete = designed.Complete;
    FState.ConfirmCaption = designed.ConfirmCaption;
    FState.StartMainCaption = designed.StartMainCaption;
    FState.StartMainChecked = true;
    FState.StartMainVisible = true;
    FState.Page = TUpdatePage::tsReadyToUpdate;
    Changed();
}

void TUpdateFlow::ReportError(const std::string& Text)
{
    DebugOutput("(err)" + Text);
    // A silent run only logs the error and ends.
    if (FSwitches.Silence) {
        EndUpdater();
        return;
    }
    FWindow.ShowError(Text);
}

void TUpdateFlow::EndUpdater()
{
    // This guard makes CloseWindow run at most once.
    if (FEnded) return;
    FEnded = true;
    FState.TimerEnabled = false;
    FWindow.CloseWindow();
}

void TUpdateFlow::Closing()
{
    // Closing does not call CloseWindow, since the window is already closing.
    FEnded = true;
    FState.TimerEnabled = false;
    StopThreads();
}

void TUpdateFlow::StopThreads()
{
    // Each thread is terminated and then waited for in turn: check, download, welcome, replace;
    // one that was never created is skipped.
    for (std::shared_ptr<TThread> t : {FCheckThread, std::shared_ptr<TThread>(FDownloadThread), FWelcomeThread,
                                       std::shared_ptr<TThread>(FReplaceThread)}) {
        if (!t) continue;
        t->Terminate();
        t->WaitFor();
    }
}

void TUpdateFlow::OnMessage(uint32_t Msg)
{
    if (Msg == WM_DOWNLOAD_COMPLETE_ONE_FILE) {
        // Each message starts the next file, so FNowCount is the 1-based number of the file in
        // progress.
        ++FNowCount;
        FState.TolStatus = "共更新 " + std::to_string(FTolCount) + " 個檔案, 正在下載第 " + std::to_string(FNowCount) +
                           " 個檔案";
        // Each file from an empty bar, its name shown before any answer: one that is refused
        // (a 404) sends no begin.
        const TUpdateWindowState designed;
        FState.Downloading = "正在下載... " + platform::AnsiToUtf8(FData.DownloadingFileName);
        FState.Progress = designed.Progress;
        FState.ProgressMax = designed.ProgressMax;
        FState.ProgressPosition = 0;
        Changed();
    } else if (Msg == WM_DOWNLOAD_UPDATE_SUCCESS) {
        ShowReadyPage();
    } else if (Msg == WM_DOWNLOAD_FAILED) {
        // The error text comes from the download thread when there is one.
        FState.Progress = "下載失敗: " + (FDownloadThread ? FDownloadThread->LastError() : std::string());
        Changed();
    }
}

void TUpdateFlow::DownloadWorkBegin(TWorkMode Mode, int64_t Max)
{
    // Only read progress is shown; other modes are ignored.
    if (Mode != TWorkMode::wmRead) return;
    MainThread::Synchronize([&] {
        FState.ProgressMax = Max;
        FState.ProgressPosition = 0;
        FState.Downloading = "正在下載... " + platform::AnsiToUtf8(FData.DownloadingFileName);
        Changed();
    });
}

void TUpdateFlow::DownloadWork(TWorkMode Mode, int64_t Count)
{
    if (Mode != TWorkMode::wmRead) return;
    MainThread::Synchronize([&] {
        // ProgressMax was set by the begin handler; when it is zero, only the count is shown.
        FState.Progress = ByteCountText(Count, FState.ProgressMax);
        FState.ProgressPosition = Count;
        Changed();
    });
}

void TUpdateFlow::DownloadWorkEnd(TWorkMode Mode)
{
    if (Mode != TWorkMode::wmRead) return;
    MainThread::Synchronize([&] {
        FState.Progress = "完成中...";
        Changed();
    });
}

void TUpdateFlow::ConfirmClicked()
{
    // Clicks are ignored while installing and after the end.
    if (FReplacing || FEnded) return;
    if (FHasUpdate) {
        StartReplacement();
        return;
    }
    FinishConfirm();
}

void TUpdateFlow::StartReplacement()
{
    // The callback goes through FSelf, as for the check thread.
    auto thread = std::make_shared<TReplaceThread>(*FUpdater, [self = FSelf](const std::string& Error) {
        if (TUpdateFlow* flow = *self) flow->ReplacementDone(Error);
    });
    TReplaceThread* raw = thread.get();
    // The updater gets a probe that turns true once the replace thread is terminated; raw points
    // into the object that FReplaceThread keeps alive.
    FUpdater->SetReplaceCancelled([raw] { return raw->Terminated(); });
    FReplaceThread = thread;
    FReplacing = true;
    FState.ConfirmEnabled = false;
    FState.Complete = kReplacingFiles;
    Changed();
    try {
        thread->Start();
    } catch (const std::exception& e) {
        FReplacing = false;
        FState.ConfirmEnabled = true;
        FState.Complete = ReadyText;
        Changed();
        ReportError(e.what());
    }
}

void TUpdateFlow::ReplacementDone(const std::string& Error)
{
    // FReplacing is cleared even after the end, so a later close is no longer held back.
    FReplacing = false;
    if (FEnded) return;
    FState.ConfirmEnabled = true;
    FState.Complete = ReadyText;
    Changed();
    std::string error = Error;
    // The version file is saved only after a successful install, and a failure to save is reported
    // like an install error.
    if (error.empty()) {
        try {
            FUpdater->SaveVersionInfo(FEnv.ExeDir + LocalVersionFileNameDefault);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) {
        // The window stays on its page, so the confirmation can be repeated, unless it was closed.
        ReportError(error);
        // A close asked for during the install is carried out now.
        if (FCloseWanted) EndUpdater();
        return;
    }
    FinishConfirm();
}

void TUpdateFlow::FinishConfirm()
{
    // When starting the main program is checked, it is launched after a 500 ms pause.
    if (FState.StartMainChecked) {
        FEnv.Sleep(500);
        StartMainProgram(*FEnv.Runner, FEnv.ExeDir + MainProgramFileName);
    }
    EndUpdater();
}

void TUpdateFlow::CancelClicked()
{
    FCancelUpdating = true;
    // While installing, Cancel only asks the install to stop, and the window stays open.
    if (!CloseQuery()) return;
    EndUpdater();
}

void TUpdateFlow::StartMainClicked(bool Checked)
{
    FState.StartMainChecked = Checked;
}

bool TUpdateFlow::CloseQuery()
{
    // Closing is held back only while the install runs.
    if (!FReplacing) return true;
    if (!FCloseWanted) {
        // The step under way is ended (a service that was stopped is started again); the window
        // closes when the replacement has ended.
        FCloseWanted = true;
        // Terminate makes the updater's cancel probe return true.
        FReplaceThread->Terminate();
        FState.Complete = kEndingUpdate;
        Changed();
    }
    // While the install runs, each close is refused; a repeated one only waits.
    return false;
}

bool TUpdateFlow::Replacing() const
{
    return FReplacing;
}

}  // namespace updater
