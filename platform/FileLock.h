#pragma once
// A lock shared with another program: an flock on a file that both open. The kernel drops the
// lock when its holder ends, however it ends, so a crashed holder never blocks the other side.

#include <string>

namespace platform {

class TSharedFileLock {
public:
    TSharedFileLock() = default;
    ~TSharedFileLock();
    TSharedFileLock(const TSharedFileLock&) = delete;
    TSharedFileLock& operator=(const TSharedFileLock&) = delete;

    // Opens Dir/Name, creating the file (0600) and the directory (0700) when missing. Only a
    // directory of root's or our own user's that no one else may write to is used, and the file
    // must be a regular file there. False with Error (an errno value) when it cannot be opened.
    bool Open(const std::string& Dir, const std::string& Name, int* Error = nullptr);
    bool IsOpen() const { return FFd >= 0; }
    void Close();

    // Waits up to TimeoutMs for the lock. False with Error ETIMEDOUT when the other side kept it,
    // or another errno value when it cannot be taken.
    bool Acquire(int TimeoutMs, int* Error = nullptr);
    void Release();
    bool Held() const { return FHeld; }

private:
    int FFd = -1;
    bool FHeld = false;
};

}  // namespace platform
