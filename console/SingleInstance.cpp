/*
 * Keeps one console per session. CheckSingleInstance takes a file lock in the runtime directory. A
 * second start calls ActivateExistingInstance, which sends an "Activate" request over the local
 * pipe. The running console's TInstanceWakeServer hears that request on its pipe thread and queues
 * the activation onto the main thread. A failure to lock never stops start-up: it only yields
 * Unguarded.
 */
#include "console/SingleInstance.h"

#include <exception>

#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/LocalPipe.h"

namespace {

constexpr const char* cActivateCommand = "Activate";
// The running console answers at once from its pipe thread; a console that is busy starting
// does not listen yet and is not waited for.
constexpr int cActivateConnectMs = 2000;
// How long a connected client waits for the running console's answer.
constexpr int cActivateReplyMs = 3000;

}  // namespace

// A directory that cannot be prepared, or a lock that cannot be made, is logged and answered with
// Unguarded.
TInstanceCheck CheckSingleInstance(platform::TInstanceLock& Lock)
{
    std::string dir;
    try {
        dir = platform::PrepareRuntimeDir();
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)No single-instance lock: ") + e.what());
        return TInstanceCheck::Unguarded;
    }
    int error = 0;
    switch (Lock.Acquire(dir + "/" + cInstanceMutexName + ".lock", &error)) {
    case platform::TInstanceLock::Acquired: return TInstanceCheck::First;
    case platform::TInstanceLock::HeldElsewhere: return TInstanceCheck::Second;
    case platform::TInstanceLock::Unavailable: break;
    }
    DebugOutput("(err)No single-instance lock in " + dir + ": " + std::to_string(error));
    return TInstanceCheck::Unguarded;
}

bool ActivateExistingInstance()
{
    platform::TPipeClient client(cInstanceWakePipeName);
    if (!client.Connect(cActivateConnectMs)) return false;
    platform::TPipeMessage request, reply;
    request.WriteString("Command", cActivateCommand);
    // Only success counts: the reply is never read, and the connection is closed either way.
    const bool ok = client.ExecuteConnected(request, reply, cActivateReplyMs);
    client.Disconnect();
    return ok;
}

TInstanceWakeServer::TInstanceWakeServer(std::function<void()> Activate) : FActivate(std::move(Activate)) {}

TInstanceWakeServer::~TInstanceWakeServer()
{
    Stop();
}

void TInstanceWakeServer::Start()
{
    FServer = std::make_unique<platform::TPipeServer>(
        cInstanceWakePipeName, [this](const platform::TPipeMessage& request, platform::TPipeMessage&) {
            // Runs on the pipe server's thread, so FActivate is queued rather than called here;
            // other commands are ignored and the reply stays empty.
            if (request.ReadString("Command") == cActivateCommand) MainThread::Queue(FActivate);
        });
    FServer->Start();
}

// The destructor calls this too: the handler captures this, so the server goes first. A second
// call does nothing.
void TInstanceWakeServer::Stop()
{
    if (FServer) FServer->Stop();
    FServer.reset();
}
