#include "foundation/Threads.h"

#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"

TThread::~TThread()
{
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        // The last reference went away on the thread itself, after Execute.
        FThread.detach();
    } else {
        // A subclass must have waited already; this only keeps a forgotten thread from aborting.
        Terminate();
        WaitFor();
        FThread.join();
    }
}

void TThread::Start()
{
    if (FStarted.exchange(true)) throw EInvalidOperation("Cannot call Start on a running or terminated thread");
    std::shared_ptr<TThread> self = weak_from_this().lock();
    try {
        FThread = std::thread([this, self]() mutable { Run(std::move(self)); });
    } catch (...) {
        // Nothing runs, so nothing will ever finish: a wait for this thread must not last for ever.
        FFinished = true;
        MainThread::Notify();
        throw;
    }
}

void TThread::Run(std::shared_ptr<TThread> keepAlive)
{
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> g(FLock);
        FFatal = std::current_exception();
    }
    FFinished = true;
    MainThread::Notify();
    // May free the object, on this thread; the destructor then detaches.
    keepAlive.reset();
}

bool TThread::WaitFor(int timeoutMs)
{
    if (!FStarted) return true;
    if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id())
        throw EInvalidOperation("Thread cannot wait for itself");
    if (MainThread::IsMainThread())
        return MainThread::ServeUntil([this] { return FFinished.load(); }, timeoutMs);
    if (timeoutMs < 0) {
        while (!FFinished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!FFinished) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::exception_ptr TThread::FatalException() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FFatal;
}

void TThread::Synchronize(const std::function<void()>& fn)
{
    MainThread::Synchronize(fn);
}

void TThread::Queue(std::function<void()> fn)
{
    MainThread::Queue(std::move(fn));
}
