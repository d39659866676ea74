#include "engine/ProcessTempLog.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/EngineState.h"
#include "engine/MonitorLog.h"
#include "engine/ProtectedFileOps.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"
#include "platform/PrivateCopy.h"

using platform::TBeneathPath;
using platform::TEntryKind;

namespace {

constexpr const char* cQuarantined = "隔離檔名: ";
constexpr const char* cQuarantineFailed = "隔離檔案失敗: ";
constexpr const char* cNewName = "新名稱為: ";

std::string JoinRel(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

// The folder part of a relative name, with its trailing '/'; empty at the top level.
std::string RelDirPart(const std::string& rel)
{
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
}

std::string RelFileName(const std::string& rel)
{
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

TBeneathPath ParentOf(const TBeneathPath& path)
{
    std::string rel = path.Rel;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.find_last_of('/');
    return {path.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash)};
}

// The sub-directories (parents before their children) and regular files below Dir, relative to
// it. Links and special files are left out: nothing is restored through them or from them.
void WalkBeneath(const TBeneathPath& Dir, const std::string& Prefix, std::vector<std::string>* Dirs,
                 std::vector<std::string>* Files, int Depth = 0)
{
    if (Depth > 4096) return;
    std::vector<platform::TDirEntry> entries;
    if (platform::ListDir({Dir.Root, JoinRel(Dir.Rel, Prefix)}, entries) != 0) return;
    std::sort(entries.begin(), entries.end(),
              [](const platform::TDirEntry& a, const platform::TDirEntry& b) { return a.Name < b.Name; });
    for (const auto& e : entries) {
        const std::string rel = JoinRel(Prefix, e.Name);
        if (e.Kind == TEntryKind::Directory) {
            if (Dirs) Dirs->push_back(rel);
            WalkBeneath(Dir, rel, Dirs, Files, Depth + 1);
        } else if (e.Kind == TEntryKind::File) {
            if (Files) Files->push_back(rel);
        }
    }
}

std::string Lexical(const std::string& path)
{
    std::string s = std::filesystem::path(path.empty() ? "/" : path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Through links where the path exists, so a root reached by a link is judged by where it lands.
std::string Resolved(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(path.empty() ? "/" : path, ec);
    return ec ? Lexical(path) : Lexical(p.string());
}

bool Within(const std::string& dir, const std::string& path)
{
    return dir == "/" || path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

std::string RootConflict(const char* what, const std::string& root, const std::vector<std::string>& dirs)
{
    for (const std::string& d : dirs) {
        if (d.empty()) continue;
        for (int form = 0; form < 2; ++form) {
            const std::string r = form ? Resolved(root) : Lexical(root);
            const std::string p = form ? Resolved(d) : Lexical(d);
            if (Within(p, r)) return std::string("The ") + what + " " + root + " lies inside the protected directory " + d;
            if (Within(r, p)) return std::string("The ") + what + " " + root + " contains the protected directory " + d;
        }
    }
    return {};
}

}  // namespace

bool RootOverlapsDir(const std::string& Root, const std::string& Dir)
{
    for (int form = 0; form < 2; ++form) {
        const std::string r = form ? Resolved(Root) : Lexical(Root);
        const std::string p = form ? Resolved(Dir) : Lexical(Dir);
        if (Within(p, r) || Within(r, p)) return true;
    }
    return false;
}

std::string PassRootsConflict(const std::string& BackupPath, const std::string& QuarantinePath,
                              const std::vector<std::string>& ProtectedDirs)
{
    std::string r = RootConflict("backup path", BackupPath, ProtectedDirs);
    if (r.empty()) r = RootConflict("quarantine path", QuarantinePath, ProtectedDirs);
    return r;
}

// ---------------------------------------------------------------------------------------------

TProcessTempLogThread::TProcessTempLogThread(const TPassSettings& Settings, std::vector<std::string> ProtectedDirs)
    : FBeforeComplete(Settings.BeforeComplete),
      FProtectLevel(Settings.ProtectLevel),
      FTempLog(nullptr),
      FMonitorLog(Settings.MonitorLog),
      FTarnholdConfig(Settings.TarnholdConfig),
      FBeginProcessIndex(Settings.BeginProcessIndex),
      FIsDirLog(Settings.IsDirLog),
      FProtectedDirs(std::move(ProtectedDirs))
{
    if (TMonitorItem* mi = Settings.MonitorItem) {
        FState = mi->State();
        FWatchName = mi->WatchName();
        FWatchPath = mi->WatchPath();
        FWatchRoot = mi->WatchRoot();
        FTempLog = FIsDirLog == "1" ? &FState->TempLogDir : &FState->TempLogFile;
        FProtectedDirs.push_back(FWatchPath);
    }
}

TProcessTempLogThread::~TProcessTempLogThread() = default;

int TProcessTempLogThread::ErrorRetry() const
{
    return std::max(0, Config().ErrorRetry());
}

std::string TProcessTempLogThread::BackupRoot() const
{
    return IncludeTrailingPathDelimiter(Config().BackupPath()) + WatchName();
}

std::string TProcessTempLogThread::QuarantineRoot() const
{
    return IncludeTrailingPathDelimiter(Config().QuarantinePath()) + WatchName();
}

TPassPath TProcessTempLogThread::FullPathOf(const TPendingChange& Line) const
{
    return {IncludeTrailingPathDelimiter(Line.Directory) + Line.Name, {WatchRoot(), Line.Name}};
}

TPassPath TProcessTempLogThread::BackupPathOf(const std::string& Name) const
{
    const std::string root = BackupRoot();
    return {IncludeTrailingPathDelimiter(root) + Name, {root, Name}};
}

TPassPath TProcessTempLogThread::QuarantinePathOf(const std::string& Name) const
{
    const std::string root = QuarantineRoot();
    const std::string rel = Name + "." + FormatDateTime("yyyymmddhhnnsszzz", Now());
    return {IncludeTrailingPathDelimiter(root) + rel, {root, rel}};
}

TPassPath TProcessTempLogThread::OldBackupPathOf(const std::string& NewName, const std::string& OldName) const
{
    return BackupPathOf(RelDirPart(NewName) + RelFileName(OldName));
}

TPassPath TProcessTempLogThread::MarkerPath() const
{
    const std::string& id = Config().SystemID();
    return {IncludeTrailingPathDelimiter(WatchPath()) + id, {WatchRoot(), id}};
}

bool TProcessTempLogThread::LineAt(int Index, TPendingChange& Line)
{
    return State().CSGetTempLog(TempLog(), Index, Line);
}

void TProcessTempLogThread::RemoveLine(uint64_t Id)
{
    State().CSDeleteFromTempLog(TempLog(), Id);
}

TProcessTempLogThread::TRenameOld TProcessTempLogThread::FindRenameOldName(int Index)
{
    TRenameOld old;
    old.Index = Index - 1;
    if (old.Index >= 0 && LineAt(old.Index, old.Line) && old.Line.Action == faRENAMED_OLD_NAME)
        old.Name = IncludeTrailingPathDelimiter(old.Line.Directory) + old.Line.Name;
    return old;
}

bool TProcessTempLogThread::IsRenamePair(int Index, const std::string& FullPath, TRenameOld& Old)
{
    if (Index < 2) return false;
    TPendingChange newer;
    if (!LineAt(Index - 1, newer) || newer.Action != faRENAMED_NEW_NAME) return false;
    // Exact, as every path comparison on Linux.
    if (IncludeTrailingPathDelimiter(newer.Directory) + newer.Name != FullPath) return false;
    TRenameOld old;
    old.Index = Index - 2;
    if (!LineAt(old.Index, old.Line) || old.Line.Action != faRENAMED_OLD_NAME) return false;
    old.Name = IncludeTrailingPathDelimiter(old.Line.Directory) + old.Line.Name;
    Old = std::move(old);
    return true;
}

void TProcessTempLogThread::WriteRecord(const TPendingChange& Line, const std::string& AlterResource, int Status,
                                        const std::string& Desc)
{
    if (!FMonitorLog) return;
    FMonitorLog->InsertLog(FRecordCount, WatchName(), Line.Time, AlterResource, FIsDirLog,
                           std::to_string(Line.Action), std::to_string(static_cast<int>(FProtectLevel)),
                           std::to_string(Status), Desc, Line.HasAddresses ? Line.Addresses : std::string());
    ++FRecordCount;
}

void TProcessTempLogThread::ProcessLines()
{
    const std::string cn = ClassName();
    const bool protecting = FProtectLevel == plReverse;
    // The protected directory itself may have been removed.
    platform::MakeDirs({WatchRoot(), ""});

    for (int i = FBeginProcessIndex; i >= 0; --i) {
        if (Terminated()) return;
        TPendingChange line;
        if (!LineAt(i, line)) return;  // the list was emptied meanwhile
        const std::string text = line.Line();
        const TPassPath full = FullPathOf(line);
        std::string desc;
        int status = protecting ? 1 : 0;
        WriteSysMsg("(act)Process Log(" + cn + "):" + text, cLogDebug);

        switch (line.Action) {
        case faADDED: {
            WriteSysMsg("...dbg...add dir/file(" + cn + ") is detected:" + text, cLogDebug);
            if (protecting) {
                AddReversingItem(full.Full);
                status = ReverseAddItem(full, BackupPathOf(line.Name), QuarantinePathOf(line.Name), desc);
            }
            WriteRecord(line, full.Full, status, desc);
            RemoveLine(line.Id);
            break;
        }
        case faREMOVED:
        case faMODIFIED: {
            WriteSysMsg("...dbg...remove/modify dir/file(" + cn + ") is detected:" + text, cLogDebug);
            if (protecting)
                status = ReverseRemoveAndModifyItem(i, full, BackupPathOf(line.Name), QuarantinePathOf(line.Name), desc);
            WriteRecord(line, full.Full, status, desc);
            RemoveLine(line.Id);
            break;
        }
        case faRENAMED_OLD_NAME:
            // Taken together with the rename-new line after it, now or by a later pass.
            WriteSysMsg("...dbg...rename(old) dir/file(" + cn + ") is detected:" + text, cLogDebug);
            break;
        case faRENAMED_NEW_NAME: {
            const TRenameOld old = FindRenameOldName(i);
            WriteSysMsg("...dbg...rename(new) dir/file(" + cn + ") is detected:" + text + ",OldFileName=" + old.Name,
                        cLogDebug);
            if (Trim(old.Name).empty()) {
                // Cannot be undone as a rename; dropped so that it never holds up the lines below it.
                WriteSysMsg("(info)There is no old dir/file(" + cn + ") name:" + text, cLogDebug);
                RemoveLine(line.Id);
                break;
            }
            const TPassPath oldFull = FullPathOf(old.Line);
            if (protecting)
                status = ReverseRenameItem(full, oldFull, OldBackupPathOf(line.Name, old.Line.Name), desc);
            else
                desc = cNewName + full.Full;
            WriteRecord(line, oldFull.Full, status, desc);
            RemoveLine(line.Id);
            RemoveLine(old.Line.Id);
            --i;
            break;
        }
        default: break;
        }
    }
    if (FBeforeComplete && !Terminated()) FBeforeComplete(this);
}

void TProcessTempLogThread::Execute()
{
    if (!FState) return;
    const TRetryStopScope retryStop(FRetryStop);
    std::string refusal;
    if (!FTarnholdConfig)
        refusal = "No configuration was given";
    else if (!IsSafePathComponent(WatchName()))
        refusal = "The protected directory name \"" + WatchName() + "\" is not a single folder name";
    else if (!IsSafePathComponent(FTarnholdConfig->SystemID()))
        refusal = "The system identifier \"" + FTarnholdConfig->SystemID() + "\" is not a single file name";
    else if (FProtectLevel == plReverse)
        // Only a pass that writes into the backup and quarantine trees depends on where they lie.
        refusal = PassRootsConflict(FTarnholdConfig->BackupPath(), FTarnholdConfig->QuarantinePath(), FProtectedDirs);
    if (!refusal.empty()) {
        WriteSysMsg("(err)" + refusal + "; the changes of " + WatchName() + " are not processed", cLogUser);
        PassEvent().SetEvent();
        return;
    }

    try {
        ProcessLines();
    } catch (...) {
        // The line being handled and every older one stay pending for the next pass.
    }
    WriteSysMsg("...dbg...ProcessTempLogFinish:" + WatchPath(), cLogDebug);
    if (Terminated()) {
        // Stopped with the watchers: no marker would come back.
        PassEvent().SetEvent();
        return;
    }
    FinishReverse(MarkerPath());
}

// ---------------------------------------------------------------------------------------------

bool TProcessFileTempLogThread::ItemExists(const TBeneathPath& Path)
{
    return platform::EntryKind(Path) == TEntryKind::File;
}

void TProcessFileTempLogThread::AddReversingItem(const std::string& Path)
{
    WriteSysMsg("...dbg...AddReversingItem:" + Path, cLogDebug);
    State().CSAddReversingFile(Path);
}

void TProcessFileTempLogThread::Quarantine(const TPassPath& FullPath, const TPassPath& QuarantinePath,
                                           std::string& Desc)
{
    const bool ok = platform::MakePrivateDirs(ParentOf(QuarantinePath.At)) == 0 &&
                    platform::CopyFilePrivate(FullPath.At, QuarantinePath.At).Ok();
    Desc = (ok ? cQuarantined : cQuarantineFailed) + QuarantinePath.Full;
}

int TProcessFileTempLogThread::ReverseAddItem(const TPassPath& FullPath, const TPassPath& BackupPath,
                                              const TPassPath& QuarantinePath, std::string& Desc)
{
    WriteSysMsg("...dbg...ReverseAddItem:" + FullPath.Full, cLogDebug);
    if (ItemExists(BackupPath.At)) return ForceCopyFile(BackupPath.At, FullPath.At, ErrorRetry());
    // Only a regular file is copied out; a link or special file is just removed.
    if (ItemExists(FullPath.At)) Quarantine(FullPath, QuarantinePath, Desc);
    return ForceDeleteFile(FullPath.At, ErrorRetry());
}

int TProcessFileTempLogThread::ReverseRemoveAndModifyItem(int Index, const TPassPath& FullPath,
                                                          const TPassPath& BackupPath,
                                                          const TPassPath& QuarantinePath, std::string& Desc)
{
    WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + FullPath.Full, cLogDebug);
    int result = 1;
    if (ItemExists(FullPath.At)) Quarantine(FullPath, QuarantinePath, Desc);
    TRenameOld old;
    if (IsRenamePair(Index, FullPath.Full, old)) {
        // Just renamed to this name: the content to put back is the backup of the old name.
        AddReversingItem(FullPath.Full);
        const TPassPath oldBackup = OldBackupPathOf(FullPath.At.Rel, old.Line.Name);
        WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:Before rename file of " + oldBackup.Full + " to " +
                        FullPath.Full,
                    cLogDebug);
        if (ItemExists(oldBackup.At)) result = ForceCopyFile(oldBackup.At, FullPath.At, ErrorRetry());
    } else if (ItemExists(BackupPath.At)) {
        AddReversingItem(FullPath.Full);
        WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + BackupPath.Full + " to " + FullPath.Full, cLogDebug);
        result = ForceCopyFile(BackupPath.At, FullPath.At, ErrorRetry());
    }
    return result;
}

int TProcessFileTempLogThread::ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                                 const TPassPath& OldBackupPath, std::string& Desc)
{
    WriteSysMsg("...dbg...ReverseRenameItem:" + NewFullPath.Full + ", OldFileName=" + OldFullPath.Full, cLogDebug);
    int result = 1;
    Desc = cNewName + NewFullPath.Full;
    if (ItemExists(NewFullPath.At)) {
        if (ItemExists(OldFullPath.At)) {
            AddReversingItem(OldFullPath.Full);
            WriteSysMsg("...dbg...ReverseRenameItem: ForceDeleteFile=" + OldFullPath.Full, cLogDebug);
            ForceDeleteFile(OldFullPath.At, ErrorRetry());
        }
        AddReversingItem(NewFullPath.Full);
        AddReversingItem(OldFullPath.Full);
        WriteSysMsg("...dbg...ReverseRenameItem: rename from " + NewFullPath.Full + " to " + OldFullPath.Full,
                    cLogDebug);
        result = ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry());
    } else if (ItemExists(OldBackupPath.At) && !ItemExists(OldFullPath.At)) {
        AddReversingItem(OldFullPath.Full);
        result = ForceCopyFile(OldBackupPath.At, OldFullPath.At, ErrorRetry());
    } else {
        WriteSysMsg("(info)There is no rename file of " + NewFullPath.Full, cLogDebug);
    }
    return result;
}

void TProcessFileTempLogThread::FinishReverse(const TPassPath& MarkerPath)
{
    if (ProtectLevel() != plReverse) {
        PassEvent().SetEvent();
        return;
    }
    WriteSysMsg("...dbg...create trh inform file:" + WatchPath(), cLogDebug);
    // A marker directory left over would keep the file from being created and the pass from ending.
    if (platform::EntryKind(MarkerPath.At) == TEntryKind::Directory) platform::RemoveTree(MarkerPath.At);
    CreateEmptyFile(MarkerPath.At);
}

// ---------------------------------------------------------------------------------------------

bool TProcessDirTempLogThread::ItemExists(const TBeneathPath& Path)
{
    return platform::EntryKind(Path) == TEntryKind::Directory;
}

void TProcessDirTempLogThread::AddReversingItem(const std::string& Path)
{
    State().CSAddReversingDir(Path);
}

int TProcessDirTempLogThread::RestoreDirFromBackup(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    // A link or special file planted in the directory's place is an entry like any other: it goes.
    // Anything else in the way means the restore did not happen.
    if (platform::EntryKind(TargetDir.At) == TEntryKind::Other) platform::RemoveFile(TargetDir.At);
    platform::MakeDir(TargetDir.At);
    if (platform::EntryKind(TargetDir.At) != TEntryKind::Directory) return -1;
    RestoreSubDirs(BackupDir, TargetDir);
    QueueFilesToRestore(BackupDir);
    return 1;
}

void TProcessDirTempLogThread::RestoreSubDirs(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    std::vector<std::string> dirs;
    WalkBeneath(BackupDir.At, "", &dirs, nullptr);
    for (const std::string& rel : dirs) {
        AddReversingItem(IncludeTrailingPathDelimiter(TargetDir.Full) + rel);
        platform::MakeDir({TargetDir.At.Root, JoinRel(TargetDir.At.Rel, rel)});
    }
}

void TProcessDirTempLogThread::QueueFilesToRestore(const TPassPath& BackupDir)
{
    std::vector<std::string> files;
    WalkBeneath(BackupDir.At, "", nullptr, &files);
    for (const std::string& rel : files) {
        TPendingChange line;
        line.Time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
        line.Directory = WatchPath();
        line.Name = JoinRel(BackupDir.At.Rel, rel);
        line.Action = faREMOVED;
        line.HasAddresses = false;
        WriteSysMsg("(dirfile)" + line.Line(), cLogUser);
        State().CSAddTempLog(std::move(line));
    }
}

int TProcessDirTempLogThread::ReverseAddItem(const TPassPath& FullPath, const TPassPath& BackupPath,
                                             const TPassPath&, std::string&)
{
    if (ItemExists(BackupPath.At)) return RestoreDirFromBackup(BackupPath, FullPath);
    return ForceDeleteDir(FullPath.At, ErrorRetry());
}

int TProcessDirTempLogThread::ReverseRemoveAndModifyItem(int, const TPassPath& FullPath, const TPassPath& BackupPath,
                                                         const TPassPath&, std::string&)
{
    if (!ItemExists(BackupPath.At)) return 1;
    AddReversingItem(FullPath.Full);
    return RestoreDirFromBackup(BackupPath, FullPath);
}

int TProcessDirTempLogThread::ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                                const TPassPath& OldBackupPath, std::string& Desc)
{
    int result = 1;
    Desc = cNewName + NewFullPath.Full;
    if (ItemExists(OldBackupPath.At) && !ItemExists(OldFullPath.At)) {
        if (ItemExists(NewFullPath.At)) {
            AddReversingItem(NewFullPath.Full);
            ForceDeleteDir(NewFullPath.At, ErrorRetry());
        }
        AddReversingItem(OldFullPath.Full);
        result = RestoreDirFromBackup(OldBackupPath, OldFullPath);
    } else if (ItemExists(NewFullPath.At)) {
        if (ItemExists(OldFullPath.At)) {
            AddReversingItem(OldFullPath.Full);
            ForceDeleteDir(OldFullPath.At, ErrorRetry());
        }
        AddReversingItem(NewFullPath.Full);
        AddReversingItem(OldFullPath.Full);
        result = ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry());
    }
    return result;
}

void TProcessDirTempLogThread::FinishReverse(const TPassPath& MarkerPath)
{
    if (ProtectLevel() != plReverse) {
        PassEvent().SetEvent();
        return;
    }
    WriteSysMsg("...dbg...create trh inform dir:" + WatchPath(), cLogDebug);
    // A marker directory left over from an earlier pass: its removal comes back just as the
    // removal of a fresh one would, and ends this pass.
    const TEntryKind kind = platform::EntryKind(MarkerPath.At);
    if (kind == TEntryKind::Directory) {
        platform::RemoveTree(MarkerPath.At);
        return;
    }
    if (kind != TEntryKind::Missing) platform::RemoveFile(MarkerPath.At);
    platform::MakeDir(MarkerPath.At);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TThread> CreateProcessPass(const TPassSettings& Settings)
{
    if (!Settings.MonitorItem) return nullptr;
    std::vector<std::string> dirs;
    if (g_MonitorItems)
        for (int i = 0; i < g_MonitorItems->Count(); ++i)
            if (TMonitorItem* mi = g_MonitorItems->Item(i)) dirs.push_back(mi->WatchPath());
    if (Settings.IsDirLog == "1") return std::make_shared<TProcessDirTempLogThread>(Settings, std::move(dirs));
    return std::make_shared<TProcessFileTempLogThread>(Settings, std::move(dirs));
}
