/*
 * Holds an exclusive, non-blocking flock on an open lock file for as long as the descriptor stays
 * open; Acquire first drops any lock held before, and Release or the destructor closes it.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

TInstanceLock::~TInstanceLock()
{
    Release();
}

TInstanceLock::TResult TInstanceLock::Acquire(const std::string& Path, int* Error)
{
    Release();
    if (Error) *Error = 0;
    // O_NOFOLLOW makes a link at Path fail as Unavailable instead of locking the link's target.
    const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (Error) *Error = errno;
        return Unavailable;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return HeldElsewhere;
        if (Error) *Error = e;
        return Unavailable;
    }
    FFd = fd;
    return Acquired;
}

void TInstanceLock::Release()
{
    if (FFd < 0) return;
    ::close(FFd);
    FFd = -1;
}

}  // namespace platform
