#pragma once
// The protected directories: each with its two watchers, its pending and reversing lists, its
// lock and the two events that tell whether a pass of it is under way; all of them form
// TMonitorItems, saved as "MonitorData.dat".

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/DirMonitor.h"
#include "engine/EchoIdentity.h"
#include "engine/PendingChange.h"
#include "engine/TarnholdConfig.h"
#include "foundation/SyncObjs.h"
#include "foundation/Threads.h"
#include "foundation/uObjectList.h"

class TMonitorItem;
class TMonitorLog;
class TSSRSection;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// What a processing pass is started with.
struct TPassSettings {
    std::string IsDirLog;                                   // "0" file pass, "1" directory pass
    std::shared_ptr<const TTarnholdConfig> TarnholdConfig;  // a copy made on the main thread
    TProtectLevel ProtectLevel = plNone;
    TMonitorLog* MonitorLog = nullptr;
    TMonitorItem* MonitorItem = nullptr;
    int BeginProcessIndex = -1;
    TNotifyEvent BeforeComplete;
};

// Creates a pass thread, not yet started. The engine's own passes unless tests put a double here.
using TPassFactory = std::function<std::shared_ptr<TThread>(const TPassSettings&)>;
void SetPassFactory(TPassFactory Factory);  // empty: the engine's own passes
// A stuck pass is released after this long (milliseconds since it started).
constexpr uint32_t cPassReleaseMs = 30000;
// How long a stop or the item's destruction waits for a running pass.
constexpr int cStopWaitMs = 1000;
// How long what the engine left is kept after its last step, once nothing is listed.
constexpr uint32_t cForgetLeftMs = 5000;
// How long the tick of a protecting file pass waits, after the pass, for its marker to come back.
constexpr int cMarkerWaitMs = 1000;
// Waits for the passes that a stop left to end on their own (program end).
void JoinLatePasses();

// A reversing list: paths in the order a pass entered them, each standing for one echo still
// expected. The change capture finds a path's first entry and drops entries from the head, once
// for every echo of a pass, so both take constant time however long the list grows.
class TReversingList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    TReversingList() = default;
    TReversingList(std::initializer_list<std::string> Paths) { *this = Paths; }
    TReversingList& operator=(std::initializer_list<std::string> Paths);

    void push_back(const std::string& Path);
    // Drops the first entry; nothing when the list is empty.
    void pop_front();
    void clear();
    size_t size() const { return FPaths.size() - FHead; }
    bool empty() const { return size() == 0; }
    const std::string& front() const { return FPaths[FHead]; }
    const std::string& operator[](size_t Index) const { return FPaths[FHead + Index]; }
    const_iterator begin() const { return FPaths.begin() + static_cast<std::ptrdiff_t>(FHead); }
    const_iterator end() const { return FPaths.end(); }
    // The position of Path's first entry (exact comparison), -1 when it has none.
    int IndexOf(const std::string& Path) const;

    friend bool operator==(const TReversingList& List, const std::vector<std::string>& Paths)
    {
        return std::equal(List.begin(), List.end(), Paths.begin(), Paths.end());
    }

private:
    static constexpr size_t cNone = static_cast<size_t>(-1);
    struct TSpan {
        size_t First, Last;  // absolute numbers of the path's first and last entry
    };
    std::vector<std::string> FPaths;  // FPaths[FHead..] are the entries
    std::vector<size_t> FNext;        // per slot: the absolute number of the next entry of its path
    size_t FHead = 0;
    size_t FBase = 0;  // the absolute number of FPaths[0]
    std::unordered_map<std::string, TSpan> FSpans;
};

// What an item shares with its passes: the lists, their lock and the two events. A pass holds it
// too, so a pass that is still ending after its item was freed touches nothing freed.
class TMonitorItemState {
public:
    TCriticalSection CS;
    TPendingList TempLogFile;
    TPendingList TempLogDir;
    TReversingList ReversingFile;
    TReversingList ReversingDir;
    std::string LastReverseFile;  // under CS
    TEvent NotReversingEvent{true, true};
    TEvent NotDirReversingEvent{true, true};

    // Each holds the lock for its one list operation. A change without an identity gets one.
    void CSAddTempLog(TPendingChange Log);
    void CSAddTempDirLog(TPendingChange Log);
    bool CSGetTempLog(const TPendingList& TempLog, int Index, TPendingChange& Line);
    void CSDeleteFromTempLog(TPendingList& TempLog, uint64_t Id);
    // Removes every line with one of these identities, in one sweep.
    void CSDeleteFromTempLog(TPendingList& TempLog, const std::vector<uint64_t>& Ids);
    // Times: the echoes expected of S (each entered as one), in one hold of the lock.
    void CSAddReversingFile(const std::string& S, int Times = 1);
    void CSAddReversingDir(const std::string& S);
    // What the engine last left at a path (files or directories): the only way its own echo is
    // known. Told by each step before its entry gets the name (nothing, where it leaves none), and
    // kept until the item is idle with no echo still to come.
    struct TLeft {
        TEntryIdentity Identity;
        uint64_t At = 0;          // a line listed before it has an identity below this
        uint64_t RecordedAt = 0;  // a record of the path written since: lines below this it covers
    };
    void CSLeave(bool IsDir, const std::string& Path, const TEntryIdentity& Identity);
    // The entry named: its change time moved with the name, everything else as told.
    void CSLeftNamed(bool IsDir, const std::string& Path, int64_t ChangedNs);
    // A record of Path was written: every line listed until now is covered by it.
    void CSRecordedLeft(bool IsDir, const std::string& Path);
    bool CSLeftAt(bool IsDir, const std::string& Path, TLeft& Left);
    // Forgets it all once nothing is listed or waits for a retry and no step has left anything
    // for cForgetLeftMs: every echo has come and been judged by then.
    void CSForgetLeftWhenQuiet();
    uint32_t LastLeaveTick = 0;  // under CS
    // Nothing listed, deferred or left: what a burst brought is all handled and forgotten.
    bool CSQuiet();
    // For an idle item: the emptied lists give back their room (a burst leaves room for
    // thousands of lines), and the renames still remembered are copied out of the pages the
    // passes filled and freed, which they would otherwise keep from being given back.
    void CSReleaseIdle();

    // A restore that failed waits here until it is due (Line.NotBefore), one line a path: a later
    // failure of the same path takes the place of the earlier one.
    void CSDefer(bool IsDir, TPendingChange Line);
    // Moves the due lines (every one with All) to the end of their pending list.
    void CSReleaseDue(bool All = false);
    // Whether a retry of Name (relative) waits, and why it failed last.
    bool CSRetryWaits(bool IsDir, const std::string& Name, int* LastError = nullptr);

    // The index of the first line of TempLog, walking from From towards To (either way, both
    // included), that Match accepts, with a copy of it in Line; -1 when there is none.
    int CSFindInTempLog(const TPendingList& TempLog, int From, int To,
                        const std::function<bool(const TPendingChange&)>& Match, TPendingChange& Line);

    // Renames that a pass undid, new name -> old name (relative to WatchPath), kept for a while so
    // that a chain split across passes (a -> b undone while b -> c happens) is undone to the name
    // the backup has. An empty OldName notes a name that was an addition and was taken away.
    // Directory and file names are kept apart.
    void CSNoteRenamedBack(bool IsDir, const std::string& NewName, const std::string& OldName);
    // The old name of a recent undone rename to NewName (also as noted under the name that one of
    // its folders had before a pass renamed the folder back); false when none.
    bool CSRenamedBackFrom(bool IsDir, const std::string& NewName, std::string& OldName);
    // Name as it stands now when it lies below the name a folder had before a pass renamed the
    // folder back (a notification listed meanwhile names the folder so); false when it does not.
    bool CSFolderRenamedBack(const std::string& Name, std::string& NameNow);

    // The folder the tree is: the one its watch started on, or one a pass made in place of a
    // removed root. Passes work in that folder only; unknown until either. Under CS.
    platform::TRootId Root;
    // That the root's path no longer leads there was told (once, until a pass finds it again).
    bool RootLostTold = false;
    // The moment (SweepClockNs) from which the next status sweep looks for changes: the start of
    // the previous sweep, or of the watch. Under CS.
    int64_t SweptSince = 0;

    // The end-of-pass marker of the file [0] and the directory [1] pass: the very entry a pass
    // made, held open so that no other entry can have its device and inode meanwhile. Only it
    // ends a pass; an entry of its name made by anyone else is an addition like any other.
    // Under CS.
    struct TMarker {
        platform::TFd Fd;
        bool Reached = false;  // its notification came back: the pass's echoes are all in
        bool Removed = false;  // taken away again; that removal is still to come back
        bool Out() const { return Fd.Get() >= 0; }
    };
    TMarker Marker[2];
    // Makes the marker of a pass (a file, or a folder for IsDir) at Path where nothing stands, and
    // notes it in one hold of the lock: the capture, which takes the lock for every notification,
    // knows the marker before its notification can be judged. A marker of an earlier pass that
    // still stands is taken away first. 0, or why none was made (EEXIST: the name is taken): no
    // marker will come back then.
    int CSMakeMarker(bool IsDir, const platform::TBeneathPath& Path);
    // Whether St, an entry at the marker's name, is one of the item's markers.
    bool CSIsOwnMarker(const struct stat& St);
    // Takes the marker away where it still stands, in one attempt (nothing here waits); it is
    // let go once that removal comes back, or when the next pass puts a new one in its place.
    void CSRemoveMarker(bool IsDir, const platform::TBeneathPath& Path);

    // Under CS: what the maps above hold, for files [0] and directories [1].
    std::unordered_map<std::string, TLeft> Left[2];
    TPendingList Deferred[2];
    struct TRenamedBack {
        std::string OldName;
        uint32_t Tick;
    };
    std::unordered_map<std::string, TRenamedBack> RenamedBack[2];
};

class TMonitorItem : public TObject {
public:
    TMonitorItem();
    // Stops the watchers and waits for a running pass.
    ~TMonitorItem() override;
    TMonitorItem(const TMonitorItem&) = delete;
    TMonitorItem& operator=(const TMonitorItem&) = delete;

    bool IsBackup() const { return FIsBackup; }
    void SetIsBackup(bool Value) { FIsBackup = Value; }
    const std::string& WatchPath() const { return FWatchPath; }
    // Another path is another tree: what was known of the folder the old one led to goes.
    void SetWatchPath(std::string Value);
    const std::string& WatchName() const { return FWatchName; }
    void SetWatchName(std::string Value) { FWatchName = std::move(Value); }
    bool IsWatching() const { return FIsWatching; }
    void SetIsWatching(bool Value) { FIsWatching = Value; }
    TDirMonitor& FileMonitor() { return *FFileMonitor; }
    TDirMonitor& DirMonitor() { return *FDirMonitor; }
    const TNotifyEvent& BeforeComplete() const { return FBeforeComplete; }
    void SetBeforeComplete(TNotifyEvent Value) { FBeforeComplete = std::move(Value); }
    TCriticalSection& CS() { return FState->CS; }
    TEvent& NotReversingEvent() { return FState->NotReversingEvent; }
    TEvent& NotDirReversingEvent() { return FState->NotDirReversingEvent; }
    const std::shared_ptr<TMonitorItemState>& State() const { return FState; }
    int BeginProcessIndex() const { return FBeginProcessIndex; }
    void SetBeginProcessIndex(int Value) { FBeginProcessIndex = Value; }

    // The lists; touch them only while holding CS().
    TPendingList& TempLogFile() { return FState->TempLogFile; }
    TPendingList& TempLogDir() { return FState->TempLogDir; }
    TReversingList& ReversingFile() { return FState->ReversingFile; }
    TReversingList& ReversingDir() { return FState->ReversingDir; }
    // Read and written under the lock.
    std::string LastReverseFile();
    void SetLastReverseFile(const std::string& Value);
    const std::string& LastReverseDir() const { return FLastReverseDir; }
    void SetLastReverseDir(std::string Value) { FLastReverseDir = std::move(Value); }

    // Each holds the lock for its one list operation. A change without an identity gets one.
    void CSAddTempLog(TPendingChange Log);
    void CSAddTempDirLog(TPendingChange Log);
    int CSGetFileLogCount();
    int CSGetDirLogCount();
    // A copy of line Index of TempLog (the item's file or directory list); false when out of range.
    bool CSGetTempLog(const TPendingList& TempLog, int Index, TPendingChange& Line);
    // Removes the line with that identity; nothing when it is gone already (the list was emptied).
    void CSDeleteFromTempLog(TPendingList& TempLog, uint64_t Id);
    void CSAddReversingFile(const std::string& S);
    void CSAddReversingDir(const std::string& S);
    void CSClearReversingFile();
    void CSClearReversingDir();

    // Points both watchers at WatchPath, hooks the handlers and activates them; a watcher's
    // failure raises. A WatchName that is not one safe path component is refused (it names the
    // item's folders in the backup and quarantine trees).
    void StartMonitor(TEventChange FileChangeEvent, TEventChange DirChangeEvent);
    // Deactivates both watchers, then stops a running directory pass (see StopPasses).
    void StopMonitor();
    // Where the tree lies: WatchPath with a link given as the path resolved when the watch
    // started, WatchPath itself before. Passes work beneath it; records keep WatchPath.
    const std::string& WatchRoot() const { return FWatchRoot.empty() ? FWatchPath : FWatchRoot; }
    // Both watchers report changes: false before the start, after the stop and while the tree
    // is removed (they watch again once it exists again).
    bool Watching() const;
    // The watchers are on but the tree is gone: no marker of a pass can come back.
    bool RootGone() const;
    // Runs a file pass and waits for it, serving the main-thread queue meanwhile; while
    // protecting, then for its marker to come back (at most cMarkerWaitMs).
    void ProcessTempLogFile();
    // Starts a directory pass and returns at once.
    void ProcessTempLogDir();
    // Whether the directory pass started last still runs.
    bool DirPassRunning() const;
    // No pass under way and nothing listed, deferred or left.
    bool Idle();
    // Asks a running directory pass to stop and waits for its end, at most cStopWaitMs while it
    // serves the main-thread queue; a pass still ending then is left to end on its own and is
    // joined by JoinLatePasses.
    void StopPasses();

    void SaveTo(TSSRSection* DataSec) const;
    void LoadFrom(TSSRSection* DataSec);

    // Tick counts at the start of the latest file and directory pass; 0 = none to watch.
    uint32_t LastFilePassTick = 0;
    uint32_t LastDirPassTick = 0;

    // The folders of the tree that the change capture reads entries in while a pass's restores
    // wait for their echoes (a burst reads thousands): each read then checks the folders on its
    // way instead of opening them from the root. Let go when the pass's marker comes back, so
    // nothing in the tree is held open between passes. Main thread only.
    platform::TBeneathDirs& CaptureDirs();
    // The folder the tree is (see TMonitorItemState::Root).
    platform::TRootId RootId() const;
    void ReleaseCaptureDirs() { FCaptureDirs.reset(); }

private:
    TPassSettings PassSettings(const char* IsDirLog);

    bool FIsBackup = false;
    std::string FWatchPath;
    std::string FWatchName;
    bool FIsWatching = false;
    std::unique_ptr<TDirMonitor> FFileMonitor;
    std::unique_ptr<TDirMonitor> FDirMonitor;
    std::shared_ptr<TMonitorItemState> FState = std::make_shared<TMonitorItemState>();
    TNotifyEvent FBeforeComplete;
    std::string FLastReverseDir;
    std::string FWatchRoot;
    int FBeginProcessIndex = 0;
    std::shared_ptr<TThread> FDirPass;
    std::unique_ptr<platform::TBeneathDirs> FCaptureDirs;
};

class TMonitorItems : public TObjectList {
public:
    explicit TMonitorItems(TComponent* Owner = nullptr) : TObjectList(Owner) {}
    ~TMonitorItems() override;
    TObject* NewItem() override;
    TMonitorItem* Item(int Index) const { return static_cast<TMonitorItem*>(Items(Index)); }

    // One processing step over all items; main thread only.
    void ProcessAll();
    void SetAllBackupFlagTo(bool IsBackup);
    // The first item whose WatchPath is Path, exactly.
    TMonitorItem* FindItemByWatchPath(const std::string& Path) const;
    // The first item whose WatchPath is SubDir or contains it (at a component boundary).
    TMonitorItem* FindItemByWatchSubDir(const std::string& SubDir) const;

    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName) const;
    // The list's part of the tree, below "MonitorItemsRoot".
    void LoadFrom(TSSRSection* DataSec);
    void SaveTo(TSSRSection* DataSec) const;

private:
    // Once a tick finds every watched item idle, what the burst before took is given back.
    void ReleaseWhenIdle();
    bool FReleased = false;  // since the last tick that found an item busy
};
