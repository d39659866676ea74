#include "console/FirstBackup.h"

#include <algorithm>
#include <cerrno>

#include "engine/BackupDirAttrs.h"
#include "engine/IgnoreSettings.h"
#include "engine/ProcessTempLog.h"
#include "engine/SysMsg.h"
#include "foundation/SysUtils.h"
#include "platform/BeneathFs.h"
#include "platform/PrivateCopy.h"

using platform::TBeneathPath;
using platform::TEntryKind;

namespace {

struct TJobError {
    int Code;
    std::string Message;
};

std::string JoinRel(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// Every directory and regular file below Root, relative, parents before children, names sorted.
// Links and special files are left out; a directory that cannot be read fails the backup, since
// a backup that silently lacks a directory would make its files look new to the restore passes.
void ListTree(const std::string& Root, std::vector<std::string>& Dirs, std::vector<std::string>& Files)
{
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        std::vector<platform::TDirEntry> entries;
        if (const int err = platform::ListDir(TBeneathPath(Root, dir), entries)) {
            const TBeneathPath at(Root, dir);
            throw TJobError{err, "Cannot list directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
        }
        std::sort(entries.begin(), entries.end(),
                  [](const platform::TDirEntry& a, const platform::TDirEntry& b) { return a.Name < b.Name; });
        std::vector<std::string> subDirs;
        for (const auto& e : entries) {
            const std::string rel = JoinRel(dir, e.Name);
            if (e.Kind == TEntryKind::Directory) {
                Dirs.push_back(rel);
                subDirs.push_back(rel);
            } else if (e.Kind == TEntryKind::File) {
                Files.push_back(rel);
            }
        }
        // Reversed onto the stack, so the walk visits them in name order.
        for (auto it = subDirs.rbegin(); it != subDirs.rend(); ++it) pending.push_back(*it);
    }
}

void RemoveOldBackup(const std::string& BackupPath, const std::string& WatchName)
{
    const TBeneathPath at(BackupPath, WatchName);
    int err = 0;
    switch (platform::EntryKind(at, &err)) {
    case TEntryKind::Missing: return;
    case TEntryKind::Directory: err = platform::RemoveTree(at); break;
    // A file or link of that name is removed itself; a link is never followed.
    case TEntryKind::File:
    case TEntryKind::Other: err = platform::RemoveFile(at); break;
    case TEntryKind::Unreachable: break;
    }
    if (err == ENOENT) err = 0;
    if (err) throw TJobError{err, "Cannot delete directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
}

// The backup's folders are the console user's alone (the backup root too, when it is made here):
// the copies inside keep their files' modes, which are for the protected tree's users.
void MakeBackupDir(const TBeneathPath& at)
{
    if (const int err = platform::MakePrivateDirsBelow(at))
        throw TJobError{err, "Unable to create directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
}

// The backup's folders are private: the tree's folders' own modes, owners and groups go into the
// record beside the backup, for the restores.
void RecordFolders(const std::string& WatchPath, const std::vector<std::string>& Dirs, const TBeneathPath& ItemBackup)
{
    TBackupDirAttrs record;
    record.Take(WatchPath, "");
    for (const std::string& d : Dirs) record.Take(WatchPath, d);
    if (const int err = record.Save(ItemBackup))
        throw TJobError{err, "Cannot create file \"" + TBackupDirAttrs::PathOf(ItemBackup) + "\". " +
                                 platform::FsErrorText(err)};
}

// A backup also tells why a read or a write failed.
std::string BackupCopyErrorText(const platform::TCopyResult& r, const std::string& src, const std::string& dst)
{
    std::string text = platform::CopyErrorText(r, src, dst);
    if (r.Stage == platform::TCopyResult::csRead || r.Stage == platform::TCopyResult::csWrite)
        text += ". " + platform::FsErrorText(r.Error);
    return text;
}

void LogError(const TJobError& e)
{
    WriteSysMsg("(err)" + e.Message + "(Error Code:" + IntToStr(e.Code) + ")", cLogUser);
}

}  // namespace

std::string BackingUpText(const std::string& WatchName)
{
    return "正在備份監控名稱: " + WatchName + " 的資料";
}

std::string BackupDirRefusal(const std::string& BackupPath, const std::string& WatchName,
                             const std::vector<std::string>& ProtectedDirs, const std::string& QuarantinePath)
{
    if (Trim(BackupPath).empty()) return "The backup path is not set";
    if (!IsSafePathComponent(WatchName))
        return "The protected name \"" + WatchName + "\" is not a single file name; its backup directory is not touched";
    if (IsBackupRecordName(WatchName))
        return "The protected name \"" + WatchName + "\" is the name of the backup's folder record; it is not touched";
    const std::string dir = IncludeTrailingPathDelimiter(BackupPath) + WatchName;
    for (const std::string& p : ProtectedDirs) {
        if (p.empty()) continue;
        if (RootOverlapsDir(dir, p))
            return "The backup directory " + dir + " overlaps the protected directory " + p + "; it is not touched";
    }
    if (!Trim(QuarantinePath).empty() && RootOverlapsDir(BackupPath, QuarantinePath))
        return "The backup path " + BackupPath + " overlaps the quarantine path " + QuarantinePath +
               "; the backup directory " + dir + " is not touched";
    return {};
}

TBackupOutcome RunFirstBackup(const TBackupPlan& Plan, const std::atomic<bool>& Running, IBackupProgress& Progress)
{
    TBackupOutcome out;
    const auto stop = [&Running] { return !Running.load(std::memory_order_acquire); };
    try {
        for (const TBackupItem& item : Plan.Items) {
            if (!item.IsWatching) continue;
            if (stop()) {
                out.Kind = TBackupOutcome::Stopped;
                return out;
            }
            Progress.BeginItem(item.WatchName);
            const std::string refusal = BackupDirRefusal(Plan.BackupPath, item.WatchName, Plan.ProtectedDirs, Plan.QuarantinePath);
            if (!refusal.empty()) throw TJobError{EINVAL, refusal};
            const std::string backupDir = IncludeTrailingPathDelimiter(Plan.BackupPath) + item.WatchName;

            RemoveOldBackup(Plan.BackupPath, item.WatchName);
            MakeBackupDir(TBeneathPath(Plan.BackupPath, item.WatchName));
            std::vector<std::string> dirs, files;
            ListTree(item.WatchPath, dirs, files);
            for (const std::string& d : dirs) MakeBackupDir(TBeneathPath(backupDir, d));
            RecordFolders(item.WatchPath, dirs, TBeneathPath(Plan.BackupPath, item.WatchName));
            Progress.SetRange(static_cast<int>(files.size()));

            const std::string watchRoot = IncludeTrailingPathDelimiter(item.WatchPath);
            std::string ruleDir;
            bool ruleIgnoresAll = false;
            for (size_t i = 0; i < files.size(); ++i) {
                if (stop()) {
                    out.Kind = TBackupOutcome::Stopped;
                    return out;
                }
                const std::string& rel = files[i];
                const std::string dir = watchRoot + ExtractFilePath(rel);
                if (i == 0 || dir != ruleDir) {
                    ruleDir = dir;
                    const TIgnoreSettingItem* rule = Plan.Ignore ? Plan.Ignore->FindItemOfNearestDirSettings(dir) : nullptr;
                    ruleIgnoresAll = rule && rule->IgnoreAll();
                }
                if (ruleIgnoresAll) continue;
                const TBeneathPath src(item.WatchPath, rel);
                const TBeneathPath dst(backupDir, rel);
                // With the file's own mode (and owner, as root), so a restore gives it back.
                const platform::TCopyResult r = platform::CopyFileAsSource(src, dst, stop);
                if (r.Stage == platform::TCopyResult::csStopped) {
                    // A half copy must not pass for a backup copy.
                    platform::RemoveFile(dst);
                    out.Kind = TBackupOutcome::Stopped;
                    return out;
                }
                if (!r.Ok()) {
                    WriteSysMsg("(err) Backup file \"" + src.FullPath() + "\" to \"" + dst.FullPath() + "\"", cLogUser);
                    throw TJobError{r.Error ? r.Error : EIO, BackupCopyErrorText(r, src.FullPath(), dst.FullPath())};
                }
                Progress.SetPosition(static_cast<int>(i) + 1);
            }
            Progress.ItemDone(item.Item);
        }
    } catch (const TJobError& e) {
        out.Kind = TBackupOutcome::Failed;
        out.ErrorCode = e.Code ? e.Code : -1;
        out.ErrorMessage = e.Message;
        LogError({out.ErrorCode, e.Message});
        Progress.Failed();
    } catch (const std::exception& e) {
        out.Kind = TBackupOutcome::Failed;
        out.ErrorCode = -1;
        out.ErrorMessage = e.what();
        LogError({out.ErrorCode, out.ErrorMessage});
        Progress.Failed();
    }
    return out;
}
