/*
 * Keeps, for each watched directory, two subtree watchers (one for file changes, one for directory
 * changes) and a lock-guarded state of pending change lines, deferred retries, paths entered for
 * reversal, records of entries that left, undone renames and marker entries. The watchers'
 * handlers, set in StartMonitor, feed lines into the state through the CS methods, each of which
 * takes the state's CS lock. On each tick ProcessAll releases due deferred lines, then starts a
 * directory pass on its own thread if directory lines wait, or else runs a file pass and waits for
 * it. Each kind of pass is gated by its event: reset when the pass starts, set again when it ends
 * or when the tick releases it as overdue or its tree as gone. Passes come from a replaceable
 * factory, and a directory pass that does not stop in time is kept in a global list until
 * JoinLatePasses waits for it.
 */
#include "engine/MonitorItems.h"

#include <algorithm>
#include <malloc.h>
#include <mutex>
#include <unordered_set>

#include "engine/BackupDirAttrs.h"
#include "engine/EngineState.h"
#include "engine/MonitorLog.h"
#include "engine/ProcessTempLog.h"
#include "engine/ProtectedFileOps.h"
#include "engine/ReplacedText.h"
#include "engine/SettingValues.h"
#include "engine/StatusSweep.h"
#include "engine/SysMsg.h"
#include "foundation/DebugLog.h"
#include "foundation/FileUtils.h"
#include "foundation/SSRBase.h"
#include "foundation/SysUtils.h"

namespace {

// Guards g_passFactory, which SetPassFactory may replace while CreatePass reads it.
std::mutex g_factoryLock;
TPassFactory g_passFactory;
std::mutex g_latePassesLock;
// Directory passes that did not end within cStopWaitMs, held until JoinLatePasses waits for them;
// guarded by g_latePassesLock.
std::vector<std::shared_ptr<TThread>> g_latePasses;

std::shared_ptr<TThread> CreatePass(const TPassSettings& Settings)
{
    // Copied under the lock and called outside it, so a slow factory never holds the lock and a
    // concurrent SetPassFactory cannot change it mid-call.
    TPassFactory factory;
    {
        std::lock_guard<std::mutex> g(g_factoryLock);
        factory = g_passFactory;
    }
    // An empty factory (the default) means the process pass.
    if (!factory) return CreateProcessPass(Settings);
    return factory(Settings);
}

// A tick count of 0 means "no pass to watch", so a pass that starts at tick 0 is stamped 1.
uint32_t PassStamp()
{
    const uint32_t t = GetTickCount();
    return t == 0 ? 1 : t;
}

bool Overdue(uint32_t Stamp)
{
    // The unsigned difference survives a wrap of the tick count: a stamp of 0xFFFFFF00 read again
    // at 0x100 gives 0x200 ms. A stamp of 0 is never overdue.
    return Stamp != 0 && static_cast<uint32_t>(GetTickCount() - Stamp) >= cPassReleaseMs;
}

}  // namespace

void JoinLatePasses()
{
    std::vector<std::shared_ptr<TThread>> passes;
    {
        std::lock_guard<std::mutex> g(g_latePassesLock);
        // Swapped out under the lock and waited for outside it, because StopPasses takes the same
        // lock to add to the list.
        passes.swap(g_latePasses);
    }
    for (const auto& pass : passes) pass->WaitFor();
}

void SetPassFactory(TPassFactory Factory)
{
    std::lock_guard<std::mutex> g(g_factoryLock);
    g_passFactory = std::move(Factory);
}

TMonitorItem::TMonitorItem() : FFileMonitor(std::make_unique<TDirMonitor>()), FDirMonitor(std::make_unique<TDirMonitor>())
{
    // The file watcher reports names, attributes and size, the directory watcher only directory
    // names; both cover the whole subtree.
    FFileMonitor->SetFilterAction(AllActions);
    FFileMonitor->SetFilterNotification({nfFILE_NAME, nfATTRIBUTES, nfSIZE});
    FFileMonitor->SetWatchSubtree(true);
    FDirMonitor->SetFilterAction(AllActions);
    FDirMonitor->SetFilterNotification({nfDIR_NAME});
    FDirMonitor->SetWatchSubtree(true);
}

TMonitorItem::~TMonitorItem()
{
    // An exception from stopping a watcher is logged rather than left to escape the destructor, so
    // StopPasses still runs.
    try {
        FFileMonitor->SetActive(false);
        FDirMonitor->SetActive(false);
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)") + e.what());
    }
    StopPasses();
}

TReversingList& TReversingList::operator=(std::initializer_list<std::string> Paths)
{
    // Goes through push_back so that the span map and the next-chain are rebuilt for the new
    // paths.
    clear();
    for (const std::string& p : Paths) push_back(p);
    return *this;
}

void TReversingList::push_back(const std::string& Path)
{
    // Each path gets an absolute number, FBase plus its slot, so numbers stay valid when slots
    // before the head are erased.
    const size_t number = FBase + FPaths.size();
    FPaths.push_back(Path);
    FNext.push_back(cNone);
    // A new path's span is just its own number; a repeated one is linked from the previous last
    // slot of that path. From empty, pushing "a", "b", "a" gives numbers 0, 1, 2, span a = {0, 2}
    // and FNext[0] = 2.
    const auto [it, added] = FSpans.try_emplace(Path, TSpan{number, number});
    if (added) return;
    FNext[it->second.Last - FBase] = number;
    it->second.Last = number;
}

void TReversingList::pop_front()
{
    if (empty()) return;
    const auto it = FSpans.find(FPaths[FHead]);
    // The last occurrence of the path leaves with this slot, so its span goes; otherwise the span
    // now starts at the next slot with the same path.
    if (FNext[FHead] == cNone)
        FSpans.erase(it);
    else
        it->second.First = FNext[FHead];
    // Swapping with an empty string frees the path's memory while the slot itself stays until
    // compaction.
    std::string().swap(FPaths[FHead]);
    ++FHead;
    // The slots before the head are given back once they are the larger part.
    if (FHead >= 64 && FHead * 2 >= FPaths.size()) {
        // For example, with 128 slots and the head at 64, the first 64 slots go, FBase grows by 64
        // and the head is back to 0, so every stored number still names the same path.
        FPaths.erase(FPaths.begin(), FPaths.begin() + static_cast<std::ptrdiff_t>(FHead));
        FNext.erase(FNext.begin(), FNext.begin() + static_cast<std::ptrdiff_t>(FHead));
        FBase += FHead;
        FHead = 0;
    }
}

void TReversingList::clear()
{
    FPaths.clear();
    FNext.clear();
    FSpans.clear();
    FHead = 0;
    FBase = 0;
}

int TReversingList::IndexOf(const std::string& Path) const
{
    const auto it = FSpans.find(Path);
    // The first occurrence's number made relative to the current front. After pushing "a", "b",
    // "a" and popping once, a's span starts at 2, FBase is 0 and FHead is 1, so IndexOf("a") is 1,
    // its position in {b, a}. Absent paths give -1.
    return it == FSpans.end() ? -1 : static_cast<int>(it->second.First - FBase - FHead);
}

void TMonitorItemState::CSAddTempLog(TPendingChange Log)
{
    // The tick stamp is taken before the lock so the time read is not spent holding it; a caller's
    // own Tick or Id is kept.
    if (Log.Tick == 0) Log.Tick = PassStamp();
    // Given under the lock, so that what a step left (CSLeave) falls between two lines' identities.
    std::lock_guard<TCriticalSection> g(CS);
    if (Log.Id == 0) Log.Id = NewPendingChangeId();
    TempLogFile.push_back(std::move(Log));
}

void TMonitorItemState::CSAddTempDirLog(TPendingChange Log)
{
    if (Log.Tick == 0) Log.Tick = PassStamp();
    std::lock_guard<TCriticalSection> g(CS);
    if (Log.Id == 0) Log.Id = NewPendingChangeId();
    TempLogDir.push_back(std::move(Log));
}

bool TMonitorItemState::CSGetTempLog(const TPendingList& TempLog, int Index, TPendingChange& Line)
{
    // The line is copied out under the lock, so the caller holds it safely after the lock is gone;
    // an index outside the list gives false and leaves Line as it was.
    std::lock_guard<TCriticalSection> g(CS);
    if (Index < 0 || Index >= static_cast<int>(TempLog.size())) return false;
    Line = TempLog[static_cast<size_t>(Index)];
    return true;
}

void TMonitorItemState::CSDeleteFromTempLog(TPendingList& TempLog, uint64_t Id)
{
    std::lock_guard<TCriticalSection> g(CS);
    // From the newest: a pass removes its lines newest first, so the line is near the end.
    auto it = std::find_if(TempLog.rbegin(), TempLog.rend(), [Id](const TPendingChange& c) { return c.Id == Id; });
    // std::next(it).base() is the forward iterator to the element that the reverse iterator names;
    // only the newest line with this Id goes.
    if (it != TempLog.rend()) TempLog.erase(std::next(it).base());
}

void TMonitorItemState::CSDeleteFromTempLog(TPendingList& TempLog, const std::vector<uint64_t>& Ids)
{
    if (Ids.empty()) return;
    // The set is built before the lock, so the lock is held only for the single remove_if pass;
    // Ids that match nothing are ignored and duplicates in Ids are harmless.
    const std::unordered_set<uint64_t> ids(Ids.begin(), Ids.end());
    std::lock_guard<TCriticalSection> g(CS);
    TempLog.erase(std::remove_if(TempLog.begin(), TempLog.end(), [&](const TPendingChange& c) { return ids.count(c.Id) != 0; }),
                  TempLog.end());
}

void TMonitorItemState::CSAddReversingFile(const std::string& S, int Times)
{
    std::lock_guard<TCriticalSection> g(CS);
    // The Times copies are entered under one lock, so no other thread sees only part of them.
    for (int k = 0; k < Times; ++k) ReversingFile.push_back(S);
}

void TMonitorItemState::CSAddReversingDir(const std::string& S)
{
    std::lock_guard<TCriticalSection> g(CS);
    ReversingDir.push_back(S);
}

void TMonitorItemState::CSLeave(bool IsDir, const std::string& Path, const TEntryIdentity& Identity)
{
    std::lock_guard<TCriticalSection> g(CS);
    // A path that leaves again overwrites its earlier record.
    TLeft& left = Left[IsDir ? 1 : 0][Path];
    left.Identity = Identity;
    // At comes from the same counter as the lines' Ids, so it can be ordered against them.
    left.At = NewPendingChangeId();
    // The time of the last leave delays CSForgetLeftWhenQuiet.
    LastLeaveTick = GetTickCount();
}

void TMonitorItemState::CSLeftNamed(bool IsDir, const std::string& Path, int64_t ChangedNs)
{
    std::lock_guard<TCriticalSection> g(CS);
    auto& map = Left[IsDir ? 1 : 0];
    // Only a path already recorded by CSLeave is updated; an unknown path is ignored.
    if (const auto it = map.find(Path); it != map.end()) it->second.Identity.ChangedNs = ChangedNs;
}

void TMonitorItemState::CSRecordedLeft(bool IsDir, const std::string& Path)
{
    std::lock_guard<TCriticalSection> g(CS);
    auto& map = Left[IsDir ? 1 : 0];
    // Like CSLeftNamed, this only stamps an existing record, with a fresh number from the lines'
    // counter.
    if (const auto it = map.find(Path); it != map.end()) it->second.RecordedAt = NewPendingChangeId();
}

bool TMonitorItemState::CSLeftAt(bool IsDir, const std::string& Path, TLeft& Found)
{
    std::lock_guard<TCriticalSection> g(CS);
    const auto& map = Left[IsDir ? 1 : 0];
    const auto it = map.find(Path);
    if (it == map.end()) return false;
    Found = it->second;
    return true;
}

void TMonitorItemState::CSForgetLeftWhenQuiet()
{
    std::lock_guard<TCriticalSection> g(CS);
    // Records are forgotten only when there are some, no line is pending or deferred, and
    // cForgetLeftMs have passed since the last leave.
    if (Left[0].empty() && Left[1].empty()) return;
    if (!TempLogFile.empty() || !TempLogDir.empty() || !Deferred[0].empty() || !Deferred[1].empty()) return;
    if (GetTickCount() - LastLeaveTick < cForgetLeftMs) return;
    // Swapping with an empty map gives back the buckets, which clear() would keep.
    for (auto& map : Left) std::unordered_map<std::string, TLeft>().swap(map);
}

bool TMonitorItemState::CSQuiet()
{
    std::lock_guard<TCriticalSection> g(CS);
    // Left records count too, so an item is not idle until CSForgetLeftWhenQuiet has dropped them.
    return TempLogFile.empty() && TempLogDir.empty() && Deferred[0].empty() && Deferred[1].empty() && Left[0].empty() &&
           Left[1].empty();
}

void TMonitorItemState::CSDefer(bool IsDir, TPendingChange Line)
{
    // Id is given before the lock, unlike CSAddTempLog, and Tick is restamped on every deferral.
    if (Line.Id == 0) Line.Id = NewPendingChangeId();
    Line.Tick = PassStamp();
    std::lock_guard<TCriticalSection> g(CS);
    TPendingList& list = Deferred[IsDir ? 1 : 0];
    for (TPendingChange& c : list)
        if (c.Name == Line.Name && c.Directory == Line.Directory) {
            // At most one deferred line per Name and Directory: a new deferral replaces the old
            // one but keeps the higher attempt count.
            Line.Attempts = std::max(Line.Attempts, c.Attempts);
            c = std::move(Line);
            return;
        }
    list.push_back(std::move(Line));
}

void TMonitorItemState::CSReleaseDue(bool All)
{
    const uint32_t now = GetTickCount();
    std::lock_guard<TCriticalSection> g(CS);
    for (int k = 0; k < 2; ++k) {
        TPendingList& list = Deferred[k];
        if (list.empty()) continue;
        TPendingList& to = k ? TempLogDir : TempLogFile;
        // Due lines move to the pending list of their kind: index 0 to TempLogFile, index 1 to
        // TempLogDir. With All set every deferred line moves at once.
        std::erase_if(list, [&](TPendingChange& c) {
            // Compared as a difference, so a wrap of the tick count delays nothing for long.
            if (!All && static_cast<int32_t>(now - c.NotBefore) < 0) return false;
            // Restamped so that the line's Tick counts from its release, not from its deferral.
            c.Tick = PassStamp();
            to.push_back(std::move(c));
            return true;
        });
    }
}

bool TMonitorItemState::CSRetryWaits(bool IsDir, const std::string& Name, int* LastError)
{
    std::lock_guard<TCriticalSection> g(CS);
    // Matched by Name alone, not by Directory; the first match gives its LastError when the caller
    // asks for it.
    for (const TPendingChange& c : Deferred[IsDir ? 1 : 0])
        if (c.Name == Name) {
            if (LastError) *LastError = c.LastError;
            return true;
        }
    return false;
}

int TMonitorItemState::CSFindInTempLog(const TPendingList& TempLog, int From, int To,
                                       const std::function<bool(const TPendingChange&)>& Match, TPendingChange& Line)
{
    std::lock_guard<TCriticalSection> g(CS);
    const int last = static_cast<int>(TempLog.size()) - 1;
    if (last < 0) return -1;
    // The direction comes from the unclamped bounds; clamping keeps their order, so the loop
    // always reaches To.
    const int step = From <= To ? 1 : -1;
    // With five lines, From 10 and To 0 search indices 4 down to 0; From 10 and To 7 search only
    // index 4; both bounds inclusive.
    From = std::clamp(From, 0, last);
    To = std::clamp(To, 0, last);
    for (int i = From;; i += step) {
        if (Match(TempLog[static_cast<size_t>(i)])) {
            Line = TempLog[static_cast<size_t>(i)];
            return i;
        }
        if (i == To) break;
    }
    return -1;
}

namespace {
// An undone rename is remembered this long, and no more of them than this.
constexpr uint32_t cRenamedBackMs = 60000;
constexpr size_t cRenamedBackMax = 4096;
}  // namespace

void TMonitorItemState::CSNoteRenamedBack(bool IsDir, const std::string& NewName, const std::string& OldName)
{
    std::lock_guard<TCriticalSection> g(CS);
    auto& map = RenamedBack[IsDir ? 1 : 0];
    const uint32_t now = GetTickCount();
    // At the cap, entries older than cRenamedBackMs are dropped first; if the map is still full it
    // is emptied, so it never grows past cRenamedBackMax.
    if (map.size() >= cRenamedBackMax) {
        std::erase_if(map, [&](const auto& e) { return now - e.second.Tick >= cRenamedBackMs; });
        if (map.size() >= cRenamedBackMax) map.clear();
    }
    // A name noted again replaces its earlier entry and its time.
    map[NewName] = {OldName, now};
}

namespace {
// Name, when it lies below Folder (relative names, no trailing '/'): the rest, from its '/'.
bool Below(const std::string& Name, const std::string& Folder, std::string& Rest)
{
    // Name must be longer than Folder and accepted by IsSubPath. For Folder "a/b" and Name
    // "a/b/c", Rest is "/c".
    if (Folder.empty() || Name.size() <= Folder.size() || !IsSubPath(Folder, Name)) return false;
    Rest = Name.substr(Folder.size());
    return true;
}
}  // namespace

bool TMonitorItemState::CSRenamedBackFrom(bool IsDir, const std::string& NewName, std::string& OldName)
{
    std::lock_guard<TCriticalSection> g(CS);
    const uint32_t now = GetTickCount();
    const auto& map = RenamedBack[IsDir ? 1 : 0];
    auto noted = [&](const std::string& Name) -> const TRenamedBack* {
        const auto it = map.find(Name);
        // Entries older than cRenamedBackMs count as absent even before CSReleaseIdle removes
        // them.
        return it == map.end() || now - it->second.Tick >= cRenamedBackMs ? nullptr : &it->second;
    };
    if (const TRenamedBack* r = noted(NewName)) {
        OldName = r->OldName;
        return true;
    }
    // Noted under the name a folder had before a pass renamed it back: it holds here, named as the
    // folder stands now.
    std::string rest;
    // Folder entries are searched whatever IsDir is. For example, folder "x" renamed back to "y"
    // and file "x/f" noted as from "x/g": asking for "y/f" gives rest "/f", finds "x/f", and as
    // "x/g" lies below "x" the answer is "y/g".
    for (const auto& [away, back] : RenamedBack[1]) {
        if (now - back.Tick >= cRenamedBackMs || !Below(NewName, back.OldName, rest)) continue;
        const TRenamedBack* r = noted(away + rest);
        if (!r) continue;
        OldName = Below(r->OldName, away, rest) ? back.OldName + rest : r->OldName;
        return true;
    }
    return false;
}

void TMonitorItemState::CSReleaseIdle()
{
    std::lock_guard<TCriticalSection> g(CS);
    for (TPendingList* list : {&TempLogFile, &TempLogDir, &Deferred[0], &Deferred[1]})
        if (list->empty()) TPendingList().swap(*list);
    // A cleared reversing list keeps its slots and its map's buckets.
    for (TReversingList* list : {&ReversingFile, &ReversingDir})
        if (list->empty()) *list = TReversingList();
    const uint32_t now = GetTickCount();
    for (auto& map : RenamedBack) {
        // Stale entries go first, then the map is rebuilt from the rest so its buckets shrink to
        // what it holds.
        std::erase_if(map, [&](const auto& e) { return now - e.second.Tick >= cRenamedBackMs; });
        std::unordered_map<std::string, TRenamedBack>(map.begin(), map.end()).swap(map);
    }
}

bool TMonitorItemState::CSFolderRenamedBack(const std::string& Name, std::string& NameNow)
{
    std::lock_guard<TCriticalSection> g(CS);
    const uint32_t now = GetTickCount();
    std::string rest;
    // For a name below a folder's noted new name, the same path under the folder's old name: with
    // "x" noted as from "y", "x/f" gives "y/f". Entries with no old name or older than
    // cRenamedBackMs are skipped; the first match in the map's order wins.
    for (const auto& [away, back] : RenamedBack[1]) {
        if (back.OldName.empty() || now - back.Tick >= cRenamedBackMs || !Below(Name, away, rest)) continue;
        NameNow = back.OldName + rest;
        return true;
    }
    return false;
}

std::string TMonitorItem::LastReverseFile()
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    // LastReverseFile is guarded by the state's lock, as passes read and write it from their own
    // threads.
    return FState->LastReverseFile;
}

void TMonitorItem::SetLastReverseFile(const std::string& Value)
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    FState->LastReverseFile = Value;
}

platform::TBeneathDirs& TMonitorItem::CaptureDirs()
{
    // Built on first use, strictly pinned to the root identity that StartMonitor stored;
    // StartMonitor and SetWatchPath reset it so the next use follows the new root.
    if (!FCaptureDirs) {
        platform::TRootRule rule;
        rule.Strict = true;
        rule.Pin = RootId();
        FCaptureDirs = std::make_unique<platform::TBeneathDirs>(WatchRoot(), rule);
    }
    return *FCaptureDirs;
}

void TMonitorItem::CSAddTempLog(TPendingChange Log)
{
    FState->CSAddTempLog(std::move(Log));
}

void TMonitorItem::CSAddTempDirLog(TPendingChange Log)
{
    FState->CSAddTempDirLog(std::move(Log));
}

int TMonitorItem::CSGetFileLogCount()
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    // A count under the lock; lines may be added or removed as soon as it returns.
    return static_cast<int>(FState->TempLogFile.size());
}

int TMonitorItem::CSGetDirLogCount()
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    return static_cast<int>(FState->TempLogDir.size());
}

bool TMonitorItem::CSGetTempLog(const TPendingList& TempLog, int Index, TPendingChange& Line)
{
    return FState->CSGetTempLog(TempLog, Index, Line);
}

void TMonitorItem::CSDeleteFromTempLog(TPendingList& TempLog, uint64_t Id)
{
    FState->CSDeleteFromTempLog(TempLog, Id);
}

void TMonitorItem::CSAddReversingFile(const std::string& S)
{
    FState->CSAddReversingFile(S);
}

void TMonitorItem::CSAddReversingDir(const std::string& S)
{
    FState->CSAddReversingDir(S);
}

void TMonitorItem::CSClearReversingFile()
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    FState->ReversingFile.clear();
}

void TMonitorItem::CSClearReversingDir()
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    FState->ReversingDir.clear();
}

void TMonitorItem::StartMonitor(TEventChange FileChangeEvent, TEventChange DirChangeEvent)
{
    // A bad name is logged for the administrator and then thrown, before any watcher is touched.
    if (const std::string problem = ItemNameProblem(FWatchName); !problem.empty()) {
        const std::string text =
            "(err)The protected directory name \"" + FWatchName + "\" of " + FWatchPath + " " + problem + "; it is not watched";
        WriteSysMsg(text, cLogUser);
        throw EInvalidOperation(text);
    }
    FFileMonitor->SetDirectory(FWatchPath);
    FDirMonitor->SetDirectory(FWatchPath);
    FFileMonitor->SetOnChange(std::move(FileChangeEvent));
    FDirMonitor->SetOnChange(std::move(DirChangeEvent));
    // Whatever keeps a watcher from reporting every change reaches the administrator.
    auto onError = [this](TDirMonitor*, TDirMonitorError Kind, const std::string& Message) {
        WriteSysMsg((Kind == TDirMonitorError::deResumed ? "(act)" : "(err)") + FWatchName + ": " + Message, cLogUser);
    };
    FFileMonitor->SetOnError(onError);
    FDirMonitor->SetOnError(onError);
    DebugOutput("(act)Before StartMonitor");
    // What changes from now on the watchers tell, or else the status sweep finds.
    const int64_t watchFrom = SweepClockNs();
    // The file watcher starts first; if the directory watcher then fails, the file watcher is
    // stopped again before the exception goes on.
    FFileMonitor->SetActive(true);
    try {
        FDirMonitor->SetActive(true);
    } catch (...) {
        // A half-started item would watch files while the start is reported as failed.
        FFileMonitor->SetActive(false);
        throw;
    }
    // The resolved root and the root's device and inode are taken from the file watcher only after
    // both are active.
    FWatchRoot = FFileMonitor->ResolvedDirectory();
    {
        std::lock_guard<TCriticalSection> g(FState->CS);
        FState->Root = {static_cast<dev_t>(FFileMonitor->RootDevice()), static_cast<ino_t>(FFileMonitor->RootInode())};
        // RootLostTold is cleared so that losing the new root is told again.
        FState->RootLostTold = false;
        FState->SweptSince = watchFrom;
    }
    FCaptureDirs.reset();
    DebugOutput("(act)After StartMonitor");
}

void TMonitorItem::SetWatchPath(std::string Value)
{
    FWatchPath = std::move(Value);
    // The resolved root, the capture directories and the root identity are all dropped;
    // StartMonitor sets them again for the new path.
    FWatchRoot.clear();
    FCaptureDirs.reset();
    std::lock_guard<TCriticalSection> g(FState->CS);
    FState->Root = {};
    FState->RootLostTold = false;
}

int TMonitorItemState::CSMakeMarker(bool IsDir, const platform::TBeneathPath& Path)
{
    std::lock_guard<TCriticalSection> g(CS);
    // One marker per kind: index 0 for files, 1 for directories.
    TMarker& m = Marker[IsDir ? 1 : 0];
    // One an earlier pass left (its removal failed, or its pass was released): its removal, when
    // it comes back, ends nothing.
    if (m.Out()) {
        if (!m.Removed) platform::RemoveIfHeld(Path, m.Fd.Get());
        // The slot is reset before the new marker is made, so if making it fails the item holds no
        // marker; the error code is returned and 0 means success.
        m = {};
    }
    platform::TFd fd;
    struct stat st {};
    if (const int err = platform::MakeHeldEntry(Path, IsDir, fd, st)) return err;
    // The held descriptor lets CSIsOwnMarker and CSRemoveMarker know the marker by identity rather
    // than by name.
    m.Fd = std::move(fd);
    return 0;
}

platform::TRootId TMonitorItem::RootId() const
{
    std::lock_guard<TCriticalSection> g(FState->CS);
    return FState->Root;
}

bool TMonitorItemState::CSIsOwnMarker(const struct stat& St)
{
    std::lock_guard<TCriticalSection> g(CS);
    for (const TMarker& m : Marker) {
        struct stat ours {};
        // An entry is ours when its identity matches that of an outstanding marker's held
        // descriptor.
        if (m.Out() && ::fstat(m.Fd.Get(), &ours) == 0 && platform::IdOf(ours) == platform::IdOf(St)) return true;
    }
    return false;
}

void TMonitorItemState::CSRemoveMarker(bool IsDir, const platform::TBeneathPath& Path)
{
    std::lock_guard<TCriticalSection> g(CS);
    TMarker& m = Marker[IsDir ? 1 : 0];
    if (!m.Out() || m.Removed) return;
    // Gone already (ENOENT, ESTALE): its removal is still to come back all the same.
    const int err = platform::RemoveIfHeld(Path, m.Fd.Get());
    // Any other error leaves Removed false, so a later CSRemoveMarker or CSMakeMarker tries again.
    m.Removed = err == 0 || err == ENOENT || err == ESTALE;
}

bool TMonitorItem::Watching() const
{
    // True only when both watchers report that they watch.
    return FFileMonitor->Watching() && FDirMonitor->Watching();
}

bool TMonitorItem::RootGone() const
{
    // A watcher that was switched off does not count as lost; only one active but no longer
    // watching does.
    return (FFileMonitor->Active() && !FFileMonitor->Watching()) || (FDirMonitor->Active() && !FDirMonitor->Watching());
}

void TMonitorItem::StopMonitor()
{
    // Watchers stop before the pass, so no new lines arrive while the pass is ending.
    FFileMonitor->SetActive(false);
    FDirMonitor->SetActive(false);
    StopPasses();
}

TPassSettings TMonitorItem::PassSettings(const char* IsDirLog)
{
    TPassSettings s;
    s.IsDirLog = IsDirLog;
    // The pass gets a clone of the configuration and the level as read now, so a later change of
    // either does not reach a running pass.
    if (g_Config) s.TarnholdConfig = std::shared_ptr<const TTarnholdConfig>(g_Config->Clone());
    s.ProtectLevel = g_ProtectLevel.load();
    s.MonitorLog = g_MonitorLog;
    s.MonitorItem = this;
    // The index of the newest line when the pass was started, set by ProcessAll.
    s.BeginProcessIndex = FBeginProcessIndex;
    s.BeforeComplete = FBeforeComplete;
    return s;
}

void TMonitorItem::ProcessTempLogFile()
{
    std::shared_ptr<TThread> pass;
    const TPassSettings settings = PassSettings("0");
    try {
        // A failed creation is logged and ends like an empty factory result.
        pass = CreatePass(settings);
    } catch (const std::exception& e) {
        WriteSysMsg(std::string("(err)") + e.what(), cLogUser);
    }
    if (!pass) {
        // With no pass, the event is set again so the next tick does not see a pass running.
        NotReversingEvent().SetEvent();
        return;
    }
    pass->Start();
    // The file pass runs to its end on this thread, unlike the directory pass.
    pass->WaitFor();
    // A protecting pass ends with its marker, whose return (handled by the capture served here)
    // sets the event: waited for a little, so that the pass is over when this tick ends, not
    // seen as running by the next one with its marker still in the tree.
    if (settings.ProtectLevel == plReverse && Watching()) NotReversingEvent().WaitForServing(cMarkerWaitMs);
}

void TMonitorItem::ProcessTempLogDir()
{
    std::shared_ptr<TThread> pass;
    try {
        // The same path as ProcessTempLogFile, but the directory pass is not waited for here.
        pass = CreatePass(PassSettings("1"));
    } catch (const std::exception& e) {
        WriteSysMsg(std::string("(err)") + e.what(), cLogUser);
    }
    if (!pass) {
        NotDirReversingEvent().SetEvent();
        return;
    }
    // The previous directory pass has ended (its event was set), but it may not have joined yet.
    StopPasses();
    // Kept in FDirPass so that DirPassRunning, StopPasses and the destructor can reach it.
    FDirPass = pass;
    pass->Start();
}

bool TMonitorItem::DirPassRunning() const
{
    // False when there is no pass, when it has not started yet, or when it has finished.
    return FDirPass && FDirPass->Started() && !FDirPass->Finished();
}

bool TMonitorItem::Idle()
{
    // Idle only when neither kind of pass is running or held open and the state is quiet.
    return NotReversingEvent().IsSet() && NotDirReversingEvent().IsSet() && !DirPassRunning() && FState->CSQuiet();
}

void TMonitorItem::StopPasses()
{
    if (!FDirPass) return;
    std::shared_ptr<TThread> pass = std::move(FDirPass);
    // Asked to end, then waited for up to cStopWaitMs.
    pass->Terminate();
    if (pass->WaitFor(cStopWaitMs)) return;
    // Still in the middle of one file operation: it ends on its own, on its own copy of the
    // item's lists, and is joined later.
    WriteSysMsg("(act)The directory pass of " + FWatchName + " is still ending; it finishes on its own", cLogUser);
    std::lock_guard<std::mutex> g(g_latePassesLock);
    // Finished late passes are pruned while the new one is added, so the list does not grow across
    // many stops.
    g_latePasses.erase(std::remove_if(g_latePasses.begin(), g_latePasses.end(),
                                      [](const std::shared_ptr<TThread>& t) { return t->Finished(); }),
                       g_latePasses.end());
    g_latePasses.push_back(std::move(pass));
}

void TMonitorItem::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRValues* v = DataSec->Values();
    settingvalues::AppendString(v, "WatchName", FWatchName);
    // The four fields are written as named values, read back by LoadFrom under the same names.
    settingvalues::AppendString(v, "WatchPath", FWatchPath);
    settingvalues::AppendBoolean(v, "IsWatching", FIsWatching);
    settingvalues::AppendBoolean(v, "IsBackup", FIsBackup);
}

void TMonitorItem::LoadFrom(TSSRSection* DataSec)
{
    if (!DataSec) return;
    const TSSRValues* v = DataSec->Values();
    // Fields are reset first, so a value missing from the section stays empty or false.
    FWatchName.clear();
    FWatchPath.clear();
    FIsWatching = false;
    FIsBackup = false;
    settingvalues::ReadString(v, "WatchName", FWatchName);
    settingvalues::ReadString(v, "WatchPath", FWatchPath);
    settingvalues::ReadBoolean(v, "IsWatching", FIsWatching);
    settingvalues::ReadBoolean(v, "IsBackup", FIsBackup);
}

TMonitorItems::~TMonitorItems()
{
    // Items stop their watchers and passes as they are freed; the list ends with the program, so
    // what is still ending is waited for.
    Clear();
    JoinLatePasses();
}

TObject* TMonitorItems::NewItem()
{
    // Each item made for the list starts with both watchers configured but inactive.
    return new TMonitorItem();
}

void TMonitorItems::ReleaseWhenIdle()
{
    // The allocator raises its thresholds to the largest block freed (a burst's list), and each
    // arena then keeps twice that at its top, which no trim takes: kept at the defaults instead,
    // from the first tick on.
    static const bool fixedThresholds = [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        return true;
    }();
    (void)fixedThresholds;
    for (int i = 0; i < Count(); ++i) {
        TMonitorItem* mi = Item(i);
        // A single watching item that is not idle cancels the release for this tick and marks the
        // idle period as not released yet.
        if (mi && mi->IsWatching() && !mi->Idle()) {
            FReleased = false;
            return;
        }
    }
    // Once per idle period: an idle engine's ticks cost nothing more.
    if (FReleased) return;
    FReleased = true;
    for (int i = 0; i < Count(); ++i)
        if (TMonitorItem* mi = Item(i)) mi->State()->CSReleaseIdle();
    if (g_MonitorLog) g_MonitorLog->CompactIndex();
    // What the burst freed stays with the allocator (in an arena of each thread that took it)
    // until trimmed.
    malloc_trim(0);
}

void TMonitorItems::ProcessAll()
{
    // Before the items' steps, so that a tick with anything to do never pays for it.
    ReleaseWhenIdle();
    const int count = Count();
    // Count() is read again on each round, so a list that shrinks during a step is never indexed
    // past its end.
    for (int i = 0; i < count && i < Count(); ++i) {
        TMonitorItem* mi = Item(i);
        if (!mi || !mi->IsWatching()) continue;
        const std::string& name = mi->WatchName();
        // Deferred lines whose time has come join the pending lists before they are counted.
        mi->State()->CSReleaseDue();
        if (SysMsgWanted(cLogDebug))
            WriteSysMsg("...dbg...check monitor item change log - " + name + ", ProcessDirLogCount=" +
                            std::to_string(mi->CSGetDirLogCount()) +
                            ", mi.CSGetFileLogCount=" + std::to_string(mi->CSGetFileLogCount()),
                        cLogDebug);

        // The directory event is checked first, and while it is not set this tick returns: no
        // later item is processed until a later tick.
        if (mi->NotDirReversingEvent().WaitForServing(100) != TWaitResult::wrSignaled) {
            WriteSysMsg("(act)Directory log is processing - " + name, cLogUser);
            // A directory pass whose marker never came back is released once its thread has ended;
            // at once when the tree is gone, as no marker can come back then.
            const bool gone = mi->RootGone();
            // Released only once the directory pass's thread has ended, and then when its tree is
            // gone or its stamp is overdue.
            if (!mi->DirPassRunning() && (gone || Overdue(mi->LastDirPassTick))) {
                WriteSysMsg(gone ? "(act)Directory log released, the directory is not watched - " + name
                                 : "(act)Directory log processing timeout - " + name,
                            cLogUser);
                // A stamp of 0 means no pass to watch, so Overdue stays false until the next pass
                // stamps it.
                mi->LastDirPassTick = 0;
                mi->NotDirReversingEvent().SetEvent();
                if (g_Config && IsSafePathComponent(g_Config->SystemID()))
                    mi->State()->CSRemoveMarker(true, {mi->WatchRoot(), g_Config->SystemID(), &mi->CaptureDirs()});
            }
            return;
        }
        const int dirLines = mi->CSGetDirLogCount();
        // Directory lines go before file lines; a started directory pass leaves this item's file
        // lines for a later tick.
        if (dirLines > 0) {
            mi->NotDirReversingEvent().ResetEvent();
            // The pass is told the index of the newest line present now; lines added later are
            // past it.
            mi->SetBeginProcessIndex(dirLines - 1);
            mi->LastDirPassTick = PassStamp();
            WriteSysMsg("(act)Process directory log - " + name + ", ProcessLogCount=" + std::to_string(dirLines),
                        cLogUser);
            mi->ProcessTempLogDir();
            continue;
        }

        // Reached only with no directory pass open; a file pass still open also ends this tick.
        if (mi->NotReversingEvent().WaitForServing(100) != TWaitResult::wrSignaled) {
            WriteSysMsg("(act)File log is processing - " + name, cLogUser);
            // Each item keeps its own stamp, so a quiet item never keeps a stuck one from release.
            const bool gone = mi->RootGone();
            // Unlike the directory case, a file pass needs no thread check: ProcessTempLogFile
            // already waited for it.
            if (gone || Overdue(mi->LastFilePassTick)) {
                WriteSysMsg(gone ? "(act)File log released, the directory is not watched - " + name
                                 : "(act)File log processing timeout - " + name,
                            cLogUser);
                mi->LastFilePassTick = 0;
                mi->NotReversingEvent().SetEvent();
                if (g_Config && IsSafePathComponent(g_Config->SystemID()))
                    mi->State()->CSRemoveMarker(false, {mi->WatchRoot(), g_Config->SystemID(), &mi->CaptureDirs()});
            }
            return;
        }
        const int fileLines = mi->CSGetFileLogCount();
        if (fileLines == 0) {
            // With nothing pending, records of entries that left may be forgotten.
            mi->State()->CSForgetLeftWhenQuiet();
            continue;
        }
        // Stamped before the event is reset, so a pass found open on a later tick always has a
        // stamp to compare.
        mi->LastFilePassTick = PassStamp();
        mi->NotReversingEvent().ResetEvent();
        mi->SetBeginProcessIndex(fileLines - 1);
        WriteSysMsg("(act)Process file log - " + name + ", ProcessLogCount=" + std::to_string(fileLines), cLogUser);
        mi->ProcessTempLogFile();
    }
}

void TMonitorItems::SetAllBackupFlagTo(bool IsBackup)
{
    for (int i = 0; i < Count(); ++i)
        if (TMonitorItem* mi = Item(i)) mi->SetIsBackup(IsBackup);
}

TMonitorItem* TMonitorItems::FindItemByWatchPath(const std::string& Path) const
{
    for (int i = 0; i < Count(); ++i) {
        TMonitorItem* mi = Item(i);
        // An exact comparison of the stored path strings; the first match in list order wins.
        if (mi && mi->WatchPath() == Path) return mi;
    }
    return nullptr;
}

TMonitorItem* TMonitorItems::FindItemByWatchSubDir(const std::string& SubDir) const
{
    for (int i = 0; i < Count(); ++i) {
        TMonitorItem* mi = Item(i);
        // The item's path loses its trailing delimiter before IsSubPath, and items with no path
        // are skipped.
        if (mi && !mi->WatchPath().empty() && IsSubPath(ExcludeTrailingPathDelimiter(mi->WatchPath()), SubDir))
            return mi;
    }
    return nullptr;
}

void TMonitorItems::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRSection* items = DataSec->AddSection("MonitorItems");
    for (int i = 0; i < Count(); ++i) {
        // Sections are named by index; a null item leaves its section empty.
        TSSRSection* sec = items->AddSection("MonitorItems-Item" + std::to_string(i));
        if (TMonitorItem* mi = Item(i)) mi->SaveTo(sec);
    }
}

void TMonitorItems::LoadFrom(TSSRSection* DataSec)
{
    Clear();
    if (!DataSec) return;
    TSSRSection* items = DataSec->FindSection("MonitorItems");
    if (!items) return;
    // Every subsection becomes a new item, in the order stored, after the list was cleared.
    for (int i = 0; i < items->Count(); ++i) static_cast<TMonitorItem*>(Add())->LoadFrom(items->GetSection(i));
}

void TMonitorItems::SaveToFile(const std::string& FileName) const
{
    // Counts character replacements made while saving, told after the file is written.
    const platform::TReplacementCount replaced;
    TSSRFile file;
    SaveTo(file.Section()->AddSection("MonitorItemsRoot"));
    // An administrator's narrower mode stays.
    SaveTellingAnUnflushedFolder([&] { file.SaveToFile(FileName, 0644, TModeRule::KeepExisting); });
    ReportReplacedCharacters(FileName, replaced);
}

void TMonitorItems::LoadFromFile(const std::string& FileName)
{
    TSSRFile file;
    file.LoadFromFile(FileName);
    TSSRSection* root = file.Section()->FindSection("MonitorItemsRoot");
    // A file with no root section leaves the list empty, as an empty file would.
    if (!root) {
        Clear();
        return;
    }
    LoadFrom(root);
}
