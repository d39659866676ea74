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

#include "engine/Alerts.h"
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

// Whether two regular files hold the same bytes, and the same mode under Mask (0: the bytes
// alone); false when either cannot be read.
bool SameContentAndMode(const TBeneathPath& a, const TBeneathPath& b, mode_t Mask = 07777)
{
    const int fa = platform::OpenRegularForRead(a);
    if (fa < 0) return false;
    const int fb = platform::OpenRegularForRead(b);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    struct stat sa {}, sb {};
    bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && (sa.st_mode & Mask) == (sb.st_mode & Mask);
    // One pair of buffers a thread: a pass may compare thousands of files.
    static thread_local std::vector<char> x(64 * 1024), y(64 * 1024);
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
            // Below each root nothing is followed, and the roots' own names are not either.
            platform::TRootRule web;
            web.Strict = true;
            web.CheckEachChange = true;
            web.Pin = mi->RootId();
            platform::TRootRule ours;
            ours.Strict = true;
            ours.MayMakeRoot = true;
            FWebDirs = std::make_unique<platform::TBeneathDirs>(FWatchRoot, web);
            FBackupDirs = std::make_unique<platform::TBeneathDirs>(BackupRoot(), ours);
            FQuarantineDirs = std::make_unique<platform::TBeneathDirs>(QuarantineRoot(), ours);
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
    if (FKeepLine && Id == FCurrentId) return;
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
    if (FKeepLine) return;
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

void TProcessTempLogThread::Recorded(const TPendingChange& Line, const std::string& Resource,
                                     const std::string& ResourceRel, int Status, const std::string& Desc)
{
    const bool isDir = FIsDirLog == "1";
    // Moved out of the tree under the step: the path is looked at again by the next pass.
    if (Status == -1 && FProtectLevel == plReverse && FLineError == platform::ErrMoved) {
        FKeepLine = true;
        return;
    }
    if (Status != -1 || FProtectLevel != plReverse) {
        // A folder's file put back with it is told by the folder's record.
        if (Line.Origin != TLineOrigin::Restore) {
            WriteRecord(Line, Resource, Status, Desc);
            // The capture judges under the same lock: a notification not yet listed now comes
            // after the landing and is judged against what the restore left.
            if (Status == 1 && FProtectLevel == plReverse && Made(isDir, Resource))
                State().CSLanded(isDir, ResourceRel);
        }
        return;
    }
    // Failed: tried again later, told once for each reason.
    TPendingChange retry = Line;
    const bool again = Line.Origin == TLineOrigin::Retry;
    if (!again || Line.LastError != FLineError) {
        WriteRecord(Line, Resource, Status, Desc);
        if (again) WriteSysMsg("(err)" + Resource + ": " + Desc, cLogUser);
    }
    retry.Origin = TLineOrigin::Retry;
    retry.Name = ResourceRel;
    retry.Cookie = 0;
    retry.HasLeft = false;
    retry.LastError = FLineError;
    retry.Attempts = again ? Line.Attempts + 1 : 1;
    const int shift = std::min(retry.Attempts - 1, 16);
    retry.NotBefore = GetTickCount() + std::min<uint32_t>(cRetryFirstMs << shift, cRetryMaxMs);
    FFailed[isDir ? 1 : 0].insert(IncludeTrailingPathDelimiter(Line.Directory) + ResourceRel);
    State().CSDefer(isDir, std::move(retry));
}

int TProcessTempLogThread::Expect(int Result, const TPassPath& Path, bool Present)
{
    Handled(Path);
    if (Result == 1 && Present) Landed(Path);
    return Result;
}

void TProcessTempLogThread::Landed(const TPassPath& Path)
{
    // Folders are judged by their name alone.
    if (FIsDirLog == "1") return;
    const auto it = FMade[0].find(Path.Full);
    if (it == FMade[0].end() || !it->second.Present) return;
    // The name it got moved the entry's change time: read again, taken only while nothing else
    // changed. Otherwise no change time matches, and a look reads the content.
    TEntryIdentity& made = it->second;
    const TEntryIdentity now = EntryIdentityOf(Path.At, false);
    TEntryIdentity asMade = now;
    asMade.ChangedNs = made.ChangedNs;
    made.ChangedNs = asMade == made ? now.ChangedNs : -1;
    State().CSRestoredEntry(false, Path.Full, made);
}

void TProcessTempLogThread::Handled(const TPassPath& Path)
{
    FHandledPaths.push_back(Path);
}

void TProcessTempLogThread::Restoring(const TPassPath& Path, const struct stat* Made)
{
    RestoringOfKind(FIsDirLog == "1", Path, Made);
}

void TProcessTempLogThread::RestoringOfKind(bool IsDir, const TPassPath& Path, const struct stat* Made)
{
    const TEntryIdentity identity = Made ? EntryIdentityOfStatus(*Made, IsDir) : TEntryIdentity();
    State().CSRestoredEntry(IsDir, Path.Full, identity);
    FMade[IsDir ? 1 : 0][Path.Full] = identity;
    if (IsDir == (FIsDirLog == "1")) FRestored.insert(Path.Full);
    Handled(Path);
}

const TEntryIdentity* TProcessTempLogThread::Made(bool IsDir, const std::string& Full) const
{
    const auto& map = FMade[IsDir ? 1 : 0];
    const auto it = map.find(Full);
    return it == map.end() ? nullptr : &it->second;
}

TProcessTempLogThread::TBothStatus TProcessTempLogThread::StatBoth(const TPassPath& Full, const TPassPath& Backup)
{
    TBothStatus b;
    b.NowKind = platform::KindOfStatus(platform::StatBeneath(Full.At, b.Now), b.Now);
    b.WasKind = platform::KindOfStatus(platform::StatBeneath(Backup.At, b.Was), b.Was);
    return b;
}

bool TProcessTempLogThread::InBackupState(bool IsDir, const TPassPath& Full, const TPassPath& Backup,
                                          const TEntryIdentity* Left, bool Strict, const TBothStatus* Known,
                                          bool ByContent)
{
    // The protected directory itself is always there (a pass makes it first).
    if (Full.At.Rel.empty()) return true;
    const TBothStatus read = Known ? TBothStatus() : StatBoth(Full, Backup);
    const TBothStatus& both = Known ? *Known : read;
    const struct stat &st = both.Now, &bs = both.Was;
    const TEntryKind now = both.NowKind, was = both.WasKind;
    if (now == TEntryKind::Unreachable) return false;
    // Where the backup has nothing, an entry the pass did not take away itself is left as the
    // passes always leave it (a file modified without a backup copy stays); only a strict look,
    // for a change someone made, asks for nothing there.
    const bool tookAway = Strict || (Left && !Left->Present);
    if (IsDir) {
        if (was != TEntryKind::Directory) return now != TEntryKind::Directory || !tookAway;
        if (now != TEntryKind::Directory) return false;
        const TDirAttrs* want = FolderRecord().Find(Full.At.Rel);
        return !want || platform::AsGiven(st, *want);
    }
    if (was != TEntryKind::File) return now == TEntryKind::Missing || now == TEntryKind::Directory || !tookAway;
    if (now != TEntryKind::File) return false;
    // A second name lets anyone write the file unseen under this one: it gets a file of its own.
    if (st.st_nlink > 1) return false;
    if (Left && Left->Present && !ByContent && EntryIdentityOfStatus(st, false).SameState(*Left)) return true;
    // Mode, owner and group as a restore by this process gives them; then the bytes.
    if (st.st_size != bs.st_size || !platform::AsGiven(st, platform::OwnerAndModeOf(bs))) return false;
    return SameContentAndMode(Backup.At, Full.At, 0);
}

int TProcessTempLogThread::ActionFound(bool IsDir, const TPassPath& Full, const TPassPath& Backup)
{
    const TEntryKind want = IsDir ? TEntryKind::Directory : TEntryKind::File;
    const bool backupHas = platform::EntryKind(Backup.At) == want;
    const TEntryKind now = platform::EntryKind(Full.At);
    if (!backupHas) return faADDED;
    if (now == TEntryKind::Missing) return faREMOVED;
    // A folder that stands where the backup has one differs by its mode or owner only.
    return IsDir && now != TEntryKind::Directory ? faREMOVED : faMODIFIED;
}

bool TProcessTempLogThread::QuarantineCopy(const TPassPath& Path, const TPassPath& QuarantinePath, std::string& Desc)
{
    const bool ok = platform::MakePrivateDirs(ParentOf(QuarantinePath.At)) == 0 &&
                    platform::EntryKind(QuarantinePath.At) == TEntryKind::Missing &&
                    platform::CopyFilePrivate(Path.At, QuarantinePath.At).Ok();
    Desc = (ok ? cQuarantined : cQuarantineFailed) + QuarantinePath.Full;
    return ok;
}

void TProcessTempLogThread::CheckHandled()
{
    // Other names of a file written through a second name: the tree is walked once for them.
    if (!FLinked.empty()) {
        std::sort(FLinked.begin(), FLinked.end());
        std::vector<std::string> files;
        WalkBeneath({WatchRoot(), "", FWebDirs.get()}, "", nullptr, &files);
        for (const std::string& rel : files) {
            struct stat st {};
            if (platform::StatBeneath({WatchRoot(), rel, FWebDirs.get()}, st) != 0) continue;
            if (std::binary_search(FLinked.begin(), FLinked.end(), std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino))) {
                TPendingChange l;
                l.Directory = WatchPath();
                l.Name = rel;
                Handled(FullPathOf(l));
            }
        }
        FLinked.clear();
    }
    if (FHandledPaths.empty()) return;
    std::sort(FHandledPaths.begin(), FHandledPaths.end(),
              [](const TPassPath& a, const TPassPath& b) { return a.Full < b.Full; });
    FHandledPaths.erase(std::unique(FHandledPaths.begin(), FHandledPaths.end(),
                                    [](const TPassPath& a, const TPassPath& b) { return a.Full == b.Full; }),
                        FHandledPaths.end());
    // Names that have lines still to come: those lines look at them.
    std::unordered_set<std::string> pending[2];
    {
        std::lock_guard<TCriticalSection> g(State().CS);
        for (const TPendingChange& c : State().TempLogFile) pending[0].insert(c.Name);
        for (const TPendingChange& c : State().TempLogDir) pending[1].insert(c.Name);
    }
    const std::string root = IncludeTrailingPathDelimiter(WatchPath());
    for (const TPassPath& path : FHandledPaths) {
        // Only names in the protected tree, below its root.
        if (path.At.Root != WatchRoot() || path.At.Rel.empty() || path.Full.compare(0, root.size(), root) != 0) continue;
        // A file this pass restored that stands unchanged is right as a file and as a folder (the
        // backup has a file there): the backup needs no read.
        if (const TEntryIdentity* made = Made(false, path.Full); made && made->Present && !FFailed[0].count(path.Full)) {
            struct stat st {};
            if (platform::StatBeneath(path.At, st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                EntryIdentityOfStatus(st, false).SameState(*made))
                continue;
        }
        const TPassPath backup = BackupPathOf(path.At.Rel);
        // Read once for both kinds.
        const TBothStatus both = StatBoth(path, backup);
        for (int k = 0; k < 2; ++k) {
            const bool dir = k == 1;
            if (FFailed[k].count(path.Full) || pending[k].count(path.At.Rel)) continue;
            if (InBackupState(dir, path, backup, Made(dir, path.Full), false, &both)) continue;
            // A restore that waits for its retry, kept from it by what was just taken away, goes now.
            if (State().CSReleaseRetry(dir, path.At.Rel)) continue;
            Queue(dir, OwnLine(path.At.Rel, ActionFound(dir, path, backup), TLineOrigin::Look));
        }
    }
    FHandledPaths.clear();
}

bool TProcessTempLogThread::SettleEntered(int NextIndex, TPendingChange* Next)
{
    const bool dir = FIsDirLog == "1";
    const std::string root = IncludeTrailingPathDelimiter(WatchPath());
    // A path is often entered more than once for one line (the move out, the copy back in).
    std::sort(FEntered.begin(), FEntered.end());
    FEntered.erase(std::unique(FEntered.begin(), FEntered.end()), FEntered.end());
    std::vector<std::pair<const std::string*, TEntryIdentity>> settled;
    for (const std::string& full : FEntered) {
        if (full.compare(0, root.size(), root) != 0 || FRestored.count(full)) continue;
        const std::string rel = full.substr(root.size());
        settled.emplace_back(&full, EntryIdentityOf({WatchRoot(), rel, FWebDirs.get()}, dir));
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
    FRestored.clear();
    return got;
}

bool TProcessTempLogThread::MarkerTaken(int Error, const TPassPath& MarkerPath)
{
    if (Error == 0) return false;
    // Someone's entry of that name (or one left from an earlier run): a place to look, as any entry
    // the backup lacks.
    struct stat st {};
    if (Error == EEXIST && platform::StatBeneath(MarkerPath.At, st) == 0 && !State().CSIsOwnMarker(st))
        Queue(S_ISDIR(st.st_mode), OwnLine(MarkerPath.At.Rel, faADDED, TLineOrigin::Look));
    return true;
}

bool TProcessTempLogThread::OpenTreeRoot()
{
    if (!FWebDirs) return true;
    bool made = false;
    const int err = FWebDirs->OpenRoot(true, -1, &made);
    {
        std::lock_guard<TCriticalSection> g(State().CS);
        if (err == 0) {
            // A root made here in place of a removed one is the tree from now on.
            if (made || !State().Root.Known()) State().Root = FWebDirs->RootId();
            State().RootLostTold = false;
            return true;
        }
    }
    // A pass that only records writes nothing there.
    if (FProtectLevel == plReverse) RootLost(err);
    return false;
}

void TProcessTempLogThread::RootLost(int Error)
{
    bool tell = false;
    {
        std::lock_guard<TCriticalSection> g(State().CS);
        tell = !State().RootLostTold;
        State().RootLostTold = true;
    }
    // Listed for a folder that is not the tree now: none of them is done in the one there.
    TPendingChange newest;
    const bool got = LineAt(FBeginProcessIndex, newest);
    IndexLines();
    for (const uint64_t id : FLineIds) RemoveLine(id);
    if (!tell) return;
    const std::string why = "no longer leads to the folder watched since protection started (" +
                            platform::FsErrorText(Error) + ")";
    WriteSysMsg("(err)" + WatchPath() + " " + why + "; nothing is done in it until protection is started again",
                cLogUser);
    if (!FMonitorLog) return;
    FMonitorLog->InsertLog(FRecordCount++, WatchName(), FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()), WatchPath(), "1",
                           std::to_string(faREMOVED), std::to_string(static_cast<int>(FProtectLevel)), "-1",
                           cRestoreFailed + why, got && newest.HasAddresses ? newest.Addresses : std::string());
    g_HasNewAlert = true;
}

void TProcessTempLogThread::ProcessLines()
{
    const std::string cn = ClassName();
    const bool protecting = FProtectLevel == plReverse;
    const bool isDir = FIsDirLog == "1";
    if (!OpenTreeRoot() && protecting) return;
    for (int walk = 1;; ++walk) {
        IndexLines();
        // The backup and the quarantine are ours alone: checked once a walk, the tree before each line.
        for (auto* dirs : {FBackupDirs.get(), FQuarantineDirs.get()})
            if (dirs) dirs->Revalidate();
        for (int i = FBeginProcessIndex; i >= 0; --i) {
            TPendingChange line;
            const bool got = SettleEntered(i, &line);
            if (Terminated()) return;
            if (!got) return;  // the list was emptied meanwhile
            if (FHandledIds.count(line.Id)) continue;
            FCurrentIndex = i;
            FCurrentId = line.Id;
            // What was opened for earlier lines is checked again before this one uses it.
            if (FWebDirs) FWebDirs->Revalidate();
            for (auto* dirs : {FBackupDirs.get(), FQuarantineDirs.get()})
                if (dirs) dirs->Bound();
            FLineError = 0;
            FKeepLine = false;
            // Its text only for the level-3 lines, and those only for someone who gets them.
            const bool debug = SysMsgWanted(cLogDebug);
            const std::string text = debug ? line.Line() : std::string();
            // An addition listed under the name its folder had before a pass renamed the folder back
            // (a folder the backup lacks, where nothing stands now) is taken away where the folder
            // stands now.
            if (protecting && line.Action == faADDED) {
                std::string now;
                const size_t slash = line.Name.find_last_of('/');
                if (State().CSFolderRenamedBack(line.Name, now) &&
                    platform::EntryKind(BackupPathOf(line.Name.substr(0, slash)).At) != TEntryKind::Directory &&
                    platform::EntryKind(FullPathOf(line).At) == TEntryKind::Missing)
                    line.Name = now;
            }
            const TPassPath full = FullPathOf(line);
            // The marker's name is anyone's, the marker itself only the passes'.
            if (line.Name == Config().SystemID()) {
                struct stat st {};
                if (platform::StatBeneath(full.At, st) == 0 && State().CSIsOwnMarker(st)) {
                    RemoveLine(line.Id);
                    continue;
                }
            }
            std::string desc;
            int status = protecting ? 1 : 0;
            // A failure whose cause is known says so in the record.
            auto withError = [this](std::string d, int st) {
                if (st != -1 || !FLineError) return d;
                return (d.empty() ? d : d + "; ") + cRestoreFailed + platform::FsErrorText(FLineError);
            };
            if (debug)
                WriteSysMsg("(act)Process Log(" + cn + "):" + text, cLogDebug);
            FQuiet = line.Origin == TLineOrigin::Retry;

            // A path whose restore failed and waits for its retry: a further change there is undone
            // by that retry, which goes at the next tick; its failure is recorded already.
            if (protecting && line.Origin == TLineOrigin::Change &&
                (FFailed[isDir ? 1 : 0].count(full.Full) || State().CSReleaseRetry(isDir, line.Name))) {
                RemoveLine(line.Id);
                continue;
            }

            // A line that only says where to look: the path as the backup has it costs nothing.
            if (line.Origin != TLineOrigin::Change) {
                const TPassPath backup = BackupPathOf(line.Name);
                const TEntryIdentity* left = line.HasLeft ? &line.Left : Made(isDir, full.Full);
                if (!protecting) {
                    RemoveLine(line.Id);
                    continue;
                }
                // A look at an addition (an extra a folder brought back with it) asks for nothing there.
                const bool strict = line.Origin != TLineOrigin::Look || line.Action == faADDED;
                if (InBackupState(isDir, full, backup, left, strict, nullptr, line.ByContent)) {
                    // A failed restore that came right meanwhile has its record now; a folder's
                    // entries, which the failure may have left elsewhere, are looked at too.
                    if (line.Origin == TLineOrigin::Retry) {
                        WriteRecord(line, full.Full, 1, "");
                        CameRight(full, backup);
                    }
                    RemoveLine(line.Id);
                    continue;
                }
                // What stands there now is the change, whatever the notification said.
                line.Action = ActionFound(isDir, full, backup);
                line.Cookie = 0;
                if (line.Origin == TLineOrigin::Look) {
                    // Someone's change after all: told, sent and alerted as the capture does.
                    line.Origin = TLineOrigin::Change;
                    line.Alert = true;
                    const std::string told = line.Line();
                    WriteSysMsg((isDir ? "(dir)" : "(file)") + told, cLogUser);
                    if (Config().SyslogSettings().Enabled()) {
                        try {
                            SendSyslog(Config().SyslogSettings(), "TRH", told);
                        } catch (const std::exception& e) {
                            WriteSysMsg(std::string("(err)Syslog: ") + e.what(), cLogUser);
                        }
                    }
                }
            }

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

            // Read once for the line: what stands there and what the backup has.
            const TPassPath lineBackup = BackupPathOf(line.Name);
            const TEntryIdentity* lineLeft =
                line.ByContent ? nullptr : line.HasLeft ? &line.Left : Made(isDir, full.Full);
            const TBothStatus lineBoth = StatBoth(full, lineBackup);
            // A change of mode or owner of a folder the backup has too is told to the file watcher
            // as a file's: the check after the pass looks at the folder, and the directory pass
            // records and undoes it.
            if (protecting && !isDir && line.Action == faMODIFIED && lineBoth.NowKind == TEntryKind::Directory &&
                lineBoth.WasKind == TEntryKind::Directory) {
                Handled(full);
                RemoveLine(line.Id);
                continue;
            }
            // A change someone made that left the path as the backup has it: its record, no copy.
            // An added folder is a new one, whatever its name: its entries are looked at by the restore.
            // A file written since the restore that gave it the backup's time is restored without
            // a read of its content first.
            const bool written = !isDir && line.Action == faMODIFIED && !lineLeft &&
                                 lineBoth.NowKind == TEntryKind::File && lineBoth.WasKind == TEntryKind::File &&
                                 (lineBoth.Now.st_mtim.tv_sec != lineBoth.Was.st_mtim.tv_sec ||
                                  lineBoth.Now.st_mtim.tv_nsec != lineBoth.Was.st_mtim.tv_nsec);
            if (protecting && line.Action != faRENAMED_NEW_NAME && !(isDir && line.Action == faADDED) && !written &&
                InBackupState(isDir, full, lineBackup, lineLeft, true, &lineBoth)) {
                Handled(full);
                // A later rename away from an added name must not bring it back, also where the
                // addition was undone and recorded already.
                if (line.Action == faADDED && lineBoth.WasKind != (isDir ? TEntryKind::Directory : TEntryKind::File))
                    State().CSNoteRenamedBack(isDir, line.Name, "");
                // An older notification of a change a restore has since undone and recorded.
                if (State().CSUndone(isDir, line)) {
                    RemoveLine(line.Id);
                    continue;
                }
                Recorded(line, full.Full, line.Name, 1, "");
                RemoveLine(line.Id);
                continue;
            }
            if (protecting && line.Action == faRENAMED_NEW_NAME) {
                const TPassPath oldFull = FullPathOf(old.Line);
                if (InBackupState(isDir, full, BackupPathOf(line.Name), Made(isDir, full.Full), true) &&
                    InBackupState(isDir, oldFull, BackupPathOf(old.Line.Name), Made(isDir, oldFull.Full), true)) {
                    Handled(full);
                    Handled(oldFull);
                    // Noted as an undone rename is: a later rename in the same chain finds its start.
                    State().CSNoteRenamedBack(isDir, line.Name, old.Line.Name);
                    Recorded(line, oldFull.Full, old.Line.Name, 1, cNewName + full.Full);
                    RemoveLine(line.Id);
                    RemoveLineBelow(old.Line.Id);
                    continue;
                }
            }
            Handled(full);
            // A file the tree holds under more than one name: its other names are compared with the
            // backup at the end of the pass too.
            if (!isDir && protecting && lineBoth.NowKind == TEntryKind::File && lineBoth.Now.st_nlink > 1)
                FLinked.emplace_back(lineBoth.Now.st_dev, lineBoth.Now.st_ino);
            FLineAction = line.Action;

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
                Recorded(line, full.Full, line.Name, status, withError(desc, status));
                RemoveLine(line.Id);
                break;
            }
            case faREMOVED:
            case faMODIFIED: {
                if (debug)
                    WriteSysMsg("...dbg...remove/modify dir/file(" + cn + ") is detected:" + text, cLogDebug);
                if (protecting) {
                    status = ReverseRemoveAndModifyItem(i, full, lineBackup, QuarantinePathOf(line.Name), lineBoth, desc);
                    AfterRestore(full.Full, line.Action);
                }
                Recorded(line, full.Full, line.Name, status, withError(desc, status));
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
                Handled(oldFull);
                Recorded(line, oldFull.Full, old.Line.Name, status, withError(desc, status));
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
    if (protecting && !Terminated()) {
        // The handled lines go first: a name still listed counts as looked at by a line to come.
        FlushRemovals();
        CheckHandled();
        State().CSForgetLandings();
    }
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
                                           std::string& Desc, bool MayMove, const TPassPath* RestoreFrom,
                                           const struct stat* Known)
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
            // The file's folder left the tree, or the file was replaced, under the step: nothing
            // more is done there.
            const auto leftTheTree = [&] {
                if (err != platform::ErrMoved && err != ESTALE) return false;
                NoteError(err);
                Desc = cQuarantineFailed + target.Full;
                return true;
            };
            if (RestoreFrom) {
                // The backup's copy and the file swap names: the name leaves and comes back at
                // once, so both echoes are entered together just before.
                const auto enter = [&](const struct stat& made) {
                    if (!entered) AddReversingItems(FullPath.Full, 2);
                    entered = true;
                    Restoring(FullPath, &made);
                };
                while ((err = platform::ExchangeFileBeneath(RestoreFrom->At, FullPath.At, target.At, enter, Known)) ==
                           EEXIST &&
                       nextName()) {
                }
                moved = restored = err == 0;
                // Entered for a swap that failed: the second stands for the copy that follows.
                FRestoreEntered = entered && !restored;
            }
            if (leftTheTree()) return false;
            if (!moved) {
                // The move takes the name out of the tree: its notification is the restore's echo.
                if (!entered) AddReversingItem(FullPath.Full);
                while ((err = platform::MoveFilePrivate(FullPath.At, target.At)) == EEXIST && nextName()) {
                }
                moved = err == 0;
                if (leftTheTree()) return false;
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
    info.Quiet = Quiet();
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
                                                          const TPassPath& BackupPath, const TPassPath& QuarantinePath,
                                                          const TBothStatus& Both, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + FullPath.Full, cLogDebug);
    int result = 1;
    TRenameOld old;
    const bool renamed = IsRenamePair(Index, FullPath.Full, old);
    const TPassPath source = renamed ? OldBackupPathOf(FullPath.At.Rel, old.Line.Name) : BackupPath;
    const bool restore = renamed ? ItemExists(source.At) : Both.WasKind == TEntryKind::File;
    // The file may leave the tree for the quarantine only when a copy of the backup takes its place.
    FRestoreEntered = false;
    const bool swapped = Both.NowKind == TEntryKind::File &&
                         Quarantine(FullPath, QuarantinePath, Desc, restore, restore ? &source : nullptr, &Both.Now);
    // Someone's entry took the file's place during its swap: left as it stands, for the retry.
    if (LineError() == ESTALE) return -1;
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
    // Where the name is taken (someone's entry, which its own line takes away), or the root takes
    // no new entry (frozen, full, not the tree), no marker comes back: the pass ends here, and its
    // failed restores wait for their retries instead of the item waiting for ever.
    if (MarkerTaken(State().CSMakeMarker(false, MarkerPath.At), MarkerPath)) PassEvent().SetEvent();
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

void TProcessDirTempLogThread::TellFiles(const TPassPath& Dir, bool Present)
{
    std::vector<std::string> dirs, files;
    WalkBeneath(Dir.At, "", &dirs, &files);
    const std::string top = IncludeTrailingPathDelimiter(Dir.Full);
    for (const std::string& rel : files) {
        const TPassPath file{top + rel, {Dir.At.Root, JoinRel(Dir.At.Rel, rel), Dir.At.Dirs}};
        struct stat st {};
        const bool there = Present && platform::StatBeneath(file.At, st) == 0;
        State().CSAddReversingFile(file.Full);
        RestoringOfKind(false, file, there ? &st : nullptr);
    }
    for (const std::string& rel : dirs) {
        const TPassPath sub{top + rel, {Dir.At.Root, JoinRel(Dir.At.Rel, rel), Dir.At.Dirs}};
        AddReversingItem(sub.Full);
        struct stat st {};
        const bool there = Present && platform::StatBeneath(sub.At, st) == 0;
        Restoring(sub, there ? &st : nullptr);
    }
}

int TProcessDirTempLogThread::RemoveNewTree(const TPassPath& Dir, std::string& Desc)
{
    // Its files are the evidence: each is kept in the quarantine tree, in a folder named as the
    // tree with the time stamp, before the tree goes. The folders themselves get no copy.
    std::vector<std::string> files;
    WalkBeneath(Dir.At, "", nullptr, &files);
    if (!files.empty()) {
        const TPassPath kept = QuarantinePathOf(Dir.At.Rel);
        bool all = true;
        for (const std::string& rel : files) {
            std::string d;
            all = QuarantineCopy({IncludeTrailingPathDelimiter(Dir.Full) + rel, {Dir.At.Root, JoinRel(Dir.At.Rel, rel), Dir.At.Dirs}},
                                 {IncludeTrailingPathDelimiter(kept.Full) + rel, {kept.At.Root, JoinRel(kept.At.Rel, rel), kept.At.Dirs}},
                                 d) &&
                  all;
        }
        Desc = (all ? cQuarantined : cQuarantineFailed) + kept.Full;
    }
    // What goes with it is this pass's own doing, under both watchers.
    TellFiles(Dir, false);
    AddReversingItem(Dir.Full);
    Restoring(Dir, nullptr);
    TForceInfo info;
    return Noted(ForceDeleteDir(Dir.At, ErrorRetry(), &info), info);
}

int TProcessDirTempLogThread::RestoreDirFromBackup(const TPassPath& BackupDir, const TPassPath& TargetDir,
                                                    std::string& Desc)
{
    // A link or special file planted in the directory's place is an entry like any other: it goes.
    // A file in the way is kept in the quarantine tree first, as a new file would be.
    const TEntryKind inWay = platform::EntryKind(TargetDir.At);
    if (inWay == TEntryKind::File || inWay == TEntryKind::Other) {
        if (inWay == TEntryKind::File) QuarantineCopy(TargetDir, QuarantinePathOf(TargetDir.At.Rel), Desc);
        State().CSAddReversingFile(TargetDir.Full);
        RestoringOfKind(false, TargetDir, nullptr);
        NoteError(platform::RemoveFile(TargetDir.At));
    }
    AddReversingItem(TargetDir.Full);
    // The backup's folders are private: what each made folder gets is in the record beside them.
    if (platform::MakeDir(TargetDir.At) == 0) GiveRecordedAttrs(FolderRecord(), BackupDir.At.Rel, TargetDir.At);
    struct stat made {};
    if (platform::StatBeneath(TargetDir.At, made) != 0 || !S_ISDIR(made.st_mode)) {
        NoteError(platform::EntryKind(TargetDir.At) == TEntryKind::Missing ? ENOENT : EEXIST);
        return -1;
    }
    Restoring(TargetDir, &made);
    RestoreSubDirs(BackupDir, TargetDir);
    QueueFilesToRestore(BackupDir);
    return 1;
}

int TProcessDirTempLogThread::GiveRecorded(const TPassPath& Dir)
{
    const TDirAttrs* want = FolderRecord().Find(Dir.At.Rel);
    if (!want) return 1;
    // The file watcher is told of a folder's status too: this change is the pass's own.
    State().CSAddReversingFile(Dir.Full);
    RestoringOfKind(false, Dir, nullptr);
    NoteError(ApplyDirAttrs(Dir.At, *want));
    struct stat now {};
    if (platform::StatBeneath(Dir.At, now) != 0 || !S_ISDIR(now.st_mode) || !platform::AsGiven(now, *want)) return -1;
    Restoring(Dir, &now);
    return 1;
}

TPendingChange TProcessTempLogThread::OwnLine(const std::string& Rel, int Action, TLineOrigin Origin) const
{
    TPendingChange line;
    line.Time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    line.Directory = WatchPath();
    line.Name = Rel;
    line.Action = Action;
    line.HasAddresses = false;
    line.Origin = Origin;
    return line;
}

void TProcessTempLogThread::Queue(bool IsDir, TPendingChange Line)
{
    if (IsDir)
        State().CSAddTempDirLog(std::move(Line));
    else
        State().CSAddTempLog(std::move(Line));
}

const TBackupDirAttrs& TProcessTempLogThread::FolderRecord()
{
    if (!FFolderRecord) FFolderRecord = TBackupDirAttrs::Load({Config().BackupPath(), WatchName()});
    return *FFolderRecord;
}

void TProcessDirTempLogThread::RestoreSubDirs(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    std::vector<std::string> dirs;
    WalkBeneath(BackupDir.At, "", &dirs, nullptr);
    for (const std::string& rel : dirs) {
        const TPassPath sub{IncludeTrailingPathDelimiter(TargetDir.Full) + rel,
                            {TargetDir.At.Root, JoinRel(TargetDir.At.Rel, rel), TargetDir.At.Dirs}};
        AddReversingItem(sub.Full);
        if (platform::MakeDir(sub.At) == 0) GiveRecordedAttrs(FolderRecord(), JoinRel(BackupDir.At.Rel, rel), sub.At);
        struct stat made {};
        if (platform::StatBeneath(sub.At, made) == 0) Restoring(sub, &made);
    }
}

void TProcessDirTempLogThread::QueueFilesToRestore(const TPassPath& BackupDir)
{
    std::vector<std::string> files;
    WalkBeneath(BackupDir.At, "", nullptr, &files);
    for (const std::string& rel : files) {
        TPendingChange line = OwnLine(JoinRel(BackupDir.At.Rel, rel), faREMOVED, TLineOrigin::Restore);
        WriteSysMsg("(dirfile)" + line.Line(), cLogUser);
        Queue(false, std::move(line));
    }
}

int TProcessDirTempLogThread::ReverseAddItem(const TPassPath& FullPath, const TPassPath& BackupPath,
                                             const TPassPath&, std::string& Desc)
{
    if (ItemExists(BackupPath.At)) return Expect(RestoreDirFromBackup(BackupPath, FullPath, Desc), FullPath, true);
    // Gone already, or a file's business; a path that cannot be reached fails below.
    const TEntryKind now = platform::EntryKind(FullPath.At);
    if (now != TEntryKind::Directory && now != TEntryKind::Unreachable) return 1;
    return Expect(RemoveNewTree(FullPath, Desc), FullPath, false);
}

int TProcessDirTempLogThread::ReverseRemoveAndModifyItem(int, const TPassPath& FullPath, const TPassPath& BackupPath,
                                                         const TPassPath&, const TBothStatus& Both, std::string& Desc)
{
    if (Both.WasKind != TEntryKind::Directory) return 1;
    // Only its mode or owner changed: its entries are left as they are.
    if (LineAction() == faMODIFIED && Both.NowKind == TEntryKind::Directory) return Expect(GiveRecorded(FullPath), FullPath, true);
    return Expect(RestoreDirFromBackup(BackupPath, FullPath, Desc), FullPath, true);
}

int TProcessDirTempLogThread::ReverseRenameItem(const TPassPath& NewFullPath, const TPassPath& OldFullPath,
                                                const TPassPath& OldBackupPath, std::string& Desc)
{
    int result = 1;
    Desc = cNewName + NewFullPath.Full;
    std::string kept;
    if (ItemExists(NewFullPath.At)) {
        // A tree that took the old name meanwhile is not the backup's: it goes, its files kept.
        if (ItemExists(OldFullPath.At)) RemoveNewTree(OldFullPath, kept);
        // The files move with the folder, which tells nothing of them under the name they leave:
        // what is listed there is someone else's. Under the old name they come.
        AddReversingItem(NewFullPath.Full);
        AddReversingItem(OldFullPath.Full);
        struct stat moving {};
        if (platform::StatBeneath(NewFullPath.At, moving) == 0) {
            Restoring(OldFullPath, &moving);
            Restoring(NewFullPath, nullptr);
        }
        TForceInfo info;
        result = Expect(Noted(ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry(), &info), info), OldFullPath, true);
        if (result == 1) {
            TellFiles(OldFullPath, true);
            // Its files may have been changed or added to under the new name: each is compared
            // with the backup, which costs nothing for those that were only moved.
            if (ItemExists(OldBackupPath.At)) {
                RestoreSubDirs(OldBackupPath, OldFullPath);
                QueueFilesToRestore(OldBackupPath);
                LookAtExtras(OldFullPath, OldBackupPath);
            }
        }
    } else if (ItemExists(OldBackupPath.At)) {
        if (ItemExists(OldFullPath.At)) RemoveNewTree(OldFullPath, kept);
        result = Expect(RestoreDirFromBackup(OldBackupPath, OldFullPath, kept), OldFullPath, true);
    }
    if (!kept.empty()) Desc += ", " + kept;
    return result;
}

void TProcessDirTempLogThread::CameRight(const TPassPath& Full, const TPassPath& Backup)
{
    RestoreSubDirs(Backup, Full);
    QueueFilesToRestore(Backup);
}

void TProcessDirTempLogThread::LookAtExtras(const TPassPath& Dir, const TPassPath& BackupDir)
{
    std::vector<std::string> dirs, files;
    WalkBeneath(Dir.At, "", &dirs, &files);
    auto look = [&](const std::string& rel, bool isDir) {
        const TBeneathPath b{BackupDir.At.Root, JoinRel(BackupDir.At.Rel, rel), BackupDir.At.Dirs};
        if (platform::EntryKind(b) == (isDir ? TEntryKind::Directory : TEntryKind::File)) return;
        const std::string name = JoinRel(Dir.At.Rel, rel);
        // An addition: a rename away from it, now or in a chain, must not bring it back.
        State().CSNoteRenamedBack(isDir, name, "");
        Queue(isDir, OwnLine(name, faADDED, TLineOrigin::Look));
    };
    for (const std::string& rel : dirs) look(rel, true);
    for (const std::string& rel : files) look(rel, false);
}

void TProcessDirTempLogThread::FinishReverse(const TPassPath& MarkerPath)
{
    if (ProtectLevel() != plReverse) {
        PassEvent().SetEvent();
        return;
    }
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...create trh inform dir:" + WatchPath(), cLogDebug);
    // As for files: no marker, no end to wait for.
    if (MarkerTaken(State().CSMakeMarker(true, MarkerPath.At), MarkerPath)) PassEvent().SetEvent();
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
