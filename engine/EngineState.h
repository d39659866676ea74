#pragma once
// The engine's shared state. The console sets it up at start and owns the objects behind the
// pointers; the engine only uses them. What worker threads read while the main thread may change
// it is atomic; the rest is set once at start, before any worker runs.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TcpTable.h"

enum TProtectLevel : uint8_t;
class TTarnholdConfig;
class TMonitorItems;
class TMonitorLog;

// A window that the engine can send messages to (engine/SysMsg.h); 0 is none.
using TWindowHandle = uintptr_t;

// Reads the TCP connection table; false when it cannot.
using TGetTcpTableFunc = bool (*)(std::vector<platform::TcpRow>& Rows);

extern std::atomic<TProtectLevel> g_ProtectLevel;
extern std::string g_ExePath;            // program directory with a trailing '/'
extern std::string g_ConfigFile;         // g_ExePath + "Tarnhold.cfg"
extern std::string g_MonitorDataFile;    // g_ExePath + "MonitorData.dat"
extern std::string g_MonitorLogFile;     // g_ExePath + "Monitor.log"
extern TTarnholdConfig* g_Config;
extern TMonitorItems* g_MonitorItems;
extern TMonitorLog* g_MonitorLog;
extern std::atomic<TWindowHandle> g_MainHandle;
// A change that the filter did not ignore was captured since the last alert mail.
extern std::atomic<bool> g_HasNewAlert;
// The TCP table reader that the change capture hands to GetRemoteIPs; bound at start.
extern std::atomic<TGetTcpTableFunc> g_GetExtendedTcpTable;
// Lines of a level up to this one are passed on to the console.
extern std::atomic<uint8_t> g_LogLevel;
// Log lines for the console go over the console pipe instead of to the main window.
extern std::atomic<bool> g_LogToPipe;
