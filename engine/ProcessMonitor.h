#pragma once
// The worker of one activation of a directory watcher: it waits for inotify records, translates
// what is available into one batch and hands the batch to the main thread, waiting until the
// main thread has walked it before it reads again. When the watched directory goes, it waits for
// the directory to come back and watches it again.

#include <condition_variable>
#include <cstdint>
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

private:
    struct TSignal {
        std::mutex Lock;
        std::condition_variable Cond;
        bool Stop = false;
        uint64_t Done = 0;
    };
    enum class TEnd { Stopped, RootGone };

    void Execute();
    // Delivers the changes of the tree until it is stopped, fails, or the root goes.
    TEnd Watch();
    // Waits, without polling, until the root is a directory again and watches it; false when
    // stopped or when waiting failed.
    bool AwaitRoot();
    bool SyncRecibirEvento(platform::TNotifyBatch Batch);
    bool SyncReportError(TDirMonitorError Kind, std::string Message);
    // Queues Call for the main thread and waits until it ran; false when terminated meanwhile.
    bool HandOver(std::function<void(TDirMonitor&)> Call);
    bool ReportProblems();

    std::shared_ptr<TDirMonitor*> FProRef;
    std::unique_ptr<platform::TInotifyTranslator> FTranslator;
    platform::TInotifyWatch& FWatch;
    const uint64_t FGeneration;
    const std::string FDirectory;
    const std::string FRoot;
    const uint32_t FNotifyFilter;
    const bool FWatchSubtree;
    const TDirMonitorLimits FLimits;
    std::shared_ptr<TSignal> FSignal;
    uint64_t FSequence = 0;
    std::thread FThread;
};
