#pragma once
// The console's three requests to the protection service over the service pipe (service mode).
// Each raises Exception "無法連接防護控制器" when no connection can be made.

#include <cstdint>

constexpr const char* cCannotConnectService = "無法連接防護控制器";

void SendLoadMonitorDirDataFile();
void SendLoadTarnholdConfig();
// True when the request went through; false when the pipe reported an error after connecting.
bool SendProtectLevelChange(uint8_t Level);
