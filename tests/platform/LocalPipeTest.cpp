#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/LocalPipe.h"
#include "support/TestSupport.h"

using platform::TPipeClient;
using platform::TPipeMessage;
using platform::TPipeServer;

namespace {

const char* const kPipe = "TestPipe_1";

// Points the pipes at a fresh private directory for one test.
class LocalPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = std::make_unique<testsupport::TempDir>();
        FRuntime = *FDir / "run";
        platform::SetRuntimeDir(FRuntime);
    }
    void TearDown() override { platform::SetRuntimeDir(""); }

    std::unique_ptr<testsupport::TempDir> FDir;
    std::string FRuntime;
};

// Echoes the request's values back, with "!" after the ID.
void Echo(const TPipeMessage& req, TPipeMessage& reply)
{
    reply.ID = req.ID + "!";
    for (const auto& v : req.Values()) reply.WriteString(v.first, v.second);
}

// What a server reports through SetOnError, from its own thread.
class TReports {
public:
    void Attach(TPipeServer& server)
    {
        server.SetOnError([this](const std::string& text) {
            std::lock_guard<std::mutex> g(FLock);
            FLines.push_back(text);
        });
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
};

}  // namespace

TEST(PipeMessage, RoundTripsAndRefusesMalformedBodies)
{
    TPipeMessage m;
    m.ID = "id";
    m.WriteString("Command", "SysMsg");
    m.WriteString("Msg", std::string("a\0|\r\n\xA4\xA4", 7));
    m.WriteString("Empty", "");
    m.WriteString("command", "again");  // same name ignoring case: replaced
    const std::string body = m.Encode();

    TPipeMessage back;
    ASSERT_TRUE(back.Decode(body));
    EXPECT_EQ(back.ID, "id");
    ASSERT_EQ(back.Values().size(), 3u);
    EXPECT_EQ(back.ReadString("COMMAND"), "again");
    EXPECT_EQ(back.ReadString("msg"), std::string("a\0|\r\n\xA4\xA4", 7));
    EXPECT_TRUE(back.Exists("Empty"));
    EXPECT_FALSE(back.Exists("Other"));
    EXPECT_EQ(back.ReadString("Other"), "");

    for (size_t cut = 0; cut < body.size(); ++cut) EXPECT_FALSE(back.Decode(body.substr(0, cut))) << cut;
    EXPECT_FALSE(back.Decode(body + "x"));
    // A count of values that the body cannot hold.
    std::string huge = body;
    huge[6] = '\xFF', huge[7] = '\xFF', huge[8] = '\xFF', huge[9] = '\x7F';
    EXPECT_FALSE(back.Decode(huge));
    EXPECT_EQ(back.ReadString("Command"), "again");  // a refused body leaves the message as it was
}

TEST_F(LocalPipe, ClientAndServerExchangeMessages)
{
    TPipeServer server(kPipe, Echo);
    server.Start();
    struct stat st {};
    ASSERT_EQ(::stat(FRuntime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TPipeClient client(kPipe);
    ASSERT_TRUE(client.Connect());
    for (int i = 0; i < 3; ++i) {  // several requests on one connection
        TPipeMessage req, reply;
        req.ID = "r" + std::to_string(i);
        req.WriteString("Command", "SysMsg");
        req.WriteString("Msg", std::string(100000, 'x'));
        ASSERT_TRUE(client.ExecuteConnected(req, reply)) << client.LastError();
        EXPECT_EQ(reply.ID, req.ID + "!");
        EXPECT_EQ(reply.ReadString("Command"), "SysMsg");
        EXPECT_EQ(reply.ReadString("Msg").size(), 100000u);
    }
    client.Disconnect();
    server.Stop();
    EXPECT_FALSE(testsupport::Exists(FRuntime + "/" + kPipe));
}

TEST_F(LocalPipe, MissingPipeFailsAtOnce)
{
    TPipeClient client(kPipe);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(client.LastError(), ENOENT);

    TPipeServer server(kPipe, Echo);
    server.Start();
    server.Stop();
    // The socket went with the server; a stale file left by a crash would refuse, not hang.
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(LocalPipe, ReplyWaitIsBounded)
{
    std::atomic<bool> release{false};
    TPipeServer server(kPipe, [&](const TPipeMessage&, TPipeMessage&) {
        testsupport::WaitUntil([&] { return release.load(); }, 5000);
    });
    server.Start();
    TPipeClient client(kPipe);
    ASSERT_TRUE(client.Connect());
    TPipeMessage req, reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.ExecuteConnected(req, reply, 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(client.LastError(), ETIMEDOUT);
    EXPECT_FALSE(client.Connected());
    release = true;
}

TEST_F(LocalPipe, ServerReplacesAStaleSocketButNotALiveServer)
{
    {
        TPipeServer first(kPipe, Echo);
        first.Start();
        TPipeServer second(kPipe, Echo);
        EXPECT_THROW(second.Start(), std::system_error);
        // The refused server did not take the live one's socket away.
        TPipeClient client(kPipe);
        EXPECT_TRUE(client.Connect());
        client.Disconnect();
        first.Stop();
    }
    // A socket file whose server died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = FRuntime + "/" + kPipe;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    TPipeServer server(kPipe, Echo);
    server.Start();
    TPipeClient client(kPipe);
    TPipeMessage req, reply;
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.ExecuteConnected(req, reply));
}

TEST_F(LocalPipe, RefusesARuntimeDirectoryOthersCanWrite)
{
    testsupport::MakeDirs(FRuntime);
    ::chmod(FRuntime.c_str(), 0777);
    TPipeServer server(kPipe, Echo);
    EXPECT_THROW(server.Start(), std::system_error);
    EXPECT_FALSE(server.Active());
}

TEST_F(LocalPipe, HandlerErrorClosesOnlyThatConnection)
{
    TPipeServer server(kPipe, [](const TPipeMessage& req, TPipeMessage& reply) {
        if (req.ReadString("Command") == "boom") throw std::runtime_error("boom");
        reply.WriteString("ok", "1");
    });
    server.Start();
    TPipeClient client(kPipe);
    TPipeMessage req, reply;
    req.WriteString("Command", "boom");
    ASSERT_TRUE(client.Connect());
    EXPECT_FALSE(client.ExecuteConnected(req, reply));
    req.WriteString("Command", "fine");
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.ExecuteConnected(req, reply));
    EXPECT_EQ(reply.ReadString("ok"), "1");
}

namespace {

// In a child that has become uid: connect, send frame, wait for a reply. Only system calls after
// fork. Exit code: 0 reply received, 1 refused (closed without a reply), 2 could not connect.
int TalkAs(uid_t uid, const std::string& path, const std::string& frame)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char buf[4];
        if (::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 4) ::_exit(0);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(LocalPipe, PeerOfAnotherUserIsRefusedAndSoIsARuntimeDirectoryItOwns)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    if (const std::string closed = testsupport::FolderClosedToOthers(FDir->Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    const uid_t nobody = 65534;
    std::atomic<int> handled{0};
    TPipeServer server(kPipe, [&](const TPipeMessage&, TPipeMessage&) { ++handled; });
    server.Start();
    // Let the stranger reach the socket, so that only the credential check stands in the way.
    ::chmod(FDir->Path().c_str(), 0755);
    ::chmod(FRuntime.c_str(), 0755);
    TPipeMessage req;
    req.WriteString("Command", "SysMsg");
    const std::string frame = platform::EncodeFrame(req);
    const std::string path = FRuntime + "/" + kPipe;

    EXPECT_EQ(TalkAs(nobody, path, frame), 1);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(TalkAs(0, path, frame), 0);
    EXPECT_EQ(handled.load(), 1);
    server.Stop();

    // Whoever owns the directory can swap what lies in it: only root's or our own is used.
    ASSERT_EQ(::chown(FRuntime.c_str(), nobody, nobody), 0);
    ::chmod(FRuntime.c_str(), 0700);
    TPipeServer owned(kPipe, [&](const TPipeMessage&, TPipeMessage&) { ++handled; });
    EXPECT_THROW(owned.Start(), std::system_error);
    EXPECT_FALSE(testsupport::Exists(path));
}

TEST_F(LocalPipe, ClientRefusesAServerOfAnotherUser)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as other users";
    if (const std::string closed = testsupport::FolderClosedToOthers(FDir->Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    // A stranger (65534) listens in the directory of a client (65533) that neither owns it nor
    // is root: the connection is made, then refused on the server's credentials.
    testsupport::MakeDirs(FRuntime);
    ::chmod(FDir->Path().c_str(), 0755);
    ::chmod(FRuntime.c_str(), 0777);  // so that the stranger can bind there
    const std::string path = FRuntime + "/" + kPipe;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::umask(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
        (void)!::write(ready[1], "x", 1);
        pollfd p{fd, POLLIN, 0};
        ::_exit(::poll(&p, 1, 5000) == 1 && ::accept(fd, nullptr, nullptr) >= 0 ? 0 : 5);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::chmod(FRuntime.c_str(), 0755);
    const pid_t client = ::fork();
    if (client == 0) {
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(3);
        TPipeClient cl(kPipe);
        ::_exit(!cl.Connect(1000) && cl.LastError() == EACCES ? 0 : 1);
    }
    int status = 0;
    ::waitpid(client, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client was not refused";
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the connection never reached the server";
}

namespace {

using testsupport::ModeOf;

// A bare client, for peers that misbehave in ways TPipeClient never would.
int RawConnect(const std::string& path, bool nonBlocking = false)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TPipeMessage Request(const std::string& id)
{
    TPipeMessage m;
    m.ID = id;
    return m;
}

// Reads replies until the server closes the connection, maxReplies came or timeoutMs passes;
// their IDs, then "EOF" when the connection was closed.
std::vector<std::string> ReadReplies(int fd, int timeoutMs, size_t maxReplies = SIZE_MAX)
{
    std::vector<std::string> ids;
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ids.size() < maxReplies && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ids.push_back("EOF");
            break;
        }
        in.append(buf, static_cast<size_t>(n));
        while (in.size() >= 4) {
            const uint32_t len = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8 |
                                 static_cast<unsigned char>(in[2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(in[3])) << 24;
            if (in.size() < 4 + len) break;
            TPipeMessage m;
            ids.push_back(m.Decode(std::string_view(in).substr(4, len)) ? m.ID : "?");
            in.erase(0, 4 + len);
        }
    }
    return ids;
}

}  // namespace

TEST_F(LocalPipe, StartNeverChangesTheModeOfALinkSwappedInForTheSocket)
{
    // Whoever may write the runtime directory swaps a link to a private file in for each fresh socket.
    testsupport::MakeDirs(FRuntime);
    ::chmod(FRuntime.c_str(), 0700);
    const std::string target = *FDir / "secret";
    testsupport::WriteFile(target, "secret");
    ::chmod(target.c_str(), 0600);
    const std::string path = FRuntime + "/" + kPipe;
    const std::string swap = FRuntime + "/swap";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread attacker([&] {
        while (!stop) {
            // The link is made beforehand: one rename is all that the window between two calls needs.
            if (!testsupport::Exists(swap) && ::symlink(target.c_str(), swap.c_str()) != 0) break;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            if (::rename(swap.c_str(), path.c_str()) == 0) ++swaps;
        }
    });
    int tries = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; tries < 5000 && std::chrono::steady_clock::now() < until && ModeOf(target) == 0600; ++tries) {
        TPipeServer server(kPipe, Echo);
        try {
            server.Start();
        } catch (const std::system_error&) {
        }
        server.Stop();
        ::unlink(path.c_str());
    }
    stop = true;
    attacker.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(ModeOf(target), 0600u) << "changed after " << tries << " starts";
}

TEST_F(LocalPipe, WhatWasAnsweredIsSentBeforeTheConnectionCloses)
{
    std::atomic<bool> release{false};
    TPipeServer server(kPipe, [&](const TPipeMessage& req, TPipeMessage& reply) {
        // Holds the server until the peer has sent the rest, so that it all arrives together.
        for (int i = 0; req.ID == "hold" && !release && i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply.ID = req.ID + "!";
    });
    server.Start();
    const std::string path = FRuntime + "/" + kPipe;
    {
        SCOPED_TRACE("half-close after two requests");
        const int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        const std::string first = platform::EncodeFrame(Request("hold"));
        ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string second = platform::EncodeFrame(Request("b"));
        ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
        ::shutdown(fd, SHUT_WR);
        release = true;
        EXPECT_EQ(ReadReplies(fd, 3000), (std::vector<std::string>{"hold!", "b!", "EOF"}));
        ::close(fd);
    }
    const std::string good = platform::EncodeFrame(Request("g"));
    const struct {
        const char* Name;
        std::string Tail;
    } bad[] = {
        {"malformed body", std::string("\x03\0\0\0xyz", 7)},
        {"announced length over the limit", std::string("\xFF\xFF\xFF\x7F", 4)},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Name);
        const int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        const std::string data = good + b.Tail;
        ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(ReadReplies(fd, 3000), (std::vector<std::string>{"g!", "EOF"}));
        ::close(fd);
    }
}

TEST_F(LocalPipe, APeerThatNeverReadsIsHeldToABoundAndClosedWhenIdle)
{
    constexpr size_t kReply = 64 * 1024;
    std::atomic<int> handled{0};
    TPipeServer server(kPipe, [&](const TPipeMessage&, TPipeMessage& reply) {
        ++handled;
        reply.WriteString("Data", std::string(kReply, 'r'));
    });
    server.SetIdleTimeoutMs(300);
    server.Start();
    const int fd = RawConnect(FRuntime + "/" + kPipe, true);
    ASSERT_GE(fd, 0);
    const std::string frame = platform::EncodeFrame(Request("r"));
    // Sends requests for up to three seconds and reads nothing.
    bool closed = false;
    size_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset = (offset + static_cast<size_t>(n)) % frame.size();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            closed = true;
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the server kept a connection that reads none of its replies";
    // 1 MiB of unsent replies (16 of them) and what the socket buffers hold; without a bound the
    // server answers thousands.
    EXPECT_LT(handled.load(), 200) << "replies answered for a peer that reads none";
}

TEST_F(LocalPipe, ABusyServerMakesANewClientWaitForAFreeInstance)
{
    TPipeServer server(kPipe, Echo);
    server.Start();
    std::vector<std::unique_ptr<TPipeClient>> held;
    for (size_t i = 0; i < platform::cPipeMaxInstances; ++i) {
        held.push_back(std::make_unique<TPipeClient>(kPipe));
        TPipeMessage reply;
        ASSERT_TRUE(held.back()->Connect());
        ASSERT_TRUE(held.back()->ExecuteConnected(Request("held"), reply));
    }
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held[0]->Disconnect();
    });
    TPipeClient late(kPipe);
    TPipeMessage reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(late.Connect());
    EXPECT_TRUE(late.ExecuteConnected(Request("late"), reply)) << late.LastError();
    EXPECT_EQ(reply.ID, "late!");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    letGo.join();
}

TEST_F(LocalPipe, OutOfDescriptorsTheServerBacksOffReportsOnceAndServesLater)
{
    TReports reports;
    TPipeServer server(kPipe, Echo);
    reports.Attach(server);
    server.Start();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = FRuntime + "/" + kPipe;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // waits in the backlog
    timespec cpu0{}, cpu1{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;

    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(cpuMs, 300.0) << "the server spins while it cannot accept";
    const std::vector<std::string> errors = reports.Lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(kPipe), std::string::npos) << errors[0];
    // Descriptors are free again: the waiting client is served.
    const std::string frame = platform::EncodeFrame(Request("later"));
    ASSERT_EQ(::send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    const std::vector<std::string> replies = ReadReplies(client, 3000, 1);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0], "later!");
    ::close(client);
}

// poll(2) refuses more descriptors than RLIMIT_NOFILE allows (EINVAL), which is no passing
// shortage: the server must say that it stops, stop, and turn new clients away at once.
TEST_F(LocalPipe, AServerThatCannotWaitAnyMoreSaysSoAndStops)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test memory through a pipe of their own; with the descriptor limit taken
    // down to 2 that pipe cannot be made and they report a sound object as broken.
    GTEST_SKIP() << "the lowered descriptor limit leaves the sanitizers no pipe";
#endif
    TReports reports;
    TPipeServer server(kPipe, Echo);
    reports.Attach(server);
    server.Start();
    TPipeClient client(kPipe);
    TPipeMessage reply;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.ExecuteConnected(Request("one"), reply));

    // The server polls three descriptors (its wake-up, the listener, this connection).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Wakes the server, if its next poll has not failed already.
    client.ExecuteConnected(Request("two"), reply, 500);
    const bool reported = testsupport::WaitUntil([&] { return !reports.Lines().empty(); }, 3000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(reported) << "the server's thread ended without a word";
    EXPECT_EQ(reports.Lines(), std::vector<std::string>{std::string("Pipe ") + kPipe +
                                                        ": the server stops: it cannot wait for its connections (" +
                                                        std::strerror(EINVAL) + ")"});
    EXPECT_FALSE(server.Active());
    TPipeClient late(kPipe);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(late.Connect());
    EXPECT_EQ(late.LastError(), ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    server.Stop();
}

// One bound for the connection and the reply together: a client that waited for room in a full
// backlog has only what is left of it for the reply.
TEST_F(LocalPipe, ConnectAndExecuteKeepsBothWaitsWithinOneBound)
{
    testsupport::MakeDirs(FRuntime);
    ::chmod(FRuntime.c_str(), 0700);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = FRuntime + "/" + kPipe;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // A backlog of 0 holds one waiting connection: this one fills it.
    const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Room is made after 400 ms; the connection that then gets in is never answered.
    std::thread room([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::close(::accept(listener, nullptr, nullptr));
    });
    TPipeClient client(kPipe);
    TPipeMessage reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.ConnectAndExecute(Request("x"), reply, 1000));
    const auto took = std::chrono::steady_clock::now() - start;
    room.join();
    EXPECT_EQ(client.LastError(), ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1300)) << "the reply was given a time-out of its own";
    ::close(filler);
    ::close(listener);
}
