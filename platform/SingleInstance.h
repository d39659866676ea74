#pragma once
// One program instance per user: an flock on a lock file in the runtime directory. The kernel
// drops the lock when the process ends, however it ends, so a crashed instance never blocks the
// next start.

#include <string>

namespace platform {

class TInstanceLock {
public:
    enum TResult {
        Acquired,      // this process is the one instance
        HeldElsewhere, // another process holds the lock
        Unavailable,   // no lock could be made (no runtime directory, ...): no single-instance guard
    };

    TInstanceLock() = default;
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // Takes the lock on Path without waiting. Error (when given) receives the errno of Unavailable.
    TResult Acquire(const std::string& Path, int* Error = nullptr);
    void Release();
    bool Held() const { return FFd >= 0; }

private:
    int FFd = -1;
};

}  // namespace platform
