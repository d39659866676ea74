#pragma once
// The updater window's flow, without widgets: the switches, the countdown, the check, the
// question, the download with its progress, the ready and result pages, confirm and cancel. The
// window (gui/UpdateMain) feeds it its events and shows its state; tests drive it directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/HttpsClient.h"
#include "updater/uUpdateClass.h"

class TDownloadUpdateFileThread;
class TThread;

namespace updater {

class THttpsTransport;

// How a "/Silence" run ends: the check failed (its reason on stderr), nothing is new, or an
// update waits (one line naming its files on stdout).
constexpr int ExitNothingNew = 0;
constexpr int ExitCheckFailed = 1;
constexpr int ExitUpdateAvailable = 2;

struct TSilentResult {
    int Code = ExitNothingNew;
    std::string Out;  // one line for stdout, or ""
    std::string Err;  // one line for stderr, or ""
};
class TReplaceThread;

extern const char* const ApplicationTitle;
// The ready page's text once every file is staged.
constexpr const char* ReadyText = "更新檔案已下載完成，但尚未生效，請點按 [立即更新] \r\n\r\n按鍵套用設定。";
// The switches: "/AutoCheck" or "/UserCheck" as the first argument, "/Silence" anywhere on the
// command line (the program's own path included), all without regard to case.
struct TUpdateSwitches {
    bool AutoCheck = false;
    bool UserCheck = false;
    bool Silence = false;
    // Args as main receives them: the program first.
    static TUpdateSwitches Parse(const std::vector<std::string>& Args);
};

enum class TUpdatePage { tsAdvertise, tsDownload, tsReadyToUpdate };

// lblProgress during a transfer: "N bytes / SIZE bytes", or "N bytes" when the answer gave no size.
std::string ByteCountText(int64_t Done, int64_t Size);

// What the window shows, control by control.
struct TUpdateWindowState {
    TUpdatePage Page = TUpdatePage::tsAdvertise;
    std::string WelcomeHtml;          // WB
    std::string Desc;                 // lblDesc
    bool BottomVisible = true;        // pnlBottom
    bool TimerEnabled = false;        // tmrUpdate
    std::string TolStatus = "狀態:";                                // lblTolStatus
    std::string Downloading = "正在下載...";                        // Downloadlbl
    std::string Progress = "準備下載中...";                         // lblProgress
    int64_t ProgressMax = 100;                                        // pbProgress
    int64_t ProgressPosition = 0;
    std::string Complete = ReadyText;                                 // lblComplete
    std::string ConfirmCaption = "立即更新";                          // btnConfirmUpdate
    bool ConfirmEnabled = true;       // btnConfirmUpdate and cbStartMain: off while files are replaced
    std::string StartMainCaption = "更新完成後，啟動Tarnhold";         // cbStartMain
    bool StartMainChecked = true;
    bool StartMainVisible = true;
    bool Hidden = false;              // /Silence: never left on screen
};

// What the flow needs of its window.
class IUpdateWindow {
public:
    virtual ~IUpdateWindow() = default;
    // The state changed: show it.
    virtual void Refresh() = 0;
    // TfrmAskUpdateMsg, modal: true for "確定", false for "取消" or its close box.
    virtual bool AskUpdate() = 0;
    // An error box with Text, the application title as caption.
    virtual void ShowError(const std::string& Text) = 0;
    // Closes the window, which ends the updater; the window calls Closing() on its way.
    virtual void CloseWindow() = 0;
};

struct TUpdateEnvironment {
    std::string ExeDir;  // the program directory, with a trailing '/'
    THttpsSettings Https;
    std::function<uint64_t()> TickCount;                      // milliseconds
    std::function<void(int Ms)> Sleep;
    std::function<bool(const std::string& Path)> KillMainProgram;
    std::shared_ptr<IProcessRunner> Runner;                   // starts programs and services
    TServiceBounds ServiceBounds;                             // the waits for the service steps
    // The running system's parts; tests replace them.
    static TUpdateEnvironment System(const std::string& ExeDir);
};

class TUpdateFlow {
public:
    // The window's state before its first activation; nothing is fetched yet.
    TUpdateFlow(const TUpdateSwitches& Switches, TUpdateEnvironment Env, IUpdateWindow& Window);
    // Stops and waits for the threads, then lets the updater go.
    ~TUpdateFlow();
    TUpdateFlow(const TUpdateFlow&) = delete;
    TUpdateFlow& operator=(const TUpdateFlow&) = delete;

    const TUpdateWindowState& State() const { return FState; }
    const TUpdateSwitches& Switches() const { return FSwitches; }
    int TolCount() const { return FTolCount; }
    int NowCount() const { return FNowCount; }
    bool HasUpdate() const { return FHasUpdate; }
    bool CancelUpdating() const { return FCancelUpdating; }
    bool Ended() const { return FEnded; }
    // The description is being fetched (beside the window's thread).
    bool Checking() const { return FChecking; }
    // What a "/Silence" run reports when it ends.
    const TSilentResult& SilentResult() const { return FSilent; }
    TBrevikUpdater2* Updater() const { return FUpdater.get(); }

    // Window events.
    void FormActivate();
    void TimerTick();
    void ConfirmClicked();
    void CancelClicked();
    void StartMainClicked(bool Checked);
    // The window is asked to close (its close box): false while the replacement runs, which is
    // then asked to end; the window closes by itself once it has.
    bool CloseQuery();
    // The replacement runs beside the window.
    bool Replacing() const;
    // The window is closing (any way): the download stops and is waited for, serving the
    // main-thread queue meanwhile.
    void Closing();

private:
    void RunUpdateCheck();
    void CheckDone(const std::string& Text);
    void SetSilentResult(int Code, const std::string& Line);
    void ShowResultPage(const std::string& Text);
    void ShowReadyPage();
    void EndUpdater();
    void ReportError(const std::string& Text);
    void OnMessage(uint32_t Msg);
    void DownloadWorkBegin(TWorkMode Mode, int64_t Max);
    void DownloadWork(TWorkMode Mode, int64_t Count);
    void DownloadWorkEnd(TWorkMode Mode);
    void StopThreads();
    void Changed();
    void StartReplacement();
    void ReplacementDone(const std::string& Error);
    void FinishConfirm();

    TUpdateSwitches FSwitches;
    TUpdateEnvironment FEnv;
    IUpdateWindow& FWindow;
    TUpdateWindowState FState;
    int FTolCount = 0;
    int FNowCount = 0;
    uint64_t FBeg = 0;
    bool FActivated = false;
    bool FCancelUpdating = false;
    bool FHasUpdate = false;
    bool FEnded = false;
    bool FChecking = false;
    TSilentResult FSilent;
    uintptr_t FHandle = 0;
    TUpdateData FData;
    std::unique_ptr<TBrevikUpdater2> FUpdater;
    std::shared_ptr<TDownloadUpdateFileThread> FDownloadThread;
    std::shared_ptr<TThread> FWelcomeThread;
    std::shared_ptr<TThread> FCheckThread;
    std::shared_ptr<THttpsTransport> FTransport;
    // Who a result queued to the main thread (a check's, a replacement's) goes to; cleared when
    // the flow goes, so one that arrives after that is dropped.
    std::shared_ptr<TUpdateFlow*> FSelf;
    std::shared_ptr<TReplaceThread> FReplaceThread;
    bool FReplacing = false;
    bool FCloseWanted = false;  // the window was asked to close while the replacement ran
};

}  // namespace updater
