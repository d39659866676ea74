#pragma once
// The worker of one activation of a directory watcher: it waits for inotify records, translates
// everything available into one batch and hands the batch to the main thread, waiting until the
// main thread has walked it before it reads again.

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
    // until the worker has been joined.
    TProcessMonitor(std::shared_ptr<TDirMonitor*> ProRef, std::unique_ptr<platform::TInotifyTranslator> Translator,
                    platform::TInotifyWatch& Watch, uint64_t Generation, std::string Directory);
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

    void Execute();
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
    std::shared_ptr<TSignal> FSignal;
    uint64_t FSequence = 0;
    std::thread FThread;
};
