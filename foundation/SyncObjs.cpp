/*
 * Implements TEvent as a flag kept under a mutex, with a condition variable to wake waiters.
 * SetEvent sets the flag and then calls MainThread::Notify once the lock is released. The main
 * thread waits through WaitForServing, which checks the flag with TryConsume inside
 * MainThread::ServeUntil; other threads block in WaitFor. For an auto-reset event, whichever
 * caller sees the flag set clears it.
 */
#include "foundation/SyncObjs.h"

#include <chrono>

#include "foundation/MainThread.h"

void TEvent::SetEvent()
{
    {
        // Notified under the lock: a waiter that wakes may free the event at once.
        std::lock_guard<std::mutex> g(FLock);
        FSignaled = true;
        FCond.notify_all();
    }
    MainThread::Notify();
}

void TEvent::ResetEvent()
{
    std::lock_guard<std::mutex> g(FLock);
    FSignaled = false;
}

bool TEvent::IsSet() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FSignaled;
}

bool TEvent::TryConsume()
{
    std::lock_guard<std::mutex> g(FLock);
    if (!FSignaled) return false;
    // For an auto-reset event, only the first caller to see the flag gets true.
    if (!FManualReset) FSignaled = false;
    return true;
}

TWaitResult TEvent::WaitFor(int timeoutMs)
{
    std::unique_lock<std::mutex> l(FLock);
    auto ready = [&] { return FSignaled; };
    if (timeoutMs < 0)
        FCond.wait(l, ready);
    else if (!FCond.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
        return TWaitResult::wrTimeout;
    // notify_all wakes every waiter, but the first one to take the lock clears the flag. The
    // others find it false and keep waiting, so one SetEvent releases one waiter.
    if (!FManualReset) FSignaled = false;
    return TWaitResult::wrSignaled;
}

TWaitResult TEvent::WaitForServing(int timeoutMs)
{
    if (!MainThread::IsMainThread()) return WaitFor(timeoutMs);
    return MainThread::ServeUntil([this] { return TryConsume(); }, timeoutMs) ? TWaitResult::wrSignaled
                                                                               : TWaitResult::wrTimeout;
}
