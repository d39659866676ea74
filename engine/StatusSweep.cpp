#include "engine/StatusSweep.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"
#include "foundation/Threads.h"
#include "platform/BeneathFs.h"

int64_t SweepClockNs()
{
    // A change is stamped with the coarse clock (or a finer reading taken after it), so comparing
    // with a coarse reading needs no slack.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// What a sweep needs of one item, copied on the main thread: the worker never touches the item.
struct TSweepItem {
    std::shared_ptr<TMonitorItemState> State;
    std::string WatchPath;  // what the lines and the filters name
    std::string WatchRoot;  // where the tree lies
    std::string BackupDir;  // BackupPath/WatchName/
    platform::TRootId Root;
};

struct TFound {
    std::string Rel;
    bool IsDir;
};

int64_t ChangedNs(const struct stat& St)
{
    return static_cast<int64_t>(St.st_ctim.tv_sec) * 1000000000 + St.st_ctim.tv_nsec;
}

std::string Join(const std::string& Rel, const std::string& Name) { return Rel.empty() ? Name : Rel + "/" + Name; }

}  // namespace

class TSweepThread : public TThread {
public:
    TSweepThread(std::vector<TSweepItem> Items, TIsIgnoredChangeFunc FileFilter, TIsIgnoredChangeFunc DirFilter)
        : FItems(std::move(Items)), FFileFilter(std::move(FileFilter)), FDirFilter(std::move(DirFilter))
    {
    }
    TSweepCounts Counts() const { return FCounts; }

protected:
    void Execute() override
    {
        const int64_t start = SweepClockNs();
        for (TSweepItem& item : FItems) {
            if (Stopped()) return;
            SweepItem(item, start);
        }
    }

private:
    bool Stopped() const { return Terminated() || g_ProtectLevel.load() != plReverse; }
    void SweepItem(TSweepItem& Item, int64_t Start);
    // One folder: its entries changed since Since into Found, its folders onto Folders. False
    // when it could not be read for a reason other than being gone.
    bool SweepFolder(TSweepItem& Item, platform::TBeneathDirs& Dirs, const std::string& Rel, int64_t Since,
                     std::vector<std::string>& Folders, std::vector<TFound>& Found);
    void QueueFound(TSweepItem& Item, std::vector<TFound>& Found);

    std::vector<TSweepItem> FItems;
    TIsIgnoredChangeFunc FFileFilter, FDirFilter;
    TSweepCounts FCounts;
};

void TSweepThread::SweepItem(TSweepItem& Item, int64_t Start)
{
    int64_t since = 0;
    {
        std::lock_guard<TCriticalSection> g(Item.State->CS);
        since = Item.State->SweptSince;
    }
    // Only the folder the watch started on: where the root's path leads elsewhere, the passes tell.
    platform::TRootRule rule;
    rule.Strict = true;
    rule.Pin = Item.Root;
    platform::TBeneathDirs dirs(Item.WatchRoot, rule);
    if (dirs.OpenRoot() != 0) return;
    bool whole = true;
    std::vector<std::string> folders{""};
    std::vector<TFound> found;
    while (!folders.empty()) {
        if (Stopped()) return;
        const std::string rel = std::move(folders.back());
        folders.pop_back();
        whole = SweepFolder(Item, dirs, rel, since, folders, found) && whole;
        if (!found.empty()) QueueFound(Item, found);
    }
    // A folder that could not be read is swept again from the same moment.
    if (!whole) return;
    std::lock_guard<TCriticalSection> g(Item.State->CS);
    Item.State->SweptSince = std::max(Item.State->SweptSince, Start);
}

bool TSweepThread::SweepFolder(TSweepItem& Item, platform::TBeneathDirs& Dirs, const std::string& Rel, int64_t Since,
                               std::vector<std::string>& Folders, std::vector<TFound>& Found)
{
    // A folder moved or swapped since the last one is opened afresh, never followed out of the tree.
    Dirs.Revalidate();
    const int err = platform::ListDirStatus({Item.WatchRoot, Rel, &Dirs}, [&](const char* Name, const struct stat& St) {
        ++FCounts.Entries;
        const bool dir = S_ISDIR(St.st_mode);
        const bool changed = ChangedNs(St) >= Since;
        if (!dir && !changed) return;
        std::string rel = Join(Rel, Name);
        if (changed) Found.push_back({rel, dir});
        if (dir) Folders.push_back(std::move(rel));
    });
    return err == 0 || err == ENOENT || err == ENOTDIR || err == platform::ErrMoved;
}

void TSweepThread::QueueFound(TSweepItem& Item, std::vector<TFound>& Found)
{
    // The capture's filters, before the lock: what the administrator lets change stays as it is.
    std::vector<TFound> looks;
    for (TFound& f : Found) {
        const TIsIgnoredChangeFunc& ignored = f.IsDir ? FDirFilter : FFileFilter;
        if (ignored && ignored(IncludeTrailingPathDelimiter(Item.WatchPath) + f.Rel, Item.BackupDir + f.Rel, faMODIFIED))
            continue;
        looks.push_back(std::move(f));
    }
    Found.clear();
    if (looks.empty()) return;
    const std::string time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    TMonitorItemState& state = *Item.State;
    std::lock_guard<TCriticalSection> g(state.CS);
    for (TFound& f : looks) {
        // A restore that waits for its retry keeps its time.
        if (state.CSRetryWaits(f.IsDir, f.Rel)) continue;
        TPendingChange line;
        line.Time = time;
        line.Directory = Item.WatchPath;
        line.Name = std::move(f.Rel);
        line.Action = faMODIFIED;
        line.HasAddresses = false;
        line.Origin = TLineOrigin::Look;
        if (f.IsDir)
            state.CSAddTempDirLog(std::move(line));
        else
            state.CSAddTempLog(std::move(line));
        ++FCounts.Queued;
    }
}

TStatusSweep::~TStatusSweep()
{
    Stop();
}

bool TStatusSweep::Start(const TMonitorItems& Items, TIsIgnoredChangeFunc FileFilter, TIsIgnoredChangeFunc DirFilter)
{
    if (g_ProtectLevel.load() != plReverse || Running()) return false;
    const std::string backup = IncludeTrailingPathDelimiter(g_Config ? g_Config->BackupPath() : std::string());
    std::vector<TSweepItem> items;
    for (int i = 0; i < Items.Count(); ++i) {
        TMonitorItem* mi = Items.Item(i);
        if (!mi || !mi->IsWatching() || !mi->Watching()) continue;
        const platform::TRootId root = mi->RootId();
        if (!root.Known()) continue;
        items.push_back({mi->State(), mi->WatchPath(), mi->WatchRoot(),
                         IncludeTrailingPathDelimiter(backup + mi->WatchName()), root});
    }
    if (FThread) FThread->WaitFor();
    FThread = std::make_shared<TSweepThread>(std::move(items), std::move(FileFilter), std::move(DirFilter));
    FThread->Start();
    return true;
}

bool TStatusSweep::Running() const
{
    return FThread && FThread->Started() && !FThread->Finished();
}

bool TStatusSweep::WaitFor(int TimeoutMs)
{
    return !FThread || FThread->WaitFor(TimeoutMs);
}

void TStatusSweep::Stop()
{
    if (!FThread) return;
    FThread->Terminate();
    FThread->WaitFor();
}

TSweepCounts TStatusSweep::LastCounts() const
{
    return FThread && FThread->Finished() ? FThread->Counts() : TSweepCounts{};
}
