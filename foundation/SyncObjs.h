#pragma once
// Locks and events.

#include <condition_variable>
#include <mutex>

// A re-entrant lock: the thread that holds it may take it again.
class TCriticalSection {
public:
    void Enter() { FLock.lock(); }
    void Leave() { FLock.unlock(); }
    bool TryEnter() { return FLock.try_lock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }
    // For std::lock_guard and friends.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex FLock;
};

enum class TWaitResult { wrSignaled, wrTimeout };

constexpr int INFINITE = -1;

class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false)
        : FManualReset(manualReset), FSignaled(initialState) {}

    void SetEvent();
    void ResetEvent();
    bool IsSet() const;
    // Waits up to timeoutMs (INFINITE: no limit). An auto-reset event is consumed by the wait.
    TWaitResult WaitFor(int timeoutMs = INFINITE);
    // The same, but on the main thread it serves the main-thread queue while it waits.
    TWaitResult WaitForServing(int timeoutMs = INFINITE);

private:
    bool TryConsume();

    mutable std::mutex FLock;
    std::condition_variable FCond;
    const bool FManualReset;
    bool FSignaled;
};
