#include "engine/ProcessTempLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "engine/BackupDirAttrs.h"
#include "engine/EchoIdentity.h"
#include "engine/EngineState.h"
#include "engine/MonitorLog.h"
#include "engine/ProtectedFileOps.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"
#include "platform/PrivateCopy.h"

using platform::TBeneathPath;
using platform::TEntryKind;

namespace {

constexpr const char* cQuarantined = "隔離檔名: ";
constexpr const char* cQuarantineFailed = "隔離檔案失敗: ";
constexpr const char* cNewName = "新名稱為: ";
constexpr const char* cRestoreFailed = "還原失敗: ";

std::mutex g_afterRestoreLock;
TAfterRestoreHook g_afterRestore;
std::atomic<bool> g_hasAfterRestore{false};  // a pass asks this, not the lock, for each restore

void AfterRestore(const std::string& FullPath, int Action)
{
    if (!g_hasAfterRestore.load(std::memory_order_acquire)) return;
    TAfterRestoreHook hook;
    {
        std::lock_guard<std::mutex> g(g_afterRestoreLock);
        hook = g_afterRestore;
    }
    if (hook) hook(FullPath, Action);
}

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
    return {path.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash), path.Dirs};
}

// The sub-directories (parents before their children) and regular files below Dir, relative to
// it. Links and special files are left out: nothing is restored through them or from them.
void WalkBeneath(const TBeneathPath& Dir, const std::string& Prefix, std::vector<std::string>* Dirs,
                 std::vector<std::string>* Files, int Depth = 0)
{
    if (Depth > 4096) return;
    std::vector<platform::TDirEntry> entries;
    if (platform::ListDir({Dir.Root, JoinRel(Dir.Rel, Prefix), Dir.Dirs}, entries) != 0) return;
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

// Whether two regular files hold the same bytes under the same mode; false when either cannot be read.
bool SameContentAndMode(const TBeneathPath& a, const TBeneathPath& b)
{
    const int fa = platform::OpenRegularForRead(a);
    if (fa < 0) return false;
    const int fb = platform::OpenRegularForRead(b);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    struct stat sa {}, sb {};
    bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && (sa.st_mode & 07777) == (sb.st_mode & 07777);
    std::vector<char> x(64 * 1024), y(64 * 1024);
    while (same) {
        const ssize_t n = ::read(fa, x.data(), x.size());
        if (n < 0) {
            same = false;
            break;
        }
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = ::read(fb, y.data() + got, static_cast<size_t>(n - got));
            if (m <= 0) break;
            got += m;
        }
        if (got != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) {
            same = false;
            break;
        }
        if (n == 0) {
            // The first is at its end: so must the second be.
            same = ::read(fb, y.data(), 1) == 0;
            break;
        }
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// A root reached by a link is judged by where it lands too.
std::string RootConflict(const char* what, const std::string& root, const std::vector<std::string>& dirs)
{
    const TPathForms r(root);
    for (const std::string& d : dirs) {
        if (d.empty()) continue;
        const TPathForms p(d);
        if (TreeWithin(r, p)) return std::string("The ") + what + " " + root + " lies inside the protected directory " + d;
        if (TreeWithin(p, r)) return std::string("The ") + what + " " + root + " contains the protected directory " + d;
    }
    return {};
}

}  // namespace

bool RootOverlapsDir(const std::string& Root, const std::string& Dir)
{
    return TreesOverlap(TPathForms(Root), TPathForms(Dir));
}

std::string QuarantineName(const std::string& Name, const std::string& Stamp)
{
    const size_t slash = Name.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string file = Name.substr(start);
    const size_t room = cNameMax > Stamp.size() + 1 ? cNameMax - Stamp.size() - 1 : 0;
    if (file.size() > room) {
        size_t cut = room;
        // Never half a character: step back over UTF-8 continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(file[cut]) & 0xC0) == 0x80) --cut;
        file.resize(cut);
    }
    return Name.substr(0, start) + file + "." + Stamp;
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
        if (FTarnholdConfig) {
            FWebDirs = std::make_unique<platform::TBeneathDirs>(FWatchRoot);
            FBackupDirs = std::make_unique<platform::TBeneathDirs>(BackupRoot());
            FQuarantineDirs = std::make_unique<platform::TBeneathDirs>(QuarantineRoot());
        }
    }
}

TProcessTempLogThread::~TProcessTempLogThread() = default;

int TProcessTempLogThread::ErrorRetry() const
{
    return std::max(0, Config().ErrorRetry());
}

int TProcessTempLogThread::Noted(int Result, const TForceInfo& Info)
{
    if (Result == -1 && Info.Error) FLineError = Info.Error;
    return Result;
}

std::string TProcessTempLogThread::BackupRoot() const
{
    return IncludeTrailingPathDelimiter(Config().BackupPath()) + WatchName();
}

std::string TProcessTempLogThread::QuarantineRoot() const
{
    return IncludeTrailingPathDelimiter(Config().QuarantinePath()) + WatchName();
}

TBeneathPath TProcessTempLogThread::QuarantineTop() const
{
    return {QuarantineRoot(), "", FQuarantineDirs.get()};
}

TPassPath TProcessTempLogThread::FullPathOf(const TPendingChange& Line) const
{
    return {IncludeTrailingPathDelimiter(Line.Directory) + Line.Name, {WatchRoot(), Line.Name, FWebDirs.get()}};
}

TPassPath TProcessTempLogThread::BackupPathOf(const std::string& Name) const
{
    const std::string root = BackupRoot();
    return {IncludeTrailingPathDelimiter(root) + Name, {root, Name, FBackupDirs.get()}};
}

TPassPath TProcessTempLogThread::QuarantinePathOf(const std::string& Name, int LaterMs) const
{
    const std::string root = QuarantineRoot();
    const std::string rel = QuarantineName(Name, FormatDateTime("yyyymmddhhnnsszzz", Now() + LaterMs / 86400000.0));
    return {IncludeTrailingPathDelimiter(root) + rel, {root, rel, FQuarantineDirs.get()}};
}

TPassPath TProcessTempLogThread::OldBackupPathOf(const std::string& NewName, const std::string& OldName) const
{
    return BackupPathOf(RelDirPart(NewName) + RelFileName(OldName));
}

TPassPath TProcessTempLogThread::MarkerPath() const
{
    const std::string& id = Config().SystemID();
    return {IncludeTrailingPathDelimiter(WatchPath()) + id, {WatchRoot(), id, FWebDirs.get()}};
}

bool TProcessTempLogThread::LineAt(int Index, TPendingChange& Line)
{
    return State().CSGetTempLog(TempLog(), Index, Line);
}

void TProcessTempLogThread::RemoveLine(uint64_t Id)
{
    // Lines are read by index from the newest down, so a handled line left in place for a while
    // moves none that is still to be read.
    FHandled.push_back(Id);
    FHandledIds.insert(Id);
    // Only lines at or above the walk go before the end: the indices below stay as they were.
    if (FHandled.size() >= 1024) {
        State().CSDeleteFromTempLog(TempLog(), FHandled);
        FHandled.clear();
    }
}

void TProcessTempLogThread::RemoveLineBelow(uint64_t Id)
{
    FHandledBelow.push_back(Id);
    FHandledIds.insert(Id);
}

void TProcessTempLogThread::FlushRemovals()
{
    FHandled.insert(FHandled.end(), FHandledBelow.begin(), FHandledBelow.end());
    State().CSDeleteFromTempLog(TempLog(), FHandled);
    FHandled.clear();
    FHandledBelow.clear();
    FHandledIds.clear();
}

namespace {

bool IsPartner(const TPendingChange& Half, const TPendingChange& Other, int OtherAction)
{
    return Other.Action == OtherAction && Other.Cookie == Half.Cookie && Other.Directory == Half.Directory;
}

}  // namespace

TProcessTempLogThread::TRenameOld TProcessTempLogThread::FindRenameOldName(int Index)
{
    TRenameOld old;
    old.Index = Index - 1;
    TPendingChange newer;
    if (old.Index < 0 || !LineAt(Index, newer)) return old;
    // Halves with a cookie are bound by it wherever they stand; without one (a change that did not
    // come from the watcher) only the line just before can be the old half.
    const int to = newer.Cookie ? 0 : old.Index;
    const int at = State().CSFindInTempLog(
        TempLog(), old.Index, to, [&](const TPendingChange& c) { return IsPartner(newer, c, faRENAMED_OLD_NAME); },
        old.Line);
    if (at < 0) return old;
    old.Index = at;
    old.Name = IncludeTrailingPathDelimiter(old.Line.Directory) + old.Line.Name;
    return old;
}

namespace {

// Whether FullPath is the line's Directory, with a delimiter, then its Name (without building it).
bool IsPathOf(const TPendingChange& c, const std::string& FullPath)
{
    const std::string& d = c.Directory;
    const bool slash = !d.empty() && d.back() == '/';
    const size_t head = d.size() + (slash ? 0 : 1);
    return FullPath.size() == head + c.Name.size() && FullPath.compare(0, d.size(), d) == 0 &&
           (slash || FullPath[d.size()] == '/') && FullPath.compare(head, std::string::npos, c.Name) == 0;
}

}  // namespace

void TProcessTempLogThread::IndexLines()
{
    FLineIds.clear();
    FEarlierSame.clear();
    std::unordered_map<std::string, int> latest;
    std::lock_guard<TCriticalSection> g(State().CS);
    const int last = std::min(FBeginProcessIndex, static_cast<int>(TempLog().size()) - 1);
    for (int i = 0; i <= last; ++i) {
        const TPendingChange& c = TempLog()[static_cast<size_t>(i)];
        FLineIds.push_back(c.Id);
        auto [it, added] = latest.try_emplace(IncludeTrailingPathDelimiter(c.Directory) + c.Name, i);
        FEarlierSame.push_back(added ? -1 : it->second);
        it->second = i;
    }
}

int TProcessTempLogThread::EarlierLineAbout(int Index, const std::string& FullPath, TPendingChange& Line)
{
    // Lines below the walk stay where they were during the pass (new lines go to the end, handled
    // ones go from at or above the walk), so the index made at the start still holds for them;
    // each line's identity shows whether it does.
    if (Index == FCurrentIndex && static_cast<size_t>(Index) < FLineIds.size() && FLineIds[Index] == FCurrentId) {
        const int at = FEarlierSame[static_cast<size_t>(Index)];
        if (at < 0) return -1;
        if (LineAt(at, Line) && Line.Id == FLineIds[static_cast<size_t>(at)]) return at;
    }
    return State().CSFindInTempLog(
        TempLog(), Index - 1, 0, [&](const TPendingChange& c) { return IsPathOf(c, FullPath); }, Line);
}

bool TProcessTempLogThread::IsRenamePair(int Index, const std::string& FullPath, TRenameOld& Old)
{
    if (Index < 2) return false;
    // The latest earlier line about this name, whatever other lines stand between.
    TPendingChange newer;
    const int at = EarlierLineAbout(Index, FullPath, newer);
    if (at < 1 || newer.Action != faRENAMED_NEW_NAME) return false;
    TRenameOld old = FindRenameOldName(at);
    if (old.Name.empty()) return false;
    Old = std::move(old);
    return true;
}

bool TProcessTempLogThread::RenameHalfGivenUp(int Index, const TPendingChange& Line)
{
    TPendingChange partner;
    const int to = Line.Cookie ? std::numeric_limits<int>::max() : Index + 1;  // clamped to the end
    if (State().CSFindInTempLog(
            TempLog(), Index + 1, to,
            [&](const TPendingChange& c) { return IsPartner(Line, c, faRENAMED_NEW_NAME); }, partner) > Index)
        return false;
    return static_cast<uint32_t>(GetTickCount() - Line.Tick) >= cRenameHalfWaitMs;
}

std::string TProcessTempLogThread::RenameOrigin(const std::string& OldName)
{
    std::string name = OldName;
    for (int n = 0; n < 64; ++n) {
        if (ItemExists(BackupPathOf(name).At)) return name;
        std::string before;
        if (!State().CSRenamedBackFrom(FIsDirLog == "1", name, before) || before == name) break;
        if (before.empty()) return before;
        name = before;
    }
    return OldName;
}

void TProcessTempLogThread::WriteRecord(const TPendingChange& Line, const std::string& AlterResource, int Status,
                                        const std::string& Desc)
{
    if (!FMonitorLog) return;
    FMonitorLog->InsertLog(FRecordCount, WatchName(), Line.Time, AlterResource, FIsDirLog,
                           std::to_string(Line.Action), std::to_string(static_cast<int>(FProtectLevel)),
                           std::to_string(Status), Desc, Line.HasAddresses ? Line.Addresses : std::string());
    ++FRecordCount;
    if (Line.Alert) g_HasNewAlert = true;
}

int TProcessTempLogThread::Expect(int Result, const TPassPath& Path, bool Present)
{
    if (Result == 1) FExpected.emplace_back(Path, Present);
    return Result;
}

void TProcessTempLogThread::Restoring(const TPassPath& Path, const struct stat* Made)
{
    const bool dir = FIsDirLog == "1";
    State().CSRestoredEntry(dir, Path.Full, Made ? EntryIdentityOfStatus(*Made, dir) : TEntryIdentity());
    FRestored.insert(Path.Full);
}

bool TProcessTempLogThread::SettleEntered(int NextIndex, TPendingChange* Next)
{
    const bool dir = FIsDirLog == "1";
    // What each expected entry was found to be also settles its echo: one status read for both.
    std::vector<std::pair<const TBeneathPath*, TEntryIdentity>> seen;
    for (const auto& [path, present] : FExpected) {
        // The capture judges every notification for it against what the restore put there.
        if (FRestored.count(path.Full)) continue;
        struct stat st {};
        const int err = path.At.Rel.empty() ? -1 : platform::StatBeneath(path.At, st);
        const TEntryKind kind = err < 0 ? platform::EntryKind(path.At) : platform::KindOfStatus(err, st);
        if (err == 0)
            seen.emplace_back(&path.At, EntryIdentityOfStatus(st, dir));
        else if (kind == TEntryKind::Missing)
            seen.emplace_back(&path.At, TEntryIdentity());
        // Only an entry of the pass's own kind counts, as the removals count it: a directory at a
        // file's name is the directory pass's business, a file at a directory's the file pass's.
        const TEntryKind own = dir ? TEntryKind::Directory : TEntryKind::File;
        const bool there = present ? kind == own
                                   : (dir ? kind == TEntryKind::Directory
                                          : kind != TEntryKind::Missing && kind != TEntryKind::Directory);
        if (there == present) continue;
        // A path that keeps coming back after its own restore would feed the engine for ever: after
        // a few times it is left to its next genuine change.
        const int times = State().CSQueuedOwnResult(dir, path.Full);
        if (times > cOwnResultLimit) {
            if (times == cOwnResultLimit + 1)
                WriteSysMsg("(err)" + path.Full + (present ? " is gone" : " is there") +
                                " again after each of its restores; left until it changes again",
                            cLogUser);
            continue;
        }
        TPendingChange again;
        again.Time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
        again.Directory = WatchPath();
        again.Name = path.At.Rel;
        again.Action = present ? faREMOVED : faADDED;
        again.HasAddresses = false;
        WriteSysMsg((dir ? "(dir)" : "(file)") + again.Line(), cLogUser);
        if (dir)
            State().CSAddTempDirLog(std::move(again));
        else
            State().CSAddTempLog(std::move(again));
    }
    const std::string root = IncludeTrailingPathDelimiter(WatchPath());
    // A path is often entered more than once for one line (the move out, the copy back in).
    std::sort(FEntered.begin(), FEntered.end());
    FEntered.erase(std::unique(FEntered.begin(), FEntered.end()), FEntered.end());
    std::vector<std::pair<const std::string*, TEntryIdentity>> settled;
    for (const std::string& full : FEntered) {
        if (full.compare(0, root.size(), root) != 0 || FRestored.count(full)) continue;
        const std::string rel = full.substr(root.size());
        const auto known = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first->Rel == rel && s.first->Root == WatchRoot(); });
        settled.emplace_back(&full, known != seen.end() ? known->second
                                                        : EntryIdentityOf({WatchRoot(), rel, FWebDirs.get()}, dir));
    }
    bool got = false;
    if (Next || !settled.empty()) {
        // The statuses were read outside it: one hold of the item's lock settles them and reads
        // the next line (the capture takes the same lock for every notification).
        std::lock_guard<TCriticalSection> g(State().CS);
        for (const auto& [full, identity] : settled) State().CSSettleReversing(dir, *full, identity);
        if (Next) got = LineAt(NextIndex, *Next);
    }
    FEntered.clear();
    FExpected.clear();
    FRestored.clear();
    return got;
}

void TProcessTempLogThread::ProcessLines()
{
    const std::string cn = ClassName();
    const bool protecting = FProtectLevel == plReverse;
    // The protected directory itself may have been removed.
    platform::MakeDirs({WatchRoot(), ""});
    for (int walk = 1;; ++walk) {
        IndexLines();
        for (int i = FBeginProcessIndex; i >= 0; --i) {
            TPendingChange line;
            const bool got = SettleEntered(i, &line);
            if (Terminated()) return;
            if (!got) return;  // the list was emptied meanwhile
            if (FHandledIds.count(line.Id)) continue;
            FCurrentIndex = i;
            FCurrentId = line.Id;
            // What was opened for earlier lines is checked again before this one uses it.
            for (auto* dirs : {FWebDirs.get(), FBackupDirs.get(), FQuarantineDirs.get()})
                if (dirs) dirs->Revalidate();
            FLineError = 0;
            // Its text only for the level-3 lines, and those only for someone who gets them.
            const bool debug = SysMsgWanted(cLogDebug);
            const std::string text = debug ? line.Line() : std::string();
            const TPassPath full = FullPathOf(line);
            std::string desc;
            int status = protecting ? 1 : 0;
            // A failure whose cause is known says so in the record.
            auto withError = [this](std::string d, int st) {
                if (st != -1 || !FLineError) return d;
                return (d.empty() ? d : d + "; ") + cRestoreFailed + platform::FsErrorText(FLineError);
            };
            if (debug)
                WriteSysMsg("(act)Process Log(" + cn + "):" + text, cLogDebug);

            // A rename half without its partner is what it is: the old name went, the new one came.
            if (line.Action == faRENAMED_OLD_NAME) {
                if (debug)
                    WriteSysMsg("...dbg...rename(old) dir/file(" + cn + ") is detected:" + text, cLogDebug);
                // Taken together with its rename-new line, now or by a later pass.
                if (!RenameHalfGivenUp(i, line)) continue;
                if (debug)
                    WriteSysMsg("(info)There is no new dir/file(" + cn + ") name, taken as removed:" + text, cLogDebug);
                line.Action = faREMOVED;
            }
            TRenameOld old;
            if (line.Action == faRENAMED_NEW_NAME) {
                old = FindRenameOldName(i);
                if (debug)
                    WriteSysMsg("...dbg...rename(new) dir/file(" + cn + ") is detected:" + text + ",OldFileName=" + old.Name,
                                cLogDebug);
                if (Trim(old.Name).empty()) {
                    if (debug)
                        WriteSysMsg("(info)There is no old dir/file(" + cn + ") name:" + text, cLogDebug);
                    line.Action = faADDED;
                }
            }

            switch (line.Action) {
            case faADDED: {
                if (debug)
                    WriteSysMsg("...dbg...add dir/file(" + cn + ") is detected:" + text, cLogDebug);
                if (protecting) {
                    AddReversingItem(full.Full);
                    const TPassPath backup = BackupPathOf(line.Name);
                    status = ReverseAddItem(full, backup, QuarantinePathOf(line.Name), desc);
                    // A later rename away from this name must not bring it back.
                    if (!ItemExists(backup.At)) State().CSNoteRenamedBack(FIsDirLog == "1", line.Name, "");
                    AfterRestore(full.Full, line.Action);
                }
                WriteRecord(line, full.Full, status, withError(desc, status));
                RemoveLine(line.Id);
                break;
            }
            case faREMOVED:
            case faMODIFIED: {
                if (debug)
                    WriteSysMsg("...dbg...remove/modify dir/file(" + cn + ") is detected:" + text, cLogDebug);
                if (protecting) {
                    status = ReverseRemoveAndModifyItem(i, full, BackupPathOf(line.Name), QuarantinePathOf(line.Name), desc);
                    AfterRestore(full.Full, line.Action);
                }
                WriteRecord(line, full.Full, status, withError(desc, status));
                RemoveLine(line.Id);
                break;
            }
            case faRENAMED_NEW_NAME: {
                const TPassPath oldFull = FullPathOf(old.Line);
                if (protecting) {
                    // A chain split across passes (a -> b undone, then b -> c) goes back to the name
                    // the backup has, not to a name it never had.
                    const std::string origin = RenameOrigin(old.Line.Name);
                    if (origin == old.Line.Name) {
                        status = ReverseRenameItem(full, oldFull, OldBackupPathOf(line.Name, old.Line.Name), desc);
                    } else {
                        TPendingChange originLine = line;
                        originLine.Name = origin;
                        const TPassPath originFull = FullPathOf(originLine);
                        if (debug)
                            WriteSysMsg("...dbg...rename chain: " + oldFull.Full + " was " +
                                            (origin.empty() ? std::string("an addition") : originFull.Full),
                                        cLogDebug);
                        if (origin.empty() || ItemExists(originFull.At)) {
                            // Already back under its old name: the new name is only an addition.
                            AddReversingItem(full.Full);
                            status = ReverseAddItem(full, BackupPathOf(line.Name), QuarantinePathOf(line.Name), desc);
                            const std::string quarantined = desc;
                            desc = cNewName + full.Full;
                            if (!quarantined.empty()) desc += ", " + quarantined;
                        } else {
                            status = ReverseRenameItem(full, originFull, BackupPathOf(origin), desc);
                        }
                    }
                    State().CSNoteRenamedBack(FIsDirLog == "1", line.Name, old.Line.Name);
                    AfterRestore(oldFull.Full, line.Action);
                } else {
                    desc = cNewName + full.Full;
                }
                WriteRecord(line, oldFull.Full, status, withError(desc, status));
                RemoveLine(line.Id);
                // It stands below this line and is stepped over when the walk comes to it.
                RemoveLineBelow(old.Line.Id);
                break;
            }
            default: break;
            }
        }
        if (walk >= cPassWalks || !LinesCameMeanwhile()) break;
    }
    SettleEntered();
    if (FBeforeComplete && !Terminated()) FBeforeComplete(this);
}

bool TProcessTempLogThread::LinesCameMeanwhile()
{
    // A directory pass queues the files of what it restores, so it goes first: a later pass.
    if (FIsDirLog == "1" || Terminated()) return false;
    FlushRemovals();
    const std::unordered_set<uint64_t> walked(FLineIds.begin(), FLineIds.end());
    std::lock_guard<TCriticalSection> g(State().CS);
    if (!State().TempLogDir.empty()) return false;
    const TPendingList& list = TempLog();
    const bool came = std::any_of(list.begin(), list.end(), [&](const TPendingChange& c) { return !walked.count(c.Id); });
    if (!came) return false;
    // The next walk is a pass of its own: from the newest line down, its records above this one's.
    FBeginProcessIndex = static_cast<int>(list.size()) - 1;
    FRecordCount = 0;
    return true;
}

void TProcessTempLogThread::Execute()
{
    if (!FState) return;
    const TRetryStopScope retryStop(FRetryStop);
    std::string refusal;
    if (!FTarnholdConfig)
        refusal = "No configuration was given";
    else if (!ItemNameProblem(WatchName()).empty())
        refusal = "The protected directory name \"" + WatchName() + "\" " + ItemNameProblem(WatchName());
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
    FlushRemovals();
    if (SysMsgWanted(cLogDebug))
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
    AddReversingItems(Path, 1);
}

void TProcessFileTempLogThread::AddReversingItems(const std::string& Path, int Times)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...AddReversingItem:" + Path, cLogDebug);
    State().CSAddReversingFile(Path, Times);
    NoteEntered(Path);
}

bool TProcessFileTempLogThread::Quarantine(const TPassPath& FullPath, const TPassPath& QuarantinePath,
                                           std::string& Desc, bool MayMove, const TPassPath* RestoreFrom)
{
    TPassPath target = QuarantinePath;
    // Never over an earlier copy (the same file quarantined twice within one millisecond): the
    // name of a later millisecond is taken.
    int later = 0;
    auto nextName = [&] {
        while (++later < 1000) {
            TPassPath next = QuarantinePathOf(FullPath.At.Rel, later);
            if (next.Full == target.Full) continue;  // the same millisecond once rounded
            target = std::move(next);
            return true;
        }
        return false;
    };
    bool ok = platform::MakePrivateDirs(ParentOf(target.At)) == 0;
    bool restored = false;
    if (ok) {
        bool moved = false;
        if (MayMove) {
            int err = 0;
            bool entered = false;
            if (RestoreFrom) {
                // The backup's copy and the file swap names: the name leaves and comes back at
                // once, so both echoes are entered together just before.
                const auto enter = [&](const struct stat& made) {
                    if (!entered) AddReversingItems(FullPath.Full, 2);
                    entered = true;
                    Restoring(FullPath, &made);
                };
                while ((err = platform::ExchangeFileBeneath(RestoreFrom->At, FullPath.At, target.At, enter)) == EEXIST &&
                       nextName()) {
                }
                moved = restored = err == 0;
                // Entered for a swap that failed: the second stands for the copy that follows.
                FRestoreEntered = entered && !restored;
            }
            if (!moved) {
                // The move takes the name out of the tree: its notification is the restore's echo.
                if (!entered) AddReversingItem(FullPath.Full);
                while ((err = platform::MoveFilePrivate(FullPath.At, target.At)) == EEXIST && nextName()) {
                }
                moved = err == 0;
            }
        }
        // Another file system, or a file with a second name in the tree: a copy.
        if (!moved) {
            bool free = true;
            while (!(free = platform::EntryKind(target.At) == TEntryKind::Missing) && nextName()) {
            }
            ok = free && platform::CopyFilePrivate(FullPath.At, target.At).Ok();
        }
    }
    Desc = (ok ? cQuarantined : cQuarantineFailed) + target.Full;
    return restored;
}

int TProcessFileTempLogThread::CopyBack(const TPassPath& From, const TPassPath& To)
{
    TForceInfo info;
    // The new file is written in the quarantine folder, where the watcher does not see it, and
    // moved into place: only To's own name changes in the tree.
    const TBeneathPath stage = QuarantineTop();
    if (!FStageReady) FStageReady = platform::MakePrivateDirs(stage) == 0;
    if (FStageReady) info.Replace.Stage = &stage;
    // On another file system it is written beside To instead, and renamed over it: both names
    // come back, in the order of their notifications.
    info.Replace.BeforeTemp = [this, &To](const TBeneathPath& Temp, bool Replacing) {
        // Named as the notifications name it: To's folder (as given), then the new file's name.
        const std::string temp = To.Full.substr(0, To.Full.find_last_of('/') + 1) + RelFileName(Temp.Rel);
        AddReversingItem(temp);
        AddReversingItem(To.Full);
        if (!Replacing) return;
        AddReversingItem(temp);
        AddReversingItem(To.Full);
    };
    info.Replace.BeforeName = [this, &To](const struct stat& made) { Restoring(To, &made); };
    return Noted(ForceCopyFile(From.At, To.At, ErrorRetry(), &info), info);
}

int TProcessFileTempLogThread::ReverseAddItem(const TPassPath& FullPath, const TPassPath& BackupPath,
                                              const TPassPath& QuarantinePath, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseAddItem:" + FullPath.Full, cLogDebug);
    if (ItemExists(BackupPath.At)) return Expect(CopyBack(BackupPath, FullPath), FullPath, true);
    // Only a regular file is copied out; a link or special file is just removed.
    if (ItemExists(FullPath.At)) Quarantine(FullPath, QuarantinePath, Desc, true);
    Restoring(FullPath, nullptr);
    TForceInfo info;
    return Expect(Noted(ForceDeleteFile(FullPath.At, ErrorRetry(), &info), info), FullPath, false);
}

int TProcessFileTempLogThread::ReverseRemoveAndModifyItem(int Index, const TPassPath& FullPath,
                                                          const TPassPath& BackupPath,
                                                          const TPassPath& QuarantinePath, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + FullPath.Full, cLogDebug);
    int result = 1;
    TRenameOld old;
    const bool renamed = IsRenamePair(Index, FullPath.Full, old);
    const TPassPath source = renamed ? OldBackupPathOf(FullPath.At.Rel, old.Line.Name) : BackupPath;
    const bool restore = ItemExists(source.At);
    // The file may leave the tree for the quarantine only when a copy of the backup takes its place.
    FRestoreEntered = false;
    const bool swapped = ItemExists(FullPath.At) && Quarantine(FullPath, QuarantinePath, Desc, restore, restore ? &source : nullptr);
    // Entered already where the swap was tried.
    const bool entered = swapped || FRestoreEntered;
    if (renamed) {
        // Just renamed to this name: the content to put back is the backup of the old name.
        if (!entered) AddReversingItem(FullPath.Full);
        if (SysMsgWanted(cLogDebug))
            WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:Before rename file of " + source.Full + " to " +
                            FullPath.Full,
                        cLogDebug);
        if (restore) result = Expect(swapped ? 1 : CopyBack(source, FullPath), FullPath, true);
    } else if (restore) {
        if (!entered) AddReversingItem(FullPath.Full);
        if (SysMsgWanted(cLogDebug))
            WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + BackupPath.Full + " to " + FullPath.Full, cLogDebug);
        result = Expect(swapped ? 1 : CopyBack(BackupPath, FullPath), FullPath, true);
    }
    return result;
}

int TProcessFileTempLogThread::ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                                 const TPassPath& OldBackupPath, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseRenameItem:" + NewFullPath.Full + ", OldFileName=" + OldFullPath.Full, cLogDebug);
    int result = 1;
    Desc = cNewName + NewFullPath.Full;
    if (ItemExists(NewFullPath.At)) {
        if (ItemExists(OldFullPath.At)) {
            AddReversingItem(OldFullPath.Full);
            if (SysMsgWanted(cLogDebug))
                WriteSysMsg("...dbg...ReverseRenameItem: ForceDeleteFile=" + OldFullPath.Full, cLogDebug);
            ForceDeleteFile(OldFullPath.At, ErrorRetry());
        }
        AddReversingItem(NewFullPath.Full);
        AddReversingItem(OldFullPath.Full);
        if (SysMsgWanted(cLogDebug))
            WriteSysMsg("...dbg...ReverseRenameItem: rename from " + NewFullPath.Full + " to " + OldFullPath.Full,
                        cLogDebug);
        // The file that the rename gives the old name, and the new name left free.
        struct stat moving {};
        if (platform::StatBeneath(NewFullPath.At, moving) == 0) {
            Restoring(OldFullPath, &moving);
            Restoring(NewFullPath, nullptr);
        }
        TForceInfo info;
        result = Noted(ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry(), &info), info);
        // The file may have been written or had its mode changed under its new name after the
        // change seen last: what comes back under the old name is the backup's content and mode.
        if (result == 1 && ItemExists(OldBackupPath.At) && !SameContentAndMode(OldBackupPath.At, OldFullPath.At)) {
            std::string quarantined;
            Quarantine(OldFullPath, QuarantinePathOf(OldFullPath.At.Rel), quarantined, true);
            Desc += ", " + quarantined;
            result = CopyBack(OldBackupPath, OldFullPath);
        }
        Expect(Expect(result, OldFullPath, true), NewFullPath, false);
    } else if (ItemExists(OldBackupPath.At) && !ItemExists(OldFullPath.At)) {
        AddReversingItem(OldFullPath.Full);
        result = Expect(CopyBack(OldBackupPath, OldFullPath), OldFullPath, true);
    } else {
        if (SysMsgWanted(cLogDebug)) WriteSysMsg("(info)There is no rename file of " + NewFullPath.Full, cLogDebug);
    }
    return result;
}

void TProcessFileTempLogThread::FinishReverse(const TPassPath& MarkerPath)
{
    if (ProtectLevel() != plReverse) {
        PassEvent().SetEvent();
        return;
    }
    if (SysMsgWanted(cLogDebug))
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
    NoteEntered(Path);
}

int TProcessDirTempLogThread::RestoreDirFromBackup(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    // A link or special file planted in the directory's place is an entry like any other: it goes.
    // Anything else in the way means the restore did not happen.
    if (platform::EntryKind(TargetDir.At) == TEntryKind::Other) platform::RemoveFile(TargetDir.At);
    // The backup's folders are private: what each made folder gets is in the record beside them.
    if (platform::MakeDir(TargetDir.At) == 0) GiveRecordedAttrs(FolderRecord(), BackupDir.At.Rel, TargetDir.At);
    if (platform::EntryKind(TargetDir.At) != TEntryKind::Directory) return -1;
    RestoreSubDirs(BackupDir, TargetDir);
    QueueFilesToRestore(BackupDir);
    return 1;
}

const TBackupDirAttrs& TProcessDirTempLogThread::FolderRecord()
{
    if (!FFolderRecord) FFolderRecord = TBackupDirAttrs::Load({Config().BackupPath(), WatchName()});
    return *FFolderRecord;
}

void TProcessDirTempLogThread::RestoreSubDirs(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    std::vector<std::string> dirs;
    WalkBeneath(BackupDir.At, "", &dirs, nullptr);
    for (const std::string& rel : dirs) {
        AddReversingItem(IncludeTrailingPathDelimiter(TargetDir.Full) + rel);
        const TBeneathPath made(TargetDir.At.Root, JoinRel(TargetDir.At.Rel, rel), TargetDir.At.Dirs);
        if (platform::MakeDir(made) == 0) GiveRecordedAttrs(FolderRecord(), JoinRel(BackupDir.At.Rel, rel), made);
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
    if (ItemExists(BackupPath.At)) return Expect(RestoreDirFromBackup(BackupPath, FullPath), FullPath, true);
    TForceInfo info;
    return Expect(Noted(ForceDeleteDir(FullPath.At, ErrorRetry(), &info), info), FullPath, false);
}

int TProcessDirTempLogThread::ReverseRemoveAndModifyItem(int, const TPassPath& FullPath, const TPassPath& BackupPath,
                                                         const TPassPath&, std::string&)
{
    if (!ItemExists(BackupPath.At)) return 1;
    AddReversingItem(FullPath.Full);
    return Expect(RestoreDirFromBackup(BackupPath, FullPath), FullPath, true);
}

int TProcessDirTempLogThread::ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                                const TPassPath& OldBackupPath, std::string& Desc)
{
    int result = 1;
    Desc = cNewName + NewFullPath.Full;
    if (ItemExists(OldBackupPath.At)) {
        if (ItemExists(NewFullPath.At)) {
            AddReversingItem(NewFullPath.Full);
            ForceDeleteDir(NewFullPath.At, ErrorRetry());
        }
        // A tree that took the old name meanwhile is no more the backup's than the renamed one
        // (whose files may have been changed or added to under the new name).
        AddReversingItem(OldFullPath.Full);
        if (ItemExists(OldFullPath.At)) ForceDeleteDir(OldFullPath.At, ErrorRetry());
        result = Expect(RestoreDirFromBackup(OldBackupPath, OldFullPath), OldFullPath, true);
    } else if (ItemExists(NewFullPath.At)) {
        if (ItemExists(OldFullPath.At)) {
            AddReversingItem(OldFullPath.Full);
            ForceDeleteDir(OldFullPath.At, ErrorRetry());
        }
        AddReversingItem(NewFullPath.Full);
        AddReversingItem(OldFullPath.Full);
        TForceInfo info;
        result = Expect(Noted(ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry(), &info), info), OldFullPath, true);
    }
    return result;
}

void TProcessDirTempLogThread::FinishReverse(const TPassPath& MarkerPath)
{
    if (ProtectLevel() != plReverse) {
        PassEvent().SetEvent();
        return;
    }
    if (SysMsgWanted(cLogDebug))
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

void SetAfterRestoreHook(TAfterRestoreHook Hook)
{
    std::lock_guard<std::mutex> g(g_afterRestoreLock);
    g_hasAfterRestore.store(static_cast<bool>(Hook), std::memory_order_release);
    g_afterRestore = std::move(Hook);
}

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
