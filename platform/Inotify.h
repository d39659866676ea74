#pragma once
// Change notifications of a directory tree over inotify.
//
// TInotifyTranslator turns the raw records read from an inotify descriptor into batches of
// (action, relative name): one watch per directory, renames paired by cookie, new
// sub-directories watched and scanned at once, and the names of every watched directory kept so
// that a rename over an existing name reports the replaced name as removed. It performs no
// system call itself: directories are watched and listed through a TWatchHost, which
// TInotifyWatch implements on the kernel and tests replace.

#include <cstddef>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

// What a record says happened to its name.
constexpr uint32_t FILE_ACTION_ADDED = 1;
constexpr uint32_t FILE_ACTION_REMOVED = 2;
constexpr uint32_t FILE_ACTION_MODIFIED = 3;
constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// Notification filter flags: which changes a watch reports.
constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;

struct TNotifyRecord {
    uint32_t Action = 0;
    std::string FileName;  // relative to the watched directory, '/' between components
    // The kernel's rename cookie on both halves of one rename and on the name it replaced (0 on
    // other records): what binds them wherever they end up. Records compare by what they report, without it.
    uint32_t Cookie = 0;
    // Found by a scan or a sweep of the tree, not told by the kernel: a place to look, which may
    // show a change of the program's own.
    bool Swept = false;
    bool operator==(const TNotifyRecord& o) const { return Action == o.Action && FileName == o.FileName; }
};
using TNotifyBatch = std::vector<TNotifyRecord>;

// The inotify mask of every watch for a notification filter. Name events are always asked for:
// the translator needs them to follow the tree, even when it reports none of them.
uint32_t InotifyMaskFor(uint32_t notifyFilter);

struct TWatchEntry {
    std::string Name;
    bool IsDir = false;
    int64_t ChangeTimeNs = 0;  // status change time (ctime), only when asked for
    uint64_t Inode = 0;        // of a regular file; 0 when not known
};

// What the translator needs of the file system.
class TWatchHost {
public:
    virtual ~TWatchHost() = default;
    // Watches the directory rel (relative to the root; "" is the root) and lists its entries
    // ("." and ".." left out), with their change times when withTimes is set. Returns the watch
    // descriptor, or -1 with the errno value in error. Symbolic links are never followed.
    virtual int Watch(const std::string& rel, std::vector<TWatchEntry>& entries, bool withTimes, int& error) = 0;
    // Watches the directory name inside the watched directory parentWd, reached through that
    // directory's own descriptor where one is kept: the directory the record was about, wherever
    // its parent has been moved since. Else as Watch(rel). where gets the directory's name
    // relative to the root now, when that can be told and differs from rel.
    virtual int WatchIn(int parentWd, const std::string& name, const std::string& rel,
                        std::vector<TWatchEntry>& entries, bool withTimes, int& error, std::string& where)
    {
        (void)parentWd;
        (void)name;
        where.clear();
        return Watch(rel, entries, withTimes, error);
    }
    virtual void Unwatch(int wd) = 0;
    // The watch wd is followed no more (its directory went): what was kept for it is let go.
    virtual void Release(int wd) { (void)wd; }
    // The inode of the regular file rel, without following a link; 0 when it is something else,
    // gone or not known.
    virtual uint64_t InodeOf(const std::string& rel)
    {
        (void)rel;
        return 0;
    }
    // The same for the entry name of the watched directory wd (rel is its path from the root).
    virtual uint64_t InodeIn(int wd, const std::string& name, const std::string& rel)
    {
        (void)wd;
        (void)name;
        return InodeOf(rel);
    }
    // The inode (as InodeIn) and the change time (as ChangeTimeIn) of the entry name of the
    // watched directory wd, from one look at it where the host can; false when the change time
    // cannot be read.
    virtual bool EntryIn(int wd, const std::string& name, const std::string& rel, uint64_t& inode, int64_t& ns)
    {
        inode = InodeIn(wd, name, rel);
        return ChangeTimeIn(wd, name, rel, ns);
    }
    // The change time of the entry rel, not following a link; false when it cannot be read.
    virtual bool ChangeTime(const std::string& /*rel*/, int64_t& /*ns*/) { return false; }
    // The same for the entry name of the watched directory wd (rel is its path from the root).
    virtual bool ChangeTimeIn(int wd, const std::string& name, const std::string& rel, int64_t& ns)
    {
        (void)wd;
        (void)name;
        return ChangeTime(rel, ns);
    }
};

struct TWatchProblem {
    enum TKind { pkOverflow, pkRootGone, pkWatchFailed };
    TKind Kind = pkOverflow;
    std::string Path;  // relative name of the directory concerned ("" for the root)
    int Error = 0;     // errno value of a failed watch
    bool RootMoved = false;
    int Count = 1;     // failures of the same kind and error in a row
    bool operator==(const TWatchProblem&) const = default;
};

class TInotifyTranslator {
public:
    TInotifyTranslator(TWatchHost& host, uint32_t notifyFilter, bool watchSubtree);
    ~TInotifyTranslator();
    TInotifyTranslator(const TInotifyTranslator&) = delete;
    TInotifyTranslator& operator=(const TInotifyTranslator&) = delete;

    // Watches the root and, with the subtree, every directory below it, learning their names;
    // with reportEntries every entry found is reported as added (a tree that came back). False
    // when the root itself cannot be watched (error holds the errno value). Watches of
    // sub-directories that fail become problems.
    bool Start(int& error, bool reportEntries = false);

    // The moment (ChangeClockNs) just before the read whose records come next. A file whose
    // change is delivered counts as known up to then, so a rescan reports it again only when it
    // changed since. Until a reader tells, what was delivered counts as known for good.
    void SetReadClock(int64_t changeClockNs) { FReadNs = changeClockNs; }
    // Translates raw bytes read from the inotify descriptor (whole records only).
    void Feed(const void* data, size_t size);
    // A moved-from record whose moved-to half has not come yet (it may be in the next read).
    bool HasPendingMove() const { return FPending.Active; }
    uint32_t PendingMoveCookie() const { return FPending.Cookie; }
    // Gives up waiting: the pending move left the tree, so it is reported as removed.
    void FlushPendingMove();

    // The moment (ChangeClockNs) up to which every change has been read: the queue was empty then.
    // After an overflow, files whose status changed since (and since their last delivered change)
    // are reported as modified, and what a directory moved in holds is reported when it changed
    // since (it may be new).
    void SetSyncPoint(int64_t changeClockNs);
    // Walks the watched tree again after notifications were lost and reports the difference.
    void Rescan();

    TNotifyBatch TakeBatch();
    bool HasBatch() const { return !FBatch.empty(); }
    size_t BatchSize() const { return FBatch.size(); }
    std::vector<TWatchProblem> TakeProblems();
    bool RootGone() const { return FRootGone; }

    size_t WatchCount() const { return FByWd.size(); }
    size_t NameCount() const;
    // Inodes whose names are counted.
    size_t InodesCounted() const { return FInodeNames.size(); }

private:
    struct TDirNode;
    struct TName;
    struct TPendingMove {
        bool Active = false;
        uint32_t Cookie = 0;
        TDirNode* Dir = nullptr;
        std::string Name;
        bool IsDir = false;
        bool Stale = false;  // its name was already reported removed by a rescan
    };

    void Event(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
    void Created(TDirNode& dir, const std::string& name, bool isDir);
    void Deleted(TDirNode& dir, const std::string& name, bool isDir);
    void MovedIn(TDirNode& dir, const std::string& name, bool isDir);
    void Renamed(TDirNode& from, const std::string& oldName, TDirNode& to, const std::string& newName, bool isDir,
                 uint32_t cookie);
    void Replaced(TDirNode& dir, const std::string& name, uint32_t cookie = 0);
    // Which entries of a newly watched directory are reported as added.
    enum TScan { scSilent, scAll, scRecent };
    // A name new in dir, reported as added; a directory is watched, scan telling which of its
    // entries are reported too.
    void Added(TDirNode& dir, const std::string& name, bool isDir, TScan scan);
    void WatchNew(TDirNode& parent, const std::string& name, TScan scan);
    void Scan(TDirNode& node, std::vector<TWatchEntry>& entries, TScan scan);
    void RescanNode(TDirNode& node);
    void DropSubtree(TDirNode& parent, const std::string& name, bool unwatch);
    void Forget(TDirNode& node, bool unwatch);
    void Emit(uint32_t action, const TDirNode& dir, const std::string& name, bool isDir, uint32_t cookie = 0);
    uint64_t InodeOfEntry(const TDirNode& dir, const std::string& name) const;
    // A modification already reported by the latest rescan (the file has not changed since).
    bool RescanEcho(const TDirNode& dir, const std::string& name);
    // Notes that the file's latest change was delivered by the current read, with its change
    // time as it is now when that can be read.
    void Delivered(TDirNode& dir, const std::string& name);
    // The same for a file that has just come: its inode too, from the same look.
    void Arrived(TDirNode& dir, const std::string& name, TName& entry);
    // A file's names share its content: a write through one of them is a change of every other
    // name of its inode in the tree.
    void Learned(uint64_t inode);
    // The counts made again from the names known now, once those of names gone outweigh them.
    void Recount();
    void ModifiedThroughOtherName(const TDirNode& dir, const std::string& name);
    // A name written while its inode was unknown: once it is gone (or its folder went before
    // its watch) any file of the tree may have been written through it, and the files whose
    // status changed since their latest delivered change are reported as modified.
    void Unidentified(TDirNode& dir, const std::string& name);
    void Gone(const TName& entry);
    void Settle();
    void Sweep();
    void FlushMove();
    void Problem(TWatchProblem::TKind kind, const std::string& path, int error);
    std::string PathOf(const TDirNode& dir, const std::string& name) const;
    bool Wants(uint32_t action, bool isDir) const;

    TWatchHost& FHost;
    const uint32_t FFilter;
    const bool FWatchSubtree;
    // Some change of a file is reported. Without it (a watcher of directories only) what is
    // known of each file serves nothing, and no file is looked at.
    const bool FFileReports;
    std::unique_ptr<TDirNode> FRoot;
    std::unordered_map<int, TDirNode*> FByWd;
    TPendingMove FPending;
    TNotifyBatch FBatch;
    std::vector<TWatchProblem> FProblems;
    bool FRootGone = false;
    int64_t FSyncNs = 0;
    // How often each inode was seen under a name; above one, its writes are looked for elsewhere.
    std::unordered_map<uint64_t, int> FInodeNames;
    size_t FNamesCounted = 0;  // names known when the counts were last made from them
    std::vector<std::pair<int, std::string>> FUnidentified;  // (watch, name) to identify after the read
    bool FSweepDue = false;
    bool FSweeping = false;  // what is emitted now comes from a scan or a sweep
    int64_t FReadNs = INT64_MAX;
    int64_t FRescanLimitNs = INT64_MAX;
    // While a directory found through its parent's descriptor is scanned: where it is now, though
    // the records that moved it are still to come. Paths below Node are made from Path.
    struct TAlias {
        const TDirNode* Node = nullptr;
        std::string Path;
    };
    TAlias FAlias;
    // Files a rescan reported as modified, with the change time it saw: their records may still
    // be queued behind the overflow record, and one report of a change is enough.
    std::unordered_map<std::string, int64_t> FRescanned;
    // Names a rescan reported removed: their own records may still be queued behind the overflow.
    std::unordered_set<std::string> FRescanRemoved;
};

// A read must hold at least one record with the longest name.
constexpr size_t kInotifyMinRead = 16 + 256;

// The kernel side: an inotify instance, the watched root opened without following links, and an
// eventfd that wakes a waiting reader. A new directory is opened through its parent's descriptor
// (kept for every watched directory below the root while descriptors allow), else component by
// component from the root; never through a link, so a watch never lands outside the tree.
class TInotifyWatch : public TWatchHost {
public:
    TInotifyWatch() = default;
    ~TInotifyWatch() override;
    TInotifyWatch(const TInotifyWatch&) = delete;
    TInotifyWatch& operator=(const TInotifyWatch&) = delete;

    // Opens the root directory; false with errno when it is missing, not a directory or a link.
    bool OpenRoot(const std::string& path);
    // The device and inode of the directory the last OpenRoot opened (0 before).
    uint64_t RootDevice() const { return FRootDev; }
    uint64_t RootInode() const { return FRootIno; }
    // Whether path is a directory now (not through a link at its end).
    static bool DirectoryExists(const std::string& path);
    // The absolute path with every link followed; false with errno when it cannot be resolved.
    static bool Resolve(const std::string& path, std::string& resolved);
    // Closes the root after the first walk: an open descriptor would hold back the kernel's
    // report of the root's removal. Later walks open it again by its path.
    void ReleaseRoot();
    // Creates the inotify instance and the wake-up; false with errno.
    bool CreateInstance(uint32_t notifyFilter);
    // A fresh inotify instance in place of the current one: every watch of the old tree goes.
    // The wake-up stays, so Wake may be called meanwhile. False with errno.
    bool RenewInstance();
    // Watches the nearest existing directory above path (path itself excluded) for entries that
    // appear in it and for its own removal, so a waiter learns when path may exist again.
    // Returns the watch descriptor, or -1 with errno.
    int WatchNearestAncestor(const std::string& path);
    void Close();

    int Watch(const std::string& rel, std::vector<TWatchEntry>& entries, bool withTimes, int& error) override;
    int WatchIn(int parentWd, const std::string& name, const std::string& rel, std::vector<TWatchEntry>& entries,
                bool withTimes, int& error, std::string& where) override;
    void Unwatch(int wd) override;
    void Release(int wd) override;
    uint64_t InodeOf(const std::string& rel) override;
    uint64_t InodeIn(int wd, const std::string& name, const std::string& rel) override;
    // Descriptors kept for watched directories.
    size_t KeptCount() const { return FDirs.size(); }
    bool ChangeTime(const std::string& rel, int64_t& ns) override;
    bool ChangeTimeIn(int wd, const std::string& name, const std::string& rel, int64_t& ns) override;
    bool EntryIn(int wd, const std::string& name, const std::string& rel, uint64_t& inode, int64_t& ns) override;

    enum TWaitResult { wrReadable, wrWoken, wrTimeout, wrFailed };
    // Waits until records can be read or Wake was called; timeoutMs -1 waits without limit.
    TWaitResult Wait(int timeoutMs);
    // Waits timeoutMs for Wake only (wrWoken or wrTimeout): records that come meanwhile are
    // queued by the kernel without waking anyone, so a burst is read in few large reads.
    TWaitResult Nap(int timeoutMs);
    // Reads what is available without blocking: >0 bytes, 0 nothing left, -1 failure (errno).
    long Read(void* buffer, size_t size);
    // Any thread; safe until Close.
    void Wake();

    int Descriptor() const { return FInotify; }

private:
    // Watches the open directory fd (taking it) and lists it; keeps a descriptor of it when keep.
    int WatchOpened(int fd, bool keep, const std::string& rel, std::vector<TWatchEntry>& entries, bool withTimes,
                    int& error);
    // The name of the open directory fd relative to the root now; "" when it is not below the root.
    std::string NameNow(int fd) const;
    void ReleaseAll();

    std::string FRootPath;
    int FRoot = -1;
    uint64_t FRootDev = 0;
    uint64_t FRootIno = 0;
    // Watch descriptor -> descriptor of its directory (O_PATH-like use: only *at() calls). The
    // root's is never kept: an open descriptor would hold back the report of its removal.
    std::unordered_map<int, int> FDirs;
    int FInotify = -1;
    int FWake = -1;
    uint32_t FMask = 0;
};

// Raises the soft limit of open descriptors to the hard limit (the watchers keep one per watched
// directory). Called once at the start of a program; false with errno when it cannot.
bool RaiseOpenFileLimit();

// The wall clock in nanoseconds, as file change times (ctime) are kept. The kernel stamps changes
// with a coarse clock that lags it by up to a few ticks, so a change made after a reading may carry
// a stamp up to kChangeStampSlackNs older.
int64_t ChangeClockNs();
constexpr int64_t kChangeStampSlackNs = 250'000'000;
// The same lag measured against one read's clock: a few ticks of the coarse clock.
constexpr int64_t kDeliveredSlackNs = 20'000'000;

}  // namespace platform
