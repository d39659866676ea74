#pragma once
// The thread class. A thread owned through a shared_ptr keeps itself alive while it runs, so a
// thread that "frees itself" is simply released by its owner: nobody ever touches a freed thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TThread : public std::enable_shared_from_this<TThread> {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute on a new thread. Once only.
    void Start();
    // Sets the Terminated flag, which Execute looks at, and tells the subclass (any thread).
    void Terminate()
    {
        FTerminated = true;
        TerminateRequested();
    }
    bool Terminated() const { return FTerminated; }
    bool Started() const { return FStarted; }
    bool Finished() const { return FFinished; }
    // Waits for the end of Execute; on the main thread it serves the main-thread queue meanwhile,
    // so a worker that synchronizes cannot deadlock with it. Returns false on time-out.
    bool WaitFor(int timeoutMs = -1);
    // The exception that ended Execute, if one did.
    std::exception_ptr FatalException() const;

    // Runs fn on the main thread and waits (see MainThread::Synchronize).
    static void Synchronize(const std::function<void()>& fn);
    static void Queue(std::function<void()> fn);

protected:
    virtual void Execute() = 0;
    // Wakes whatever the thread waits for; called by Terminate on the terminating thread.
    virtual void TerminateRequested() {}

private:
    void Run(std::shared_ptr<TThread> keepAlive);

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    mutable std::mutex FLock;
    std::exception_ptr FFatal;
};
