#pragma once
// The protection confirmation with the first backup, without widgets: TfrmProtectQuery shows
// this flow's state and forwards its buttons and its close box here. The backup runs on the
// foundation's worker thread; the dialog closes only once that job has ended.

#include <atomic>
#include <memory>
#include <string>

#include "console/FirstBackup.h"

class TDoJobThread2;
class TMonitorItems;
class TTarnholdConfig;

namespace protectquerytext {
inline constexpr const char* Question = "是否確定切換為防護狀態 ?";
inline constexpr const char* DontBackup = "不用幫我備份防護目錄 (我已自行備份完畢)";
inline constexpr const char* BackupFailed = "備份資料發生錯誤!! 詳見系統訊息紀錄";
inline constexpr const char* Ok = "是";
inline constexpr const char* Cancel = "取消";
}  // namespace protectquerytext

// The dialog's controls as the flow drives them (main thread only).
class IProtectQueryView {
public:
    virtual ~IProtectQueryView() = default;
    virtual void SetLabel(const std::string& Text) = 0;
    // True: the progress bar in place of the check box (backing up); false: back to the question.
    virtual void ShowProgress(bool Visible) = 0;
    virtual void SetProgressRange(int Maximum) = 0;
    virtual void SetProgressPosition(int Position) = 0;
    virtual void EnableOK(bool Enabled) = 0;
    // The modal error box "備份資料發生錯誤!! 詳見系統訊息紀錄".
    virtual void ShowBackupError() = 0;
    // Ends the modal loop.
    virtual void CloseDialog() = 0;
};

class TProtectQueryFlow {
public:
    enum : int { mrNone = 0, mrProtect = 1, mrCancel = 2 };

    // Items and Config are the engine's live objects; the modal dialog keeps them from changing.
    TProtectQueryFlow(IProtectQueryView& View, TMonitorItems& Items, const TTarnholdConfig& Config);
    // Stops a job that still runs and waits for it, serving the main-thread queue.
    ~TProtectQueryFlow();
    TProtectQueryFlow(const TProtectQueryFlow&) = delete;
    TProtectQueryFlow& operator=(const TProtectQueryFlow&) = delete;

    int MyResult() const { return FMyResult; }
    void SetMyResult(int Value) { FMyResult = Value; }
    bool IsInBackup() const { return FIsInBackup.load(); }
    bool JobRunning() const { return FJobRunning; }

    void btnOKClick(bool DontBackup);
    void btnCancelClick();
    // The window's close box: true when the dialog may close now; while the job runs it is asked
    // to stop and the dialog closes once it has ended (MyResult stays as it is).
    bool CloseQuery();

private:
    class TProgress;
    void StartBackupJob();
    void StopJob();
    void BackupDone(TDoJobThread2* Worker);
    void JobEnded();
    void Close();

    IProtectQueryView& FView;
    TMonitorItems& FItems;
    const TTarnholdConfig& FConfig;
    std::shared_ptr<TDoJobThread2> djThread;
    int FMyResult = mrNone;
    std::atomic<bool> FIsInBackup{false};
    bool FJobRunning = false;
    bool FCloseWhenEnded = false;
    std::unique_ptr<TProgress> FProgress;
    TBackupOutcome FOutcome;
};
