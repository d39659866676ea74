#include "engine/EngineState.h"

#include "engine/TarnholdConfig.h"

std::atomic<TProtectLevel> g_ProtectLevel{plNone};
std::string g_ExePath;
std::string g_ConfigFile;
std::string g_MonitorDataFile;
std::string g_MonitorLogFile;
TTarnholdConfig* g_Config = nullptr;
TMonitorItems* g_MonitorItems = nullptr;
TMonitorLog* g_MonitorLog = nullptr;
std::atomic<TWindowHandle> g_MainHandle{0};
std::atomic<bool> g_HasNewAlert{false};
// Constant-initialised, so it is bound before any other start-up code can ask for it.
std::atomic<TGetTcpTableFunc> g_GetExtendedTcpTable{&platform::ReadTcpTable};
std::atomic<uint8_t> g_LogLevel{1};
std::atomic<bool> g_LogToPipe{false};

namespace {

// At program end: unbinds the table reader and releases the path strings. The console's objects
// are not touched.
struct TEngineStateFinalization {
    ~TEngineStateFinalization()
    {
        g_GetExtendedTcpTable = nullptr;
        g_ExePath.clear();
        g_ConfigFile.clear();
        g_MonitorDataFile.clear();
        g_MonitorLogFile.clear();
    }
} g_finalization;

}  // namespace
