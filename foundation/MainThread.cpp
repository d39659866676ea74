#include "foundation/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace MainThread {
namespace {

struct SyncState {
    bool done = false;
    std::exception_ptr error;
};

struct Call {
    std::function<void()> fn;
    std::shared_ptr<SyncState> sync;  // null for Queue
};

struct State {
    std::mutex lock;
    std::condition_variable mainWake;   // the main thread waits on it in ServeUntil
    std::condition_variable callDone;   // workers wait on it in Synchronize
    std::deque<Call> calls;
    unsigned long long notifications = 0;
    std::function<void()> wake;
    std::thread::id mainId = std::this_thread::get_id();
};

// Never destroyed: a worker that ends after main() returned may still notify.
State& S()
{
    static State* s = new State;
    return *s;
}

// Taken at start-up, on the thread that runs static initialisation.
const bool g_init = (S(), true);

void Wake(std::unique_lock<std::mutex>& held)
{
    auto wake = S().wake;
    S().mainWake.notify_all();
    held.unlock();
    if (wake) wake();
}

}  // namespace

void SetMainThread()
{
    std::lock_guard<std::mutex> g(S().lock);
    S().mainId = std::this_thread::get_id();
}

bool IsMainThread()
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().mainId == std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& fn)
{
    (void)g_init;
    if (IsMainThread()) {
        fn();
        return;
    }
    auto state = std::make_shared<SyncState>();
    std::unique_lock<std::mutex> l(S().lock);
    S().calls.push_back({fn, state});
    Wake(l);
    l.lock();
    S().callDone.wait(l, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
}

void Queue(std::function<void()> fn)
{
    std::unique_lock<std::mutex> l(S().lock);
    S().calls.push_back({std::move(fn), nullptr});
    Wake(l);
}

bool CheckSynchronize()
{
    bool ran = false;
    // Only what is pending now: calls that keep coming are left for the next round, so that
    // a worker feeding the queue faster than it drains cannot keep the main thread here.
    size_t pending;
    {
        std::lock_guard<std::mutex> g(S().lock);
        pending = S().calls.size();
    }
    for (; pending > 0; --pending) {
        Call call;
        {
            std::lock_guard<std::mutex> g(S().lock);
            if (S().calls.empty()) break;
            call = std::move(S().calls.front());
            S().calls.pop_front();
        }
        ran = true;
        if (call.sync) {
            try {
                call.fn();
            } catch (...) {
                call.sync->error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> g(S().lock);
                call.sync->done = true;
            }
            S().callDone.notify_all();
        } else {
            call.fn();
        }
    }
    return ran;
}

bool ServeUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        unsigned long long seen;
        {
            std::lock_guard<std::mutex> g(S().lock);
            seen = S().notifications;
        }
        CheckSynchronize();
        if (done()) return true;
        // A steady stream of calls must not hold the caller past its deadline.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> l(S().lock);
        auto ready = [&] { return !S().calls.empty() || S().notifications != seen; };
        if (timeoutMs < 0) {
            S().mainWake.wait(l, ready);
        } else if (!S().mainWake.wait_until(l, deadline, ready)) {
            l.unlock();
            CheckSynchronize();
            return done();
        }
    }
}

void Notify()
{
    {
        std::lock_guard<std::mutex> g(S().lock);
        ++S().notifications;
    }
    S().mainWake.notify_all();
}

void SetWakeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().wake = std::move(handler);
}

}  // namespace MainThread
