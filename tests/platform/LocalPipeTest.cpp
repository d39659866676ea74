#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

TEST_F(LocalPipe, PeerOfAnotherUserIsRefusedUnlessItOwnsTheRuntimeDirectory)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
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

    // The owner of the runtime directory is trusted.
    ASSERT_EQ(::chown(FRuntime.c_str(), nobody, nobody), 0);
    TPipeServer owned(kPipe, [&](const TPipeMessage&, TPipeMessage&) { ++handled; });
    owned.Start();
    EXPECT_EQ(TalkAs(nobody, path, frame), 0);
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(LocalPipe, ClientRefusesAServerOfAnotherUser)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as other users";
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
