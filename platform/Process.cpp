/*
 * Finds processes through /proc, pins one with a pidfd so that its signals and waits reach that
 * process and never a later one given its id, and starts and reaps children with posix_spawn and
 * waitpid. A caller picks pids with ListProcessIds and ProcessExePath, then opens a TProcessHandle
 * to signal and wait on one.
 */
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::vector<int> ListProcessIds()
{
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    // Only all-digit names count: "self" leaves end on a letter and "." parses as 0, so both are
    // skipped.
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && pid > 0 && e->d_name[0] != '\0') pids.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    return pids;
}

std::string ProcessExePath(int pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink adds no NUL and truncates silently, so a result filling the whole buffer may be cut
    // short and counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::string();
    buf.resize(static_cast<size_t>(n));
    return buf;
}

TProcessHandle TProcessHandle::Open(int pid)
{
    TProcessHandle h;
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        h.FFd.Reset(static_cast<int>(fd));
        h.FPid = pid;
    }
    return h;
}

int TProcessHandle::Signal(int sig)
{
    if (!Valid()) return EBADF;
    if (::syscall(SYS_pidfd_send_signal, FFd.Get(), sig, nullptr, 0) != 0) return errno;
    return 0;
}

bool TProcessHandle::WaitExited(int timeoutMs)
{
    if (!Valid()) return true;
    // A pidfd becomes readable once its process has ended; a timeout (0) or any other poll error
    // reads as not yet ended.
    pollfd p{FFd.Get(), POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;  // the bound restarts; callers give short ones
        return r > 0;
    }
}

int SpawnProcess(const std::string& program, const std::vector<std::string>& args, bool newSession)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (int err = posix_spawnattr_init(&attr)) return -err;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be given a disposition; every other signal is reset to default in
    // the child.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return err ? -err : pid;
}

int SignalProcessGroup(int pgid, int sig)
{
    // The pgid must be above 1, because -pgid would otherwise be -1 (every process the caller may
    // signal), 0 (the caller's own group) or a positive single pid.
    if (pgid <= 1) return EINVAL;
    return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

int WaitChild(int pid)
{
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        break;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137; without WUNTRACED no stop is reported, so -ECHILD
    // covers any other status.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -ECHILD;
}

}  // namespace platform
