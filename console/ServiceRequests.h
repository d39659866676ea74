#pragma once
// Service mode: the console's three requests to the protection service over the service pipe,
// and where the service's pipe and change-log lock live. The protection service itself is a
// separate program, not part of this system; it serves the service pipe as root, so both live in
// /run/tarnhold whoever runs the console.
//
// One connection per request. No connection (no service, every instance busy for the connect
// time-out, or a peer that is neither root nor our own user): Exception "無法連接防護控制器".
// A pipe error after connecting (the service closes early, never answers within the reply
// time-out, or answers with a reply too large or malformed) is logged as the request's
// "(err) ... fail ! Error: Code %d" line with the errno value, and the request counts as sent.

#include <cstdint>
#include <string>

constexpr const char* cCannotConnectService = "無法連接防護控制器";
constexpr const char* cServicePipeName = "TRHServicePipe_F9CEF195-EBC7-4050-B1E4-E8C04339E9AC";
// The change-log lock: a file of this name beside the service pipe, flocked by whoever writes or
// reads "Monitor.log".
constexpr const char* cLogLockName = "TRHSemaphore_D307846B-2F7E-435B-A5F5-EC2498E48E9C";

struct TServiceEndpoint {
    std::string Dir = "/run/tarnhold";  // the service pipe and the change-log lock
    int ConnectTimeoutMs = 5000;
    // A service that has not answered by then is reported as a pipe error (ETIMEDOUT).
    int ReplyTimeoutMs = 5000;
    // LoadMonitorLogFile waits this long for the service to release the change-log lock.
    int LogLockWaitMs = 5000;
};

TServiceEndpoint ServiceEndpoint();
// Tests point the console at a fake service.
void SetServiceEndpoint(const TServiceEndpoint& Endpoint);

void SendLoadMonitorDirDataFile();
void SendLoadTarnholdConfig();
// True when the request went through; false when the pipe reported an error after connecting.
bool SendProtectLevelChange(uint8_t Level);
