#include "engine/ProcessMonitor.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"

namespace {

// The two halves of a rename are queued together; a read can still end between them.
constexpr int kPairWaitMs = 10;
// A quiet watcher still notes every so often that nothing is outstanding, so that what a directory
// moved in brings along is told from what was put there after the move by a recent mark.
constexpr int kIdleSyncMs = 1000;
// Records per hand-over at most, so the main thread is not held by one endless batch.
constexpr size_t kBatchLimit = 4096;
constexpr size_t kReadSize = 64 * 1024;

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ProblemText(const platform::TWatchProblem& p, const std::string& directory)
{
    switch (p.Kind) {
    case platform::TWatchProblem::pkOverflow:
        return "Change notifications of \"" + directory +
               "\" were lost (the kernel's event queue overflowed); the tree was scanned again";
    case platform::TWatchProblem::pkRootGone:
        return "The watched directory \"" + directory + "\" was " + (p.RootMoved ? "moved away" : "removed") +
               "; its changes are no longer reported";
    case platform::TWatchProblem::pkWatchFailed: {
        std::string text = "Cannot watch \"" + directory + "/" + p.Path + "\": " + SysErrorMessage(p.Error);
        if (p.Error == ENOSPC) text += " (the limit fs.inotify.max_user_watches is reached)";
        if (p.Count > 1) text += " (and " + IntToStr(p.Count - 1) + " more directories)";
        return text + "; changes inside are not reported";
    }
    }
    return {};
}

TDirMonitorError ProblemKind(platform::TWatchProblem::TKind kind)
{
    switch (kind) {
    case platform::TWatchProblem::pkOverflow: return TDirMonitorError::deOverflow;
    case platform::TWatchProblem::pkRootGone: return TDirMonitorError::deRootGone;
    case platform::TWatchProblem::pkWatchFailed: break;
    }
    return TDirMonitorError::deWatchFailed;
}

}  // namespace

TProcessMonitor::TProcessMonitor(std::shared_ptr<TDirMonitor*> ProRef,
                                 std::unique_ptr<platform::TInotifyTranslator> Translator,
                                 platform::TInotifyWatch& Watch, uint64_t Generation, std::string Directory)
    : FProRef(std::move(ProRef)),
      FTranslator(std::move(Translator)),
      FWatch(Watch),
      FGeneration(Generation),
      FDirectory(std::move(Directory)),
      FSignal(std::make_shared<TSignal>())
{
}

TProcessMonitor::~TProcessMonitor()
{
    Terminate();
    WaitFor();
}

void TProcessMonitor::Start()
{
    FThread = std::thread([this] {
        try {
            Execute();
        } catch (const std::exception& e) {
            // An exception leaving a thread would end the program; the watcher only stops.
            try {
                SyncReportError(TDirMonitorError::deReadFailed, "Watching \"" + FDirectory + "\" failed: " +
                                                                    e.what() + "; its changes are no longer reported");
            } catch (...) {
            }
        } catch (...) {
        }
    });
}

void TProcessMonitor::Terminate()
{
    {
        std::lock_guard<std::mutex> g(FSignal->Lock);
        FSignal->Stop = true;
    }
    FSignal->Cond.notify_all();
    FWatch.Wake();
}

bool TProcessMonitor::Terminated() const
{
    std::lock_guard<std::mutex> g(FSignal->Lock);
    return FSignal->Stop;
}

void TProcessMonitor::WaitFor()
{
    if (FThread.joinable()) FThread.join();
}

bool TProcessMonitor::HandOver(std::function<void(TDirMonitor&)> Call)
{
    const uint64_t sequence = ++FSequence;
    MainThread::Queue([signal = FSignal, self = FProRef, generation = FGeneration, sequence, call = std::move(Call)] {
        // Runs on the main thread: the watcher is reached only there, and only for this activation.
        TDirMonitor* monitor = *self;
        if (monitor && monitor->IsCurrent(generation)) {
            try {
                call(*monitor);
            } catch (...) {
                // RecibirEvento and ReportError keep handler errors in; nothing else may leak
                // into whatever serves the queue.
            }
        }
        {
            std::lock_guard<std::mutex> g(signal->Lock);
            signal->Done = sequence;
        }
        signal->Cond.notify_all();
    });
    std::unique_lock<std::mutex> l(FSignal->Lock);
    FSignal->Cond.wait(l, [&] { return FSignal->Done >= sequence || FSignal->Stop; });
    return !FSignal->Stop;
}

bool TProcessMonitor::SyncRecibirEvento(platform::TNotifyBatch Batch)
{
    return HandOver([batch = std::move(Batch)](TDirMonitor& monitor) { monitor.RecibirEvento(batch); });
}

bool TProcessMonitor::SyncReportError(TDirMonitorError Kind, std::string Message)
{
    return HandOver([Kind, message = std::move(Message)](TDirMonitor& monitor) { monitor.ReportError(Kind, message); });
}

bool TProcessMonitor::ReportProblems()
{
    for (const platform::TWatchProblem& p : FTranslator->TakeProblems())
        if (!SyncReportError(ProblemKind(p.Kind), ProblemText(p, FDirectory))) return false;
    return true;
}

void TProcessMonitor::Execute()
{
    std::vector<char> buffer(kReadSize);
    int64_t pairDeadline = 0;
    // Failed watches of the first walk.
    if (!ReportProblems()) return;
    while (!Terminated()) {
        const bool pending = FTranslator->HasPendingMove();
        const int timeout = pending ? static_cast<int>(std::max<int64_t>(0, pairDeadline - SteadyMs())) : kIdleSyncMs;
        const int64_t waitStart = platform::ChangeClockNs();
        const auto wait = FWatch.Wait(timeout);
        if (wait == platform::TInotifyWatch::wrWoken) break;
        if (wait == platform::TInotifyWatch::wrTimeout && !pending) {
            // Nothing came since the wait began.
            FTranslator->SetSyncPoint(waitStart);
            continue;
        }
        if (wait == platform::TInotifyWatch::wrFailed) {
            SyncReportError(TDirMonitorError::deReadFailed, "Waiting for the changes of \"" + FDirectory +
                                                                "\" failed: " + SysErrorMessage(errno) +
                                                                "; its changes are no longer reported");
            break;
        }
        if (wait == platform::TInotifyWatch::wrTimeout) {
            FTranslator->FlushPendingMove();
        } else {
            // Everything available, so that a burst becomes one batch.
            bool failed = false;
            while (FTranslator->BatchSize() < kBatchLimit) {
                const long n = FWatch.Read(buffer.data(), buffer.size());
                if (n > 0) {
                    FTranslator->Feed(buffer.data(), static_cast<size_t>(n));
                    continue;
                }
                if (n == 0) {
                    // The queue was empty: nothing before this moment can still be lost.
                    FTranslator->SetSyncPoint(platform::ChangeClockNs());
                } else {
                    failed = true;
                }
                break;
            }
            if (failed) {
                const int e = errno;
                if (FTranslator->HasBatch()) SyncRecibirEvento(FTranslator->TakeBatch());
                SyncReportError(TDirMonitorError::deReadFailed, "Reading the changes of \"" + FDirectory +
                                                                    "\" failed: " + SysErrorMessage(e) +
                                                                    "; its changes are no longer reported");
                break;
            }
            if (FTranslator->HasPendingMove()) {
                pairDeadline = SteadyMs() + kPairWaitMs;
                continue;
            }
        }
        // The records first: a removed root is the last thing to tell.
        if (FTranslator->HasBatch() && !SyncRecibirEvento(FTranslator->TakeBatch())) break;
        if (!ReportProblems()) break;
        if (FTranslator->RootGone()) break;
    }
}
