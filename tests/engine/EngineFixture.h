/*
 * Builds the engine's global objects for one test and tears them down again. A config sends backup
 * and quarantine paths into a temporary directory, and a fresh item list and log are published
 * through the g_ globals. A window turns WM_SYSMSG messages into UserLines, and a debug-output
 * sink collects every line under a lock. Tests add items with AddItem and then inspect UserLines
 * or DebugLines. The destructor releases things in reverse, so items stop before the globals they
 * rely on are cleared.
 */
#pragma once
// Sets up the engine's shared objects as the console does, and records what reaches the
// system-message page (level 1) and the debugger output (every line).

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/DebugLog.h"
#include "support/TestSupport.h"

class EngineFixture {
public:
    static constexpr const char* cSystemID = "{D1A2B3C4-0000-4000-8000-00000000ABCD}";

    EngineFixture()
    {
        Config = std::make_unique<TTarnholdConfig>();
        Config->SetSystemID(cSystemID);
        Config->SetBackupPath(Dir / "backup");
        Config->SetQuarantinePath(Dir / "quarantine");
        // No retries by default; the soak fixture raises this to 3 after construction.
        Config->SetErrorRetry(0);
        Items = std::make_unique<TMonitorItems>();
        Log = std::make_unique<TMonitorLog>();
        // Globals are set only after the objects exist, because engine code reaches them through
        // these pointers.
        g_Config = Config.get();
        g_MonitorItems = Items.get();
        g_MonitorLog = Log.get();
        g_ProtectLevel = plLog;
        g_HasNewAlert = false;
        // The handler reads the message text through LParam and copies it, so the string stays
        // after the message is gone.
        Window = AllocateWindow([this](uint32_t Msg, uintptr_t, intptr_t LParam) {
            if (Msg == WM_SYSMSG) UserLines.push_back(reinterpret_cast<const TSysMsgData*>(LParam)->Text);
        });
        g_MainHandle = Window;
        // The sink and DebugLines share FDebugLock, so lines can arrive while a test reads them.
        SetDebugOutputSink([this](const std::string& s) {
            std::lock_guard<std::mutex> g(FDebugLock);
            FDebugLines.push_back(s);
        });
    }

    ~EngineFixture()
    {
        Items.reset();  // stops watchers and joins passes while the globals still stand
        // Cleared after Items.reset(), once no pass can ask the factory for another.
        SetPassFactory(nullptr);
        g_MonitorItems = nullptr;
        g_MonitorLog = nullptr;
        g_Config = nullptr;
        g_ProtectLevel = plNone;
        g_MainHandle = 0;
        // The window callback and the sink capture this, so both are removed before the fixture's
        // vectors are destroyed.
        DeallocateWindow(Window);
        SetDebugOutputSink(nullptr);
        ResetClock();
    }

    TMonitorItem* AddItem(const std::string& Name, const std::string& Path, bool Watching = true)
    {
        // Add returns the base item type, so the new entry is cast to TMonitorItem before its
        // watch fields are set.
        auto* mi = static_cast<TMonitorItem*>(Items->Add());
        mi->SetWatchName(Name);
        mi->SetWatchPath(Path);
        mi->SetIsWatching(Watching);
        return mi;
    }

    bool HasUserLine(const std::string& Text) const
    {
        return std::find(UserLines.begin(), UserLines.end(), Text) != UserLines.end();
    }
    bool HasUserLineContaining(const std::string& Part) const
    {
        return std::any_of(UserLines.begin(), UserLines.end(),
                           [&](const std::string& l) { return l.find(Part) != std::string::npos; });
    }
    // Returns a copy taken under the lock, so callers can iterate it while the sink keeps
    // appending.
    std::vector<std::string> DebugLines()
    {
        std::lock_guard<std::mutex> g(FDebugLock);
        return FDebugLines;
    }

    // Declared first, so it exists before the constructor builds paths from it and is destroyed
    // after every object that uses those paths.
    testsupport::TempDir Dir;
    std::unique_ptr<TTarnholdConfig> Config;
    std::unique_ptr<TMonitorItems> Items;
    std::unique_ptr<TMonitorLog> Log;
    std::vector<std::string> UserLines;
    TWindowHandle Window = 0;

private:
    std::mutex FDebugLock;
    std::vector<std::string> FDebugLines;
};
