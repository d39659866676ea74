#include "engine/ProcessTempLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
constexpr const char* cQuarantineNoRoom = "隔離區空間不足，未隔離: ";
constexpr const char* cNewName = "新名稱為: ";
constexpr const char* cRestoreFailed = "還原失敗: ";

// Whether a quarantine step's description lets the step go on: the content was kept, or only
// the floor of the quarantine's free space left its copy out (the page is put back all the same).
bool Kept(const std::string& Desc)
{
    return Desc.compare(0, std::strlen(cQuarantined), cQuarantined) == 0 ||
           Desc.compare(0, std::strlen(cQuarantineNoRoom), cQuarantineNoRoom) == 0;
}

std::string CopyDesc(const TQuarantineCopy& Copy)
{
    const char* say = Copy.Result == TQuarantineCopy::Made     ? cQuarantined
                      : Copy.Result == TQuarantineCopy::NoRoom ? cQuarantineNoRoom
                                                               : cQuarantineFailed;
    return say + Copy.Full;
}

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

// The sub-directories (parents before their children, names in order) and regular files below
// Dir, relative to it, however deep. Links and special files are left out: nothing is restored
// through them or from them.
void WalkBeneath(const TBeneathPath& Dir, std::vector<std::string>* Dirs, std::vector<std::string>* Files)
{
    using TStep = platform::TTreeWalk::TStep;
    platform::TTreeWalk walk(platform::TFd(platform::OpenBeneath(Dir, O_RDONLY | O_DIRECTORY)));
    for (TStep step; (step = walk.Next()) != TStep::End;) {
        if (step == TStep::Enter && Dirs) Dirs->push_back(walk.Path());
        if (step == TStep::Entry && walk.Kind() == TEntryKind::File && Files) Files->push_back(walk.Path());
    }
}

// What a removal tells of the entries of a folder that goes is bounded: the paths of a chain of
// folders grow with its depth, so all of them together grow with its square. A notice of an entry
// beyond the bound is judged by what stands there (nothing): a record at most, never a step.
constexpr size_t cToldBytes = 64u << 20;
// Walks of a folder that is copied away, for entries that come meanwhile, before the step fails.
constexpr int cCopyRounds = 8;

// Nothing is left at Full, a file's or folder's path below a folder that went. Echo: its own
// notification is to come (it was removed, not moved with its folder).
void TellGone(TMonitorItemState& State, bool IsDir, const std::string& Full, bool Echo)
{
    if (Echo) IsDir ? State.CSAddReversingDir(Full) : State.CSAddReversingFile(Full);
    State.CSLeave(IsDir, Full, TEntryIdentity());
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
      FKind(PassKindOf(Settings.IsDirLog)),
      FProtectedDirs(std::move(ProtectedDirs))
{
    if (TMonitorItem* mi = Settings.MonitorItem) {
        FState = mi->State();
        FWatchName = mi->WatchName();
        FWatchPath = mi->WatchPath();
        FWatchRoot = mi->WatchRoot();
        FTempLog = Folders() ? &FState->TempLogDir : &FState->TempLogFile;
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

int TProcessTempLogThread::KeepError(int Result, const TForceInfo& Info)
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

void TProcessTempLogThread::IndexLines()
{
    FLineIds.clear();
    std::lock_guard<TCriticalSection> g(State().CS);
    const int last = std::min(FBeginProcessIndex, static_cast<int>(TempLog().size()) - 1);
    for (int i = 0; i <= last; ++i) {
        const TPendingChange& c = TempLog()[static_cast<size_t>(i)];
        FLineIds.push_back(c.Id);
    }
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
        if (!State().CSRenamedBackFrom(Folders(), name, before) || before == name) break;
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

void TProcessTempLogThread::TellChange(TPendingChange& Line)
{
    if (Line.Origin != TLineOrigin::Echo && Line.Origin != TLineOrigin::Look) return;
    // Someone's change after all, which the capture did not show as one: told, sent and alerted
    // as the capture does.
    if (Line.Origin == TLineOrigin::Look) Line.Alert = true;
    Line.Origin = TLineOrigin::Change;
    const std::string told = Line.Line();
    WriteSysMsg((Folders() ? "(dir)" : "(file)") + told, cLogUser);
    if (!Config().SyslogSettings().Enabled()) return;
    try {
        SendSyslog(Config().SyslogSettings(), "TRH", told);
    } catch (const std::exception& e) {
        WriteSysMsg(std::string("(err)Syslog: ") + e.what(), cLogUser);
    }
}

void TProcessTempLogThread::Recorded(TPendingChange& Line, const TVerdict& V, const std::string& Resource,
                                     const std::string& ResourceRel, int Status, const std::string& Desc)
{
    const bool isDir = Folders();
    const bool protecting = FProtectLevel == plReverse;
    // Moved out of the tree under the step: the path is looked at again by the next pass.
    if (Status == -1 && protecting && FLineError == platform::ErrMoved) {
        FKeepLine = true;
        return;
    }
    Line.Action = V.Action;
    // One record a path for each pass that handles it; while monitoring, one for each change told.
    // A step carried out again is a change of its own, made since the first.
    const bool acted = V.Record == TRecordKind::Changed && V.Step != TStep::Nothing && V.Step != TStep::LookAtFolder;
    const bool record = V.Record != TRecordKind::None && (!protecting || acted || !FRecordedPaths.count(Resource));
    const bool failed = Status == -1 && protecting;
    if (!failed || V.Step == TStep::Nothing) {
        if (!record) return;
        FRecordedPaths.insert(Resource);
        TellChange(Line);
        WriteRecord(Line, Resource, Status, Desc);
        if (protecting) State().CSRecordedLeft(isDir, Resource);
        return;
    }
    // Failed: tried again later, told once for each reason.
    const bool again = Line.Origin == TLineOrigin::Retry;
    if (!again || Line.LastError != FLineError) {
        FRecordedPaths.insert(Resource);
        TellChange(Line);
        WriteRecord(Line, Resource, Status, Desc);
        if (again) WriteSysMsg("(err)" + Resource + ": " + Desc, cLogUser);
    }
    TPendingChange retry = Line;
    retry.Origin = TLineOrigin::Retry;
    retry.Name = ResourceRel;
    retry.Cookie = 0;
    retry.LastError = FLineError;
    retry.Attempts = again ? Line.Attempts + 1 : 1;
    const int shift = std::min(retry.Attempts - 1, 16);
    retry.NotBefore = GetTickCount() + std::min<uint32_t>(cRetryFirstMs << shift, cRetryMaxMs);
    FFailed[isDir ? 1 : 0].insert(IncludeTrailingPathDelimiter(Line.Directory) + ResourceRel);
    State().CSDefer(isDir, std::move(retry));
}

int TProcessTempLogThread::AfterStep(int Result, const TPassPath& Path, bool Present)
{
    Handled(Path);
    if (Result == 1 && Present) Landed(Path);
    return Result;
}

void TProcessTempLogThread::Landed(const TPassPath& Path)
{
    // Folders are judged by what they are, not by their times.
    if (Folders()) return;
    TMonitorItemState::TLeft left;
    if (!State().CSLeftAt(false, Path.Full, left) || !left.Identity.Present) return;
    // The name it got moved the entry's change time: read again, taken only while nothing else
    // changed. Otherwise no change time matches, and a look reads the content.
    const TEntryIdentity now = EntryIdentityOf(Path.At, false);
    TEntryIdentity asLeft = now;
    asLeft.ChangedNs = left.Identity.ChangedNs;
    State().CSLeftNamed(false, Path.Full, asLeft == left.Identity ? now.ChangedNs : -1);
}

void TProcessTempLogThread::Handled(const TPassPath& Path)
{
    FHandledPaths.push_back(Path);
}

void TProcessTempLogThread::Leave(const TPassPath& Path, const struct stat* Made)
{
    LeaveOfKind(Folders(), Path, Made);
}

void TProcessTempLogThread::LeaveOfKind(bool IsDir, const TPassPath& Path, const struct stat* Made)
{
    State().CSLeave(IsDir, Path.Full, Made ? EntryIdentityOfStatus(*Made, IsDir) : TEntryIdentity());
    Handled(Path);
}

TProcessTempLogThread::TBothStatus TProcessTempLogThread::StatBoth(const TPassPath& Full, const TPassPath& Backup)
{
    TBothStatus b;
    b.NowError = platform::StatBeneath(Full.At, b.Now);
    b.NowKind = platform::KindOfStatus(b.NowError, b.Now);
    b.WasKind = platform::KindOfStatus(platform::StatBeneath(Backup.At, b.Was), b.Was);
    return b;
}

namespace {

TLineFrom FromOf(TLineOrigin Origin)
{
    switch (Origin) {
    case TLineOrigin::Look: return TLineFrom::Look;
    case TLineOrigin::Restore: return TLineFrom::Restore;
    case TLineOrigin::Retry: return TLineFrom::Retry;
    default: return TLineFrom::Notice;
    }
}

}  // namespace

TCase TProcessTempLogThread::CaseOf(TPassKind Kind, const TPendingChange& Line, const TSeen& S)
{
    const bool isDir = Kind == TPassKind::Folders;
    const TEntryKind want = isDir ? TEntryKind::Directory : TEntryKind::File;
    const TBothStatus& b = S.Both;
    TCase c;
    c.Kind = Kind;
    c.From = FromOf(Line.Origin);
    c.Action = Line.Action;
    c.Now = b.NowKind;
    c.Backup = b.WasKind;
    // The protected directory itself is always there (a pass makes it first).
    if (S.Full.At.Rel.empty()) {
        c.LeftByUs = true;
        return c;
    }
    if (b.NowKind == TEntryKind::File && b.WasKind == TEntryKind::File) {
        c.ModeAndOwnerAsBackup = platform::AsGiven(b.Now, platform::OwnerAndModeOf(b.Was));
        if (b.Now.st_size != b.Was.st_size) c.SameContent = TTri::No;
    } else if (isDir && b.NowKind == TEntryKind::Directory && b.WasKind == TEntryKind::Directory) {
        const TDirAttrs* recorded = FolderRecord().Find(S.Full.At.Rel);
        c.ModeAndOwnerAsBackup = !recorded || platform::AsGiven(b.Now, *recorded);
    }
    c.SecondName = !isDir && b.NowKind == TEntryKind::File && b.Now.st_nlink > 1;
    TMonitorItemState::TLeft left;
    if (State().CSLeftAt(isDir, S.Full.Full, left)) {
        // Only an entry of the pass's kind (or nothing) can be the one the engine left.
        const bool comparable = b.NowKind == TEntryKind::Missing || (isDir ? b.NowKind == want : b.NowKind != TEntryKind::Directory);
        const TEntryIdentity now = b.NowKind == TEntryKind::Missing ? TEntryIdentity() : EntryIdentityOfStatus(b.Now, isDir);
        // What the engine left is its own state only where it agrees with the backup: nothing left
        // where the backup has an entry is a step still to come, an entry moved back to a name the
        // backup lacks is judged by what it is.
        const bool settled = left.Identity.Present == (b.WasKind == want);
        c.LeftByUs = comparable && settled &&
                     (isDir ? now.SameEntry(left.Identity) && c.ModeAndOwnerAsBackup : now.SameState(left.Identity));
        c.ListedBeforeLeft = Line.Id < left.At;
        c.Covered = Line.Id < left.RecordedAt;
        c.WriteAfterLeft = c.From == TLineFrom::Notice && Line.Action == faMODIFIED && !c.ListedBeforeLeft;
    }
    const std::string& rel = S.Full.At.Rel;
    const size_t slash = rel.find_last_of('/');
    if (c.From == TLineFrom::Look && c.Backup != want && slash != std::string::npos)
        c.BelowNewFolder = platform::EntryKind(BackupPathOf(rel.substr(0, slash)).At) != TEntryKind::Directory;
    if (c.From == TLineFrom::Notice)
        c.RetryWaits = FFailed[isDir ? 1 : 0].count(S.Full.Full) || State().CSRetryWaits(isDir, Line.Name, &FWaitingError);
    return c;
}

TVerdict TProcessTempLogThread::Judge(TSeen& S)
{
    TVerdict v = Decide(S.Case);
    if (v.Step != TStep::ReadContent) return v;
    S.Case.SameContent = SameContentAndMode(S.Backup.At, S.Full.At, 0) ? TTri::Yes : TTri::No;
    return Decide(S.Case);
}

TProcessTempLogThread::TSeen TProcessTempLogThread::Observe(const TPendingChange& Line)
{
    TSeen s;
    s.Full = FullPathOf(Line);
    s.Backup = BackupPathOf(Line.Name);
    s.Both = StatBoth(s.Full, s.Backup);
    s.Case = CaseOf(FKind, Line, s);
    return s;
}

bool TProcessTempLogThread::QuarantineCopy(const TPassPath& Path, const TPassPath& QuarantinePath, std::string& Desc)
{
    const bool ready = platform::MakePrivateDirs(ParentOf(QuarantinePath.At)) == 0 &&
                       platform::EntryKind(QuarantinePath.At) == TEntryKind::Missing;
    const TQuarantineCopy kept = ready ? FQuarantineSpace.Copy(Path.At, QuarantinePath.At, QuarantinePath.Full)
                                       : TQuarantineCopy{TQuarantineCopy::Failed, QuarantinePath.Full};
    Desc = CopyDesc(kept);
    return kept.Result == TQuarantineCopy::Made;
}

void TProcessTempLogThread::LookAtOtherNames()
{
    if (FLinked.empty()) return;
    // Other names of a file written through a second name: the tree is walked once for them.
    std::sort(FLinked.begin(), FLinked.end());
    std::vector<std::string> files;
    WalkBeneath({WatchRoot(), "", FWebDirs.get()}, nullptr, &files);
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

bool TProcessTempLogThread::StandsAsLeft(const TPassPath& Path)
{
    // A file this pass restored that stands unchanged is right as a file and as a folder (the
    // backup has a file there): the backup needs no read.
    TMonitorItemState::TLeft left;
    if (FFailed[0].count(Path.Full) || !State().CSLeftAt(false, Path.Full, left) || !left.Identity.Present) return false;
    struct stat st {};
    return platform::StatBeneath(Path.At, st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           EntryIdentityOfStatus(st, false).SameState(left.Identity);
}

void TProcessTempLogThread::CheckHandled()
{
    // The topmost folder on Rel's way that the backup lacks (Rel's own folder lacks it).
    const auto newFolderTop = [this](const std::string& Rel) {
        for (size_t slash = Rel.find('/'); slash != std::string::npos; slash = Rel.find('/', slash + 1)) {
            std::string folder = Rel.substr(0, slash);
            if (platform::EntryKind(BackupPathOf(folder).At) != TEntryKind::Directory) return folder;
        }
        return Rel.substr(0, Rel.find_last_of('/'));
    };
    LookAtOtherNames();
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
    std::unordered_set<std::string> looked;
    for (const TPassPath& p : FHandledPaths) looked.insert(p.Full);
    const std::string root = IncludeTrailingPathDelimiter(WatchPath());
    // The list grows by the folders that entries below a new folder point to.
    for (size_t n = 0; n < FHandledPaths.size(); ++n) {
        const TPassPath path = FHandledPaths[n];
        // Only names in the protected tree, below its root.
        if (path.At.Root != WatchRoot() || path.At.Rel.empty() || path.Full.compare(0, root.size(), root) != 0) continue;
        if (StandsAsLeft(path)) continue;
        TPendingChange look = OwnLine(path.At.Rel, faADDED, TLineOrigin::Look);
        TSeen s;
        s.Full = path;
        s.Backup = BackupPathOf(path.At.Rel);
        s.Both = StatBoth(s.Full, s.Backup);  // read once for both kinds
        for (const TPassKind kind : {TPassKind::Files, TPassKind::Folders}) {
            const bool dir = kind == TPassKind::Folders;
            if (FFailed[dir ? 1 : 0].count(path.Full) || pending[dir ? 1 : 0].count(path.At.Rel)) continue;
            s.Case = CaseOf(kind, look, s);
            const TVerdict v = Judge(s);
            if (v.Step == TStep::Nothing) continue;
            if (v.Step == TStep::LookAtFolder) {
                if (!s.Case.BelowNewFolder) continue;  // the folder's own kind looks at it
                // The topmost folder on its way that the backup lacks: those between go with it,
                // and a chain of them is not climbed one by one.
                const std::string top = newFolderTop(path.At.Rel);
                if (looked.insert(root + top).second)
                    FHandledPaths.push_back({root + top, {path.At.Root, top, path.At.Dirs}});
                continue;
            }
            // A restore that waits for its retry keeps its time.
            if (State().CSRetryWaits(dir, path.At.Rel)) continue;
            Queue(dir, OwnLine(path.At.Rel, v.Action, TLineOrigin::Look));
        }
    }
    FHandledPaths.clear();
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
    const bool protecting = FProtectLevel == plReverse;
    if (!OpenTreeRoot() && protecting) return;
    for (int walk = 1;; ++walk) {
        IndexLines();
        // The backup and the quarantine are ours alone: checked once a walk, the tree before each line.
        for (auto* dirs : {FBackupDirs.get(), FQuarantineDirs.get()})
            if (dirs) dirs->Revalidate();
        for (int i = FBeginProcessIndex; i >= 0; --i) {
            TPendingChange line;
            const bool got = LineAt(i, line);
            if (Terminated() || !got) return;  // stopped, or the list was emptied meanwhile
            if (FHandledIds.count(line.Id)) continue;
            FCurrentIndex = i;
            FCurrentId = line.Id;
            // What was opened for earlier lines is checked again before this one uses it.
            if (FWebDirs) FWebDirs->Revalidate();
            for (auto* dirs : {FBackupDirs.get(), FQuarantineDirs.get()})
                if (dirs) dirs->Bound();
            HandleLine(i, line);
        }
        if (walk >= cPassWalks || !LinesCameMeanwhile()) break;
    }
    if (protecting && !Terminated()) {
        // The handled lines go first: a name still listed counts as looked at by a line to come.
        FlushRemovals();
        CheckHandled();
    }
    if (FBeforeComplete && !Terminated()) FBeforeComplete(this);
}

bool TProcessTempLogThread::Prelude(TPendingChange& Line)
{
    FLineError = 0;
    FKeepLine = false;
    FQuiet = Line.Origin == TLineOrigin::Retry;
    if (SysMsgWanted(cLogDebug)) WriteSysMsg("(act)Process Log(" + std::string(ClassName()) + "):" + Line.Line(), cLogDebug);
    if (FProtectLevel != plReverse) return true;
    // An addition listed under the name its folder had before a pass renamed the folder back (a
    // folder the backup lacks, where nothing stands now) is taken away where the folder stands now.
    if (Line.Action == faADDED) {
        std::string now;
        const size_t slash = Line.Name.find_last_of('/');
        if (State().CSFolderRenamedBack(Line.Name, now) &&
            platform::EntryKind(BackupPathOf(Line.Name.substr(0, slash)).At) != TEntryKind::Directory &&
            platform::EntryKind(FullPathOf(Line).At) == TEntryKind::Missing)
            Line.Name = now;
    }
    // The marker's name is anyone's, the marker itself only the passes'.
    if (Line.Name == Config().SystemID()) {
        struct stat st {};
        if (platform::StatBeneath(FullPathOf(Line).At, st) == 0 && State().CSIsOwnMarker(st)) {
            RemoveLine(Line.Id);
            return false;
        }
    }
    return true;
}

void TProcessTempLogThread::HandleLine(int Index, TPendingChange& Line)
{
    if (!Prelude(Line)) return;
    const bool protecting = FProtectLevel == plReverse;
    // Only someone's change is recorded while monitoring; a place to look has nothing to show.
    if (!protecting && (Line.Origin == TLineOrigin::Look || Line.Origin == TLineOrigin::Restore)) {
        RemoveLine(Line.Id);
        return;
    }
    // A rename half without its partner is what it is: the old name went, the new one came.
    const bool debug = SysMsgWanted(cLogDebug);
    const std::string cn = ClassName();
    if (Line.Action == faRENAMED_OLD_NAME) {
        if (debug) WriteSysMsg("...dbg...rename(old) dir/file(" + cn + ") is detected:" + Line.Line(), cLogDebug);
        // Taken together with its rename-new line, now or by a later pass.
        if (!RenameHalfGivenUp(Index, Line)) return;
        if (debug) WriteSysMsg("(info)There is no new dir/file(" + cn + ") name, taken as removed:" + Line.Line(), cLogDebug);
        Line.Action = faREMOVED;
    }
    if (Line.Action == faRENAMED_NEW_NAME) {
        TRenameOld old = FindRenameOldName(Index);
        if (debug)
            WriteSysMsg("...dbg...rename(new) dir/file(" + cn + ") is detected:" + Line.Line() + ",OldFileName=" + old.Name,
                        cLogDebug);
        if (Trim(old.Name).empty() && debug) WriteSysMsg("(info)There is no old dir/file(" + cn + ") name:" + Line.Line(), cLogDebug);
        if (!Trim(old.Name).empty()) {
            if (protecting) {
                HandleRename(Line, old);
                return;
            }
            TVerdict v;
            v.Record = TRecordKind::Seen;
            v.Action = Line.Action;
            Recorded(Line, v, FullPathOf(old.Line).Full, old.Line.Name, 0, cNewName + FullPathOf(Line).Full);
            RemoveLine(Line.Id);
            RemoveLineBelow(old.Line.Id);
            return;
        }
        Line.Action = faADDED;
    }
    if (!protecting) {
        TVerdict v;
        v.Record = TRecordKind::Seen;
        v.Action = Line.Action;
        Recorded(Line, v, FullPathOf(Line).Full, Line.Name, 0, "");
        RemoveLine(Line.Id);
        return;
    }
    HandlePath(Line);
}

void TProcessTempLogThread::HandlePath(TPendingChange& Line)
{
    TSeen s = Observe(Line);
    const TVerdict v = Judge(s);
    // A later rename away from an added name must not bring it back, also where the addition
    // was taken away already.
    const TEntryKind kind = Folders() ? TEntryKind::Directory : TEntryKind::File;
    if (Line.Action == faADDED && s.Both.WasKind != kind) State().CSNoteRenamedBack(Folders(), Line.Name, "");
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...verdict(" + std::string(ClassName()) + "): step " + std::to_string(static_cast<int>(v.Step)) +
                        ", record " + std::to_string(static_cast<int>(v.Record)) + ": " + s.Full.Full,
                    cLogDebug);
    std::string desc;
    const int status = Carry(v, s, desc);
    if (v.Step != TStep::Nothing && v.Step != TStep::LookAtFolder) AfterRestore(s.Full.Full, Line.Action);
    // A file the tree holds under more than one name: its other names are compared with the
    // backup at the end of the pass too.
    if (!Folders() && s.Both.NowKind == TEntryKind::File && s.Both.Now.st_nlink > 1)
        FLinked.emplace_back(s.Both.Now.st_dev, s.Both.Now.st_ino);
    // A failed restore that came right meanwhile: a folder's entries, which the failure may have
    // left elsewhere, are looked at too.
    if (Line.Origin == TLineOrigin::Retry && v.Step == TStep::Nothing) RefillFolder(s.Full, s.Backup);
    Recorded(Line, v, s.Full.Full, Line.Name, status, WithError(desc, status));
    RemoveLine(Line.Id);
}

std::string TProcessTempLogThread::WithError(std::string Desc, int Status) const
{
    if (Status != -1 || !FLineError) return Desc;
    return (Desc.empty() ? Desc : Desc + "; ") + cRestoreFailed + platform::FsErrorText(FLineError);
}

int TProcessTempLogThread::Carry(const TVerdict& V, const TSeen& S, std::string& Desc)
{
    switch (V.Step) {
    case TStep::Nothing: break;
    case TStep::ReadContent: break;
    case TStep::Fail: NoteError(S.Both.NowError ? S.Both.NowError : ELOOP); return -1;
    case TStep::LookAtFolder:
        // The folder pass's business: the check after the pass hands it over.
        Handled(S.Full);
        break;
    case TStep::Remove:
    case TStep::RemoveFolder: AddReversingItem(S.Full.Full); return ReverseAddItem(S, V, Desc);
    case TStep::CopyBack:
    case TStep::GiveModeAndOwner:
    case TStep::RestoreFolder: return ReverseRemoveAndModifyItem(S, V, Desc);
    }
    if (V.Record == TRecordKind::Failure) {
        // A notice while its path's retry waits: that retry undoes it, and its reason is this one's.
        NoteError(FWaitingError ? FWaitingError : EAGAIN);
        return -1;
    }
    return 1;
}

void TProcessTempLogThread::HandleRename(TPendingChange& Line, const TRenameOld& Old)
{
    const bool isDir = Folders();
    TSeen sNew = Observe(Line);
    TSeen sOld = Observe(Old.Line);
    const TVerdict vNew = Judge(sNew), vOld = Judge(sOld);
    TVerdict v;
    v.Action = faRENAMED_NEW_NAME;
    int status = 1;
    std::string desc = cNewName + sNew.Full.Full;
    if (vNew.Step == TStep::Nothing && vOld.Step == TStep::Nothing) {
        // Both names as the backup has them: nothing to undo, and the engine's own rename gets no record.
        Handled(sNew.Full);
        Handled(sOld.Full);
        v.Record = vNew.Record == TRecordKind::None && vOld.Record == TRecordKind::None ? TRecordKind::None : TRecordKind::Seen;
    } else {
        v.Step = TStep::CopyBack;
        v.Record = TRecordKind::Changed;
        // Where one file name is as the backup has it already (one half of an exchange undone),
        // only the other needs a step of its own: moving the right one back would undo it again.
        // A folder is its entries too: it is always renamed back.
        if (Folders()) {
            status = UndoRename(Line, Old, desc);
        } else if (vNew.Step == TStep::Nothing) {
            std::string kept;
            status = Carry(vOld, sOld, kept);
            if (!kept.empty()) desc += ", " + kept;
        } else if (vOld.Step == TStep::Nothing && !sOld.Case.LeftByUs) {
            std::string kept;
            status = Carry(vNew, sNew, kept);
            if (!kept.empty()) desc += ", " + kept;
        } else {
            status = UndoRename(Line, Old, desc);
        }
        AfterRestore(sOld.Full.Full, Line.Action);
        Handled(sOld.Full);
    }
    // Noted as an undone rename is: a later rename in the same chain finds its start.
    State().CSNoteRenamedBack(isDir, Line.Name, Old.Line.Name);
    Recorded(Line, v, sOld.Full.Full, Old.Line.Name, status, WithError(desc, status));
    RemoveLine(Line.Id);
    // It stands below this line and is stepped over when the walk comes to it.
    RemoveLineBelow(Old.Line.Id);
}

int TProcessTempLogThread::UndoRename(const TPendingChange& Line, const TRenameOld& Old, std::string& Desc)
{
    const TPassPath full = FullPathOf(Line), oldFull = FullPathOf(Old.Line);
    // A chain split across passes (a -> b undone, then b -> c) goes back to the name the backup
    // has, not to a name it never had.
    const std::string origin = RenameOrigin(Old.Line.Name);
    if (origin == Old.Line.Name) return ReverseRenameItem(full, oldFull, OldBackupPathOf(Line.Name, Old.Line.Name), Desc);
    TPendingChange originLine = Line;
    originLine.Name = origin;
    const TPassPath originFull = FullPathOf(originLine);
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...rename chain: " + oldFull.Full + " was " + (origin.empty() ? std::string("an addition") : originFull.Full),
                    cLogDebug);
    if (!origin.empty() && !ItemExists(originFull.At)) return ReverseRenameItem(full, originFull, BackupPathOf(origin), Desc);
    // Already back under its old name: the new name is only an addition.
    TPendingChange added = Line;
    added.Action = faADDED;
    added.Origin = TLineOrigin::Look;
    TSeen s = Observe(added);
    const TVerdict v = Judge(s);
    std::string kept;
    const int status = Carry(v, s, kept);
    if (!kept.empty()) Desc += ", " + kept;
    return status;
}

bool TProcessTempLogThread::LinesCameMeanwhile()
{
    // A directory pass queues the files of what it restores, so it goes first: a later pass.
    if (Folders() || Terminated()) return false;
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
    FRecordedPaths.clear();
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
}

bool TProcessFileTempLogThread::Quarantine(const TPassPath& FullPath, const TPassPath& QuarantinePath,
                                           std::string& Desc, bool MayMove, const TPassPath* RestoreFrom,
                                           const struct stat* Known)
{
    // Another name of a file this pass has kept already: that copy holds its content.
    if (const std::string copy = QuarantineSpace().CopyOf(FullPath.At); !copy.empty()) {
        Desc = cQuarantined + copy;
        return false;
    }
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
                    Leave(FullPath, &made);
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
            if (free) {
                Desc = CopyDesc(QuarantineSpace().Copy(FullPath.At, target.At, target.Full));
                return false;
            }
            ok = false;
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
        // It leaves that name again at once: nothing of the engine's stays there.
        Leave({temp, {To.At.Root, RelDirPart(To.At.Rel) + RelFileName(Temp.Rel), To.At.Dirs}}, nullptr);
        AddReversingItem(temp);
        AddReversingItem(To.Full);
        if (!Replacing) return;
        AddReversingItem(temp);
        AddReversingItem(To.Full);
    };
    info.Replace.BeforeName = [this, &To](const struct stat& made) { Leave(To, &made); };
    return KeepError(ForceCopyFile(From.At, To.At, ErrorRetry(), &info), info);
}

int TProcessFileTempLogThread::ReverseAddItem(const TSeen& S, const TVerdict& V, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseAddItem:" + S.Full.Full, cLogDebug);
    // A new file's content is the evidence: it goes only once it is kept. A link or special file
    // is just removed.
    if (V.QuarantineFirst) {
        Quarantine(S.Full, QuarantinePathOf(S.Full.At.Rel), Desc, true, nullptr, &S.Both.Now);
        if (!Kept(Desc)) return -1;
    }
    Leave(S.Full, nullptr);
    TForceInfo info;
    return AfterStep(KeepError(ForceDeleteFile(S.Full.At, ErrorRetry(), &info), info), S.Full, false);
}

int TProcessFileTempLogThread::ReverseRemoveAndModifyItem(const TSeen& S, const TVerdict& V, std::string& Desc)
{
    if (SysMsgWanted(cLogDebug))
        WriteSysMsg("...dbg...ReverseRemoveAndModifyItem:" + S.Full.Full, cLogDebug);
    if (V.Step == TStep::GiveModeAndOwner) return GiveModeAndOwnerBack(S);
    // Content that is not the backup's is kept before the backup's copy takes its place, in one
    // exchange of names where the file system can.
    FRestoreEntered = false;
    bool swapped = false;
    if (V.QuarantineFirst) {
        swapped = Quarantine(S.Full, QuarantinePathOf(S.Full.At.Rel), Desc, true, &S.Backup, &S.Both.Now);
        if (!swapped && !Kept(Desc)) return -1;
    }
    if (!swapped && !FRestoreEntered) AddReversingItem(S.Full.Full);
    return AfterStep(swapped ? 1 : CopyBack(S.Backup, S.Full), S.Full, true);
}

int TProcessFileTempLogThread::GiveModeAndOwnerBack(const TSeen& S)
{
    // Only its mode, owner or group differ: the file stays, and gets them back.
    const int fd = platform::OpenRegularForRead(S.Full.At);
    if (fd < 0) {
        NoteError(errno ? errno : EIO);
        return -1;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    // Another entry took the name since it was observed: looked at again.
    if (!err && (st.st_dev != S.Both.Now.st_dev || st.st_ino != S.Both.Now.st_ino)) err = platform::ErrMoved;
    if (!err) {
        AddReversingItem(S.Full.Full);
        err = platform::GiveOwnerAndMode(fd, platform::OwnerAndModeOf(S.Both.Was));
        if (::fstat(fd, &st) == 0) Leave(S.Full, &st);
    }
    ::close(fd);
    NoteError(err);
    return AfterStep(err ? -1 : 1, S.Full, false);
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
            // What took the old name meanwhile is someone's: kept first, unless it is the backup's.
            if (!SameContentAndMode(OldBackupPath.At, OldFullPath.At, 0)) {
                std::string kept;
                Quarantine(OldFullPath, QuarantinePathOf(OldFullPath.At.Rel), kept, true);
                Desc += ", " + kept;
                if (!Kept(kept)) return -1;
            }
            AddReversingItem(OldFullPath.Full);
            if (SysMsgWanted(cLogDebug))
                WriteSysMsg("...dbg...ReverseRenameItem: ForceDeleteFile=" + OldFullPath.Full, cLogDebug);
            Leave(OldFullPath, nullptr);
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
            Leave(OldFullPath, &moving);
            Leave(NewFullPath, nullptr);
        }
        TForceInfo info;
        result = KeepError(ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry(), &info), info);
        // The file may have been written or had its mode changed under its new name after the
        // change seen last: what comes back under the old name is the backup's content and mode.
        if (result == 1 && !ItemExists(OldBackupPath.At)) {
            // Not the backup's either: what it is decides, not that the engine moved it.
            State().CSLeave(false, OldFullPath.Full, TEntryIdentity::Unknown());
        } else if (result == 1 && !SameContentAndMode(OldBackupPath.At, OldFullPath.At)) {
            if (!SameContentAndMode(OldBackupPath.At, OldFullPath.At, 0)) {
                std::string quarantined;
                Quarantine(OldFullPath, QuarantinePathOf(OldFullPath.At.Rel), quarantined, true);
                Desc += ", " + quarantined;
                if (!Kept(quarantined)) return -1;
            }
            result = CopyBack(OldBackupPath, OldFullPath);
        }
        AfterStep(AfterStep(result, OldFullPath, true), NewFullPath, false);
    } else if (ItemExists(OldBackupPath.At) && !ItemExists(OldFullPath.At)) {
        AddReversingItem(OldFullPath.Full);
        result = AfterStep(CopyBack(OldBackupPath, OldFullPath), OldFullPath, true);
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
}

void TProcessDirTempLogThread::TellFiles(const TPassPath& Dir, bool Present, const TPassPath* WalkAt)
{
    using TStep = platform::TTreeWalk::TStep;
    platform::TTreeWalk walk(platform::TFd(platform::OpenBeneath((WalkAt ? *WalkAt : Dir).At, O_RDONLY | O_DIRECTORY)));
    const std::string top = IncludeTrailingPathDelimiter(Dir.Full);
    size_t told = 0;
    for (TStep step; told < cToldBytes && (step = walk.Next()) != TStep::End;) {
        const bool isDir = step == TStep::Enter;
        if (step == TStep::Leave || (!isDir && walk.Kind() != TEntryKind::File)) continue;
        const std::string rel = walk.Path();
        told += top.size() + rel.size();
        // Gone with the folder: nothing stands below it while it is not there, so only the folder
        // is looked at again. A folder moved whole tells nothing of its entries.
        if (!Present) {
            TellGone(State(), isDir, top + rel, !WalkAt);
            continue;
        }
        const TPassPath sub{top + rel, {Dir.At.Root, JoinRel(Dir.At.Rel, rel), Dir.At.Dirs}};
        if (!isDir) {
            State().CSAddReversingFile(sub.Full);
            continue;
        }
        AddReversingItem(sub.Full);
        struct stat st {};
        Leave(sub, ::fstat(walk.Fd(), &st) == 0 ? &st : nullptr);
    }
}

int TProcessDirTempLogThread::RemoveNewTree(const TPassPath& Dir, std::string& Desc, const struct stat* Seen)
{
    struct stat now {};
    int err = Seen ? 0 : platform::StatBeneath(Dir.At, now);
    if (err == ENOENT) return 1;
    const platform::TRootId seen = platform::IdOf(Seen ? *Seen : now);
    if (!err) {
        // What goes with it is this pass's own doing, under both watchers.
        AddReversingItem(Dir.Full);
        Leave(Dir, nullptr);
        // An empty folder holds nothing to keep: it just goes, while it is the one observed.
        const platform::TFd held(platform::OpenBeneath(Dir.At, O_RDONLY | O_DIRECTORY));
        struct stat st {};
        if (held.Get() == -ENOENT) return 1;
        if (held.Get() < 0)
            err = -held.Get();
        else if (::fstat(held.Get(), &st) != 0 || platform::IdOf(st) != seen)
            err = ESTALE;
        else if ((err = platform::RemoveIfHeld(Dir.At, held.Get())) == 0)
            return 1;
        if (err == ENOTEMPTY || err == EEXIST) err = 0;
    }
    if (err) {
        NoteError(err);
        return -1;
    }
    // Its files are the evidence: the folder goes into the quarantine tree whole, named as the
    // folder with the time stamp, with everything made in it until it goes. Where that tree is on
    // another file system, it is copied there and removed entry by entry.
    TPassPath kept = QuarantinePathOf(Dir.At.Rel);
    const std::string top = IncludeTrailingPathDelimiter(Dir.Full);
    size_t told = 0;
    const auto tell = [&](const platform::TTreeWalk& At) {
        if (told >= cToldBytes) return;
        const std::string full = top + At.Path();
        told += full.size();
        TellGone(State(), At.Kind() == TEntryKind::Directory, full, true);
    };
    bool copied = false;
    platform::TTreeCopyResult result;
    err = platform::MakePrivateDirs(ParentOf(kept.At));
    for (int later = 0; !err;) {
        if (!copied) err = platform::MoveFolderPrivate(Dir.At, kept.At, seen);
        copied = copied || err == EXDEV;
        const auto room = [&](int MirrorFd, uint64_t Bytes) { return QuarantineSpace().Allows(MirrorFd, Bytes, kept.At.Root); };
        if (copied) err = (result = platform::CopyTreePrivateAndRemove(Dir.At, seen, kept.At, cCopyRounds, tell, room)).Error;
        if (err != EEXIST) break;
        // Never into an earlier one: the name of a later millisecond is taken.
        TPassPath next = kept;
        while (next.Full == kept.Full && ++later < 1000) next = QuarantinePathOf(Dir.At.Rel, later);
        if (next.Full == kept.Full) break;
        kept = std::move(next);
        err = 0;
    }
    if (!err && !copied) TellFiles(Dir, false, &kept);
    const bool all = copied ? result.Kept : !err;
    Desc = (!all ? cQuarantineFailed : result.LeftOut ? cQuarantineNoRoom : cQuarantined) + kept.Full;
    NoteError(err);
    return err ? -1 : 1;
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
        LeaveOfKind(false, TargetDir, nullptr);
        NoteError(platform::RemoveFile(TargetDir.At));
    }
    AddReversingItem(TargetDir.Full);
    if (int err = MakeFolder(BackupDir.At.Rel, TargetDir)) {
        NoteError(err);
        return -1;
    }
    const int err = RestoreSubDirs(BackupDir, TargetDir);
    QueueFilesToRestore(BackupDir);
    // A sub-folder that could not be made leaves the folder unrestored: tried again in its time.
    NoteError(err);
    return err ? -1 : 1;
}

int TProcessDirTempLogThread::MakeFolder(const std::string& BackupRel, const TPassPath& Dir)
{
    // The backup's folders are private: what each made folder gets is in the record beside them.
    const int made = platform::MakeDir(Dir.At);
    if (made == 0) GiveRecordedAttrs(FolderRecord(), BackupRel, Dir.At);
    struct stat st {};
    if (platform::StatBeneath(Dir.At, st) != 0 || !S_ISDIR(st.st_mode)) {
        if (made != 0 && made != EEXIST) return made;
        return platform::EntryKind(Dir.At) == TEntryKind::Missing ? ENOENT : EEXIST;
    }
    Leave(Dir, &st);
    return 0;
}

int TProcessDirTempLogThread::GiveRecorded(const TPassPath& Dir)
{
    const TDirAttrs* want = FolderRecord().Find(Dir.At.Rel);
    if (!want) return 1;
    // The file watcher is told of a folder's status too: this change is the pass's own.
    State().CSAddReversingFile(Dir.Full);
    LeaveOfKind(false, Dir, nullptr);
    NoteError(ApplyDirAttrs(Dir.At, *want));
    struct stat now {};
    if (platform::StatBeneath(Dir.At, now) != 0 || !S_ISDIR(now.st_mode) || !platform::AsGiven(now, *want)) return -1;
    Leave(Dir, &now);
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

int TProcessDirTempLogThread::RestoreSubDirs(const TPassPath& BackupDir, const TPassPath& TargetDir)
{
    std::vector<std::string> dirs;
    WalkBeneath(BackupDir.At, &dirs, nullptr);
    int first = 0;
    for (const std::string& rel : dirs) {
        const TPassPath sub{IncludeTrailingPathDelimiter(TargetDir.Full) + rel,
                            {TargetDir.At.Root, JoinRel(TargetDir.At.Rel, rel), TargetDir.At.Dirs}};
        AddReversingItem(sub.Full);
        const int err = MakeFolder(JoinRel(BackupDir.At.Rel, rel), sub);
        if (err && !first) first = err;
    }
    return first;
}

void TProcessDirTempLogThread::QueueFilesToRestore(const TPassPath& BackupDir)
{
    std::vector<std::string> files;
    WalkBeneath(BackupDir.At, nullptr, &files);
    for (const std::string& rel : files) {
        TPendingChange line = OwnLine(JoinRel(BackupDir.At.Rel, rel), faREMOVED, TLineOrigin::Restore);
        WriteSysMsg("(dirfile)" + line.Line(), cLogUser);
        Queue(false, std::move(line));
    }
}

int TProcessDirTempLogThread::ReverseAddItem(const TSeen& S, const TVerdict&, std::string& Desc)
{
    return AfterStep(RemoveNewTree(S.Full, Desc, &S.Both.Now), S.Full, false);
}

int TProcessDirTempLogThread::ReverseRemoveAndModifyItem(const TSeen& S, const TVerdict& V, std::string& Desc)
{
    // Only its mode or owner changed: its entries are left as they are.
    if (V.Step == TStep::GiveModeAndOwner) return AfterStep(GiveRecorded(S.Full), S.Full, true);
    return AfterStep(RestoreDirFromBackup(S.Backup, S.Full, Desc), S.Full, true);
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
            Leave(OldFullPath, &moving);
            Leave(NewFullPath, nullptr);
        }
        TForceInfo info;
        result = AfterStep(KeepError(ForceRenameFile(NewFullPath.At, OldFullPath.At, ErrorRetry(), &info), info), OldFullPath, true);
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
        result = AfterStep(RestoreDirFromBackup(OldBackupPath, OldFullPath, kept), OldFullPath, true);
    }
    if (!kept.empty()) Desc += ", " + kept;
    return result;
}

void TProcessDirTempLogThread::RefillFolder(const TPassPath& Full, const TPassPath& Backup)
{
    RestoreSubDirs(Backup, Full);
    QueueFilesToRestore(Backup);
}

void TProcessDirTempLogThread::LookAtExtras(const TPassPath& Dir, const TPassPath& BackupDir)
{
    std::vector<std::string> dirs, files;
    WalkBeneath(Dir.At, &dirs, &files);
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
    if (PassKindOf(Settings.IsDirLog) == TPassKind::Folders) return std::make_shared<TProcessDirTempLogThread>(Settings, std::move(dirs));
    return std::make_shared<TProcessFileTempLogThread>(Settings, std::move(dirs));
}
