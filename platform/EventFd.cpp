/*
 * TEventFd wraps a non-blocking eventfd counter: Signal adds 1 and Drain reads the counter and
 * resets it, so a poll loop on the descriptor wakes. ForwardTerminationSignals makes SIGTERM and
 * SIGINT write 1 to a given descriptor and record which signal came.
 */
#include "platform/EventFd.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

TEventFd::TEventFd() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (FFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TEventFd::~TEventFd()
{
    ::close(FFd);
}

void TEventFd::Signal()
{
    const uint64_t one = 1;
    const int saved = errno;
    // A full counter (never in practice) is still readable, which is all that matters.
    [[maybe_unused]] const ssize_t n = ::write(FFd, &one, sizeof one);
    errno = saved;
}

bool TEventFd::Drain()
{
    uint64_t v = 0;
    // A read takes the whole counter and resets it to 0, and an empty counter fails with EAGAIN.
    // For example, three Signal calls followed by Drain give true, and a second Drain gives false.
    return ::read(FFd, &v, sizeof v) == static_cast<ssize_t>(sizeof v) && v != 0;
}

namespace {

std::atomic<int> g_signalFd{-1};
std::atomic<int> g_lastSignal{0};

void OnTerminationSignal(int sig)
{
    // Recorded before the descriptor check, so LastTerminationSignal reports the signal even when
    // Fd is negative.
    g_lastSignal = sig;
    const int fd = g_signalFd.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

void ForwardTerminationSignals(int Fd)
{
    g_signalFd = Fd;
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume rather than fail with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

int LastTerminationSignal()
{
    return g_lastSignal.load();
}

}  // namespace platform
