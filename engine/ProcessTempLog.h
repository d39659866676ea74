#pragma once
// The processing passes: a worker thread walks one protected directory's pending changes from the
// newest down to the oldest, writes one change-log record for each and, while protecting, undoes
// it from the backup tree. The file and the directory variant supply the undoing.
//
// A pass works only from what it was started with (a copy of the configuration, the item, the
// state at its start), so a reloaded configuration or list never reaches it. Every change on disk
// is a name beneath its tree's root (the protected directory, BackupPath/WatchName,
// QuarantinePath/WatchName) and never follows a link.

#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/BackupDirAttrs.h"
#include "engine/MonitorItems.h"
#include "engine/PendingChange.h"
#include "engine/ProtectedFileOps.h"
#include "engine/QuarantineSpace.h"
#include "engine/Verdict.h"
#include "platform/BeneathFs.h"

// A place a pass works on: its text, as records, log lines and the reversing lists carry it, and
// the same place as a name beneath its tree's root.
struct TPassPath {
    std::string Full;
    platform::TBeneathPath At;
};

// The reason a configuration must not be processed: a backup or quarantine root that lies inside
// a protected directory or holds one (a restore would then write into the tree it watches, or a
// quarantine copy would land where an attacker can read it). Empty when the roots are sound.
std::string PassRootsConflict(const std::string& BackupPath, const std::string& QuarantinePath,
                              const std::vector<std::string>& ProtectedDirs);
// Whether Root and Dir overlap: one is the other or lies inside it, at a component boundary,
// judged on the literal paths and on the paths resolved through links.
bool RootOverlapsDir(const std::string& Root, const std::string& Dir);

// A file's name in the quarantine tree: Name + "." + Stamp, its file-name part shortened (at a
// character boundary) where the whole would not fit in one name of the file system; the record
// keeps the full original path.
constexpr size_t cNameMax = 255;
std::string QuarantineName(const std::string& Name, const std::string& Stamp);

// A rename-old half whose new half never came is taken for a removal after this long.
constexpr uint32_t cRenameHalfWaitMs = 1000;
// A file pass walks again over the lines that came while it walked (so they do not wait for the
// next tick), at most this many walks in all.
constexpr int cPassWalks = 4;
// A restore that failed is tried again after this long, twice as long after each further
// failure, at most cRetryMaxMs.
constexpr uint32_t cRetryFirstMs = 1000;
constexpr uint32_t cRetryMaxMs = 64000;

class TProcessTempLogThread : public TThread, public TObject {
public:
    // ProtectedDirs: every protected directory at the start, for the check of the roots.
    TProcessTempLogThread(const TPassSettings& Settings, std::vector<std::string> ProtectedDirs);
    ~TProcessTempLogThread() override;

    virtual const char* ClassName() const = 0;

    // The line before a rename-new line at Index, and the old full path when that line is its
    // rename-old half.
    struct TRenameOld {
        int Index = -1;
        std::string Name;  // old full path; empty when there is no old half
        TPendingChange Line;
    };
    TRenameOld FindRenameOldName(int Index);

    // Whether the rename-old line at Index has waited long enough for its new half, which is
    // nowhere in the list.
    bool RenameHalfGivenUp(int Index, const TPendingChange& Line);
    // The name to undo a rename to: OldName, or, when the backup lacks it and it was itself the
    // new name of a rename undone lately, the earliest name of that chain that the backup has;
    // empty when the chain began with an addition that a pass has taken away.
    std::string RenameOrigin(const std::string& OldName);

    // The places of one pending line.
    TPassPath FullPathOf(const TPendingChange& Line) const;
    TPassPath BackupPathOf(const std::string& Name) const;
    // Name + "." + the time stamp "yyyymmddhhnnsszzz" of now (LaterMs milliseconds on).
    TPassPath QuarantinePathOf(const std::string& Name, int LaterMs = 0) const;
    // The backup of the old name beside the new one: NewName's folder, then OldName's file name.
    TPassPath OldBackupPathOf(const std::string& NewName, const std::string& OldName) const;
    TPassPath MarkerPath() const;

protected:
    void Execute() override;
    // A stopped pass waits out no retry pause and makes no further attempt.
    void TerminateRequested() override { FRetryStop.Stop(); }

    // What stands at a path and at its backup, read without following a link.
    struct TBothStatus {
        struct stat Now {}, Was {};
        int NowError = 0;
        platform::TEntryKind NowKind = platform::TEntryKind::Missing, WasKind = platform::TEntryKind::Missing;
    };
    // One line's path as observed: where it is, what stands there and in the backup, and the case
    // the verdict is decided on.
    struct TSeen {
        TPassPath Full, Backup;
        TBothStatus Both;
        TCase Case;
    };
    virtual bool ItemExists(const platform::TBeneathPath& Path) = 0;
    virtual void AddReversingItem(const std::string& Path) = 0;
    // The steps of a verdict: ReverseAddItem takes away what the backup lacks, ReverseRemoveAndModifyItem
    // puts back what it has (content, or only mode and owner).
    virtual int ReverseAddItem(const TSeen& S, const TVerdict& V, std::string& Desc) = 0;
    virtual int ReverseRemoveAndModifyItem(const TSeen& S, const TVerdict& V, std::string& Desc) = 0;
    virtual int ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                  const TPassPath& OldBackupPath, std::string& Desc) = 0;
    virtual void FinishReverse(const TPassPath& MarkerPath) = 0;
    // A folder whose restore failed came right at its retry: its entries are put back too.
    virtual void RefillFolder(const TPassPath&, const TPassPath&) {}
    // The item's event that this kind of pass holds reset while it runs.
    virtual TEvent& PassEvent() = 0;

    // The item's lists and events; the pass holds them, so they outlive a freed item.
    TMonitorItemState& State() const { return *FState; }
    const std::string& WatchName() const { return FWatchName; }
    const std::string& WatchPath() const { return FWatchPath; }
    // Where the tree lies (a link given as WatchPath resolved): every change is beneath it.
    const std::string& WatchRoot() const { return FWatchRoot; }
    bool Folders() const { return FKind == TPassKind::Folders; }
    // Tells the item what a step leaves at Path, before the entry gets the name: Made is the new
    // entry's own status; without it the step leaves nothing there. IsDir: the entry is of that
    // kind (the pass's own kind when not given).
    void Leave(const TPassPath& Path, const struct stat* Made);
    void LeaveOfKind(bool IsDir, const TPassPath& Path, const struct stat* Made);
    // Notes that a step changed Path (the pass ends by checking it) and, where it put an entry
    // there, that the entry has its name now. Returns Result.
    int AfterStep(int Result, const TPassPath& Path, bool Present);
    void Landed(const TPassPath& Path);
    void Handled(const TPassPath& Path);
    static TBothStatus StatBoth(const TPassPath& Full, const TPassPath& Backup);
    // Observe and decide: the case of one line, and its verdict (the content read where it decides).
    TSeen Observe(const TPendingChange& Line);
    TCase CaseOf(TPassKind Kind, const TPendingChange& Line, const TSeen& S);
    TVerdict Judge(TSeen& S);
    // Carries a verdict out: the result of its step (1 where there is none).
    int Carry(const TVerdict& V, const TSeen& S, std::string& Desc);
    // Quarantines Path (a regular file) under QuarantinePath as a copy; Desc tells where.
    bool QuarantineCopy(const TPassPath& Path, const TPassPath& QuarantinePath, std::string& Desc);
    // The pass's copies into the quarantine, made while there is room for them.
    TQuarantineSpace& QuarantineSpace() { return FQuarantineSpace; }
    TPendingList& TempLog() const { return *FTempLog; }
    const TTarnholdConfig& Config() const { return *FTarnholdConfig; }
    TProtectLevel ProtectLevel() const { return FProtectLevel; }
    int ErrorRetry() const;
    std::string BackupRoot() const;
    std::string QuarantineRoot() const;
    // The item's quarantine folder itself, on the pass's kept descriptors.
    platform::TBeneathPath QuarantineTop() const;
    // Passes a retrying operation's result on, keeping its error for the record of the line.
    int KeepError(int Result, const TForceInfo& Info);
    void NoteError(int Error)
    {
        if (Error && !FLineError) FLineError = Error;
    }
    int LineError() const { return FLineError; }
    // A retry is being handled: its failed attempts are not logged one by one.
    bool Quiet() const { return FQuiet; }
    // A line of the pass's own about Rel (it has no addresses), and its place in a pending list.
    TPendingChange OwnLine(const std::string& Rel, int Action, TLineOrigin Origin) const;
    void Queue(bool IsDir, TPendingChange Line);
    // The backup's folder record, read when the pass first needs it.
    const TBackupDirAttrs& FolderRecord();
    // Whether the marker could not be made (Error, from CSMakeMarker); a name someone else's
    // entry holds is then looked at by the next pass.
    bool MarkerTaken(int Error, const TPassPath& MarkerPath);

private:
    void ProcessLines();
    // One line: observed, decided, carried out and recorded. Prelude: false when the line is done.
    void HandleLine(int Index, TPendingChange& Line);
    bool Prelude(TPendingChange& Line);
    void HandlePath(TPendingChange& Line);
    void HandleRename(TPendingChange& Line, const TRenameOld& Old);
    int UndoRename(const TPendingChange& Line, const TRenameOld& Old, std::string& Desc);
    std::string WithError(std::string Desc, int Status) const;
    // A change the capture showed as an echo, or a look that found one, is told as the capture tells.
    void TellChange(TPendingChange& Line);
    // Opens the tree's root as the folder the item's watch started on (a removed root is made
    // again, as a folder of the pass's own): false, after one "(err)" line and one record naming
    // the root, when its path leads elsewhere. The pass then does nothing there, and its lines go.
    bool OpenTreeRoot();
    void RootLost(int Error);
    void WriteRecord(const TPendingChange& Line, const std::string& AlterResource, int Status, const std::string& Desc);
    // Handled lines go in sweeps: removing each one alone would hold the item's lock, which the
    // capture needs for every change, for a move of every line queued after it.
    void RemoveLine(uint64_t Id);
    // A line below the walk (the old half of a rename) handled with the current one.
    void RemoveLineBelow(uint64_t Id);
    void FlushRemovals();
    // After a walk of a file pass: whether file lines came meanwhile and no directory line did;
    // the next walk is then set up to take them.
    bool LinesCameMeanwhile();
    // Whether the line at Index could be read: false once the list was emptied (the console stopped).
    bool LineAt(int Index, TPendingChange& Line);
    // Notes the identities of the lines the pass starts with.
    void IndexLines();

    TNotifyEvent FBeforeComplete;
    TProtectLevel FProtectLevel;
    TPendingList* FTempLog;
    TMonitorLog* FMonitorLog;
    std::shared_ptr<const TTarnholdConfig> FTarnholdConfig;
    std::shared_ptr<TMonitorItemState> FState;
    std::string FWatchName;
    std::string FWatchPath;
    std::string FWatchRoot;
    int FBeginProcessIndex;
    std::string FIsDirLog;
    TPassKind FKind = TPassKind::Files;
    std::vector<std::string> FProtectedDirs;
    int FRecordCount = 0;
    TRetryStop FRetryStop;
    // The paths the lines changed, compared with the backup once the pass is done.
    std::vector<TPassPath> FHandledPaths;
    std::vector<std::pair<uint64_t, uint64_t>> FLinked;  // device and inode
    std::unordered_set<std::string> FFailed[2];          // paths whose restore failed, waiting for a retry
    std::unordered_set<std::string> FRecordedPaths;      // a path gets one record a pass
    int FWaitingError = 0;                               // why the retry of the line's path failed last
    bool FQuiet = false;                                 // a retry is handled: failures tell a new reason only
    // Compares every handled path with the backup; what differs is looked at again by the next pass.
    void CheckHandled();
    void LookAtOtherNames();
    bool StandsAsLeft(const TPassPath& Path);
    // What a record of the line is, by where the line came from.
    void Recorded(TPendingChange& Line, const TVerdict& V, const std::string& Resource, const std::string& ResourceRel, int Status,
                  const std::string& Desc);
    // The directories of the three trees, opened once for the pass.
    std::unique_ptr<platform::TBeneathDirs> FWebDirs, FBackupDirs, FQuarantineDirs;
    int FLineError = 0;  // why the line's undoing failed, when an operation said so
    // A folder on the line's way was moved meanwhile: nothing more was done, the line stays for
    // the next pass.
    bool FKeepLine = false;
    std::optional<TBackupDirAttrs> FFolderRecord;
    TQuarantineSpace FQuarantineSpace;
    std::vector<uint64_t> FHandled;
    std::vector<uint64_t> FHandledBelow;
    std::unordered_set<uint64_t> FHandledIds;
    std::vector<uint64_t> FLineIds;  // by index, at the start
    int FCurrentIndex = -1;          // the line being handled
    uint64_t FCurrentId = 0;
};

class TProcessFileTempLogThread : public TProcessTempLogThread {
public:
    using TProcessTempLogThread::TProcessTempLogThread;
    const char* ClassName() const override { return "TProcessFileTempLogThread"; }

protected:
    bool ItemExists(const platform::TBeneathPath& Path) override;
    void AddReversingItem(const std::string& Path) override;
    // The same entered Times over, in one hold of the item's lock.
    void AddReversingItems(const std::string& Path, int Times);
    int ReverseAddItem(const TSeen& S, const TVerdict& V, std::string& Desc) override;
    int ReverseRemoveAndModifyItem(const TSeen& S, const TVerdict& V, std::string& Desc) override;
    int ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath, const TPassPath& OldBackupPath,
                          std::string& Desc) override;
    void FinishReverse(const TPassPath& MarkerPath) override;
    TEvent& PassEvent() override { return State().NotReversingEvent; }

private:
    // Takes the current file into the quarantine tree; Desc tells where, or that it failed. When
    // the file is to go from the tree anyway (MayMove) and both trees share a file system, it is
    // moved there, else copied.
    //
    // With RestoreFrom, the backup's copy may take the file's place in the same step as the file
    // leaves (both echoes entered): true when it did, and the restore is done. Known: the file's
    // status as just read for the line.
    bool Quarantine(const TPassPath& FullPath, const TPassPath& QuarantinePath, std::string& Desc, bool MayMove,
                    const TPassPath* RestoreFrom = nullptr, const struct stat* Known = nullptr);
    // ForceCopyFile of From into To's place, the new file's own name entered for the echo where
    // it shows in the tree.
    int CopyBack(const TPassPath& From, const TPassPath& To);
    // The file stays; its mode, owner and group are given back, on the very entry observed.
    int GiveModeAndOwnerBack(const TSeen& S);
    bool FStageReady = false;
    // The restore's own echo was entered by a swap that then failed (see Quarantine).
    bool FRestoreEntered = false;
};

class TProcessDirTempLogThread : public TProcessTempLogThread {
public:
    using TProcessTempLogThread::TProcessTempLogThread;
    const char* ClassName() const override { return "TProcessDirTempLogThread"; }

    // Recreates Target with the backup's sub-directories and queues its files for the file pass.
    // Each folder made gets the mode, owner and group that the backup's folder record says.
    int RestoreDirFromBackup(const TPassPath& BackupDir, const TPassPath& TargetDir, std::string& Desc);
    // The backup's sub-folders of BackupDir made below TargetDir: 0, or the first reason one is
    // not a folder there.
    int RestoreSubDirs(const TPassPath& BackupDir, const TPassPath& TargetDir);
    // Dir made, if missing, as the backup's folder BackupRel: 0 once a folder stands there.
    int MakeFolder(const std::string& BackupRel, const TPassPath& Dir);
    void QueueFilesToRestore(const TPassPath& BackupDir);
    // Tells both captures what the pass does to the tree at Dir: its files and folders are
    // there as they stand now (Present) or go. WalkAt: where the folder stands now, moved whole
    // (its entries named as they were below Dir).
    void TellFiles(const TPassPath& Dir, bool Present, const TPassPath* WalkAt = nullptr);
    // Queues a look at every entry below Dir that the backup lacks.
    void LookAtExtras(const TPassPath& Dir, const TPassPath& BackupDir);
    // Removes a tree the backup lacks whole, with its files, into the quarantine tree (copied there
    // first where that is on another file system). Seen: the folder as observed, when it was.
    int RemoveNewTree(const TPassPath& Dir, std::string& Desc, const struct stat* Seen = nullptr);
    // Gives a folder that stands the mode, owner and group the folder record says.
    int GiveRecorded(const TPassPath& Dir);

protected:
    bool ItemExists(const platform::TBeneathPath& Path) override;
    void AddReversingItem(const std::string& Path) override;
    int ReverseAddItem(const TSeen& S, const TVerdict& V, std::string& Desc) override;
    int ReverseRemoveAndModifyItem(const TSeen& S, const TVerdict& V, std::string& Desc) override;
    int ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath, const TPassPath& OldBackupPath,
                          std::string& Desc) override;
    void FinishReverse(const TPassPath& MarkerPath) override;
    void RefillFolder(const TPassPath& Full, const TPassPath& Backup) override;
    TEvent& PassEvent() override { return State().NotDirReversingEvent; }

};

// Tests: called on the pass thread once a protecting pass has undone a line, before its record
// is written (what an intruder could do in that moment). Empty: nothing is called.
using TAfterRestoreHook = std::function<void(const std::string& FullPath, int Action)>;
void SetAfterRestoreHook(TAfterRestoreHook Hook);

// The engine's pass for the settings ("0" file pass, "1" directory pass), not yet started; made on
// the main thread, where it notes the protected directories for the check of the roots.
std::shared_ptr<TThread> CreateProcessPass(const TPassSettings& Settings);
