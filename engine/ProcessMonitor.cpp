#include "engine/ProcessMonitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sys/ioctl.h>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"

namespace {

// The two halves of a rename are queued together; a read can still end between them.
constexpr int kPairWaitMs = 10;
// After a read that found records the worker lets the next ones gather this long: a thread
// waiting in poll is woken by every single record, which costs the writer (a restore pass)
// more than the write itself. An idle tree still wakes no one: the wait after a read that
// found nothing has no time-out.
constexpr int kGatherMs = 1;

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
               "; it is not watched until it exists again";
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
                                 platform::TInotifyWatch& Watch, uint64_t Generation, std::string Directory,
                                 std::string Root, uint32_t NotifyFilter, bool WatchSubtree, TDirMonitorLimits Limits)
    : FProRef(std::move(ProRef)),
      FTranslator(std::move(Translator)),
      FWatch(Watch),
      FGeneration(Generation),
      FDirectory(std::move(Directory)),
      FRoot(std::move(Root)),
      FNotifyFilter(NotifyFilter),
      FWatchSubtree(WatchSubtree),
      FLimits(Limits),
      FShared(std::make_shared<TShared>())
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
                QueueReport(TDirMonitorError::deReadFailed,
                            "Watching \"" + FDirectory + "\" failed: " + e.what() + "; its changes are no longer reported");
            } catch (...) {
            }
        } catch (...) {
        }
    });
}

void TProcessMonitor::Terminate()
{
    {
        std::lock_guard<std::mutex> g(FShared->Lock);
        FShared->Stop = true;
    }
    FShared->Cond.notify_all();
    FWatch.Wake();
}

bool TProcessMonitor::Terminated() const
{
    std::lock_guard<std::mutex> g(FShared->Lock);
    return FShared->Stop;
}

void TProcessMonitor::WaitFor()
{
    if (FThread.joinable()) FThread.join();
}

void TProcessMonitor::PostLocked()
{
    if (FShared->Posted || FShared->Queue.empty()) return;
    FShared->Posted = true;
    MainThread::Queue([shared = FShared, self = FProRef, generation = FGeneration,
                       limit = std::max<size_t>(1, FLimits.BatchLimit)] { Deliver(shared, self, generation, limit); });
}

void TProcessMonitor::Deliver(const std::shared_ptr<TShared>& Shared, const std::shared_ptr<TDirMonitor*>& Self,
                              uint64_t Generation, size_t BatchLimit)
{
    // Runs on the main thread: the watcher is reached only there, and only for this activation.
    std::vector<TQueued> taken;
    bool more = false;
    {
        std::lock_guard<std::mutex> g(Shared->Lock);
        size_t records = 0;
        while (!Shared->Queue.empty() && records < BatchLimit) {
            if (!Shared->Queue.front().IsReport) ++records;
            taken.push_back(std::move(Shared->Queue.front()));
            Shared->Queue.pop_front();
        }
        Shared->Records -= records;
        more = !Shared->Queue.empty();
    }
    Shared->Cond.notify_all();  // room again

    TDirMonitor* monitor = *Self;
    bool current = monitor && monitor->IsCurrent(Generation);
    for (size_t i = 0; i < taken.size() && current;) {
        // RecibirEvento and ReportError keep handler errors in; nothing else may leak into
        // whatever serves the queue.
        try {
            if (taken[i].IsReport) {
                monitor->ReportError(taken[i].Kind, taken[i].Message);
                ++i;
            } else {
                platform::TNotifyBatch batch;
                for (; i < taken.size() && !taken[i].IsReport; ++i) batch.push_back(std::move(taken[i].Record));
                monitor->RecibirEvento(batch);
            }
        } catch (...) {
        }
        // A handler may have stopped, restarted or freed the watcher.
        current = *Self == monitor && monitor->IsCurrent(Generation);
    }

    std::lock_guard<std::mutex> g(Shared->Lock);
    if (!current) {
        // What an ended activation read is dropped; its worker has been joined or is ending.
        Shared->Queue.clear();
        Shared->Records = 0;
        more = false;
    } else {
        more = more || !Shared->Queue.empty();
    }
    if (!more) {
        Shared->Posted = false;
        return;
    }
    // The next batch comes after whatever else waits for the main thread.
    MainThread::Queue([Shared, Self, Generation, BatchLimit] { Deliver(Shared, Self, Generation, BatchLimit); });
}

bool TProcessMonitor::QueueBatch()
{
    if (!FTranslator->HasBatch()) return !Terminated();
    platform::TNotifyBatch batch = FTranslator->TakeBatch();
    std::lock_guard<std::mutex> g(FShared->Lock);
    if (FShared->Stop) return false;
    for (platform::TNotifyRecord& record : batch) FShared->Queue.push_back({std::move(record), false, {}, {}});
    FShared->Records += batch.size();
    PostLocked();
    return true;
}

bool TProcessMonitor::QueueReport(TDirMonitorError Kind, std::string Message)
{
    std::lock_guard<std::mutex> g(FShared->Lock);
    if (FShared->Stop) return false;
    FShared->Queue.push_back({{}, true, Kind, std::move(Message)});
    PostLocked();
    return true;
}

bool TProcessMonitor::ReportProblems()
{
    for (const platform::TWatchProblem& p : FTranslator->TakeProblems())
        if (!QueueReport(ProblemKind(p.Kind), ProblemText(p, FDirectory))) return false;
    return true;
}

bool TProcessMonitor::HasRoom()
{
    std::lock_guard<std::mutex> g(FShared->Lock);
    return FShared->Records < std::max<size_t>(1, FLimits.QueueLimit);
}

bool TProcessMonitor::WaitForRoom()
{
    const size_t limit = std::max<size_t>(1, FLimits.QueueLimit);
    std::unique_lock<std::mutex> l(FShared->Lock);
    FShared->Cond.wait(l, [&] { return FShared->Records < limit || FShared->Stop; });
    return !FShared->Stop;
}

void TProcessMonitor::Execute()
{
    // Failed watches of the first walk.
    if (!ReportProblems()) return;
    while (Watch() == TEnd::RootGone)
        if (!AwaitRoot()) return;
}

TProcessMonitor::TEnd TProcessMonitor::Watch()
{
    // At least one record of the longest name fits, or the read would fail.
    std::vector<char> buffer(std::max(FLimits.ReadSize, platform::kInotifyMinRead));
    TReading r;
    while (!Terminated()) {
        // A main thread that is behind by the whole bound: the kernel keeps what comes meanwhile.
        if (!WaitForRoom()) return TEnd::Stopped;
        const auto wait = Await(r);
        if (wait == platform::TInotifyWatch::wrWoken) return TEnd::Stopped;
        if (wait == platform::TInotifyWatch::wrFailed) {
            QueueReport(TDirMonitorError::deReadFailed, "Waiting for the changes of \"" + FDirectory +
                                                            "\" failed: " + SysErrorMessage(errno) +
                                                            "; its changes are no longer reported");
            return TEnd::Stopped;
        }
        if (wait == platform::TInotifyWatch::wrTimeout) {
            // The other half did not come: the item left the tree.
            FTranslator->FlushPendingMove();
            r.PairCookie = 0;
        } else if (const std::optional<TEnd> end = ReadAvailable(buffer, r)) {
            return *end;
        }
        // The records first: a removed root is the last thing to tell.
        if (!QueueBatch() || !ReportProblems()) return TEnd::Stopped;
        if (FTranslator->RootGone()) return TEnd::RootGone;
    }
    return TEnd::Stopped;
}

platform::TInotifyWatch::TWaitResult TProcessMonitor::Await(TReading& R)
{
    if (R.Gather) {
        R.Gather = false;
        const auto wait = FWatch.Nap(kGatherMs);
        // Whatever came meanwhile is read next; the queue was last seen empty before the nap, and
        // that stays the sync point.
        if (wait != platform::TInotifyWatch::wrTimeout) return wait;
        R.Drained = false;
        return platform::TInotifyWatch::wrReadable;
    }
    const bool pending = FTranslator->HasPendingMove();
    // Without a rename half to wait for there is no time-out: only inotify or the stop wakes us,
    // and until then the worker holds nothing it has not handed over.
    const int timeout = pending ? static_cast<int>(std::max<int64_t>(0, R.PairDeadline - SteadyMs())) : -1;
    SetResting(!pending);
    const auto wait = FWatch.Wait(timeout);
    SetResting(false);
    return wait;
}

std::optional<TProcessMonitor::TEnd> TProcessMonitor::ReadAvailable(std::vector<char>& Buffer, TReading& R)
{
    // The queue was empty until the record that woke us came.
    if (R.Drained) FTranslator->SetSyncPoint(platform::ChangeClockNs());
    R.Drained = false;
    bool failed = false;
    do {
        FTranslator->SetReadClock(platform::ChangeClockNs());
        const long n = FWatch.Read(Buffer.data(), Buffer.size());
        if (n > 0) {
            R.Gather = true;
            FTranslator->Feed(Buffer.data(), static_cast<size_t>(n));
            // The records of each read go at once, then what went wrong in it.
            if (!QueueBatch() || !ReportProblems()) return TEnd::Stopped;
            if (FTranslator->RootGone()) return TEnd::RootGone;
            continue;
        }
        if (n == 0) {
            // Nothing before this moment can still be lost.
            FTranslator->SetSyncPoint(platform::ChangeClockNs());
            R.Drained = true;
        } else {
            failed = true;
        }
        break;
    } while (HasRoom());
    if (failed) {
        const int e = errno;
        QueueBatch();
        QueueReport(TDirMonitorError::deReadFailed, "Reading the changes of \"" + FDirectory + "\" failed: " +
                                                        SysErrorMessage(e) + "; its changes are no longer reported");
        return TEnd::Stopped;
    }
    if (FTranslator->HasPendingMove()) {
        // One bound per rename, however many reads it takes.
        if (FTranslator->PendingMoveCookie() != R.PairCookie) {
            R.PairCookie = FTranslator->PendingMoveCookie();
            R.PairDeadline = SteadyMs() + kPairWaitMs;
        }
    } else {
        R.PairCookie = 0;
    }
    return std::nullopt;
}

void TProcessMonitor::SetResting(bool Resting)
{
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Resting = Resting;
}

bool TProcessMonitor::AtRest() const
{
    {
        std::lock_guard<std::mutex> g(FShared->Lock);
        if (!FShared->Resting || !FShared->Queue.empty() || FShared->Posted) return false;
    }
    // Nothing the kernel holds for it either.
    int unread = 0;
    return ::ioctl(FWatch.Descriptor(), FIONREAD, &unread) == 0 && unread == 0;
}

bool TProcessMonitor::AwaitRoot()
{
    using platform::TInotifyWatch;
    while (!Terminated()) {
        // A fresh instance: the watches of a tree that was moved away report no more.
        if (!FWatch.RenewInstance()) {
            QueueReport(TDirMonitorError::deReadFailed, "Waiting for \"" + FDirectory +
                                                                "\" to exist again failed: " + SysErrorMessage(errno));
            return false;
        }
        if (TInotifyWatch::DirectoryExists(FRoot) && FWatch.OpenRoot(FRoot)) {
            auto translator = std::make_unique<platform::TInotifyTranslator>(FWatch, FNotifyFilter, FWatchSubtree);
            const int64_t now = platform::ChangeClockNs();
            translator->SetSyncPoint(now);
            translator->SetReadClock(now);
            int error = 0;
            // Whatever it holds already is new to the handlers (the pass's marker among it).
            const bool started = translator->Start(error, true);
            FWatch.ReleaseRoot();
            if (!started) continue;  // gone again
            FTranslator = std::move(translator);
            if (!QueueReport(TDirMonitorError::deResumed,
                                 "The watched directory \"" + FDirectory + "\" exists again and is watched again"))
                return false;
            if (!QueueBatch()) return false;
            return ReportProblems();
        }
        if (FWatch.WatchNearestAncestor(FRoot) < 0) {
            QueueReport(TDirMonitorError::deReadFailed, "Waiting for \"" + FDirectory +
                                                                "\" to exist again failed: " + SysErrorMessage(errno));
            return false;
        }
        // It may have come between the look and the watch.
        if (TInotifyWatch::DirectoryExists(FRoot)) continue;
        SetResting(true);
        const auto wait = FWatch.Wait(-1);
        SetResting(false);
        if (wait == TInotifyWatch::wrWoken) return false;
        if (wait == TInotifyWatch::wrFailed) {
            QueueReport(TDirMonitorError::deReadFailed, "Waiting for \"" + FDirectory +
                                                                "\" to exist again failed: " + SysErrorMessage(errno));
            return false;
        }
    }
    return false;
}
