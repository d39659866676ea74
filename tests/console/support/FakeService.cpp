/*
 * Runs a Unix-socket server on its own thread. The thread reads length-prefixed frames, records
 * each one under a mutex for the test thread, and answers according to the current mode. A
 * self-pipe wakes that thread when Stop is called and also cuts the Late and Silent waits short.
 * Stop writes to the pipe, joins the thread, then closes every descriptor and removes the socket
 * file. The change-log lock can be held either through a lock object in this process or by a
 * forked child that flocks the file. TTestRuntimeDir redirects the runtime and service directories
 * for as long as it lives.
 */
#include "FakeService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "console/ServiceRequests.h"
#include "engine/SysMsg.h"

// FTemp is declared before FPath, so it already exists when FPath is built from it.
TTestRuntimeDir::TTestRuntimeDir() : FPath(FTemp / "run")
{
    platform::SetRuntimeDir(FPath);
    TServiceEndpoint ep;
    ep.Dir = FTemp / "service";
    SetServiceEndpoint(ep);
}

TTestRuntimeDir::~TTestRuntimeDir()
{
    // Both settings return to empty on destruction, so a later test does not inherit these
    // directories.
    SetServiceEndpoint({});
    platform::SetRuntimeDir("");
}

namespace {

using testsupport::U32;

// Little-endian: the bytes 01 00 00 00 give 1, and 00 01 00 00 give 256. The top byte is cast
// before its shift so that a value of 128 or more is not shifted into the sign bit of an int.
uint32_t GetU32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Reads exactly n bytes within TimeoutMs; false on close, error or time-out.
bool ReadExactly(int Fd, char* Buf, size_t N, int TimeoutMs)
{
    size_t got = 0;
    while (got < N) {
        pollfd p{Fd, POLLIN, 0};
        // The time-out applies to each wait for more bytes, not to the whole read, so a peer that
        // trickles bytes can take longer than TimeoutMs in total.
        if (::poll(&p, 1, TimeoutMs) != 1) return false;
        const ssize_t r = ::recv(Fd, Buf + got, N - got, 0);
        // A return of 0 from recv means the peer closed the connection; a negative value is an
        // error. Both give up on the read.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void SendAll(int Fd, const std::string& Data)
{
    size_t sent = 0;
    while (sent < Data.size()) {
        // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE, which would end
        // the test process. Any failure stops the send without reporting it.
        const ssize_t r = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<size_t>(r);
    }
}

}  // namespace

TFakeService::TFakeService() : FDir(FTemp / "service")
{
    // mkdir fails if the directory already exists, so each instance gets a fresh service directory
    // with mode 0700.
    if (::mkdir(FDir.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + FDir);
}

TFakeService::~TFakeService()
{
    Stop();
}

void TFakeService::Listen()
{
    const std::string path = FDir + "/" + cServicePipeName;
    FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, which is why a path of exactly sizeof
    // sun_path bytes is also rejected.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("service path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListen, 8) != 0)
        throw std::runtime_error("cannot listen on " + path);
    // The wake pipe must exist before the thread starts, because Run polls FWake[0] from its first
    // iteration.
    if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    FThread = std::thread([this] { Run(); });
}

void TFakeService::Stop()
{
    // The wake byte is never read back, so FWake[0] stays readable. After this point every poll in
    // Run, Late and Silent returns at once.
    if (FThread.joinable()) {
        (void)!::write(FWake[1], "x", 1);
        FThread.join();
    }
    // Each descriptor is set to -1 after it is closed, so the destructor's second call to Stop
    // closes nothing twice.
    for (int* fd : {&FListen, &FWake[0], &FWake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    ::unlink((FDir + "/" + cServicePipeName).c_str());
}

void TFakeService::Run()
{
    for (;;) {
        pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, simply loops.
        if (::poll(p, 2, -1) < 0) continue;
        // The wake pipe is checked before accepting, so a pending connection is dropped once Stop
        // has asked the thread to end.
        if (p[1].revents) return;
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++FConnections;
        // Connections are served one at a time on this thread. A second client waits in the listen
        // backlog until the current connection is closed.
        Serve(fd);
        ::close(fd);
        // Vanish sets FListen to -1 during Serve; with no socket left to poll, the thread ends
        // here, and Stop later just joins it.
        if (FListen < 0) return;  // gone
    }
}

void TFakeService::Vanish()
{
    ::close(FListen);
    FListen = -1;
    ::unlink((FDir + "/" + cServicePipeName).c_str());
}

void TFakeService::Serve(int Fd)
{
    // One connection may carry several requests; the console sends one.
    for (;;) {
        char head[4];
        // A client that sends nothing for 5000 ms per read, or closes the connection, ends it.
        if (!ReadExactly(Fd, head, 4, 5000)) return;
        const uint32_t n = GetU32(head);
        // A length above cPipeMaxMessage ends the connection before any body is allocated or read.
        if (n > platform::cPipeMaxMessage) return;
        std::string body(n, '\0');
        if (!ReadExactly(Fd, body.data(), n, 5000)) return;
        TRequest r;
        r.Frame = std::string(head, 4) + body;
        // The raw frame is recorded even when Decode rejects the body; Decoded tells the test
        // which case happened.
        r.Decoded = r.Message.Decode(body);
        {
            std::lock_guard<std::mutex> g(FLock);
            FRequests.push_back(std::move(r));
        }
        FChanged.notify_all();
        switch (FMode.load()) {
        case TMode::Reply:
            // With VanishAfter(2), the first request checks 0+1>=2, which is false, replies and
            // sets FReplies to 1. The second request checks 1+1>=2, removes the socket, sends its
            // reply and ends the connection.
            if (FVanishAfter != 0 && FReplies + 1 >= FVanishAfter) {
                // Gone before the last answer leaves: the console's next request finds no pipe,
                // however soon it comes.
                Vanish();
                Reply(Fd);
                return;
            }
            Reply(Fd);
            break;
        case TMode::Late: {
            // Late for everyone: also for a client that has given up meanwhile.
            pollfd p{FWake[0], POLLIN, 0};
            // poll returns 0 only when the delay expires. If the wake pipe became readable because
            // of Stop, or poll failed, no reply is sent. Because connections are served one after
            // another, each connection waits its own full delay.
            if (::poll(&p, 1, FDelayMs) != 0) return;
            Reply(Fd);
            break;
        }
        case TMode::Silent: {
            // Until the console gives up (closes) or the service stops.
            pollfd p[2] = {{Fd, POLLIN, 0}, {FWake[0], POLLIN, 0}};
            ::poll(p, 2, 10000);
            return;
        }
        case TMode::CloseEarly:
            return;
        case TMode::Oversized:
            // The announced length is one byte over the limit, but only 4096 bytes follow, so a
            // client must refuse the reply by its header alone.
            SendAll(Fd, U32(static_cast<uint32_t>(platform::cPipeMaxMessage + 1)) + std::string(4096, 'x'));
            return;
        case TMode::Malformed:
            SendAll(Fd, U32(6) + std::string("\xff\xff\xff\xff\x00\x00", 6));  // an ID longer than the body
            return;
        }
    }
}

void TFakeService::Reply(int Fd)
{
    // An empty message with its frame. FReplies is touched only on the service thread, which is
    // why it is not atomic.
    SendAll(Fd, platform::EncodeFrame(platform::TPipeMessage{}));
    ++FReplies;
}

std::vector<TFakeService::TRequest> TFakeService::Requests() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
}

bool TFakeService::WaitForRequests(size_t Count, int TimeoutMs) const
{
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return FRequests.size() >= Count; });
}

bool TFakeService::HoldLogLock()
{
    // The lock file is opened once, on first use; later calls only acquire it again.
    if (!FLogLock.IsOpen() && !FLogLock.Open(FDir, cLogLockName)) return false;
    return FLogLock.Acquire(1000);
}

void TFakeService::ReleaseLogLock()
{
    FLogLock.Release();
}

pid_t TFakeService::HoldLogLockInChild()
{
    // The path is built before fork, so the child makes no allocations and only uses system calls.
    const std::string path = FDir + "/" + cLogLockName;
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls after fork.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // If the open or flock fails, the child exits without writing. Its end of the pipe closes,
        // the parent's read sees end-of-file, and the parent kills and reaps it.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        // The child keeps the lock until it is killed; killing and reaping a returned pid is the
        // caller's job.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // When fork fails, pid is -1, held is false, the kill is skipped because pid is not above 0,
    // and -1 is returned.
    const bool held = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !held) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool TFakeService::SendToConsole(const std::string& Command, const std::string& Msg)
{
    platform::TPipeClient client(cConsolePipeName);
    if (!client.Connect(2000)) return false;
    platform::TPipeMessage request, reply;
    request.WriteString("Command", Command);
    request.WriteString("Msg", Msg);
    // True only when the exchange succeeds and the reply carries no values at all.
    return client.ExecuteConnected(request, reply, 2000) && reply.Values().empty();
}
