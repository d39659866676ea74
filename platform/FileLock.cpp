/*
 * Opens a lock file inside a directory that must belong to root or the effective user and must not
 * be writable by group or others, then takes an exclusive flock on it by polling. Open must
 * succeed before Acquire, which otherwise fails with EBADF. FHeld records whether this object
 * holds the lock, so a repeated Acquire returns at once, and Release or Close clears it. Errors
 * come back as errno values through the optional Error pointer.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/UniqueFd.h"

namespace platform {

namespace {

// Rejects any name that could point outside Dir or at the directory itself: empty, ".", "..", any
// slash, or an embedded NUL.
bool SafeName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

}  // namespace

TSharedFileLock::~TSharedFileLock()
{
    Close();
}

bool TSharedFileLock::Open(const std::string& Dir, const std::string& Name, int* Error)
{
    Close();
    auto fail = [Error](int e) {
        if (Error) *Error = e;
        return false;
    };
    if (Dir.empty() || !SafeName(Name)) return fail(EINVAL);
    // An existing Dir is accepted here; its owner and mode are checked only after it is opened.
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    TFd dir(::open(Dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as ENOTDIR.
    if (dir.Get() < 0) return fail(errno == ELOOP ? ENOTDIR : errno);
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) return fail(errno);
    // Whoever may write to the directory could put a file of his own in place of ours and hold it.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(EPERM);
    const int fd = ::openat(dir.Get(), Name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    // A link in the file's place gives ELOOP, reported as EPERM, as a non-regular file is below.
    if (fd < 0) return fail(errno == ELOOP ? EPERM : errno);
    const int e = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EPERM);
    if (e != 0) {
        ::close(fd);
        return fail(e);
    }
    FFd = fd;
    if (Error) *Error = 0;
    return true;
}

void TSharedFileLock::Close()
{
    if (FFd < 0) return;
    ::close(FFd);  // drops a lock still held
    FFd = -1;
    FHeld = false;
}

bool TSharedFileLock::Acquire(int TimeoutMs, int* Error)
{
    if (FFd < 0) {
        if (Error) *Error = EBADF;
        return false;
    }
    if (FHeld) return true;
    using Clock = std::chrono::steady_clock;
    // A negative TimeoutMs counts as 0: one try, then ETIMEDOUT if the lock is busy.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, TimeoutMs));
    // flock has no time-out of its own; the other side holds the lock only while it writes.
    for (int pause = 1;; pause = std::min(pause * 2, 20)) {
        if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
            FHeld = true;
            if (Error) *Error = 0;
            return true;
        }
        // A retry after EINTR neither sleeps nor checks the deadline.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            if (Error) *Error = errno;
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            if (Error) *Error = ETIMEDOUT;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Pauses run 1, 2, 4, 8, 16, then 20 ms. The extra millisecond covers what duration_cast
        // truncates, so the last sleep reaches the deadline and the next failed try times out.
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(pause), left + std::chrono::milliseconds(1)));
    }
}

void TSharedFileLock::Release()
{
    if (FFd < 0 || !FHeld) return;
    ::flock(FFd, LOCK_UN);
    FHeld = false;
}

}  // namespace platform
