#include "console/ServiceRequests.h"

#include "foundation/SysUtils.h"

// The service pipe's client belongs to service mode; until it is built no service can be reached.

void SendLoadMonitorDirDataFile()
{
    throw Exception(cCannotConnectService);
}

void SendLoadTarnholdConfig()
{
    throw Exception(cCannotConnectService);
}

bool SendProtectLevelChange(uint8_t Level)
{
    (void)Level;
    throw Exception(cCannotConnectService);
}
