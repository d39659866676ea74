#pragma once
// The engine's shared objects set up as the console does for one run of a benchmark, and the
// globals put back when the run ends.

#include <memory>
#include <mutex>
#include <string>

#include "engine/ChangeCapture.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/DebugLog.h"
#include "foundation/SyncObjs.h"

namespace bench {

class TBenchEngine {
public:
    // Backup and quarantine below Base. With OnMessage, a window that gets the system messages is
    // the main handle; without, there is none.
    TBenchEngine(const std::string& Base, const char* SystemID, TProtectLevel Level, TWndMethod OnMessage = {})
        : Config(std::make_unique<TTarnholdConfig>()), Items(std::make_unique<TMonitorItems>()),
          Log(std::make_unique<TMonitorLog>()), FTcpTable(g_GetExtendedTcpTable.load())
    {
        Config->SetSystemID(SystemID);
        Config->SetBackupPath(Base + "/backup");
        Config->SetQuarantinePath(Base + "/quarantine");
        g_Config = Config.get();
        g_MonitorItems = Items.get();
        g_MonitorLog = Log.get();
        if (OnMessage) {
            FWindow = AllocateWindow(std::move(OnMessage));
            g_MainHandle = FWindow;
        }
        g_ProtectLevel = Level;
    }

    ~TBenchEngine()
    {
        // The items stop their watchers and wait for their passes while the globals still stand.
        Items.reset();
        g_MonitorItems = nullptr;
        g_MonitorLog = nullptr;
        g_Config = nullptr;
        g_ProtectLevel = plNone;
        g_GetExtendedTcpTable = FTcpTable;
        if (FWindow) {
            g_MainHandle = 0;
            DeallocateWindow(FWindow);
        }
        SetDebugOutputSink(nullptr);
    }

    TBenchEngine(const TBenchEngine&) = delete;
    TBenchEngine& operator=(const TBenchEngine&) = delete;

    // The one protected directory of a run, "web", checked for watching.
    TMonitorItem* AddItem(const std::string& Path)
    {
        auto* mi = static_cast<TMonitorItem*>(Items->Add());
        mi->SetWatchName("web");
        mi->SetWatchPath(Path);
        mi->SetIsWatching(true);
        return mi;
    }

    // The item's watchers started with the capture's handlers under ChangeLock, no ignore filter.
    void StartCapture(TMonitorItem* Item)
    {
        Item->StartMonitor(
            [this](TDirMonitor* s, TAction a, const std::string& n) { OnFileChange(s, a, n, ChangeLock, nullptr); },
            [this](TDirMonitor* s, TAction a, const std::string& n) { OnDirChange(s, a, n, ChangeLock, nullptr); });
    }

    // The work of one reaction-timer tick: every item's pass, under the change lock.
    void ProcessAll()
    {
        std::lock_guard<TCriticalSection> g(ChangeLock);
        Items->ProcessAll();
    }

    std::unique_ptr<TTarnholdConfig> Config;
    std::unique_ptr<TMonitorItems> Items;
    std::unique_ptr<TMonitorLog> Log;
    TCriticalSection ChangeLock;

private:
    TWindowHandle FWindow = 0;
    TGetTcpTableFunc FTcpTable;  // put back at the end: a run may replace the reader
};

}  // namespace bench
