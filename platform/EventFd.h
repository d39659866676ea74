#pragma once
// A wake-up descriptor for an event loop: any thread (or a signal handler) signals it, the loop
// sees it readable and drains it.

namespace platform {

class TEventFd {
public:
    TEventFd();   // raises std::system_error when no descriptor can be made
    ~TEventFd();
    TEventFd(const TEventFd&) = delete;
    TEventFd& operator=(const TEventFd&) = delete;

    int Fd() const { return FFd; }
    // Async-signal-safe.
    void Signal();
    // Clears the readable state; true when it was signalled.
    bool Drain();

private:
    int FFd;
};

// SIGTERM and SIGINT signal Fd instead of ending the process; the loop then ends the program
// as a confirmed close would. Fd must stay open for the rest of the process.
void ForwardTerminationSignals(int Fd);
// The signal that arrived last (0 none): for the one line the program writes about it.
int LastTerminationSignal();

}  // namespace platform
