#include "platform/LocalPipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using platform::TFd;

std::mutex g_dirLock;
std::string g_dirOverride;

bool SameAsciiText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const char* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

void PutField(std::string& out, std::string_view s)
{
    PutU32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

bool GetField(std::string_view& in, std::string& out)
{
    if (in.size() < 4) return false;
    const uint32_t n = GetU32(in.data());
    in.remove_prefix(4);
    if (n > in.size()) return false;
    out.assign(in.data(), n);
    in.remove_prefix(n);
    return true;
}

// A pipe name becomes one file name in the runtime directory.
bool IsSafeName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Only root and our own user may be the other end of a pipe.
bool PeerAllowed(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

// A name that reaches the directory behind fd whatever happens to the directory's path.
std::string ProcFdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until the deadline; false on time-out (errno ETIMEDOUT) or error.
bool WaitFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r > 0) return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool SendAll(int fd, std::string_view data, Clock::time_point deadline)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(fd, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool RecvAll(int fd, char* buf, size_t count, Clock::time_point deadline)
{
    while (count > 0) {
        const ssize_t n = ::recv(fd, buf, count, 0);
        if (n > 0) {
            buf += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFd(fd, POLLIN, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

[[noreturn]] void Raise(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Opens the runtime directory, created with mode 0700 when missing. Whoever
// owns a directory can swap what lies in it, and whoever may write to it can put a socket of his
// own in place of ours: only a directory of root's or our own user's that no one else may write
// to is used.
TFd OpenRuntimeDir(std::string& dir)
{
    dir = RuntimeDir();
    if (dir.empty()) Raise(ENOENT, "no runtime directory (XDG_RUNTIME_DIR is not set)");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Raise(errno, "cannot create " + dir);
    TFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) Raise(errno == ELOOP ? ENOTDIR : errno, "cannot open " + dir);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) Raise(errno, "cannot read " + dir);
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) Raise(EPERM, dir + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) Raise(EPERM, dir + " is writable by others");
    return fd;
}

}  // namespace

std::string RuntimeDir()
{
    {
        std::lock_guard<std::mutex> g(g_dirLock);
        if (!g_dirOverride.empty()) return g_dirOverride;
    }
    if (::geteuid() == 0) return "/run/tarnhold";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tarnhold";
    return {};
}

void SetRuntimeDir(const std::string& dir)
{
    std::lock_guard<std::mutex> g(g_dirLock);
    g_dirOverride = dir;
}

// ---- messages ----

void TPipeMessage::WriteString(const std::string& name, std::string value)
{
    for (auto& v : FValues)
        if (SameAsciiText(v.first, name)) {
            v.second = std::move(value);
            return;
        }
    FValues.emplace_back(name, std::move(value));
}

std::string TPipeMessage::ReadString(std::string_view name) const
{
    for (const auto& v : FValues)
        if (SameAsciiText(v.first, name)) return v.second;
    return {};
}

bool TPipeMessage::Exists(std::string_view name) const
{
    for (const auto& v : FValues)
        if (SameAsciiText(v.first, name)) return true;
    return false;
}

void TPipeMessage::Clear()
{
    ID.clear();
    FValues.clear();
}

std::string TPipeMessage::Encode() const
{
    std::string out;
    PutField(out, ID);
    PutU32(out, static_cast<uint32_t>(FValues.size()));
    for (const auto& v : FValues) {
        PutField(out, v.first);
        PutField(out, v.second);
    }
    return out;
}

bool TPipeMessage::Decode(std::string_view body)
{
    TPipeMessage m;
    if (!GetField(body, m.ID) || body.size() < 4) return false;
    const uint32_t count = GetU32(body.data());
    body.remove_prefix(4);
    // Every value takes at least its two length words.
    if (count > body.size() / 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name, value;
        if (!GetField(body, name) || !GetField(body, value)) return false;
        m.FValues.emplace_back(std::move(name), std::move(value));
    }
    if (!body.empty()) return false;
    *this = std::move(m);
    return true;
}

std::string EncodeFrame(const TPipeMessage& msg)
{
    const std::string body = msg.Encode();
    std::string frame;
    PutU32(frame, static_cast<uint32_t>(body.size()));
    frame += body;
    return frame;
}

// ---- client ----

TPipeClient::TPipeClient(std::string pipeName, std::string dir) : FPipeName(std::move(pipeName)), FDir(std::move(dir))
{
}

TPipeClient::~TPipeClient()
{
    Disconnect();
}

bool TPipeClient::Fail(int error)
{
    FLastError = error;
    Disconnect();
    return false;
}

bool TPipeClient::Connect(int timeoutMs)
{
    Disconnect();
    FLastError = 0;
    const std::string dir = FDir.empty() ? RuntimeDir() : FDir;
    if (dir.empty() || !IsSafeName(FPipeName)) return Fail(ENOENT);
    sockaddr_un addr;
    if (!MakeAddress(dir + "/" + FPipeName, addr)) return Fail(ENAMETOOLONG);

    FSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FSocket < 0) return Fail(errno);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (::connect(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        // EAGAIN: the server's backlog is full, every instance busy; wait for room.
        if (errno == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, RemainingMs(deadline) + 1)));
            continue;
        }
        return Fail(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    if (!PeerAllowed(FSocket)) return Fail(EACCES);
    return true;
}

bool TPipeClient::ExecuteConnected(const TPipeMessage& request, TPipeMessage& reply, int timeoutMs)
{
    if (FSocket < 0) {
        FLastError = ENOTCONN;
        return false;
    }
    FLastError = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const std::string frame = EncodeFrame(request);
    if (frame.size() - 4 > cPipeMaxMessage) return Fail(EMSGSIZE);
    if (!SendAll(FSocket, frame, deadline)) return Fail(errno);
    char head[4];
    if (!RecvAll(FSocket, head, 4, deadline)) return Fail(errno);
    const uint32_t n = GetU32(head);
    if (n > cPipeMaxMessage) return Fail(EPROTO);
    std::string body(n, '\0');
    if (!RecvAll(FSocket, body.data(), n, deadline)) return Fail(errno);
    if (!reply.Decode(body)) return Fail(EPROTO);
    return true;
}

bool TPipeClient::ConnectAndExecute(const TPipeMessage& request, TPipeMessage& reply, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    if (!Connect(timeoutMs)) return false;
    const int left = RemainingMs(deadline);
    if (left <= 0) return Fail(ETIMEDOUT);
    return ExecuteConnected(request, reply, left);
}

void TPipeClient::Disconnect()
{
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
}

// ---- server ----

namespace {

// Unsent replies a connection may hold; past this the server stops reading its requests.
constexpr size_t cMaxUnsentReplies = cPipeMaxMessage;
// Back-off while accept fails for want of descriptors or memory.
constexpr int cAcceptBackoffFirstMs = 50;
constexpr int cAcceptBackoffMaxMs = 1000;

bool IsResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// bind(2) gives the socket file the mode 0777 less the umask. The umask is the whole process's,
// so it is changed on a thread of its own that shares no file-system state: the socket is made
// with its mode at once and never changed later through a path someone else could swap.
int BindWithMode(int fd, const sockaddr_un& addr, mode_t mask)
{
    int result = 0;
    std::thread binder([&] {
        if (::unshare(CLONE_FS) == 0) ::umask(mask);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    });
    binder.join();
    return result;
}

}  // namespace

struct TPipeServer::TImpl {
    std::string Name;
    THandler Handler;
    TErrorHandler OnError;
    int IdleMs = cPipeIdleTimeoutMs;
    std::string Path;
    platform::TFd Dir;  // the runtime directory as it was checked
    ino_t Inode = 0;
    dev_t Device = 0;
    int Listen = -1;
    int Wake = -1;
    std::thread Thread;
    std::atomic<bool> Active{false};
    std::atomic<bool> Ended{false};  // the thread stopped on its own, after saying why

    struct TConn {
        int Fd;
        std::string In;
        std::string Out;
        Clock::time_point Deadline;
        bool Closing = false;  // reads no more: what was answered is sent, then it closes
    };

    void Run();
    std::string Serve();  // why it stopped on its own; "" when Stop asked
    bool PauseUnlessStopped(int ms);  // true: Stop asked meanwhile
    void Receive(TConn& c);
    bool Answer(TConn& c);  // true when a request was answered
    bool Send(TConn& c);    // false: the connection failed
    void Report(const std::string& text);
    Clock::time_point IdleDeadline() const { return Clock::now() + std::chrono::milliseconds(IdleMs); }
};

void TPipeServer::TImpl::Report(const std::string& text)
{
    if (!OnError) return;
    try {
        OnError(text);
    } catch (...) {
    }
}

void TPipeServer::TImpl::Receive(TConn& c)
{
    char buf[8192];
    // A peer that keeps sending must not grow the buffer past one whole frame, nor hold the
    // server's only thread: the rest waits for the next poll.
    while (c.In.size() <= 4 + cPipeMaxMessage) {
        const ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.In.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.Closing = true;  // closed or failed: what arrived before is still answered
        return;
    }
}

bool TPipeServer::TImpl::Answer(TConn& c)
{
    bool answered = false;
    while (c.In.size() >= 4 && c.Out.size() < cMaxUnsentReplies) {
        const uint32_t len = GetU32(c.In.data());
        TPipeMessage request, reply;
        if (len > cPipeMaxMessage) {
            c.In.clear();
            c.Closing = true;
            break;
        }
        if (c.In.size() < 4 + static_cast<size_t>(len)) break;
        bool ok = request.Decode(std::string_view(c.In).substr(4, len));
        c.In.erase(0, 4 + static_cast<size_t>(len));
        if (ok) {
            try {
                Handler(request, reply);
            } catch (...) {
                ok = false;
            }
        }
        if (!ok) {
            c.In.clear();
            c.Closing = true;
            break;
        }
        // Only a peer that has read what it was answered earns more time.
        if (c.Out.empty()) c.Deadline = IdleDeadline();
        c.Out += EncodeFrame(reply);
        answered = true;
    }
    return answered;
}

bool TPipeServer::TImpl::Send(TConn& c)
{
    while (!c.Out.empty()) {
        const ssize_t n = ::send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.Out.erase(0, static_cast<size_t>(n));
            c.Deadline = IdleDeadline();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void TPipeServer::TImpl::Run()
{
    std::string why;
    try {
        why = Serve();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (why.empty()) return;  // Stop asked
    // A server that stopped on its own turns new clients away at once instead of leaving them in
    // the backlog until their time-out; it says so once that holds.
    ::close(Listen);
    Listen = -1;
    Ended = true;
    Report("Pipe " + Name + ": the server stops: " + why);
}

bool TPipeServer::TImpl::PauseUnlessStopped(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        uint64_t value = 0;
        if (::read(Wake, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        const int left = RemainingMs(until);
        if (left <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
    }
}

std::string TPipeServer::TImpl::Serve()
{
    std::vector<TConn> conns;
    std::vector<pollfd> fds;
    Clock::time_point acceptPausedUntil{};
    int backoffMs = cAcceptBackoffFirstMs;
    bool shortageReported = false;
    int pollBackoffMs = cAcceptBackoffFirstMs;
    bool pollShortageReported = false;
    // The connections end with the thread, however it ends.
    struct TCloser {
        std::vector<TConn>& Conns;
        ~TCloser()
        {
            for (auto& c : Conns) ::close(c.Fd);
        }
    } closer{conns};
    for (;;) {
        const auto now = Clock::now();
        // A full server leaves new clients waiting in the backlog until an instance is free.
        const bool accepting = conns.size() < cPipeMaxInstances && now >= acceptPausedUntil;
        fds.clear();
        fds.push_back({Wake, POLLIN, 0});
        fds.push_back({Listen, static_cast<short>(accepting ? POLLIN : 0), 0});
        int timeout = -1;
        if (!accepting && conns.size() < cPipeMaxInstances) timeout = RemainingMs(acceptPausedUntil);
        for (const auto& c : conns) {
            const bool reading = !c.Closing && c.Out.size() < cMaxUnsentReplies;
            fds.push_back(
                {c.Fd, static_cast<short>((reading ? POLLIN : 0) | (c.Out.empty() ? 0 : POLLOUT)), 0});
            const int left = RemainingMs(c.Deadline);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == ENOMEM) {
                // The kernel is short of memory for a moment: wait and try again, as accept does.
                if (!pollShortageReported)
                    Report("Pipe " + Name + ": cannot wait for its connections (" + std::strerror(err) +
                           "); the server waits and tries again");
                pollShortageReported = true;
                if (PauseUnlessStopped(pollBackoffMs)) return {};
                pollBackoffMs = std::min(pollBackoffMs * 2, cAcceptBackoffMaxMs);
                continue;
            }
            return std::string("it cannot wait for its connections (") + std::strerror(err) + ")";
        }
        pollBackoffMs = cAcceptBackoffFirstMs;
        pollShortageReported = false;
        if (fds[0].revents) return {};

        std::vector<bool> drop(conns.size(), false);
        for (size_t i = 0; i < conns.size(); ++i) {
            TConn& c = conns[i];
            const short ev = fds[i + 2].revents;
            if (ev & POLLNVAL) {
                drop[i] = true;
                continue;
            }
            if (ev & (POLLIN | POLLHUP | POLLERR)) Receive(c);
            // Answer, send, and answer what waited for room, until neither moves.
            bool sent = true;
            while (sent) {
                const bool answered = Answer(c);
                const size_t before = c.Out.size();
                if (!Send(c)) {
                    drop[i] = true;
                    break;
                }
                sent = answered && c.Out.size() < before;
            }
            if (drop[i]) continue;
            if (c.Closing && c.Out.empty()) drop[i] = true;
            else if (Clock::now() >= c.Deadline) drop[i] = true;
        }
        for (size_t i = conns.size(); i-- > 0;)
            if (drop[i]) {
                ::close(conns[i].Fd);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            }

        if (fds[1].revents & POLLIN) {
            while (conns.size() < cPipeMaxInstances) {
                const int fd = ::accept4(Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    const int err = errno;
                    if (err == EINTR || err == ECONNABORTED) continue;
                    if (IsResourceShortage(err)) {
                        // The client stays in the backlog; try again later instead of spinning.
                        if (!shortageReported)
                            Report("Pipe " + Name + ": cannot accept a connection (" + std::strerror(err) +
                                   "); the server waits and tries again");
                        shortageReported = true;
                        acceptPausedUntil = Clock::now() + std::chrono::milliseconds(backoffMs);
                        backoffMs = std::min(backoffMs * 2, cAcceptBackoffMaxMs);
                    }
                    break;
                }
                backoffMs = cAcceptBackoffFirstMs;
                shortageReported = false;
                if (!PeerAllowed(fd)) {
                    ::close(fd);
                    continue;
                }
                conns.push_back({fd, {}, {}, IdleDeadline()});
            }
        }
    }
}

TPipeServer::TPipeServer(std::string pipeName, THandler handler) : FImpl(std::make_unique<TImpl>())
{
    FImpl->Name = std::move(pipeName);
    FImpl->Handler = std::move(handler);
}

TPipeServer::~TPipeServer()
{
    Stop();
}

void TPipeServer::SetOnError(TErrorHandler onError)
{
    FImpl->OnError = std::move(onError);
}

void TPipeServer::SetIdleTimeoutMs(int ms)
{
    FImpl->IdleMs = ms;
}

bool TPipeServer::Active() const
{
    return FImpl->Active && !FImpl->Ended;
}

void TPipeServer::Start()
{
    TImpl& s = *FImpl;
    if (s.Active) return;
    if (!IsSafeName(s.Name)) Raise(EINVAL, "bad pipe name");
    std::string dir;
    TFd dirFd = OpenRuntimeDir(dir);
    const int d = dirFd.Get();
    const char* name = s.Name.c_str();
    s.Path = dir + "/" + s.Name;
    sockaddr_un addr;
    // Bound and probed through the descriptor of the directory that was checked, not its path,
    // where /proc lets us.
    struct stat st {}, viaProc {};
    const std::string procDir = ProcFdPath(d);
    const bool useProc = ::fstat(d, &st) == 0 && ::stat(procDir.c_str(), &viaProc) == 0 &&
                         st.st_ino == viaProc.st_ino && st.st_dev == viaProc.st_dev;
    if (!(useProc && MakeAddress(procDir + "/" + s.Name, addr)) && !MakeAddress(s.Path, addr))
        Raise(ENAMETOOLONG, s.Path);

    // A socket left by a server that died is replaced; a live one is not.
    if (::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) Raise(EEXIST, s.Path + " exists and is not a socket");
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) Raise(errno, "socket");
        int r;
        do r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (r != 0 && errno == EINTR);
        const int e = r == 0 ? 0 : errno;
        ::close(probe);
        if (e != ECONNREFUSED) Raise(EADDRINUSE, "another server listens on " + s.Path);
        ::unlinkat(d, name, 0);
    }

    TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) Raise(errno, "socket");
    // Mode 0666: access is the directory's and the peer check's business, not the umask's.
    if (int e = BindWithMode(fd.Get(), addr, 0111)) Raise(e, "cannot bind " + s.Path);
    // What now stands under the name must be the socket just made, by us; someone who swapped
    // it already could not have made us change anything.
    if (::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        Raise(EEXIST, s.Path + " was replaced while the pipe was made");
    s.Inode = st.st_ino;
    s.Device = st.st_dev;
    auto unlinkOurs = [&] {
        struct stat now {};
        if (::fstatat(d, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == s.Inode && now.st_dev == s.Device)
            ::unlinkat(d, name, 0);
    };
    if (::listen(fd.Get(), 16) != 0) {
        const int e = errno;
        unlinkOurs();
        Raise(e, "listen");
    }
    s.Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.Wake < 0) {
        const int e = errno;
        unlinkOurs();
        Raise(e, "eventfd");
    }
    s.Listen = fd.Release();
    s.Dir = std::move(dirFd);
    s.Ended = false;
    s.Active = true;
    s.Thread = std::thread([&s] { s.Run(); });
}

void TPipeServer::Stop()
{
    TImpl& s = *FImpl;
    if (!s.Active) return;
    const uint64_t one = 1;
    (void)!::write(s.Wake, &one, sizeof one);
    if (s.Thread.joinable()) s.Thread.join();
    if (s.Listen >= 0) ::close(s.Listen);
    ::close(s.Wake);
    s.Listen = s.Wake = -1;
    // Remove the socket only when it is still ours, not one that a later server put there.
    struct stat st {};
    if (::fstatat(s.Dir.Get(), s.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == s.Inode &&
        st.st_dev == s.Device)
        ::unlinkat(s.Dir.Get(), s.Name.c_str(), 0);
    s.Dir.Reset();
    s.Active = false;
}

std::string PrepareRuntimeDir()
{
    std::string dir;
    OpenRuntimeDir(dir);
    return dir;
}

}  // namespace platform
