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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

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

// Root, our own user and whoever owns the runtime directory (the administrator may hand the
// service's directory to the console's user) may be the other end of a pipe.
bool PeerAllowed(int fd, uid_t dirOwner)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == 0 || cred.uid == ::geteuid() || cred.uid == dirOwner;
}

uid_t DirOwner(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return 0;
    return st.st_uid;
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

// Creates the runtime directory (mode 0700) when missing and refuses one that others could write
// to, where a stranger could put a socket of his own in place of ours.
std::string EnsureRuntimeDir()
{
    const std::string dir = RuntimeDir();
    if (dir.empty()) Raise(ENOENT, "no runtime directory (XDG_RUNTIME_DIR is not set)");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Raise(errno, "cannot create " + dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) Raise(errno, "cannot read " + dir);
    if (!S_ISDIR(st.st_mode)) Raise(ENOTDIR, dir + " is not a directory");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) Raise(EPERM, dir + " is writable by others");
    return dir;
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

TPipeClient::TPipeClient(std::string pipeName) : FPipeName(std::move(pipeName)) {}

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
    const std::string dir = RuntimeDir();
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
    if (!PeerAllowed(FSocket, DirOwner(dir))) return Fail(EACCES);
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

void TPipeClient::Disconnect()
{
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
}

// ---- server ----

struct TPipeServer::TImpl {
    std::string Name;
    THandler Handler;
    std::string Path;
    ino_t Inode = 0;
    dev_t Device = 0;
    uid_t DirOwner = 0;
    int Listen = -1;
    int Wake = -1;
    std::thread Thread;
    std::atomic<bool> Active{false};

    struct TConn {
        int Fd;
        std::string In;
        std::string Out;
        Clock::time_point Deadline;
    };

    void Run();
    bool Serve(TConn& c);  // false: close the connection
};

namespace {
constexpr size_t cMaxConnections = 32;
}

bool TPipeServer::TImpl::Serve(TConn& c)
{
    char buf[8192];
    bool open = true;
    for (;;) {
        const ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.In.append(buf, static_cast<size_t>(n));
            // A peer that keeps sending must not grow the buffer past one whole frame, nor hold
            // the server's only thread: the rest waits for the next poll.
            if (c.In.size() >= 4 && GetU32(c.In.data()) > cPipeMaxMessage) return false;
            if (c.In.size() > 4 + cPipeMaxMessage) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;  // closed or failed: still answer what arrived before
        break;
    }
    while (c.In.size() >= 4) {
        const uint32_t len = GetU32(c.In.data());
        if (len > cPipeMaxMessage) return false;
        if (c.In.size() < 4 + static_cast<size_t>(len)) break;
        TPipeMessage request, reply;
        if (!request.Decode(std::string_view(c.In).substr(4, len))) return false;
        c.In.erase(0, 4 + static_cast<size_t>(len));
        try {
            Handler(request, reply);
        } catch (...) {
            return false;
        }
        c.Out += EncodeFrame(reply);
        c.Deadline = Clock::now() + std::chrono::milliseconds(cPipeIdleTimeoutMs);
    }
    return open;
}

void TPipeServer::TImpl::Run()
{
    std::vector<TConn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({Wake, POLLIN, 0});
        fds.push_back({Listen, POLLIN, 0});
        int timeout = -1;
        for (const auto& c : conns) {
            fds.push_back({c.Fd, static_cast<short>(POLLIN | (c.Out.empty() ? 0 : POLLOUT)), 0});
            const int left = RemainingMs(c.Deadline);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;

        std::vector<bool> drop(conns.size(), false);
        for (size_t i = 0; i < conns.size(); ++i) {
            TConn& c = conns[i];
            const short ev = fds[i + 2].revents;
            if (ev & POLLIN) drop[i] = !Serve(c);
            else if (ev & (POLLERR | POLLHUP | POLLNVAL)) drop[i] = true;
            if (!drop[i] && !c.Out.empty()) {
                const ssize_t n = ::send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
                if (n > 0) c.Out.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop[i] = true;
            }
            if (!drop[i] && Clock::now() >= c.Deadline) drop[i] = true;
        }
        for (size_t i = conns.size(); i-- > 0;)
            if (drop[i]) {
                ::close(conns[i].Fd);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            }

        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (conns.size() >= cMaxConnections || !PeerAllowed(fd, DirOwner)) {
                    ::close(fd);
                    continue;
                }
                conns.push_back({fd, {}, {}, Clock::now() + std::chrono::milliseconds(cPipeIdleTimeoutMs)});
            }
        }
    }
    for (auto& c : conns) ::close(c.Fd);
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

bool TPipeServer::Active() const
{
    return FImpl->Active;
}

void TPipeServer::Start()
{
    TImpl& s = *FImpl;
    if (s.Active) return;
    if (!IsSafeName(s.Name)) Raise(EINVAL, "bad pipe name");
    const std::string dir = EnsureRuntimeDir();
    s.Path = dir + "/" + s.Name;
    sockaddr_un addr;
    if (!MakeAddress(s.Path, addr)) Raise(ENAMETOOLONG, s.Path);

    // A socket left by a server that died is replaced; a live one is not.
    struct stat st {};
    if (::lstat(s.Path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) Raise(EEXIST, s.Path + " exists and is not a socket");
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) Raise(errno, "socket");
        int r;
        do r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (r != 0 && errno == EINTR);
        const int e = r == 0 ? 0 : errno;
        ::close(probe);
        if (e != ECONNREFUSED) Raise(EADDRINUSE, "another server listens on " + s.Path);
        ::unlink(s.Path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Raise(errno, "socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        Raise(e, "cannot bind " + s.Path);
    }
    // Access is the directory's and the peer check's business, not the umask's.
    ::chmod(s.Path.c_str(), 0666);
    if (::lstat(s.Path.c_str(), &st) == 0) {
        s.Inode = st.st_ino;
        s.Device = st.st_dev;
    }
    if (::listen(fd, 16) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(s.Path.c_str());
        Raise(e, "listen");
    }
    s.Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.Wake < 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(s.Path.c_str());
        Raise(e, "eventfd");
    }
    s.Listen = fd;
    s.DirOwner = DirOwner(dir);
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
    ::close(s.Listen);
    ::close(s.Wake);
    s.Listen = s.Wake = -1;
    // Remove the socket only when it is still ours, not one that a later server put there.
    struct stat st {};
    if (::lstat(s.Path.c_str(), &st) == 0 && st.st_ino == s.Inode && st.st_dev == s.Device)
        ::unlink(s.Path.c_str());
    s.Active = false;
}

}  // namespace platform
