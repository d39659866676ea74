/*
 * Drives the protect-confirmation dialog through an optional first backup run on a worker thread.
 * btnOKClick either closes at once with mrProtect or starts the job, which reports through
 * TProgress onto the main thread. When the job ends, AfterDoJobProc sets the result and
 * BeforeExitProc clears FJobRunning and closes the dialog if a close was asked for. Cancel and the
 * close box stop the job and defer the close until JobEnded, while the worker still uses this
 * object.
 */
#include "console/ProtectQueryFlow.h"

#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/TarnholdConfig.h"
#include "foundation/MainThread.h"
#include "foundation/uDoJobThread.h"

// The job's reports, handed to the main thread. Progress positions are coalesced: at most one
// update waits in the queue, and it shows the latest position when it runs.
class TProtectQueryFlow::TProgress : public IBackupProgress {
public:
    explicit TProgress(TProtectQueryFlow& Flow) : FFlow(Flow) {}

    void BeginItem(const std::string& WatchName) override
    {
        MainThread::Synchronize([&] {
            FFlow.FView.SetLabel(BackingUpText(WatchName));
            FFlow.FView.SetProgressPosition(0);
        });
    }
    void SetRange(int FileCount) override
    {
        // Reset before the range is shown, so a pending queued update cannot show the previous
        // item's position on the new bar.
        FPosition.store(0);
        MainThread::Synchronize([&] { FFlow.FView.SetProgressRange(FileCount); });
    }
    void SetPosition(int Position) override
    {
        FPosition.store(Position);
        // exchange returns the old flag: when an update is already queued, only the stored
        // position changes and that update shows it. E.g. positions 3, 4 and 5 arriving before the
        // main thread runs give one update showing 5.
        if (FUpdatePending.exchange(true)) return;
        MainThread::Queue([this] {
            // Cleared before the position is loaded, so a SetPosition arriving after the load
            // queues a fresh update instead of being lost.
            FUpdatePending.store(false);
            FFlow.FView.SetProgressPosition(FPosition.load());
        });
    }
    void ItemDone(TMonitorItem* Item) override
    {
        MainThread::Synchronize([&] {
            TMonitorItems& items = FFlow.FItems;
            // The flag is set only if Item is still one of the list's entries.
            for (int i = 0; i < items.Count(); ++i)
                if (items.Item(i) == Item) Item->SetIsBackup(true);
        });
    }
    void ItemLost(TMonitorItem* Item) override
    {
        MainThread::Synchronize([&] {
            TMonitorItems& items = FFlow.FItems;
            for (int i = 0; i < items.Count(); ++i)
                if (items.Item(i) == Item) Item->SetIsBackup(false);
        });
    }
    void Failed() override
    {
        MainThread::Synchronize([&] { FFlow.FView.ShowBackupError(); });
    }

private:
    TProtectQueryFlow& FFlow;
    std::atomic<int> FPosition{0};
    std::atomic<bool> FUpdatePending{false};
};

TProtectQueryFlow::TProtectQueryFlow(IProtectQueryView& View, TMonitorItems& Items, const TTarnholdConfig& Config)
    : FView(View), FItems(Items), FConfig(Config)
{
}

TProtectQueryFlow::~TProtectQueryFlow()
{
    // Waits for the worker because the job's procs capture this object and FProgress.
    if (djThread) {
        StopJob();
        djThread->WaitFor();
    }
}

void TProtectQueryFlow::btnOKClick(bool DontBackup)
{
    // A click while the job runs is ignored.
    if (FJobRunning) return;
    if (DontBackup) {
        // Skipping the backup clears every item's flag and closes at once with mrProtect.
        FItems.SetAllBackupFlagTo(false);
        FMyResult = mrProtect;
        Close();
        return;
    }
    FView.EnableOK(false);
    // A directory the job backs up keeps its flag until its old backup is no longer whole: a job
    // that fails or is stopped keeps the old one.
    for (int i = 0; i < FItems.Count(); ++i)
        if (TMonitorItem* item = FItems.Item(i); item && !item->IsWatching()) item->SetIsBackup(false);
    // OK stays disabled from here on; only closing ends the dialog.
    StartBackupJob();
}

void TProtectQueryFlow::StopJob()
{
    if (!FJobRunning) return;
    djThread->Terminate();  // BackupDone will not run
    FIsInBackup.store(false);
}

void TProtectQueryFlow::btnCancelClick()
{
    if (FJobRunning) {
        StopJob();
        // The question comes back at once even though the worker may still be finishing.
        FView.ShowProgress(false);
    }
    FMyResult = mrCancel;
    Close();
}

bool TProtectQueryFlow::CloseQuery()
{
    // While the job runs the close is refused; JobEnded closes the dialog later through
    // FCloseWhenEnded.
    if (!FJobRunning) return true;
    StopJob();
    FCloseWhenEnded = true;
    return false;
}

void TProtectQueryFlow::Close()
{
    if (FJobRunning) {
        FCloseWhenEnded = true;
        return;
    }
    FView.CloseDialog();
}

void TProtectQueryFlow::StartBackupJob()
{
    // What the job reads is copied here, on the main thread.
    auto plan = std::make_shared<TBackupPlan>();
    plan->BackupPath = FConfig.BackupPath();
    plan->QuarantinePath = FConfig.QuarantinePath();
    // The worker gets its own copy of the ignore rules instead of reading the configuration's.
    auto rules = std::make_shared<TIgnoreSettings>();
    rules->CopyFrom(FConfig.IgnoreSettings(), true);
    plan->Ignore = rules;
    for (int i = 0; i < FItems.Count(); ++i) {
        TMonitorItem* item = FItems.Item(i);
        if (!item) continue;
        // Each entry keeps the item pointer for ItemDone and ItemLost, plus its name, path and
        // watching flag as they are now.
        plan->Items.push_back({item, item->WatchName(), item->WatchPath(), item->IsWatching()});
        plan->ProtectedDirs.push_back(item->WatchPath());
    }
    // Replaced only here, and a new job starts only when none runs, so the worker's reference
    // stays valid.
    FProgress = std::make_unique<TProgress>(*this);

    djThread = TDoJobThread2::Create(true);
    djThread->DoJobProc = [this, plan](TDoJobThread2* Worker, void*) {
        // FOutcome is written on the worker and read by BackupDone.
        FOutcome = RunFirstBackup(*plan, FIsInBackup, *FProgress);
        if (FOutcome.Kind == TBackupOutcome::Failed) {
            Worker->LastErrorCode = FOutcome.ErrorCode;
            Worker->LastErrorMessage = FOutcome.ErrorMessage;
        }
    };
    djThread->AfterDoJobProc = [this](TDoJobThread2* Worker, void*) { BackupDone(Worker); };
    djThread->BeforeExitProc = [this](TDoJobThread2*, void*) { JobEnded(); };
    FView.ShowProgress(true);
    FView.SetProgressPosition(0);
    // The flags are set before Start, so JobEnded's reset cannot be overwritten by a job that ends
    // quickly.
    FIsInBackup.store(true);
    FJobRunning = true;
    djThread->Start();
}

void TProtectQueryFlow::BackupDone(TDoJobThread2* Worker)
{
    // A failure with error code 0 still fails.
    if (Worker->LastErrorCode == 0 && FOutcome.Kind == TBackupOutcome::Done) FMyResult = mrProtect;
    FIsInBackup.store(false);
    // A finished job closes the dialog once it has ended, whatever the result.
    FCloseWhenEnded = true;
}

void TProtectQueryFlow::JobEnded()
{
    FJobRunning = false;
    FIsInBackup.store(false);
    // Reset so that a later job does not close the dialog on its own.
    if (FCloseWhenEnded) {
        FCloseWhenEnded = false;
        FView.CloseDialog();
    }
}
