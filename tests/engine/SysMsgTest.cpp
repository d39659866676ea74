/*
 * Tests WriteSysMsg. At every level a line goes to the debugger output. User-level lines also go
 * to the main window as WM_SYSMSG, or to the console's pipe when g_LogToPipe is set. The fixture
 * installs a recording window as g_MainHandle and a recording debug sink, and TearDown puts every
 * global the tests touch back to its neutral value. The worker test relies on the main thread
 * handling lines while it waits. The pipe tests use a real pipe server, or a listening socket
 * nobody serves, to check that a send is dropped within the pipe's time-outs.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineState.h"
#include "engine/SysMsg.h"
#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/LocalPipe.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

namespace {

// One WM_SYSMSG as the window saw it. It holds the fields of TSysMsgData, copied while the handler
// runs, and the thread that ran the handler. TextNull tells a null Text apart from an empty one.
struct TReceived {
    uint32_t Reserved;
    uint32_t CharCount;
    bool TextNull;
    std::string Text;
    uintptr_t WParam;
    std::thread::id Thread;
};

// The console's pipe in a private runtime directory (made the runtime directory here), listening
// with the given backlog but never served: connections wait in the backlog. -1 on failure.
int ListenUnserved(const std::string& Run, int Backlog, sockaddr_un& Addr)
{
    testsupport::MakeDirs(Run);
    ::chmod(Run.c_str(), 0700);
    // The runtime directory is set here too, so WriteSysMsg looks for the console's pipe under
    // Run.
    platform::SetRuntimeDir(Run);
    const std::string path = Run + "/" + cConsolePipeName;
    // sun_path must hold the path and its terminating NUL, which the copy below includes; a path
    // that would not fit gives -1.
    if (path.size() >= sizeof Addr.sun_path) return -1;
    Addr = {};
    Addr.sun_family = AF_UNIX;
    std::memcpy(Addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog caps how many connections may wait unaccepted; the last test keeps it full so
    // that a sender's connect stalls.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 || ::listen(fd, Backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A main window that records what arrives, and a debugger output that does the same.
class SysMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only WM_SYSMSG is recorded, and LParam carries a TSysMsgData. HandledB counts lines
        // starting with 'b', so a worker writing 'b' lines can tell whether its line was already
        // handled when WriteSysMsg returned.
        FWindow = AllocateWindow([this](uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
            if (Msg != WM_SYSMSG) return;
            const auto* d = reinterpret_cast<const TSysMsgData*>(LParam);
            if (d->Text && d->Text[0] == 'b') ++HandledB;
            Received.push_back({d->Reserved, d->CharCount, d->Text == nullptr, d->Text ? d->Text : "", WParam,
                                std::this_thread::get_id()});
        });
        // Points WriteSysMsg's window messages at this window; TearDown sets it back to 0.
        g_MainHandle = FWindow;
        // Workers write from their own threads, so the sink appends under FDebugLock, and Debug()
        // returns a copy taken under the same lock.
        SetDebugOutputSink([this](const std::string& s) {
            std::lock_guard<std::mutex> g(FDebugLock);
            FDebug.push_back(s);
        });
    }
    void TearDown() override
    {
        // Each global a test may set goes back to its neutral value, so no test inherits another's
        // pipe mode, runtime directory or code page.
        g_MainHandle = 0;
        g_LogToPipe = false;
        DeallocateWindow(FWindow);
        SetDebugOutputSink(nullptr);
        platform::SetRuntimeDir("");
        platform::SetAnsiCodePage("");
    }
    std::vector<std::string> Debug()
    {
        std::lock_guard<std::mutex> g(FDebugLock);
        return FDebug;
    }

    std::vector<TReceived> Received;
    // Atomic because worker threads read it while the handler on the main thread increments it.
    std::atomic<int> HandledB{0};
    TWindowHandle FWindow = 0;

private:
    std::mutex FDebugLock;
    std::vector<std::string> FDebug;
};

}  // namespace

TEST_F(SysMsg, LevelDecidesWhereALineGoes)
{
    // All three levels reach the debugger output, the empty line included. Only the two cLogUser
    // lines reach the window, and they are handled before WriteSysMsg returns because it is called
    // on the main thread.
    WriteSysMsg("detail", cLogDebug);
    WriteSysMsg("(act)started", cLogUser);
    WriteSysMsg("", cLogUser);

    EXPECT_EQ(Debug(), (std::vector<std::string>{"detail", "(act)started", ""}));
    ASSERT_EQ(Received.size(), 2u);  // handled at once on the main thread, level 3 never
    EXPECT_EQ(Received[0].Text, "(act)started");
    // CharCount includes the terminating NUL: "(act)started" has 12 characters, giving 13, and the
    // empty line gives 1.
    EXPECT_EQ(Received[0].CharCount, 13u);
    EXPECT_EQ(Received[0].Reserved, 0u);
    EXPECT_EQ(Received[0].WParam, 0u);
    EXPECT_FALSE(Received[1].TextNull);
    EXPECT_EQ(Received[1].Text, "");
    EXPECT_EQ(Received[1].CharCount, 1u);
}

TEST_F(SysMsg, WorkerLinesReachTheMainThreadInOrderAndTheWorkerWaits)
{
    constexpr int kLines = 50;
    std::atomic<int> finished{0};
    std::atomic<bool> handledBeforeReturn{true};
    // Each worker writes kLines numbered lines tagged with its letter. For tag 'b', HandledB must
    // equal i + 1 right after the call, which holds only if WriteSysMsg waited until the main
    // thread had handled that line.
    auto worker = [&](char tag) {
        for (int i = 0; i < kLines; ++i) {
            WriteSysMsg(std::string(1, tag) + std::to_string(i), cLogUser);
            if (tag == 'b' && HandledB != i + 1) handledBeforeReturn = false;
        }
        ++finished;
        MainThread::Notify();
    };
    std::thread a(worker, 'a'), b(worker, 'b');
    // The workers' lines are handled while the main thread waits here, which is why every record
    // below must carry this thread's id.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return finished == 2; }, 10000));
    a.join();
    b.join();

    EXPECT_TRUE(handledBeforeReturn);
    ASSERT_EQ(Received.size(), 2u * kLines);
    // The two workers' lines may interleave in any way, but each worker's numbers must arrive in
    // order, from 0 to 49.
    int nextA = 0, nextB = 0;
    for (const auto& r : Received) {
        EXPECT_EQ(r.Thread, std::this_thread::get_id());
        int& next = r.Text[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(r.Text.substr(1), std::to_string(next++));
    }
}

TEST_F(SysMsg, WithoutAWindowTheLineOnlyReachesTheDebuggerOutput)
{
    // A handle that once was a window; its handler fails the test if anything is still delivered
    // to it.
    const TWindowHandle gone = AllocateWindow([](uint32_t, uintptr_t, intptr_t) { FAIL(); });
    DeallocateWindow(gone);
    // A zero handle and a stale one must each leave the line with the debugger output only: two
    // rounds give two debug lines and no record.
    for (TWindowHandle h : {TWindowHandle(0), gone}) {
        g_MainHandle = h;
        // Nobody serves the main-thread queue here: a worker must not wait for it.
        auto done = std::async(std::launch::async, [] { WriteSysMsg("(err)lost", cLogUser); });
        // A write that waited for the main thread would miss this 5-second bound.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_TRUE(Received.empty());
    EXPECT_EQ(Debug().size(), 2u);
}

TEST_F(SysMsg, OverThePipeTheConsoleReceivesSysMsgWithTheLineInTheCodePage)
{
    testsupport::TempDir dir;
    // The pipe server and WriteSysMsg both find cConsolePipeName under this runtime directory.
    // BIG5 is the code page the line must arrive in.
    platform::SetRuntimeDir(dir / "run");
    platform::SetAnsiCodePage("BIG5");
    std::mutex lock;
    std::vector<platform::TPipeMessage> requests;
    platform::TPipeServer console(cConsolePipeName, [&](const platform::TPipeMessage& req, platform::TPipeMessage&) {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(req);
    });
    console.Start();
    // From here user lines go to the pipe instead of the window, so Received stays empty.
    g_LogToPipe = true;

    WriteSysMsg("(act)開始監控", cLogUser);
    WriteSysMsg("detail", cLogDebug);
    WriteSysMsg("(act)second", cLogUser);

    std::lock_guard<std::mutex> g(lock);  // each send waited for its reply
    // The debug-level line is not sent, so only the two user lines arrive as requests.
    ASSERT_EQ(requests.size(), 2u);
    // Each request has an empty ID, SysMsg as its Command, and the line as Msg, converted from
    // UTF-8 to the code page; an ASCII line passes unchanged.
    EXPECT_EQ(requests[0].ID, "");
    EXPECT_EQ(requests[0].ReadString("Command"), "SysMsg");
    EXPECT_EQ(requests[0].ReadString("Msg"), "(act)\xB6}\xA9l\xBA\xCA\xB1\xB1");
    EXPECT_EQ(requests[1].ReadString("Msg"), "(act)second");
    EXPECT_TRUE(Received.empty());
}

TEST_F(SysMsg, OverThePipeWithoutAConsoleTheLineIsDropped)
{
    // No pipe server is started in this runtime directory, so the connection fails and the send
    // must give up well within 5 seconds.
    testsupport::TempDir dir;
    platform::SetRuntimeDir(dir / "run");
    g_LogToPipe = true;
    const auto start = std::chrono::steady_clock::now();
    WriteSysMsg("(err)nobody listens", cLogUser);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    // The line still reaches the debugger output although the pipe drops it.
    EXPECT_EQ(Debug(), (std::vector<std::string>{"(err)nobody listens"}));
    EXPECT_TRUE(Received.empty());
}

TEST_F(SysMsg, OverThePipeToAConsoleThatDoesNotAnswerTheLineIsDropped)
{
    // The console's pipe exists and takes the connection into its backlog, but nobody serves it.
    testsupport::TempDir dir;
    sockaddr_un addr{};
    // A backlog of 4 leaves room, so the connection is queued at once but never accepted or
    // answered.
    const int listener = ListenUnserved(dir / "run", 4, addr);
    ASSERT_GE(listener, 0);
    g_LogToPipe = true;

    const auto start = std::chrono::steady_clock::now();
    WriteSysMsg("(err)nobody answers", cLogUser);
    const auto took = std::chrono::steady_clock::now() - start;
    // The connection is made at once; the wait for the reply is bounded by the pipe's time-out.
    EXPECT_GE(took, std::chrono::milliseconds(platform::cPipeReplyTimeoutMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(platform::cPipeReplyTimeoutMs + 1000));
    EXPECT_EQ(Debug(), (std::vector<std::string>{"(err)nobody answers"}));
    EXPECT_TRUE(Received.empty());
    ::close(listener);
}

TEST_F(SysMsg, OverThePipeTheWholeSendStaysWithinItsBound)
{
    // The console's pipe takes one waiting connection, and one already waits: the line's
    // connection gets in only when that one is taken, 1.5 s later, and is never answered.
    testsupport::TempDir dir;
    sockaddr_un addr{};
    const int listener = ListenUnserved(dir / "run", 0, addr);
    ASSERT_GE(listener, 0);
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::close(::accept(listener, nullptr, nullptr));
    });
    g_LogToPipe = true;

    const auto start = std::chrono::steady_clock::now();
    WriteSysMsg("(err)a slow console", cLogUser);
    const auto took = std::chrono::steady_clock::now() - start;
    // The taker is joined before the checks, so it never outlives the listener it accepts on.
    taker.join();
    // The whole send, connecting and waiting for the reply together, must end close to
    // cPipeConnectTimeoutMs: no more than 100 ms early and less than 400 ms late.
    EXPECT_GE(took, std::chrono::milliseconds(platform::cPipeConnectTimeoutMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(platform::cPipeConnectTimeoutMs + 400))
        << "the reply got a wait of its own after the connection's";
    ::close(waiting);
    ::close(listener);
}
