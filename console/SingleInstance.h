#pragma once
// One console per user session: the first start holds an flock on a lock file in the runtime
// directory (platform/SingleInstance.h); a second start asks the running console over a local
// socket there to restore and raise its window, then ends.

#include <functional>
#include <memory>

#include "platform/SingleInstance.h"

namespace platform {
class TPipeServer;
}

// The lock file: RuntimeDir + "/" + this + ".lock".
constexpr const char* cInstanceMutexName = "{D2E02E83-4416-4045-9C1E-0CA33E32A93C}";
// The local pipe in the runtime directory on which the running console hears a second start.
constexpr const char* cInstanceWakePipeName = "TRHConsoleWake_D2E02E83-4416-4045-9C1E-0CA33E32A93C";

enum class TInstanceCheck {
    First,      // this process holds the lock
    Second,     // another console runs
    Unguarded,  // no lock could be made: start-up goes on without single-instance protection
};
TInstanceCheck CheckSingleInstance(platform::TInstanceLock& Lock);

// Asks the running console to restore and raise its window. False when no console answered (it
// may still be starting, before its window exists: then nothing is activated).
bool ActivateExistingInstance();

// The running console's side: each request queues Activate on the main thread.
class TInstanceWakeServer {
public:
    explicit TInstanceWakeServer(std::function<void()> Activate);
    ~TInstanceWakeServer();
    // Raises std::system_error when the socket cannot be made.
    void Start();
    void Stop();

private:
    std::function<void()> FActivate;
    std::unique_ptr<platform::TPipeServer> FServer;
};
