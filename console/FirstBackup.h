#pragma once
// The first backup before protection: every watched protected directory is copied afresh into
// BackupPath/WatchName. Runs on a worker thread from values taken on the main thread.
//
// The protected trees may hold what an attacker planted: only regular files are copied, no link
// is followed (a linked file or directory is left out, never pulled in), and the old backup
// directory is replaced only when it is BackupPath plus one safe name, overlaps no protected
// directory and the backup path does not overlap the quarantine path.
//
// The trees are live sites: an entry that is gone when its turn comes is not in the backup, one
// that is no longer a regular file or folder is left out with a line naming it, and a file that
// changed while it was copied is copied once more. None of these ends the job. The new backup of a
// directory is built beside the old one (in the stage folder of engine/BackupDirAttrs.h) and takes
// its place, folder record and all, only once it is whole: a job that fails or is stopped keeps the
// old one. Where the backup path lacks the room for both, the old one is deleted first, as told in
// a line before.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TIgnoreSettings;
class TMonitorItem;

struct TBackupItem {
    TMonitorItem* Item = nullptr;  // only handed back to the main thread, never touched here
    std::string WatchName;
    std::string WatchPath;
    bool IsWatching = false;
};

struct TBackupPlan {
    std::string BackupPath;
    std::string QuarantinePath;
    std::vector<TBackupItem> Items;
    std::vector<std::string> ProtectedDirs;           // every item's WatchPath, watched or not
    std::shared_ptr<const TIgnoreSettings> Ignore;    // a copy of the rules (may be null: no rules)
};

// What the job reports on its way; every call comes from the worker thread.
class IBackupProgress {
public:
    virtual ~IBackupProgress() = default;
    virtual void BeginItem(const std::string& WatchName) = 0;
    virtual void SetRange(int FileCount) = 0;
    virtual void SetPosition(int Position) = 0;
    // A directory is backed up completely.
    virtual void ItemDone(TMonitorItem* Item) = 0;
    // A directory has no whole backup (any more): it had none, or its old one is about to be deleted.
    virtual void ItemLost(TMonitorItem* Item) = 0;
    // The job failed; waits until the administrator closed the error box.
    virtual void Failed() = 0;
};

struct TBackupOutcome {
    enum TKind { Done, Stopped, Failed } Kind = Done;
    int ErrorCode = 0;  // never 0 when Failed
    std::string ErrorMessage;
};

// "正在備份監控名稱: " + WatchName + " 的資料"
std::string BackingUpText(const std::string& WatchName);

// Runs the backup. Running is read before every file and between chunks of a large file; once it
// is false the job ends. Errors (of reading, of the backup side) are logged as level-1 "(err)"
// lines, reported by Failed, and end the job.
TBackupOutcome RunFirstBackup(const TBackupPlan& Plan, const std::atomic<bool>& Running, IBackupProgress& Progress);

// The reason this backup directory must not be deleted and refilled, or "" when it may: it would
// take a protected tree or quarantined copies with it.
std::string BackupDirRefusal(const std::string& BackupPath, const std::string& WatchName,
                             const std::vector<std::string>& ProtectedDirs, const std::string& QuarantinePath);
