#include "console/FirstBackup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

std::string KindText(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a regular file";
    return "of another kind";
}

// What stands at Rel of a live tree now, read component by component without following a link.
struct TShape {
    enum { Gone, File, Folder, Changed, Unknown } Kind = Gone;
    std::string Where;  // Changed: the entry that is no longer what it was
    std::string What;   // Changed: its text ("is no longer a folder but a FIFO")
    int Error = 0;      // Unknown
};

// WasFolder: what Rel itself was when it was listed (every component above it was a folder).
TShape ShapeNow(const std::string& Root, const std::string& Rel, bool WasFolder)
{
    TShape out;
    for (size_t end = 0; end != std::string::npos;) {
        end = Rel.find('/', end + 1);
        const std::string at = Rel.substr(0, end);
        const bool last = end == std::string::npos;
        struct stat st {};
        if (const int err = platform::StatBeneath(TBeneathPath(Root, at), st)) {
            if (err == ENOENT || err == ENOTDIR) return out;
            out.Kind = TShape::Unknown;
            out.Error = err;
            return out;
        }
        const bool folderWanted = !last || WasFolder;
        if (folderWanted ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
            out.Kind = TShape::Changed;
            out.Where = at;
            out.What = std::string(folderWanted ? "is no longer a folder but " : "is no longer a regular file but ") +
                       KindText(st.st_mode);
            return out;
        }
        if (last) out.Kind = WasFolder ? TShape::Folder : TShape::File;
    }
    return out;
}

// One item's walk and copy: what was left out of it on the way, told once each.
class TItemCopy {
public:
    TItemCopy(const TBackupItem& Item) : FItem(Item) {}

    // Every directory and regular file below the root, relative, parents before children, names
    // sorted. Links and special files are left out; a directory that cannot be read fails the
    // backup, since a backup that silently lacks a directory would make its files look new to the
    // restore passes. One that is gone or no longer a directory by its turn is not in the tree.
    void ListTree(std::vector<std::string>& Dirs, std::vector<std::string>& Files)
    {
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            const std::string dir = std::move(pending.back());
            pending.pop_back();
            std::vector<platform::TDirEntry> entries;
            if (const int err = platform::ListDir(TBeneathPath(FItem.WatchPath, dir), entries)) {
                if (!dir.empty() && Vanished(dir, true)) continue;
                const TBeneathPath at(FItem.WatchPath, dir);
                throw TJobError{err, "Cannot list directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
            }
            std::sort(entries.begin(), entries.end(),
                      [](const platform::TDirEntry& a, const platform::TDirEntry& b) { return a.Name < b.Name; });
            std::vector<std::string> subDirs;
            for (const auto& e : entries) {
                const std::string rel = JoinRel(dir, e.Name);
                if (e.Kind == TEntryKind::Directory)
                    subDirs.push_back(rel);
                else if (e.Kind == TEntryKind::File)
                    Files.push_back(rel);
            }
            if (!dir.empty()) Dirs.push_back(dir);
            // Reversed onto the stack, so the walk visits them in name order.
            for (auto it = subDirs.rbegin(); it != subDirs.rend(); ++it) pending.push_back(*it);
        }
    }

    // Whether Rel lies in a folder that was left out.
    bool InLeftOut(const std::string& Rel) const
    {
        for (const std::string& d : FLeftOutDirs)
            if (Rel.size() > d.size() && Rel.compare(0, d.size(), d) == 0 && Rel[d.size()] == '/') return true;
        return false;
    }
    bool LeftOut(const std::string& Rel) const
    {
        return InLeftOut(Rel) || std::find(FLeftOutDirs.begin(), FLeftOutDirs.end(), Rel) != FLeftOutDirs.end();
    }
    const std::vector<std::string>& LeftOutDirs() const { return FLeftOutDirs; }

    enum TCopied { Copied, NotThere, Stopped };
    // Copies the file Rel into Dest: a file gone by then is not there, one that is no longer a
    // regular file (or whose folder is no longer a folder) is left out, one that changed while it
    // was copied is copied once more and then taken as it stands. Dest is shown as DestShown.
    TCopied Copy(const std::string& Rel, const TBeneathPath& Dest, const std::string& DestShown,
                 const std::function<bool()>& Stop)
    {
        const TBeneathPath src(FItem.WatchPath, Rel);
        for (int attempt = 0;; ++attempt) {
            struct stat before {};
            const int beforeErr = platform::StatBeneath(src, before);
            // With the file's own mode (and owner, as root), so a restore gives it back.
            const platform::TCopyResult r = platform::CopyFileAsSource(src, Dest, Stop);
            if (r.Stage == platform::TCopyResult::csStopped) {
                // A half copy must not pass for a backup copy.
                platform::RemoveFile(Dest);
                return Stopped;
            }
            if (r.Ok()) {
                struct stat after {};
                if (attempt > 0 || beforeErr || platform::StatBeneath(src, after) || Same(before, after)) return Copied;
                continue;
            }
            if (r.Stage == platform::TCopyResult::csOpenSource) {
                if (Vanished(Rel, false)) return NotThere;
                // Back as a regular file: it was replaced meanwhile.
                const int e = r.Error;
                if (attempt == 0 && (e == ENOENT || e == ENOTDIR || e == ELOOP || e == platform::ErrNotRegular)) continue;
            }
            WriteSysMsg("(err) Backup file \"" + src.FullPath() + "\" to \"" + DestShown + "\"", cLogUser);
            throw TJobError{r.Error ? r.Error : EIO, BackupCopyErrorText(r, src.FullPath(), DestShown)};
        }
    }

private:
    static bool Same(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // A backup also tells why a read or a write failed.
    static std::string BackupCopyErrorText(const platform::TCopyResult& r, const std::string& src, const std::string& dst)
    {
        std::string text = platform::CopyErrorText(r, src, dst);
        if (r.Stage == platform::TCopyResult::csRead || r.Stage == platform::TCopyResult::csWrite)
            text += ". " + platform::FsErrorText(r.Error);
        return text;
    }

    // True when the entry Rel is gone or left out now (told in a line where it is no longer what it
    // was); false when it stands as it was, or cannot be told.
    bool Vanished(const std::string& Rel, bool WasFolder)
    {
        const TShape now = ShapeNow(FItem.WatchPath, Rel, WasFolder);
        if (now.Kind == TShape::Gone) return true;
        if (now.Kind != TShape::Changed) return false;
        const bool folder = now.Where != Rel || WasFolder;
        if (folder) {
            if (LeftOut(now.Where)) return true;
            FLeftOutDirs.push_back(now.Where);
        }
        WriteSysMsg("(act)Left out of the backup of " + FItem.WatchName + ": \"" +
                        TBeneathPath(FItem.WatchPath, now.Where).FullPath() + "\" " + now.What,
                    cLogUser);
        return true;
    }

    const TBackupItem& FItem;
    std::vector<std::string> FLeftOutDirs;
};

// Removes the entry at Path whatever it is, a folder with everything below it; a link is removed
// itself, never followed. Missing is fine.
int RemoveEntry(const TBeneathPath& at)
{
    int err = 0;
    switch (platform::EntryKind(at, &err)) {
    case TEntryKind::Missing: return 0;
    case TEntryKind::Directory: err = platform::RemoveTree(at); break;
    case TEntryKind::File:
    case TEntryKind::Other: err = platform::RemoveFile(at); break;
    case TEntryKind::Unreachable: break;
    }
    return err == ENOENT ? 0 : err;
}

void RemoveOldBackup(const TBeneathPath& at)
{
    if (const int err = RemoveEntry(at))
        throw TJobError{err, "Cannot delete directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
}

// The backup's folders are the console user's alone (the backup root too, when it is made here):
// the copies inside keep their files' modes, which are for the protected tree's users.
void MakeBackupDir(const TBeneathPath& at)
{
    if (const int err = platform::MakePrivateDirsBelow(at))
        throw TJobError{err, "Unable to create directory \"" + at.FullPath() + "\". " + platform::FsErrorText(err)};
}

// The backup's folders are private: the tree's folders' own modes, owners and groups go into the
// record beside the backup, for the restores. A folder gone meanwhile is not recorded.
void RecordFolders(const std::string& WatchPath, const std::vector<std::string>& Dirs, const TItemCopy& Walk,
                   const TBeneathPath& ItemBackup)
{
    TBackupDirAttrs record;
    record.Take(WatchPath, "");
    for (const std::string& d : Dirs)
        if (!Walk.LeftOut(d)) record.Take(WatchPath, d);
    if (const int err = record.Save(ItemBackup))
        throw TJobError{err, "Cannot create file \"" + TBackupDirAttrs::PathOf(ItemBackup) + "\". " +
                                 platform::FsErrorText(err)};
}

// Blocks a file takes, for a size.
uint64_t Blocks(uint64_t Size, uint64_t Block)
{
    return (Size + Block - 1) / Block;
}

struct TSpace {
    uint64_t Block = 4096;
    uint64_t Blocks = 0, Inodes = 0;
};

// What the folder tree at At takes on its file system; a part that cannot be read counts nothing.
void AddUse(const TBeneathPath& At, TSpace& Use, int Depth = 0)
{
    std::vector<platform::TDirEntry> entries;
    if (Depth > 4096 || platform::ListDir(At, entries)) return;
    for (const auto& e : entries) {
        const TBeneathPath child(At.Root, JoinRel(At.Rel, e.Name));
        struct stat st {};
        if (platform::StatBeneath(child, st)) continue;
        Use.Blocks += Blocks(static_cast<uint64_t>(st.st_blocks) * 512, Use.Block);
        ++Use.Inodes;
        if (S_ISDIR(st.st_mode)) AddUse(child, Use, Depth + 1);
    }
}

// The free space of the backup path's file system, as this process may use it; false where it
// cannot be told.
bool FreeSpace(const std::string& BackupPath, TSpace& Free)
{
    platform::TFd root(platform::OpenBeneath(TBeneathPath(BackupPath, ""), O_RDONLY | O_DIRECTORY));
    struct statvfs vfs {};
    if (root.Get() < 0 || ::fstatvfs(root.Get(), &vfs) != 0 || vfs.f_frsize == 0) return false;
    Free.Block = vfs.f_frsize;
    Free.Blocks = vfs.f_bavail;
    // A file system that counts no inodes has no bound on them.
    Free.Inodes = vfs.f_files ? vfs.f_favail : UINT64_MAX / 2;
    return true;
}

bool Holds(const TSpace& Free, const TSpace& Need)
{
    return Need.Blocks <= Free.Blocks && Need.Inodes <= Free.Inodes;
}

void LogError(const TJobError& e)
{
    WriteSysMsg("(err)" + e.Message + "(Error Code:" + IntToStr(e.Code) + ")", cLogUser);
}

// One watched item's backup: Done or Stopped, or a TJobError.
TBackupOutcome::TKind BackupItem(const TBackupPlan& Plan, const TBackupItem& item, const std::function<bool()>& stop,
                                 IBackupProgress& Progress)
{
    const TBeneathPath oldAt(Plan.BackupPath, item.WatchName);
    int err = 0;
    const TEntryKind oldKind = platform::EntryKind(oldAt, &err);
    if (oldKind == TEntryKind::Unreachable)
        throw TJobError{err, "Cannot open directory \"" + oldAt.FullPath() + "\". " + platform::FsErrorText(err)};
    const bool hadBackup = oldKind == TEntryKind::Directory;
    if (!hadBackup) Progress.ItemLost(item.Item);

    TItemCopy walk(item);
    std::vector<std::string> dirs, listed;
    walk.ListTree(dirs, listed);

    // The files to copy: those of directories whose nearest rule does not ignore all, each with its
    // place in the listing (the progress bar's position).
    const std::string watchRoot = IncludeTrailingPathDelimiter(item.WatchPath);
    std::vector<std::pair<std::string, int>> files;
    std::string ruleDir;
    bool ruleIgnoresAll = false;
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::string dir = watchRoot + ExtractFilePath(listed[i]);
        if (i == 0 || dir != ruleDir) {
            ruleDir = dir;
            const TIgnoreSettingItem* rule = Plan.Ignore ? Plan.Ignore->FindItemOfNearestDirSettings(dir) : nullptr;
            ruleIgnoresAll = rule && rule->IgnoreAll();
        }
        if (!ruleIgnoresAll) files.emplace_back(listed[i], static_cast<int>(i) + 1);
    }

    // Beside the old backup, unless the room for both is lacking while the room for the new one alone
    // is there: then in place, since the old one's space is needed.
    bool inPlace = false;
    TSpace room;
    if (hadBackup && FreeSpace(Plan.BackupPath, room)) {
        TSpace need;
        need.Block = room.Block;
        for (const auto& f : files) {
            struct stat st {};
            if (platform::StatBeneath({item.WatchPath, f.first}, st) == 0)
                need.Blocks += Blocks(static_cast<uint64_t>(st.st_size), need.Block);
        }
        // The folders and the record.
        need.Blocks += dirs.size() + 2;
        need.Inodes = files.size() + dirs.size() + 2;
        if (!Holds(room, need)) {
            TSpace old = room;
            AddUse(oldAt, old);
            inPlace = Holds(old, need);
            if (inPlace)
                WriteSysMsg("(act)The backup path " + Plan.BackupPath + " lacks the room for a new backup of " +
                                item.WatchName + " beside the old one (" + IntToStr(int64_t(need.Blocks * need.Block)) +
                                " bytes needed, " + IntToStr(int64_t(room.Blocks * room.Block)) +
                                " free): the old backup is deleted first and replaced in place",
                            cLogUser);
        }
    }

    const std::string backupDir = IncludeTrailingPathDelimiter(Plan.BackupPath) + item.WatchName;
    const std::string stageRel = std::string(cBackupStageFolder) + "/" + item.WatchName;
    const TBeneathPath stage(Plan.BackupPath, cBackupStageFolder);
    const TBeneathPath target = inPlace ? oldAt : TBeneathPath(Plan.BackupPath, stageRel);
    const TBeneathPath record = inPlace ? oldAt : TBeneathPath(stage.FullPath(), item.WatchName);
    const std::string targetDir = target.FullPath();
    // What a job that was killed or failed left in the stage folder.
    if (!inPlace) RemoveOldBackup(stage);
    bool oldGone = false;
    try {
        if (inPlace) {
            Progress.ItemLost(item.Item);
            RemoveOldBackup(oldAt);
        }
        MakeBackupDir(target);
        for (const std::string& d : dirs) MakeBackupDir(TBeneathPath(targetDir, d));
        Progress.SetRange(static_cast<int>(listed.size()));

        for (const auto& [rel, position] : files) {
            if (stop()) {
                if (!inPlace) RemoveEntry(stage);
                return TBackupOutcome::Stopped;
            }
            if (walk.InLeftOut(rel)) continue;
            const size_t leftOut = walk.LeftOutDirs().size();
            const TItemCopy::TCopied c = walk.Copy(rel, TBeneathPath(targetDir, rel), backupDir + "/" + rel, stop);
            if (c == TItemCopy::Stopped) {
                if (!inPlace) RemoveEntry(stage);
                return TBackupOutcome::Stopped;
            }
            // A folder that is no longer one takes what was copied of it along.
            for (size_t k = leftOut; k < walk.LeftOutDirs().size(); ++k)
                RemoveOldBackup(TBeneathPath(targetDir, walk.LeftOutDirs()[k]));
            if (c == TItemCopy::Copied) Progress.SetPosition(position);
        }
        RecordFolders(item.WatchPath, dirs, walk, record);

        if (!inPlace) {
            // The whole new backup takes the old one's name in one step; the old one, now at the
            // stage's name, is deleted once the record has followed.
            const TBeneathPath recordAt(Plan.BackupPath, std::string(cBackupRecordFolder) + "/" + item.WatchName);
            const TBeneathPath recordStaged(stage.FullPath(), std::string(cBackupRecordFolder) + "/" + item.WatchName);
            int e = platform::PutInPlace(target, oldAt);
            if (e == EINVAL) {
                // A file system that cannot exchange two names (NFS): the old backup goes just
                // before the new one takes its name.
                WriteSysMsg("(act)The file system of " + Plan.BackupPath + " cannot exchange two names: the old backup of " +
                                item.WatchName + " is deleted just before the new one takes its place",
                            cLogUser);
                oldGone = true;
                Progress.ItemLost(item.Item);
                e = RemoveEntry(oldAt);
                if (!e) e = platform::RenameEntry(target, oldAt);
            }
            if (e)
                throw TJobError{e, "Cannot put the new backup \"" + targetDir + "\" in the place of \"" + backupDir +
                                       "\". " + platform::FsErrorText(e)};
            e = platform::MakePrivateDirsBelow({Plan.BackupPath, cBackupRecordFolder});
            if (!e) e = platform::PutInPlace(recordStaged, recordAt);
            if (e == EINVAL) {
                e = RemoveEntry(recordAt);
                if (!e) e = platform::RenameEntry(recordStaged, recordAt);
            }
            if (e) {
                // Without its record the new backup is not whole: the old one goes back.
                if (!oldGone) platform::PutInPlace(oldAt, target);
                throw TJobError{e, "Cannot put the folder record \"" + recordStaged.FullPath() + "\" in the place of \"" +
                                       recordAt.FullPath() + "\". " + platform::FsErrorText(e)};
            }
            if (const int e2 = RemoveEntry(stage))
                WriteSysMsg("(err)Cannot delete the old backup in \"" + stage.FullPath() + "\". " + platform::FsErrorText(e2),
                            cLogUser);
        }
    } catch (TJobError& e) {
        if (!inPlace) {
            RemoveEntry(stage);
            if (hadBackup && !oldGone) e.Message += "; the previous backup of " + item.WatchName + " is kept";
        }
        throw;
    }
    return TBackupOutcome::Done;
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
    if (const std::string problem = ItemNameProblem(WatchName); !problem.empty())
        return "The protected name \"" + WatchName + "\" " + problem + "; it is not touched";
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
    const std::function<bool()> stop = [&Running] { return !Running.load(std::memory_order_acquire); };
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
            if (BackupItem(Plan, item, stop, Progress) == TBackupOutcome::Stopped) {
                out.Kind = TBackupOutcome::Stopped;
                return out;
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
