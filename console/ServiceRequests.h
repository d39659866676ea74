#pragma once
// Service mode: the console's three requests to the protection service over the service pipe,
// and where the service's pipe and change-log lock live. The protection service itself is a
// separate program, not part of this system; it serves the service pipe as root, so both live in
// /run/tarnhold whoever runs the console.
//
// One connection per request. No connection (no service, every instance busy for the time left,
// or a peer that is neither root nor our own user): Exception "無法連接防護控制器".
// A pipe error after connecting (the service closes early, does not answer within the time left,
// or answers with a reply too large or malformed) is logged as the request's
// "(err) ... fail ! Error: Code %d" line with the errno value, and the request counts as sent.
//
// One command, or one tick, waits for the service at most TimeoutMs in all: the requests made
// while a TServiceWaitScope lives share that time, connects and replies together. A request that
// finds the time used up is still written when the pipe takes it at once (the service may yet
// carry it out), and its reply is not waited for (ETIMEDOUT).

#include <chrono>
#include <cstdint>
#include <string>

constexpr const char* cCannotConnectService = "無法連接防護控制器";
constexpr const char* cServicePipeName = "TRHServicePipe_F9CEF195-EBC7-4050-B1E4-E8C04339E9AC";
// The change-log lock: a file of this name beside the service pipe, flocked by whoever writes or
// reads "Monitor.log".
constexpr const char* cLogLockName = "TRHSemaphore_D307846B-2F7E-435B-A5F5-EC2498E48E9C";

struct TServiceEndpoint {
    std::string Dir = "/run/tarnhold";  // the service pipe and the change-log lock
    // The whole wait of one request, or of the requests of one scope together.
    int TimeoutMs = 5000;
    // LoadMonitorLogFile waits this long for the service to release the change-log lock.
    int LogLockWaitMs = 5000;
};

TServiceEndpoint ServiceEndpoint();
// Tests point the console at a fake service.
void SetServiceEndpoint(const TServiceEndpoint& Endpoint);

// Main thread. A scope opened inside another (a command run from the loop of a box that an
// operation shows) has its own time; the outer one's goes on after it.
class TServiceWaitScope {
public:
    TServiceWaitScope();
    ~TServiceWaitScope();
    TServiceWaitScope(const TServiceWaitScope&) = delete;
    TServiceWaitScope& operator=(const TServiceWaitScope&) = delete;

private:
    std::chrono::steady_clock::duration FOuterWaited;
};

// A runtime directory given to the program (TARNHOLD_RUNTIME_DIR, every test's isolated run):
// the console's own pipe, wake-up socket and lock, the service pipe and the change-log lock all
// live there.
void UseRuntimeDir(const std::string& Dir);

void SendLoadMonitorDirDataFile();
void SendLoadTarnholdConfig();
// True when the request went through; false when the pipe reported an error after connecting.
bool SendProtectLevelChange(uint8_t Level);
