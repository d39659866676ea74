#pragma once
// A stand-in for the protection service, which is not part of this system: it listens on the
// service pipe in a directory of the test's, records every request's bytes, and answers as a test
// asks; it sends requests to the console pipe as the service's engine does, and holds the
// change-log lock, also from a child process that a test can kill.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileLock.h"
#include "platform/LocalPipe.h"
#include "support/TestSupport.h"

// Points the process's runtime directory (console pipe, single-instance lock) and the service's
// directory (no service there) at directories of its own for as long as it lives.
class TTestRuntimeDir {
public:
    TTestRuntimeDir();
    ~TTestRuntimeDir();
    const std::string& Path() const { return FPath; }

private:
    testsupport::TempDir FTemp;
    std::string FPath;
};

class TFakeService {
public:
    enum class TMode {
        Reply,      // an empty reply
        Silent,     // reads the request, never answers, keeps the connection open
        CloseEarly, // reads the request and closes
        Oversized,  // announces a reply larger than any pipe message may be
        Malformed,  // a reply whose body is no message
        Late,       // an empty reply after SetDelayMs, one connection after the other
    };
    struct TRequest {
        std::string Frame;  // the bytes as received, length prefix included
        platform::TPipeMessage Message;
        bool Decoded = false;
    };

    // A service directory of its own, mode 0700 (the pipe, the change-log lock); not listening yet.
    TFakeService();
    ~TFakeService();
    const std::string& Dir() const { return FDir; }

    void Listen();
    void Stop();
    void SetMode(TMode Mode) { FMode = Mode; }
    void SetDelayMs(int Ms) { FDelayMs = Ms; }
    // At that many replies the service goes away: its pipe is gone before the last reply is
    // sent, so a client's next request finds nothing.
    void VanishAfter(size_t Replies) { FVanishAfter = Replies; }
    std::vector<TRequest> Requests() const;
    size_t Connections() const { return FConnections; }
    bool WaitForRequests(size_t Count, int TimeoutMs) const;

    // The change-log lock, held by this process (another open file than the console's).
    bool HoldLogLock();
    void ReleaseLogLock();
    // The lock held by a child process that sleeps until it is killed; its pid, or -1.
    pid_t HoldLogLockInChild();

    // One request to the console pipe as the service's engine sends it; true when answered.
    static bool SendToConsole(const std::string& Command, const std::string& Msg);

private:
    void Run();
    void Serve(int Fd);
    void Reply(int Fd);
    void Vanish();

    testsupport::TempDir FTemp;
    std::string FDir;
    int FListen = -1;
    int FWake[2] = {-1, -1};
    std::thread FThread;
    std::atomic<TMode> FMode{TMode::Reply};
    std::atomic<size_t> FConnections{0};
    std::atomic<int> FDelayMs{0};
    std::atomic<size_t> FVanishAfter{0};  // 0: never
    size_t FReplies = 0;                  // service thread only
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<TRequest> FRequests;
    platform::TSharedFileLock FLogLock;
};
