#pragma once
// Processes: finding them by their executable, ending them through a pidfd, starting programs
// without a shell.

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// The ids of all processes that /proc lists.
std::vector<int> ListProcessIds();
// The executable of a process as /proc/PID/exe names it ("" when it cannot be read, e.g. a
// zombie or a process of another user without the right to look).
std::string ProcessExePath(int pid);

// A process held by a pidfd, so that a signal never reaches another process that got its id.
class TProcessHandle {
public:
    // An invalid handle when the process is gone or cannot be opened.
    static TProcessHandle Open(int pid);
    bool Valid() const { return FFd.Get() >= 0; }
    int Pid() const { return FPid; }
    // 0, or the errno of the failure.
    int Signal(int sig);
    // Whether the process has ended within timeoutMs (0: just look).
    bool WaitExited(int timeoutMs);

private:
    TFd FFd;
    int FPid = -1;
};

// Starts Program (an absolute path) with Args (argv[0] is Program), no shell, with the default
// signal handling and an empty signal mask; with newSession in a session of its own.
// The child's pid, or -errno when it could not be started (the program missing or not executable).
int SpawnProcess(const std::string& program, const std::vector<std::string>& args, bool newSession);
// Sends sig to every process of the group pgid (a child started in a session of its own leads
// one): 0, or the errno.
int SignalProcessGroup(int pgid, int sig);
// Waits for a child started by SpawnProcess: its exit code, 128 + the signal that ended it, or
// -errno.
int WaitChild(int pid);

}  // namespace platform
