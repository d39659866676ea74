#pragma once
// The status sweep: while protecting, once a minute, every entry of each watched tree whose change
// time is later than the start of the previous sweep becomes a place to look for the next pass.
// It finds what no watcher is told of: a write through a shared mapping, or through a name outside
// the tree (a hard link), which inotify reports only to a watch on that name's folder. The pass
// decides about each place as for any notification, and records only a change it finds.
//
// A sweep runs on a worker of its own and keeps nothing per entry: the change time cannot be set
// back by anyone, so one moment an item suffices. It walks each tree folder by folder without
// following a link, and takes the item's lock only to queue what a folder gave; it never waits for
// a pass.

#include <cstdint>
#include <memory>

#include "engine/ChangeCapture.h"

class TMonitorItems;
class TSweepThread;

// The clock the kernel stamps changes with: a change after a reading never carries an earlier
// stamp.
int64_t SweepClockNs();

struct TSweepCounts {
    uint64_t Entries = 0;  // entries looked at
    uint64_t Queued = 0;   // places to look queued
};

class TStatusSweep {
public:
    TStatusSweep() = default;
    // Stops a sweep still under way.
    ~TStatusSweep();
    TStatusSweep(const TStatusSweep&) = delete;
    TStatusSweep& operator=(const TStatusSweep&) = delete;

    // The minute step (main thread): while protecting, a sweep of every watched item starts,
    // unless the previous one still runs. The filters are the capture's, and must outlive the
    // sweep. Whether one started.
    bool Start(const TMonitorItems& Items, TIsIgnoredChangeFunc FileFilter, TIsIgnoredChangeFunc DirFilter);
    bool Running() const;
    // Waits for the sweep under way, serving the main-thread queue: false when it still runs.
    bool WaitFor(int TimeoutMs = -1);
    // Asks a sweep under way to end and waits for it.
    void Stop();
    // What the latest sweep walked and queued, once it has ended.
    TSweepCounts LastCounts() const;

private:
    std::shared_ptr<TSweepThread> FThread;
};
