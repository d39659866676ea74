#include "console/ServiceRequests.h"

#include <mutex>

#include "engine/SysMsg.h"
#include "foundation/SysUtils.h"
#include "platform/LocalPipe.h"
#include "platform/Text.h"

namespace {

std::mutex g_endpointLock;
TServiceEndpoint g_endpoint;

// Sends one request on a connection of its own; false after a pipe error, which is logged.
bool Execute(const std::string& Command, const std::string& Level, const char* RequestName)
{
    const TServiceEndpoint ep = ServiceEndpoint();
    platform::TPipeClient client(cServicePipeName, ep.Dir);
    if (!client.Connect(ep.ConnectTimeoutMs)) throw Exception(cCannotConnectService);
    platform::TPipeMessage request, reply;
    request.WriteString("Command", platform::Utf8ToAnsi(Command));
    if (!Level.empty()) request.WriteString("ProtectLevel", platform::Utf8ToAnsi(Level));
    const bool ok = client.ExecuteConnected(request, reply, ep.ReplyTimeoutMs);
    const int error = client.LastError();
    client.Disconnect();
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

void SendLoadMonitorDirDataFile()
{
    Execute("LoadMonitorDirDataFile", "", "SendLoadMonitorDirDataFile");
}

void SendLoadTarnholdConfig()
{
    Execute("LoadTarnholdConfigFile", "", "SendLoadTarnholdConfig");
}

bool SendProtectLevelChange(uint8_t Level)
{
    return Execute("SetStatus", std::to_string(Level), "SendProtectLevelChange");
}
