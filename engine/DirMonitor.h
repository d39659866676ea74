#pragma once
// The directory watcher: watches one directory, with or without its sub-directories, and reports
// each change on the main thread as an action and a name relative to the directory.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/Inotify.h"

// Notification kinds, each choosing one notification filter flag of the watch (see NotificationMask).
enum TFil : uint8_t {
    nfFILE_NAME,
    nfDIR_NAME,
    nfATTRIBUTES,
    nfSIZE,
    nfLAST_WRITE,
    nfLAST_ACCESS,
    nfCREATION,
    nfSECURITY,
};

// One change; the ordinal is what change lines and log records carry.
enum TAction : uint8_t {
    faADDED,
    faREMOVED,
    faMODIFIED,
    faRENAMED_OLD_NAME,
    faRENAMED_NEW_NAME,
};

// A set of a small enumeration in one byte: bit n for ordinal n.
template <typename E>
class TByteSet {
public:
    constexpr TByteSet() = default;
    constexpr TByteSet(std::initializer_list<E> members)
    {
        for (E m : members) Include(m);
    }
    static constexpr TByteSet FromBits(uint8_t bits)
    {
        TByteSet s;
        s.FBits = bits;
        return s;
    }
    constexpr uint8_t Bits() const { return FBits; }
    constexpr bool Contains(E m) const { return (FBits >> static_cast<unsigned>(m)) & 1u; }
    constexpr void Include(E m) { FBits = static_cast<uint8_t>(FBits | (1u << static_cast<unsigned>(m))); }
    constexpr void Exclude(E m) { FBits = static_cast<uint8_t>(FBits & ~(1u << static_cast<unsigned>(m))); }
    constexpr bool operator==(const TByteSet&) const = default;

private:
    uint8_t FBits = 0;
};

using TFilter = TByteSet<TFil>;
using TActionFilter = TByteSet<TAction>;

constexpr TActionFilter AllActions{faADDED, faREMOVED, faMODIFIED, faRENAMED_OLD_NAME, faRENAMED_NEW_NAME};

class TDirMonitor;
class TProcessMonitor;

// Sender is the watcher; FileName is relative to its Directory ("sub/page.htm") and never empty.
using TEventChange = std::function<void(TDirMonitor* Sender, TAction Action, const std::string& FileName)>;

// What keeps a watcher from reporting every change, and its end; the engine writes these to its log.
enum class TDirMonitorError {
    deOverflow,       // the kernel's queue overflowed: the tree was scanned again, differences reported
    deRootGone,       // the watched directory was removed or moved away: nothing is reported until it is back
    deResumed,        // not a fault: the watched directory exists again and is watched again
    deWatchFailed,    // a sub-directory could not be watched (watch limit, access): its changes are missed
    deHandlerFailed,  // OnChange raised; the rest of the batch and later batches are still delivered
    deReadFailed,     // reading the notifications failed: nothing more is reported
};
// How much one worker reads, keeps and hands over at a time.
struct TDirMonitorLimits {
    size_t BatchLimit = 4096;  // records per hand-over at most, so one burst never holds the main thread
    size_t ReadSize = 64 * 1024;
    // Records read but not yet taken by the main thread at most. At the bound the worker reads no
    // more until the main thread has taken some; the kernel's queue then takes what comes, and
    // when that overflows the tree is scanned again, as after any overflow.
    size_t QueueLimit = 65536;
};

using TDirMonitorErrorEvent =
    std::function<void(TDirMonitor* Sender, TDirMonitorError Kind, const std::string& Message)>;

class TDirMonitor {
public:
    TDirMonitor();
    // Stops watching first when still active.
    ~TDirMonitor();
    TDirMonitor(const TDirMonitor&) = delete;
    TDirMonitor& operator=(const TDirMonitor&) = delete;

    // Directory, WatchSubtree and FilterNotification take effect at the next activation;
    // FilterAction, OnChange and OnError at once.
    const std::string& Directory() const { return FDir; }
    void SetDirectory(const std::string& Value) { FDir = Value; }
    bool WatchSubtree() const { return FWatchSubtree; }
    void SetWatchSubtree(bool Value) { FWatchSubtree = Value; }
    TFilter FilterNotification() const { return FFilter_flag; }
    void SetFilterNotification(TFilter Value) { FFilter_flag = Value; }
    TActionFilter FilterAction() const { return FActionFilter_flag; }
    void SetFilterAction(TActionFilter Value) { FActionFilter_flag = Value; }
    const TEventChange& OnChange() const { return FEventChange; }
    void SetOnChange(TEventChange Value) { FEventChange = std::move(Value); }
    const TDirMonitorErrorEvent& OnError() const { return FOnError; }
    void SetOnError(TDirMonitorErrorEvent Value) { FOnError = std::move(Value); }

    // Takes effect at the next activation.
    const TDirMonitorLimits& Limits() const { return FLimits; }
    void SetLimits(TDirMonitorLimits Value) { FLimits = Value; }

    bool Active() const { return FActive; }
    // Active and the directory is there to be watched: false from the report of its removal to
    // the report that it is watched again.
    bool Watching() const { return FActive && FWatching; }
    // The directory of the current activation with any link resolved (empty while inactive).
    // A link given as the directory is followed once, at the start; below it nothing is.
    const std::string& ResolvedDirectory() const { return FResolvedDir; }
    // The folder the current activation started on (device, inode; both 0 while inactive).
    uint64_t RootDevice() const { return FRootDev; }
    uint64_t RootInode() const { return FRootIno; }
    // Starts or stops watching (main thread). A failed start raises and leaves the watcher inactive
    // with nothing open. Stopping joins the worker; it may be called from inside OnChange, and
    // nothing read before the stop is delivered afterwards.
    void SetActive(bool Value);

    // Walks one batch on the main thread, calling OnChange for each record whose action is in
    // FilterAction and whose name is not empty.
    void RecibirEvento(const platform::TNotifyBatch& Batch);

    // While OnChange runs: the rename cookie of the change being delivered, the same on both
    // halves of one rename; 0 for other changes and outside OnChange.
    uint32_t RenameCookie() const { return FRenameCookie; }
    // The change being delivered was found by a scan or sweep of the tree, not told by the kernel.
    bool Swept() const { return FSwept; }
    // Inactive, or nothing told by the kernel is still on its way to OnChange.
    bool AtRest() const;

    // The notification filter flags of a filter (FILE_NOTIFY_CHANGE_* of platform/Inotify.h).
    static uint32_t NotificationMask(TFilter Filter);
    // The mask computed at the latest activation (0 before the first).
    uint32_t FilterMask() const { return FFilter; }
    // A record's action code (FILE_ACTION_*) to TAction; codes outside 1 to 5 are taken for an addition.
    static TAction ActionOfCode(uint32_t Code);

private:
    friend class TProcessMonitor;

    void SetFilterMask();
    void Start();
    void Stop();
    bool IsCurrent(uint64_t Generation) const { return FActive && FGeneration == Generation; }
    void ReportError(TDirMonitorError Kind, const std::string& Message);

    std::string FDir = "/";
    std::string FResolvedDir;
    uint64_t FRootDev = 0;
    uint64_t FRootIno = 0;
    bool FWatching = false;
    TDirMonitorLimits FLimits;
    std::unique_ptr<TProcessMonitor> FProcessMonitor;
    TEventChange FEventChange;
    bool FActive = false;
    // The inotify instance and the root's descriptor of the current activation.
    std::unique_ptr<platform::TInotifyWatch> FWatch;
    bool FWatchSubtree = false;
    uint32_t FFilter = 0;
    TFilter FFilter_flag{nfFILE_NAME};
    TActionFilter FActionFilter_flag = AllActions;
    TDirMonitorErrorEvent FOnError;
    // Bumped at every start and stop: hand-overs of an older activation find it changed.
    uint64_t FGeneration = 0;
    uint32_t FRenameCookie = 0;
    bool FSwept = false;
    // Points at this watcher until it is destroyed; hand-overs still queued hold a copy.
    std::shared_ptr<TDirMonitor*> FSelf;
};
