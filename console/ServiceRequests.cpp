/*
 * Sends the console's requests to the service pipe, each on its own connection, under a time
 * budget. The endpoint is a mutex-guarded global copied once per request. Thread-local counters
 * let a TServiceWaitScope make the requests inside it draw on one TimeoutMs budget, while a
 * request outside any scope gets the whole TimeoutMs.
 */
#include "console/ServiceRequests.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "engine/SysMsg.h"
#include "foundation/SysUtils.h"
#include "platform/LocalPipe.h"
#include "platform/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_endpointLock;
TServiceEndpoint g_endpoint;

// The open scopes of this thread and what their requests have waited so far.
thread_local int t_scopes = 0;
thread_local Clock::duration t_waited{};

int LeftMs(Clock::time_point Deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    // Clamped so an expired deadline passes 0 rather than a negative wait.
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Sends one request on a connection of its own; false after a pipe error, which is logged.
bool Execute(const std::string& Command, const std::string& Level, const char* RequestName)
{
    const TServiceEndpoint ep = ServiceEndpoint();
    const auto start = Clock::now();
    auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(std::max(0, ep.TimeoutMs)));
    // E.g. with TimeoutMs 5000 and 3200 ms already waited in the scope, this request gets 1800 ms;
    // after 6000 ms waited it gets zero.
    if (t_scopes > 0) budget = std::max(budget - t_waited, Clock::duration::zero());
    const auto deadline = start + budget;
    struct TCharge {
        Clock::time_point Start;
        // Charges this request's time to the open scope on every exit, including the throw when
        // Connect fails.
        ~TCharge()
        {
            if (t_scopes > 0) t_waited += Clock::now() - Start;
        }
    } charge{start};

    platform::TPipeClient client(cServicePipeName, ep.Dir);
    if (!client.Connect(LeftMs(deadline))) throw Exception(cCannotConnectService);
    platform::TPipeMessage request, reply;
    request.WriteString("Command", platform::Utf8ToAnsi(Command));
    if (!Level.empty()) request.WriteString("ProtectLevel", platform::Utf8ToAnsi(Level));
    const bool ok = client.ExecuteConnected(request, reply, LeftMs(deadline));
    const int error = client.LastError();
    client.Disconnect();
    // A true result with a nonzero LastError still counts as a failure and is logged.
    if (ok && error == 0) return true;
    WriteSysMsg(std::string("(err) ") + RequestName + " fail ! Error: Code " + std::to_string(error), cLogUser);
    return false;
}

}  // namespace

TServiceEndpoint ServiceEndpoint()
{
    std::lock_guard<std::mutex> g(g_endpointLock);
    return g_endpoint;
}

void SetServiceEndpoint(const TServiceEndpoint& Endpoint)
{
    std::lock_guard<std::mutex> g(g_endpointLock);
    g_endpoint = Endpoint;
}

// Saves the outer scope's used time and starts this one at zero; the destructor restores it, so
// the inner scope's waits are not charged to the outer.
TServiceWaitScope::TServiceWaitScope() : FOuterWaited(std::exchange(t_waited, Clock::duration::zero()))
{
    ++t_scopes;
}

TServiceWaitScope::~TServiceWaitScope()
{
    --t_scopes;
    t_waited = FOuterWaited;
}

void UseRuntimeDir(const std::string& Dir)
{
    // Only Dir changes; the timeouts already set are kept.
    platform::SetRuntimeDir(Dir);
    std::lock_guard<std::mutex> g(g_endpointLock);
    g_endpoint.Dir = Dir;
}

void SendLoadMonitorDirDataFile()
{
    // The result is dropped: a pipe error here is only logged.
    Execute("LoadMonitorDirDataFile", "", "SendLoadMonitorDirDataFile");
}

void SendLoadTarnholdConfig()
{
    Execute("LoadTarnholdConfigFile", "", "SendLoadTarnholdConfig");
}

bool SendProtectLevelChange(uint8_t Level)
{
    // The level goes as decimal text in the ProtectLevel field, e.g. 2 becomes "2".
    return Execute("SetStatus", std::to_string(Level), "SendProtectLevelChange");
}
