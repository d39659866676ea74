/*
 * Owns one file descriptor and closes it when the owner is destroyed, reset or assigned another. A
 * move hands the descriptor over and leaves the source at -1. Copying is deleted, so two owners
 * never close the same descriptor.
 */
#pragma once
// A file descriptor that is closed when its owner goes.

#include <unistd.h>

namespace platform {

class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    TFd(TFd&& other) noexcept : FFd(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            FFd = other.Release();
        }
        return *this;
    }
    int Get() const { return FFd; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd = -1;
};

}  // namespace platform
