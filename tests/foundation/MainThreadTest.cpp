/*
 * Tests the main-thread call queue, what happens when a thread fails to start, and the job thread
 * that runs a job on its own thread and its callbacks on the main one. Workers hand calls over
 * with Synchronize, which waits for the call and rethrows its exception, or with Queue, which does
 * not wait. The test thread plays the main thread and serves those calls through ServeUntil,
 * CheckSynchronize or TEvent::WaitForServing. The job-thread tests record, in a JobLog reached
 * through the thread's Data pointer, each callback, the thread it ran on, and the error code and
 * message it saw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/SyncObjs.h"
#include "foundation/SysUtils.h"
#include "foundation/uDoJobThread.h"
#include "support/TestSupport.h"

using testsupport::WaitUntil;

TEST(MainThreadQueue, SynchronizeRunsOnTheServingThreadAndRethrows)
{
    const auto mainId = std::this_thread::get_id();
    std::thread::id ranOn;
    bool caught = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // ranOn is written on the serving thread while the worker blocks in Synchronize, so
        // reading it after join needs no atomic.
        MainThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
        try {
            // The exception thrown on the serving thread reaches the worker's catch.
            MainThread::Synchronize([] { throw Exception("boom"); });
        } catch (const Exception& e) {
            caught = e.Message() == "boom";
        }
        done = true;
        MainThread::Notify();
    });
    // ServeUntil serves the worker's calls until the predicate holds and returns true when that
    // happens within 5000 ms.
    EXPECT_TRUE(MainThread::ServeUntil([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(ranOn, mainId);
    EXPECT_TRUE(caught);
}

TEST(MainThreadQueue, QueuedCallsRunInOrderWhenDrained)
{
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) MainThread::Queue([&order, i] { order.push_back(i); });
    });
    worker.join();
    // Queue does not run the call itself: after join, none of the five calls has run yet.
    EXPECT_TRUE(order.empty());
    // CheckSynchronize runs all five in order and returns true because it ran some; the second
    // call finds nothing and returns false.
    EXPECT_TRUE(MainThread::CheckSynchronize());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(MainThread::CheckSynchronize());
}

TEST(MainThreadQueue, ASteadyStreamOfCallsDoesNotHoldServeUntilPastItsDeadline)
{
    // A watcher that hands over a change faster than the main thread takes it must not stop
    // the timer that waits in ServeUntil.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < giveUp) {
            // Each call takes longer than the gap to the next one.
            MainThread::Queue([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // With a predicate that never holds, the call returns false at its 50 ms deadline. The 2 s
    // bound leaves slack, but it fails if the stream keeps ServeUntil busy until the worker gives
    // up at 5 s.
    EXPECT_FALSE(MainThread::ServeUntil([] { return false; }, 50));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    worker.join();
    // Drains what the worker left behind, so later tests start on an empty queue.
    while (MainThread::CheckSynchronize()) {}
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(MainThreadQueue, EventWaitServesWorkersThatSynchronize)
{
    // The worker needs the main thread before it can set the event: a plain wait would deadlock.
    TEvent ev(true, false);
    int value = 0;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) MainThread::Synchronize([&] { ++value; });
        ev.SetEvent();
    });
    // WaitForServing runs the worker's 100 Synchronize calls while it waits, and only then sees
    // the event set.
    EXPECT_EQ(ev.WaitForServing(10000), TWaitResult::wrSignaled);
    worker.join();
    EXPECT_EQ(value, 100);
    TEvent never;
    // The default TEvent is never set here, so the wait runs out its 20 ms.
    EXPECT_EQ(never.WaitForServing(20), TWaitResult::wrTimeout);
}

TEST(MainThreadQueue, WakeHandlerIsCalledForEveryCall)
{
    std::atomic<int> wakes{0};
    MainThread::SetWakeHandler([&] { ++wakes; });
    // A single Queue call from another thread makes one call to the handler.
    std::thread([] { MainThread::Queue([] {}); }).join();
    // Cleared before draining, so the handler, which captures a local, is not left in place after
    // the test.
    MainThread::SetWakeHandler(nullptr);
    MainThread::CheckSynchronize();
    EXPECT_EQ(wakes.load(), 1);
}

namespace {

class IdleThread : public TThread {
protected:
    // Does nothing, so only the start itself can fail.
    void Execute() override {}
};

// The address space in use, from /proc/self/statm (pages).
[[maybe_unused]] rlim_t AddressSpaceInUse()
{
    // The first field of statm is the total program size in pages; multiplied by the page size, it
    // gives bytes.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(Thread, FailedStartIsNotWaitedForForever)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#else
    // A fresh process, so that no cached thread stack lets the start succeed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a death-test child, which exits 0 only if Start raised, WaitFor returned within 500
    // ms and the thread reads as finished.
    EXPECT_EXIT(
        {
            auto t = std::make_shared<IdleThread>();
            rlimit saved{};
            ::getrlimit(RLIMIT_AS, &saved);
            rlimit low = saved;
            low.rlim_cur = AddressSpaceInUse() + 2 * 1024 * 1024;  // no room for a thread's stack
            ::setrlimit(RLIMIT_AS, &low);
            bool raised = false;
            try {
                t->Start();
            } catch (const std::system_error&) {
                raised = true;
            }
            ::setrlimit(RLIMIT_AS, &saved);
            const bool waited = t->WaitFor(500);
            std::_Exit(raised && waited && t->Finished() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

struct JobLog {
    std::vector<std::string> calls;
    std::thread::id afterOn;
    int codeSeen = 0;
    std::string messageSeen;
};

// Builds a job thread whose callbacks append to log through Data. The after-job callback also
// records the thread it ran on and the error code and message the sender holds at that point.
static std::shared_ptr<TDoJobThread2> MakeJob(JobLog& log, THandlerProc2 job)
{
    auto t = TDoJobThread2::Create(true);
    t->Data = &log;
    t->DoJobProc = std::move(job);
    t->AfterDoJobProc = [](TDoJobThread2* sender, void* p) {
        auto* l = static_cast<JobLog*>(p);
        l->calls.push_back("after");
        l->afterOn = std::this_thread::get_id();
        l->codeSeen = sender->LastErrorCode;
        l->messageSeen = sender->LastErrorMessage;
    };
    t->BeforeExitProc = [](TDoJobThread2*, void* p) { static_cast<JobLog*>(p)->calls.push_back("exit"); };
    return t;
}

TEST(DoJobThread, CallbacksRunOnTheMainThreadAfterTheJob)
{
    struct Case {
        const char* name;
        THandlerProc2 job;
        int code;
        std::string message;
    };
    // A job that raises gives code -1 and the exception's message; one that reported 13 before
    // raising keeps 13 and leaves the message empty.
    const std::vector<Case> cases = {
        {"no job", nullptr, 0, ""},
        {"success", [](TDoJobThread2*, void*) {}, 0, ""},
        {"reported failure",
         [](TDoJobThread2* s, void*) {
             s->LastErrorCode = 5;
             s->LastErrorMessage = "disk full";
         },
         5, "disk full"},
        // A job that raises without reporting still reads as a failure, with its message.
        {"raises", [](TDoJobThread2*, void*) { throw Exception("copy failed"); }, -1, "copy failed"},
        {"raises after reporting",
         [](TDoJobThread2* s, void*) {
             s->LastErrorCode = 13;
             throw Exception("denied");
         },
         13, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobLog log;
        auto t = MakeJob(log, c.job);
        t->Start();
        ASSERT_TRUE(t->WaitFor(5000));
        // After-job runs and then exit, each once, in that order.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"after", "exit"}));
        // The test never serves calls other than inside WaitFor, so the callbacks ran there, on
        // this thread.
        EXPECT_EQ(log.afterOn, std::this_thread::get_id());
        EXPECT_EQ(log.codeSeen, c.code);
        EXPECT_EQ(log.messageSeen, c.message);
    }
}

TEST(DoJobThread, TerminatedJobSkipsAfterJobButNotBeforeExit)
{
    JobLog log;
    TEvent started, release;
    auto t = MakeJob(log, [&](TDoJobThread2*, void*) {
        started.SetEvent();
        release.WaitFor();
    });
    t->Start();
    ASSERT_EQ(started.WaitFor(5000), TWaitResult::wrSignaled);
    // Terminate is called while the job is blocked; release then lets the job return, after which
    // the after-job callback is skipped.
    t->Terminate();
    release.SetEvent();
    ASSERT_TRUE(t->WaitFor(5000));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"exit"}));
}

TEST(DoJobThread, RaisingAfterJobStillRunsBeforeExit)
{
    // The exit callback is the owner's clean-up: it runs whatever the after-job callback did.
    JobLog log;
    auto t = MakeJob(log, [](TDoJobThread2*, void*) {});
    t->AfterDoJobProc = [](TDoJobThread2*, void* p) {
        static_cast<JobLog*>(p)->calls.push_back("after");
        throw Exception("display gone");
    };
    t->Start();
    ASSERT_TRUE(t->WaitFor(5000));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"after", "exit"}));
    // The exception from the after-job callback is kept as the thread's fatal exception.
    ASSERT_TRUE(t->FatalException());
    try {
        std::rethrow_exception(t->FatalException());
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "display gone");
    }
}

TEST(DoJobThread, ThreadOutlivesItsOwnerWhileRunning)
{
    // The owner lets go at once; the thread keeps itself alive until its callbacks have run.
    JobLog log;
    std::weak_ptr<TDoJobThread2> weak;
    {
        auto t = MakeJob(log, [](TDoJobThread2*, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        weak = t;
        t->Start();
    }
    // log is read after t has gone out of scope; the thread keeps itself alive until both
    // callbacks have run, and only then does the weak pointer expire.
    EXPECT_TRUE(WaitUntil([&] { return log.calls.size() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST(DoJobThread, TwoJobsEachSeeTheirOwnSenderAndData)
{
    JobLog a, b;
    TDoJobThread2* senders[2] = {nullptr, nullptr};
    // Each job records its sender only if Data points at its own log.
    auto ta = MakeJob(a, [&](TDoJobThread2* s, void* p) { senders[0] = static_cast<JobLog*>(p) == &a ? s : nullptr; });
    auto tb = MakeJob(b, [&](TDoJobThread2* s, void* p) { senders[1] = static_cast<JobLog*>(p) == &b ? s : nullptr; });
    ta->Start();
    tb->Start();
    ASSERT_TRUE(ta->WaitFor(5000));
    ASSERT_TRUE(tb->WaitFor(5000));
    EXPECT_EQ(senders[0], ta.get());
    EXPECT_EQ(senders[1], tb.get());
    EXPECT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(b.calls.size(), 2u);
}
