#pragma once
// Plays the console's part without a window: it loads or sets a configuration and a list of
// protected directories, starts the watchers with the console's ignore filters and change lock,
// serves the main-thread queue and calls ProcessAll at a reaction interval.
//
// The interval is the harness's own (ReactIntervalMs, short so the tests stay fast), not the
// configuration's ReactTime: ProcessAll behaves the same whatever the pace of its ticks.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "console/IgnoreFilters.h"
#include "engine/ChangeCapture.h"
#include "engine/StatusSweep.h"
#include "foundation/SyncObjs.h"

class ProtectionHarness : public EngineFixture {
public:
    ProtectionHarness();
    ~ProtectionHarness();

    // The console's files: the configuration and the protected-directory list.
    void LoadConfiguration(const std::string& FileName);
    void LoadProtectedDirs(const std::string& FileName);

    // Monitoring (plLog) or protecting (plReverse): every watched item's watchers are started.
    void Start(TProtectLevel Level);
    // As the console stops: each item's passes given up to a second, events set, pending and
    // reversing lists emptied, then its watchers off.
    void Stop();

    // One reaction tick: ProcessAll under the change lock.
    void Tick();
    // Serves the queue for ReactIntervalMs, then ticks, until Done holds or TimeoutMs has passed.
    bool RunUntil(const std::function<bool()>& Done, int TimeoutMs = 20000);
    // Runs until every watched item has nothing pending and no pass under way for QuietTicks
    // ticks in a row (the marker of a protecting pass has come back by then).
    bool RunUntilIdle(int TimeoutMs = 20000, int QuietTicks = 3);
    bool Idle();
    // The console's minute step at once: a status sweep of the watched items with the console's
    // filters, waited for to its end. Whether one ran.
    bool SweepNow();

    int ReactIntervalMs = 20;
    int Ticks = 0;

    TCriticalSection ChangeLock;  // the console's FCSChange
    TCriticalSection ConfigLock;  // the console's lock around the live configuration
    TIgnoreFilters Filters{ConfigLock};
    TStatusSweep Sweep;

private:
    TGetTcpTableFunc FTcpTable;  // put back at the end: tests may replace the reader
};

// A small site of pages in nested folders, by relative name.
extern const std::map<std::string, std::string> cSiteFiles;
// Writes each file below Root, making its folders.
void PutFiles(const std::string& Root, const std::map<std::string, std::string>& Files);

// What a tree holds: relative name to "f:" + content, "d" or "l:" + link target.
using TTreeSnapshot = std::map<std::string, std::string>;
// Every entry below Root by relative name: its kind and what it holds (a file's bytes, a link's
// target); with WithModes also its permission bits.
TTreeSnapshot SnapshotTree(const std::string& Root, bool WithModes = false);
