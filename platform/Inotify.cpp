#include "platform/Inotify.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

// What is emitted while it lives comes from a scan or a sweep; the flag is as before at its end.
class TSweepingScope {
public:
    explicit TSweepingScope(bool& Flag) : FFlag(Flag), FWas(Flag) { FFlag = true; }
    ~TSweepingScope() { FFlag = FWas; }
    TSweepingScope(const TSweepingScope&) = delete;
    TSweepingScope& operator=(const TSweepingScope&) = delete;

private:
    bool& FFlag;
    bool FWas;
};

constexpr int64_t kUnknownNs = INT64_MIN;

int64_t SubSat(int64_t a, int64_t b)
{
    return a < INT64_MIN + b ? INT64_MIN : a - b;
}

constexpr uint32_t kModifyFlags = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                                  FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
constexpr uint32_t kWriteFlags = FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr uint32_t kAttribFlags = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

}  // namespace

uint32_t InotifyMaskFor(uint32_t notifyFilter)
{
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                    IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    if (notifyFilter & kWriteFlags) mask |= IN_MODIFY;
    if (notifyFilter & kAttribFlags) mask |= IN_ATTRIB;
    if (notifyFilter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
    return mask;
}

bool RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int64_t ChangeClockNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// The translator

struct TInotifyTranslator::TName {
    bool IsDir = false;
    uint64_t Inode = 0;  // of a file, 0 when not known
    bool Unidentified = false;  // written while its inode was not known
    int64_t ReadNs = INT64_MIN;  // the read clock of its latest delivered change
    // Its change time as read just after its latest delivered change, or as the latest rescan
    // saw it; kUnknownNs when neither could tell. Another value later is a change since.
    int64_t KnownNs = kUnknownNs;
};

struct TInotifyTranslator::TDirNode {
    int Wd = -1;
    TDirNode* Parent = nullptr;
    std::string Name;                                                   // in the parent
    std::unordered_map<std::string, TName> Names;                       // every entry
    std::unordered_map<std::string, std::unique_ptr<TDirNode>> Subdirs;  // the watched ones
};

TInotifyTranslator::TInotifyTranslator(TWatchHost& host, uint32_t notifyFilter, bool watchSubtree)
    : FHost(host),
      FFilter(notifyFilter),
      FWatchSubtree(watchSubtree),
      FFileReports((notifyFilter & (FILE_NOTIFY_CHANGE_FILE_NAME | kModifyFlags)) != 0)
{
}

TInotifyTranslator::~TInotifyTranslator() = default;

bool TInotifyTranslator::Start(int& error, bool reportEntries)
{
    FRoot = std::make_unique<TDirNode>();
    std::vector<TWatchEntry> entries;
    const int wd = FHost.Watch("", entries, false, error);
    if (wd < 0) {
        FRoot.reset();
        return false;
    }
    FRoot->Wd = wd;
    FByWd[wd] = FRoot.get();
    Scan(*FRoot, entries, reportEntries ? scAll : scSilent);
    return true;
}

void TInotifyTranslator::Feed(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    const char* const end = p + size;
    while (static_cast<size_t>(end - p) >= sizeof(inotify_event)) {
        inotify_event ev;
        std::memcpy(&ev, p, sizeof ev);
        const size_t length = sizeof(inotify_event) + ev.len;
        if (static_cast<size_t>(end - p) < length) break;
        std::string name;
        if (ev.len) {
            const char* n = p + sizeof(inotify_event);
            name.assign(n, strnlen(n, ev.len));
        }
        Event(ev.wd, ev.mask, ev.cookie, name);
        p += length;
    }
    Settle();
}

void TInotifyTranslator::Event(int wd, uint32_t mask, uint32_t cookie, const std::string& name)
{
    // Anything but the matching moved-to ends the wait for it. This comes before the look-up:
    // giving up may drop the watches of a directory that left the tree.
    if (FPending.Active && !((mask & IN_MOVED_TO) && cookie == FPending.Cookie)) FlushMove();

    if (mask & IN_Q_OVERFLOW) {
        Problem(TWatchProblem::pkOverflow, "", 0);
        Rescan();
        return;
    }
    const auto it = FByWd.find(wd);
    if (it == FByWd.end()) return;  // a watch already given up
    TDirNode& dir = *it->second;
    const bool isRoot = &dir == FRoot.get();
    const bool isDir = (mask & IN_ISDIR) != 0;

    if (mask & IN_IGNORED) {
        if (isRoot) {
            if (!FRootGone) {
                FRootGone = true;
                Problem(TWatchProblem::pkRootGone, "", 0);
            }
            return;
        }
        TDirNode* parent = dir.Parent;
        const std::string key = dir.Name;
        Forget(dir, false);
        parent->Subdirs.erase(key);
        return;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // A sub-directory's own removal or move is reported by its parent.
        if (isRoot && !FRootGone) {
            FRootGone = true;
            Problem(TWatchProblem::pkRootGone, "", 0);
            FProblems.back().RootMoved = (mask & IN_MOVE_SELF) != 0;
        }
        return;
    }
    if (name.empty() || FRootGone) return;

    if (mask & IN_CREATE) {
        Created(dir, name, isDir);
    } else if (mask & IN_DELETE) {
        Deleted(dir, name, isDir);
    } else if (mask & IN_MOVED_FROM) {
        const bool stale =
            !dir.Names.count(name) && !FRescanRemoved.empty() && FRescanRemoved.erase(PathOf(dir, name)) != 0;
        FPending = {true, cookie, &dir, name, isDir, stale};
    } else if (mask & IN_MOVED_TO) {
        if (FPending.Active && cookie == FPending.Cookie) {
            const TPendingMove from = FPending;
            FPending = {};
            if (!from.Stale)
                Renamed(*from.Dir, from.Name, dir, name, isDir, cookie);
            else if (const auto n = dir.Names.find(name); n == dir.Names.end() || n->second.IsDir != isDir)
                MovedIn(dir, name, isDir);
            // else the rescan reported both the old name's removal and the new one.
        } else {
            MovedIn(dir, name, isDir);
        }
    } else if (!isDir) {
        const bool wanted = ((mask & IN_MODIFY) && (FFilter & kWriteFlags)) ||
                            ((mask & IN_ATTRIB) && (FFilter & kAttribFlags)) ||
                            ((mask & IN_ACCESS) && (FFilter & FILE_NOTIFY_CHANGE_LAST_ACCESS));
        if (wanted && !RescanEcho(dir, name)) {
            Delivered(dir, name);
            Emit(FILE_ACTION_MODIFIED, dir, name, false);
            ModifiedThroughOtherName(dir, name);
            Unidentified(dir, name);
        }
    }
}

void TInotifyTranslator::Created(TDirNode& dir, const std::string& name, bool isDir)
{
    const auto it = dir.Names.find(name);
    if (it != dir.Names.end()) {
        // The scan of a new directory saw it before its own record came.
        if (it->second.IsDir == isDir) return;
        Replaced(dir, name);
    }
    Added(dir, name, isDir, scAll);
}

void TInotifyTranslator::Deleted(TDirNode& dir, const std::string& name, bool isDir)
{
    // Its removal was reported by a rescan already.
    if (!dir.Names.count(name) && !FRescanRemoved.empty() && FRescanRemoved.erase(PathOf(dir, name))) return;
    if (const auto it = dir.Names.find(name); it != dir.Names.end()) {
        Gone(it->second);
        dir.Names.erase(it);
    }
    DropSubtree(dir, name, false);
    Emit(FILE_ACTION_REMOVED, dir, name, isDir);
}

void TInotifyTranslator::MovedIn(TDirNode& dir, const std::string& name, bool isDir)
{
    Replaced(dir, name);
    // What a directory brings along was not added here and is not reported; what changed since
    // the last read may have been put there after the move, before the watch.
    Added(dir, name, isDir, scRecent);
}

void TInotifyTranslator::Added(TDirNode& dir, const std::string& name, bool isDir, TScan scan)
{
    TName entry{isDir};
    if (!isDir) Arrived(dir, name, entry);
    dir.Names.emplace(name, entry);
    Emit(FILE_ACTION_ADDED, dir, name, isDir);
    if (isDir && FWatchSubtree) WatchNew(dir, name, scan);
}

void TInotifyTranslator::Renamed(TDirNode& from, const std::string& oldName, TDirNode& to,
                                 const std::string& newName, bool isDir, uint32_t cookie)
{
    uint64_t inode = 0;
    bool unidentified = false;
    if (const auto n = from.Names.find(oldName); n != from.Names.end()) {
        inode = n->second.Inode;
        unidentified = n->second.Unidentified;
        from.Names.erase(n);
    }
    std::unique_ptr<TDirNode> moved;
    if (const auto s = from.Subdirs.find(oldName); s != from.Subdirs.end()) {
        moved = std::move(s->second);
        from.Subdirs.erase(s);
    }
    // A cookie of 0 would read as "no rename"; the kernel never gives one, but keep it nonzero.
    const uint32_t bind = cookie ? cookie : 1;
    if (&from == &to) {
        // The name it replaced goes with the rename.
        Replaced(to, newName, bind);
        Emit(FILE_ACTION_RENAMED_OLD_NAME, from, oldName, isDir, bind);
        Emit(FILE_ACTION_RENAMED_NEW_NAME, to, newName, isDir, bind);
    } else {
        Emit(FILE_ACTION_REMOVED, from, oldName, isDir);
        Replaced(to, newName);
        Emit(FILE_ACTION_ADDED, to, newName, isDir);
    }
    TName entry{isDir};
    entry.Inode = inode;
    entry.Unidentified = unidentified;
    to.Names[newName] = entry;
    if (unidentified) FUnidentified.emplace_back(to.Wd, newName);
    Delivered(to, newName);
    if (moved) {
        moved->Parent = &to;
        moved->Name = newName;
        to.Subdirs[newName] = std::move(moved);
    } else if (isDir && FWatchSubtree) {
        // Renamed before its watch could be added: what it holds was never seen.
        WatchNew(to, newName, scAll);
    }
}

void TInotifyTranslator::Replaced(TDirNode& dir, const std::string& name, uint32_t cookie)
{
    const auto it = dir.Names.find(name);
    if (it == dir.Names.end()) return;
    const bool wasDir = it->second.IsDir;
    Gone(it->second);
    dir.Names.erase(it);
    if (wasDir) DropSubtree(dir, name, false);
    Emit(FILE_ACTION_REMOVED, dir, name, wasDir, cookie);
}

void TInotifyTranslator::FlushPendingMove()
{
    FlushMove();
    Settle();
}

void TInotifyTranslator::FlushMove()
{
    if (!FPending.Active) return;
    const TPendingMove from = FPending;
    FPending = {};
    if (from.Stale) return;
    TDirNode& dir = *from.Dir;
    if (const auto it = dir.Names.find(from.Name); it != dir.Names.end()) {
        Gone(it->second);
        dir.Names.erase(it);
    }
    // Its watches would go on reporting a tree that is no longer ours.
    DropSubtree(dir, from.Name, true);
    Emit(FILE_ACTION_REMOVED, dir, from.Name, from.IsDir);
}

void TInotifyTranslator::WatchNew(TDirNode& parent, const std::string& name, TScan scan)
{
    if (parent.Subdirs.count(name)) return;
    const std::string rel = PathOf(parent, name);
    std::vector<TWatchEntry> entries;
    int error = 0;
    std::string where;
    const int wd = FHost.WatchIn(parent.Wd, name, rel, entries, scan == scRecent, error, where);
    if (wd < 0) {
        // Gone again, or replaced by a file or a link: its own records tell the rest, but not
        // what was done inside it meanwhile.
        if (error != ENOENT && error != ENOTDIR && error != ELOOP)
            Problem(TWatchProblem::pkWatchFailed, rel, error);
        else
            FSweepDue = true;
        return;
    }
    // The kernel gives the same descriptor for a directory watched already (a bind mount of a
    // directory inside itself): following it again would never end.
    if (FByWd.count(wd)) return;
    auto node = std::make_unique<TDirNode>();
    node->Wd = wd;
    node->Parent = &parent;
    node->Name = name;
    TDirNode& added = *node;
    parent.Subdirs[name] = std::move(node);
    FByWd[wd] = &added;
    if (where.empty() || where == rel) {
        Scan(added, entries, scan);
        return;
    }
    // What it holds now is reported where it is now.
    TAlias outer = std::move(FAlias);
    FAlias = {&added, std::move(where)};
    Scan(added, entries, scan);
    FAlias = std::move(outer);
}

void TInotifyTranslator::Scan(TDirNode& node, std::vector<TWatchEntry>& entries, TScan scan)
{
    const TSweepingScope sweeping(FSweeping);
    for (const TWatchEntry& e : entries) {
        const bool report = scan == scAll || (scan == scRecent && e.ChangeTimeNs >= FSyncNs - kChangeStampSlackNs);
        TName entry{e.IsDir};
        entry.Inode = e.Inode;
        const auto [it, inserted] = node.Names.emplace(e.Name, entry);
        if (!inserted) {
            if (it->second.IsDir == e.IsDir) continue;
            Replaced(node, e.Name);
            node.Names.emplace(e.Name, entry);
        }
        Learned(e.Inode);
        if (report) {
            Delivered(node, e.Name);
            Emit(FILE_ACTION_ADDED, node, e.Name, e.IsDir);
            // A second name found by the scan may have been written through before the watch.
            if (!e.IsDir) ModifiedThroughOtherName(node, e.Name);
        }
        // A directory's stamp changes with its entries too; either way its own entries tell more.
        if (e.IsDir && FWatchSubtree) WatchNew(node, e.Name, scan);
    }
}

void TInotifyTranslator::Rescan()
{
    FlushMove();
    // The overflow record is the last one queued before records were dropped; once it is read,
    // the queue takes records again.
    FRescanLimitNs = FReadNs > INT64_MAX - kDeliveredSlackNs ? INT64_MAX : FReadNs + kDeliveredSlackNs;
    if (!FRoot || FRootGone) return;
    RescanNode(*FRoot);
}

void TInotifyTranslator::RescanNode(TDirNode& node)
{
    const TSweepingScope sweeping(FSweeping);
    std::vector<TWatchEntry> entries;
    int error = 0;
    const std::string rel = PathOf(node, "");
    const int wd = FHost.Watch(rel, entries, true, error);
    if (wd < 0) {
        if (&node != FRoot.get() && error != ENOENT && error != ENOTDIR && error != ELOOP)
            Problem(TWatchProblem::pkWatchFailed, rel, error);
        return;
    }
    if (wd != node.Wd) {
        // Replaced by another directory of the same name while records were lost.
        if (const auto old = FByWd.find(node.Wd); old != FByWd.end() && old->second == &node) {
            FByWd.erase(old);
            FHost.Release(node.Wd);
        }
        node.Wd = wd;
        FByWd[wd] = &node;
    }

    std::unordered_map<std::string, const TWatchEntry*> present;
    present.reserve(entries.size());
    for (const TWatchEntry& e : entries) present.emplace(e.Name, &e);

    // Removals first: a directory that reappears under another name gets a watch of its own.
    std::vector<std::pair<std::string, bool>> gone;
    for (const auto& [name, info] : node.Names) {
        const auto p = present.find(name);
        if (p == present.end() || p->second->IsDir != info.IsDir) gone.emplace_back(name, info.IsDir);
    }
    for (const auto& [name, isDir] : gone) {
        node.Names.erase(name);
        if (isDir) DropSubtree(node, name, true);
        FRescanRemoved.insert(PathOf(node, name));
        Emit(FILE_ACTION_REMOVED, node, name, isDir);
    }

    for (const TWatchEntry& e : entries) {
        const auto it = node.Names.find(e.Name);
        if (it == node.Names.end()) {
            TName entry{e.IsDir};
            entry.ReadNs = FReadNs;
            entry.KnownNs = e.IsDir ? kUnknownNs : e.ChangeTimeNs;
            node.Names.emplace(e.Name, entry);
            Emit(FILE_ACTION_ADDED, node, e.Name, e.IsDir);
            if (e.IsDir && FWatchSubtree) WatchNew(node, e.Name, scAll);
        } else if (!e.IsDir) {
            // Only what changed after the latest delivery: the records read before the overflow
            // were all delivered, and a burst may have begun long after the queue was last empty.
            // Where the change time at that delivery is known, any other one is a change since;
            // else one stamped after the read (less the kernel's lag) may be.
            const bool changed =
                it->second.KnownNs != kUnknownNs
                    ? e.ChangeTimeNs != it->second.KnownNs
                    : e.ChangeTimeNs >= std::max(FSyncNs - kChangeStampSlackNs,
                                                 SubSat(it->second.ReadNs, kDeliveredSlackNs));
            // A change made after the queue had room again comes as a record of its own.
            if (changed && e.ChangeTimeNs < FRescanLimitNs) {
                it->second.ReadNs = FReadNs;
                it->second.KnownNs = e.ChangeTimeNs;
                FRescanned[PathOf(node, e.Name)] = e.ChangeTimeNs;
                Emit(FILE_ACTION_MODIFIED, node, e.Name, false);
            }
        } else if (FWatchSubtree) {
            if (const auto s = node.Subdirs.find(e.Name); s != node.Subdirs.end())
                RescanNode(*s->second);
            else
                WatchNew(node, e.Name, scRecent);
        }
    }
}

void TInotifyTranslator::DropSubtree(TDirNode& parent, const std::string& name, bool unwatch)
{
    const auto s = parent.Subdirs.find(name);
    if (s == parent.Subdirs.end()) return;
    Forget(*s->second, unwatch);
    parent.Subdirs.erase(s);
}

void TInotifyTranslator::Forget(TDirNode& node, bool unwatch)
{
    for (auto& [name, child] : node.Subdirs) Forget(*child, unwatch);
    if (const auto it = FByWd.find(node.Wd); it != FByWd.end() && it->second == &node) {
        FByWd.erase(it);
        if (unwatch)
            FHost.Unwatch(node.Wd);
        else
            FHost.Release(node.Wd);
    }
}

void TInotifyTranslator::Learned(uint64_t inode)
{
    if (inode == 0 || !FFileReports) return;
    // Counts only grow as names come (a name that goes is not looked for): a stale count costs a
    // walk that finds nothing more, and they are made again from the names once they outgrow them.
    ++FInodeNames[inode];
}

void TInotifyTranslator::Recount()
{
    if (!FFileReports || FInodeNames.size() <= 2 * FNamesCounted + 4096) return;
    std::unordered_map<uint64_t, int> counts;
    size_t names = 0;
    for (const auto& [wd, node] : FByWd)
        for (const auto& [name, entry] : node->Names)
            if (entry.Inode != 0) {
                ++counts[entry.Inode];
                ++names;
            }
    FInodeNames.swap(counts);
    FNamesCounted = names;
}

void TInotifyTranslator::ModifiedThroughOtherName(const TDirNode& dir, const std::string& name)
{
    if (!FFileReports) return;
    const auto self = dir.Names.find(name);
    if (self == dir.Names.end() || self->second.Inode == 0) return;
    const uint64_t inode = self->second.Inode;
    if (const auto c = FInodeNames.find(inode); c == FInodeNames.end() || c->second < 2) return;
    for (const auto& [wd, node] : FByWd)
        for (auto& [other, entry] : node->Names)
            if (entry.Inode == inode && !entry.IsDir && (node != &dir || other != name)) {
                Delivered(*node, other);
                Emit(FILE_ACTION_MODIFIED, *node, other, false);
            }
}

void TInotifyTranslator::Unidentified(TDirNode& dir, const std::string& name)
{
    const auto self = dir.Names.find(name);
    if (self == dir.Names.end() || self->second.Inode != 0 || self->second.Unidentified) return;
    self->second.Unidentified = true;
    FUnidentified.emplace_back(dir.Wd, name);
}

void TInotifyTranslator::Gone(const TName& entry)
{
    if (entry.Unidentified) FSweepDue = true;
}

void TInotifyTranslator::Settle()
{
    // A name still there is identified now.
    std::vector<std::pair<int, std::string>> names;
    names.swap(FUnidentified);
    for (const auto& [wd, name] : names) {
        const auto node = FByWd.find(wd);
        if (node == FByWd.end()) continue;
        const auto it = node->second->Names.find(name);
        if (it == node->second->Names.end() || !it->second.Unidentified) continue;
        // Not readable (a rename away may still be pending): it stays a suspect until it goes.
        if (it->second.Inode == 0) it->second.Inode = InodeOfEntry(*node->second, name);
        if (it->second.Inode == 0) continue;
        it->second.Unidentified = false;
        Learned(it->second.Inode);
        ModifiedThroughOtherName(*node->second, name);
    }
    if (FSweepDue) Sweep();
    // Every name is in its folder now.
    Recount();
}

void TInotifyTranslator::Sweep()
{
    FSweepDue = false;
    const TSweepingScope sweeping(FSweeping);
    if (!FRoot || FRootGone || !FFileReports) return;
    // Changes made since the queue was last empty, after each file's latest delivered change.
    const int64_t since = SubSat(FSyncNs, kChangeStampSlackNs);
    for (const auto& [wd, node] : FByWd)
        for (auto& [name, entry] : node->Names) {
            if (entry.IsDir) continue;
            int64_t ns = 0;
            const std::string path = PathOf(*node, name);
            if (!FHost.ChangeTimeIn(node->Wd, name, path, ns)) continue;
            // Where the change time at its delivery is known, only another one is a change since.
            if (entry.KnownNs != kUnknownNs ? ns == entry.KnownNs
                                            : ns < std::max(since, SubSat(entry.ReadNs, kDeliveredSlackNs)))
                continue;
            entry.ReadNs = FReadNs;
            entry.KnownNs = ns;
            // Its own record may still be queued: one report of a change is enough.
            FRescanned[path] = ns;
            Emit(FILE_ACTION_MODIFIED, *node, name, false);
        }
}

void TInotifyTranslator::SetSyncPoint(int64_t changeClockNs)
{
    FSyncNs = changeClockNs;
    // Every record queued before now has been read.
    FRescanned.clear();
    FRescanRemoved.clear();
}

bool TInotifyTranslator::RescanEcho(const TDirNode& dir, const std::string& name)
{
    if (FRescanned.empty()) return false;
    const auto it = FRescanned.find(PathOf(dir, name));
    if (it == FRescanned.end()) return false;
    int64_t now = 0;
    const bool same = FHost.ChangeTimeIn(dir.Wd, name, it->first, now) && now == it->second;
    FRescanned.erase(it);
    return same;
}

void TInotifyTranslator::Delivered(TDirNode& dir, const std::string& name)
{
    if (!FFileReports) return;
    const auto it = dir.Names.find(name);
    if (it == dir.Names.end() || it->second.IsDir) return;
    it->second.ReadNs = FReadNs;
    // Read after the record: a later change shows as another change time.
    int64_t ns = 0;
    it->second.KnownNs = FHost.ChangeTimeIn(dir.Wd, name, PathOf(dir, name), ns) ? ns : kUnknownNs;
}

void TInotifyTranslator::Arrived(TDirNode& dir, const std::string& name, TName& entry)
{
    if (!FFileReports) return;
    int64_t ns = 0;
    const bool known = FHost.EntryIn(dir.Wd, name, PathOf(dir, name), entry.Inode, ns);
    Learned(entry.Inode);
    entry.ReadNs = FReadNs;
    entry.KnownNs = known ? ns : kUnknownNs;
}

bool TInotifyTranslator::Wants(uint32_t action, bool isDir) const
{
    if (action == FILE_ACTION_MODIFIED) return !isDir && (FFilter & kModifyFlags);
    return (FFilter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

void TInotifyTranslator::Emit(uint32_t action, const TDirNode& dir, const std::string& name, bool isDir,
                              uint32_t cookie)
{
    if (!Wants(action, isDir)) return;
    std::string path = PathOf(dir, name);
    // Every write of a file brings a record; one per run is enough.
    if (action == FILE_ACTION_MODIFIED && !FBatch.empty() && FBatch.back().Action == action &&
        FBatch.back().FileName == path)
        return;
    FBatch.push_back({action, std::move(path), cookie, FSweeping});
}

void TInotifyTranslator::Problem(TWatchProblem::TKind kind, const std::string& path, int error)
{
    // A full watch table fails every further directory alike: one problem, counted.
    if (!FProblems.empty() && FProblems.back().Kind == kind && kind == TWatchProblem::pkWatchFailed &&
        FProblems.back().Error == error) {
        ++FProblems.back().Count;
        return;
    }
    TWatchProblem p;
    p.Kind = kind;
    p.Path = path;
    p.Error = error;
    FProblems.push_back(std::move(p));
}

std::string TInotifyTranslator::PathOf(const TDirNode& dir, const std::string& name) const
{
    // Below an aliased directory the path starts with where it is now.
    const TDirNode* top = nullptr;
    size_t length = name.size();
    for (const TDirNode* d = &dir; d->Parent; d = d->Parent) {
        if (d == FAlias.Node) {
            top = d;
            length += FAlias.Path.size() + 1;
            break;
        }
        length += d->Name.size() + 1;
    }
    std::string path(length, '/');
    size_t pos = length - name.size();
    path.replace(pos, name.size(), name);
    for (const TDirNode* d = &dir; d->Parent; d = d->Parent) {
        const std::string& part = d == top ? FAlias.Path : d->Name;
        pos -= part.size() + 1;
        path.replace(pos, part.size(), part);
        if (d == top) break;
    }
    if (name.empty() && !path.empty()) path.pop_back();
    return path;
}

uint64_t TInotifyTranslator::InodeOfEntry(const TDirNode& dir, const std::string& name) const
{
    return FHost.InodeIn(dir.Wd, name, PathOf(dir, name));
}

TNotifyBatch TInotifyTranslator::TakeBatch()
{
    TNotifyBatch batch;
    batch.swap(FBatch);
    return batch;
}

std::vector<TWatchProblem> TInotifyTranslator::TakeProblems()
{
    std::vector<TWatchProblem> problems;
    problems.swap(FProblems);
    return problems;
}

size_t TInotifyTranslator::NameCount() const
{
    size_t count = 0;
    for (const auto& [wd, node] : FByWd) count += node->Names.size();
    return count;
}

// ---------------------------------------------------------------------------------------------
// The kernel side

TInotifyWatch::~TInotifyWatch()
{
    Close();
}

bool TInotifyWatch::OpenRoot(const std::string& path)
{
    FRoot = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (FRoot < 0) return false;
    FRootPath = path;
    struct stat st {};
    if (::fstat(FRoot, &st) == 0) {
        FRootDev = st.st_dev;
        FRootIno = st.st_ino;
    }
    return true;
}

bool TInotifyWatch::DirectoryExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool TInotifyWatch::Resolve(const std::string& path, std::string& resolved)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return false;
    resolved = r;
    std::free(r);
    return true;
}

void TInotifyWatch::ReleaseRoot()
{
    if (FRoot >= 0) ::close(FRoot);
    FRoot = -1;
}

bool TInotifyWatch::CreateInstance(uint32_t notifyFilter)
{
    FMask = InotifyMaskFor(notifyFilter);
    FInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FInotify < 0) return false;
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) {
        const int e = errno;
        ::close(FInotify);
        FInotify = -1;
        errno = e;
        return false;
    }
    return true;
}

bool TInotifyWatch::RenewInstance()
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    if (FInotify >= 0) ::close(FInotify);
    FInotify = fd;
    ReleaseAll();
    return true;
}

int TInotifyWatch::WatchNearestAncestor(const std::string& path)
{
    std::string dir = path;
    for (;;) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) {
            errno = ENOENT;
            return -1;
        }
        dir.erase(slash == 0 ? 1 : slash);
        const int wd = ::inotify_add_watch(FInotify, dir.c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd >= 0 || dir == "/" || (errno != ENOENT && errno != ENOTDIR)) return wd;
    }
}

void TInotifyWatch::Close()
{
    ReleaseAll();
    for (int* fd : {&FWake, &FInotify, &FRoot}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

int TInotifyWatch::Watch(const std::string& rel, std::vector<TWatchEntry>& entries, bool withTimes, int& error)
{
    entries.clear();
    const int root = FRoot >= 0 ? FRoot : ::open(FRootPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        error = errno;
        return -1;
    }
    int fd = -1;
    if (rel.empty()) {
        fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int e = errno;
        if (root != FRoot) ::close(root);
        if (fd < 0) {
            error = e;
            return -1;
        }
    } else {
        // Component by component, never through a link, so the directory is inside the tree.
        int cur = root;
        size_t start = 0;
        for (;;) {
            const size_t slash = rel.find('/', start);
            const bool last = slash == std::string::npos;
            const std::string part = rel.substr(start, last ? std::string::npos : slash - start);
            const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            const int next = ::openat(cur, part.c_str(), flags);
            const int e = errno;
            if (cur != FRoot) ::close(cur);  // the root too when it was opened for this walk
            if (next < 0) {
                error = e;
                return -1;
            }
            cur = next;
            if (last) break;
            start = slash + 1;
        }
        fd = cur;
    }
    return WatchOpened(fd, !rel.empty(), rel, entries, withTimes, error);
}

int TInotifyWatch::WatchIn(int parentWd, const std::string& name, const std::string& rel,
                           std::vector<TWatchEntry>& entries, bool withTimes, int& error, std::string& where)
{
    where.clear();
    const auto parent = FDirs.find(parentWd);
    // The root is found by its path (it cannot move inside the tree); so is a directory whose
    // descriptor could not be kept.
    if (parent == FDirs.end()) return Watch(rel, entries, withTimes, error);
    entries.clear();
    const int fd = ::openat(parent->second, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    where = NameNow(fd);
    if (where == rel) where.clear();
    return WatchOpened(fd, true, rel, entries, withTimes, error);
}

int TInotifyWatch::WatchOpened(int fd, bool keep, const std::string& rel, std::vector<TWatchEntry>& entries,
                               bool withTimes, int& error)
{
    // The descriptor names exactly the directory opened; the link in /proc leads to it (followed
    // on purpose: with IN_DONT_FOLLOW the last component, the /proc link itself, is no directory).
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int wd = ::inotify_add_watch(FInotify, proc, FMask & ~IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        const std::string path = rel.empty() ? FRootPath : FRootPath + "/" + rel;
        wd = ::inotify_add_watch(FInotify, path.c_str(), FMask);
    }
    if (wd < 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (keep && !FDirs.count(wd)) {
        // Only while descriptors are plentiful: a full table would fail the passes' opens, and the
        // walk from the root still finds what a directory without one holds.
        rlimit limit{};
        const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept >= 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
            (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(kept) < limit.rlim_cur / 4 * 3))
            FDirs.emplace(wd, kept);
        else if (kept >= 0)
            ::close(kept);
    }

    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
        Unwatch(wd);
        return -1;
    }
    while (const dirent* de = ::readdir(dir)) {
        if (de->d_name[0] == '.' && (de->d_name[1] == 0 || (de->d_name[1] == '.' && de->d_name[2] == 0))) continue;
        TWatchEntry e;
        e.Name = de->d_name;
        e.IsDir = de->d_type == DT_DIR;
        if (de->d_type == DT_REG) e.Inode = de->d_ino;
        if (withTimes || de->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e.IsDir = S_ISDIR(st.st_mode);
                e.Inode = S_ISREG(st.st_mode) ? st.st_ino : 0;
                e.ChangeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            } else if (errno == ENOENT) {
                continue;
            }
        }
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return wd;
}

std::string TInotifyWatch::NameNow(int fd) const
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(proc, target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    const std::string prefix = FRootPath == "/" ? "/" : FRootPath + "/";
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return {};
    return target.substr(prefix.size());
}

uint64_t TInotifyWatch::InodeIn(int wd, const std::string& name, const std::string& rel)
{
    const auto dir = FDirs.find(wd);
    if (dir == FDirs.end()) return InodeOf(rel);
    struct stat st {};
    return ::fstatat(dir->second, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? st.st_ino : 0;
}

uint64_t TInotifyWatch::InodeOf(const std::string& rel)
{
    if (rel.empty()) return 0;
    // Component by component, never through a link, as the watches are made.
    int cur = FRoot >= 0 ? FRoot : ::open(FRootPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cur < 0) return 0;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        const int next = ::openat(cur, rel.substr(start, slash - start).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cur != FRoot) ::close(cur);
        if (next < 0) return 0;
        cur = next;
    }
    struct stat st {};
    const bool ok = ::fstatat(cur, rel.substr(start).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (cur != FRoot) ::close(cur);
    return ok && S_ISREG(st.st_mode) ? st.st_ino : 0;
}

bool TInotifyWatch::ChangeTimeIn(int wd, const std::string& name, const std::string& rel, int64_t& ns)
{
    const auto dir = FDirs.find(wd);
    if (dir == FDirs.end()) return ChangeTime(rel, ns);
    struct stat st {};
    if (::fstatat(dir->second, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool TInotifyWatch::EntryIn(int wd, const std::string& name, const std::string& rel, uint64_t& inode, int64_t& ns)
{
    const auto dir = FDirs.find(wd);
    if (dir == FDirs.end()) return TWatchHost::EntryIn(wd, name, rel, inode, ns);
    struct stat st {};
    inode = 0;
    if (::fstatat(dir->second, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(st.st_mode)) inode = st.st_ino;
    ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool TInotifyWatch::ChangeTime(const std::string& rel, int64_t& ns)
{
    struct stat st {};
    const std::string path = rel.empty() ? FRootPath : FRootPath + "/" + rel;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

void TInotifyWatch::Unwatch(int wd)
{
    if (FInotify >= 0) ::inotify_rm_watch(FInotify, wd);
    Release(wd);
}

void TInotifyWatch::Release(int wd)
{
    const auto it = FDirs.find(wd);
    if (it == FDirs.end()) return;
    ::close(it->second);
    FDirs.erase(it);
}

void TInotifyWatch::ReleaseAll()
{
    for (const auto& [wd, fd] : FDirs) ::close(fd);
    FDirs.clear();
}

TInotifyWatch::TWaitResult TInotifyWatch::Wait(int timeoutMs)
{
    pollfd fds[2] = {{FWake, POLLIN, 0}, {FInotify, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return wrFailed;
        }
        if (r == 0) return wrTimeout;
        if (fds[0].revents) return wrWoken;  // stays set: a stop is final
        if (fds[1].revents & POLLIN) return wrReadable;
        return wrFailed;
    }
}

TInotifyWatch::TWaitResult TInotifyWatch::Nap(int timeoutMs)
{
    pollfd fd{FWake, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&fd, 1, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return wrFailed;
        }
        return r == 0 ? wrTimeout : wrWoken;
    }
}

long TInotifyWatch::Read(void* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(FInotify, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void TInotifyWatch::Wake()
{
    const uint64_t one = 1;
    if (FWake >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
    }
}

}  // namespace platform
