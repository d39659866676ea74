#pragma once
// The worker of one activation of a directory watcher: it waits for inotify records, translates
// them and keeps what it translated in a bounded queue of its own, from which the main thread
// takes batches. So the kernel's queue is drained while the main thread is busy, and only a main
// thread that falls behind by the whole bound makes the worker stop reading. When the watched
// directory goes, it waits for the directory to come back and watches it again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/DirMonitor.h"
#include "platform/Inotify.h"

class TProcessMonitor {
public:
    // ProRef is the watcher's self pointer, read only on the main thread; the watch stays open
    // until the worker has been joined. Directory names the tree in messages; Root is where it
    // lies (the directory with any link resolved).
    TProcessMonitor(std::shared_ptr<TDirMonitor*> ProRef, std::unique_ptr<platform::TInotifyTranslator> Translator,
                    platform::TInotifyWatch& Watch, uint64_t Generation, std::string Directory, std::string Root,
                    uint32_t NotifyFilter, bool WatchSubtree, TDirMonitorLimits Limits);
    // Terminates and joins.
    ~TProcessMonitor();
    TProcessMonitor(const TProcessMonitor&) = delete;
    TProcessMonitor& operator=(const TProcessMonitor&) = delete;

    void Start();
    // Any thread: ends the wait for records and the wait for a hand-over.
    void Terminate();
    bool Terminated() const;
    // Joins. After Terminate the worker needs nothing of the main thread, so this never serves
    // the main-thread queue.
    void WaitFor();
    // The worker waits for the kernel with nothing read that the main thread has not taken, and
    // the kernel holds nothing for it (any thread).
    bool AtRest() const;

private:
    // A record or a report, in the order the worker found them.
    struct TQueued {
        platform::TNotifyRecord Record;
        bool IsReport = false;
        TDirMonitorError Kind = TDirMonitorError::deOverflow;
        std::string Message;
    };
    // What the worker and the main thread share; hand-overs still queued hold it too.
    struct TShared {
        std::mutex Lock;
        std::condition_variable Cond;
        bool Stop = false;
        std::deque<TQueued> Queue;
        size_t Records = 0;   // records in Queue
        bool Posted = false;  // a hand-over is in the main thread's queue
        bool Resting = false; // the worker waits without limit, holding nothing
    };
    // Where the reading of the kernel's records stands between waits.
    struct TReading {
        bool Drained = true;  // the queue was found empty before this wait
        bool Gather = false;  // the last reads found records: more are likely to follow
        uint32_t PairCookie = 0;
        int64_t PairDeadline = 0;
    };
    enum class TEnd { Stopped, RootGone };

    void Execute();
    // Delivers the changes of the tree until it is stopped, fails, or the root goes.
    TEnd Watch();
    platform::TInotifyWatch::TWaitResult Await(TReading& R);
    // Reads what the kernel holds; an end when the watch ends.
    std::optional<TEnd> ReadAvailable(std::vector<char>& Buffer, TReading& R);
    void SetResting(bool Resting);
    // Waits, without polling, until the root is a directory again and watches it; false when
    // stopped or when waiting failed.
    bool AwaitRoot();
    // Queue the translator's batch, a report, or what the translator found wrong, for the main
    // thread; false when terminated.
    bool QueueBatch();
    bool QueueReport(TDirMonitorError Kind, std::string Message);
    bool ReportProblems();
    // Under the lock: puts a hand-over in the main thread's queue unless one is there.
    void PostLocked();
    // Waits until the queue has room; false when terminated.
    bool WaitForRoom();
    bool HasRoom();
    // On the main thread: takes up to BatchLimit records from the queue and delivers them.
    static void Deliver(const std::shared_ptr<TShared>& Shared, const std::shared_ptr<TDirMonitor*>& Self,
                        uint64_t Generation, size_t BatchLimit);

    std::shared_ptr<TDirMonitor*> FProRef;
    std::unique_ptr<platform::TInotifyTranslator> FTranslator;
    platform::TInotifyWatch& FWatch;
    const uint64_t FGeneration;
    const std::string FDirectory;
    const std::string FRoot;
    const uint32_t FNotifyFilter;
    const bool FWatchSubtree;
    const TDirMonitorLimits FLimits;
    std::shared_ptr<TShared> FShared;
    std::thread FThread;
};
