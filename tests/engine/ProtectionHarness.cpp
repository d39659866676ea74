/*
 * Stands in for the console in engine tests: the constructor silences retry pauses and debug
 * output and keeps the current TCP-table reader so the destructor can restore it. Start sets the
 * global protect level and starts each watched item's file and folder watchers, whose handlers
 * share ChangeLock with Tick. RunUntil alternates serving the main-thread queue with a ProcessAll
 * tick until its condition holds, and Idle decides when nothing is left to handle. SnapshotTree
 * and PutFiles build and compare directory trees for the tests.
 */
#include "ProtectionHarness.h"

#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/ProtectedFileOps.h"
#include "engine/StopSteps.h"
#include "foundation/MainThread.h"

// The reader saved here is put back by the destructor, so a test that swaps g_GetExtendedTcpTable
// does not leak its reader to later tests.
ProtectionHarness::ProtectionHarness() : FTcpTable(g_GetExtendedTcpTable.load())
{
    // No 3-second pauses after a failed attempt.
    SetRetrySleeper([](int) {});
    // A busy tree makes the capture dump whole lists at level 3; nobody reads them here.
    SetDebugOutputSink([](const std::string&) {});
}

ProtectionHarness::~ProtectionHarness()
{
    // Stop runs before the sleeper is reset, so any retry during the passes it waits for still
    // sleeps for no time.
    Stop();
    SetRetrySleeper({});
    g_GetExtendedTcpTable = FTcpTable;
}

void ProtectionHarness::LoadConfiguration(const std::string& FileName)
{
    std::lock_guard<TCriticalSection> g(ConfigLock);
    Config->LoadFromFile(FileName);
}

void ProtectionHarness::LoadProtectedDirs(const std::string& FileName)
{
    Items->LoadFromFile(FileName);
}

void ProtectionHarness::Start(TProtectLevel Level)
{
    // Set before any watcher starts, so the first change handled already sees the new level.
    g_ProtectLevel = Level;
    // The filters are fetched once and copied into every item's handlers.
    const TIsIgnoredChangeFunc fileFilter = Filters.FileChangeFilter();
    const TIsIgnoredChangeFunc dirFilter = Filters.DirChangeFilter();
    for (int i = 0; i < Items->Count(); ++i) {
        TMonitorItem* mi = Items->Item(i);
        if (!mi->IsWatching()) continue;
        mi->StartMonitor(
            [this, fileFilter](TDirMonitor* Sender, TAction Action, const std::string& FileName) {
                OnFileChange(Sender, Action, FileName, ChangeLock, fileFilter);
            },
            [this, dirFilter](TDirMonitor* Sender, TAction Action, const std::string& FileName) {
                OnDirChange(Sender, Action, FileName, ChangeLock, dirFilter);
            });
    }
}

void ProtectionHarness::Stop()
{
    Sweep.Stop();
    // Sweep is stopped even when there are no items to stop.
    if (!Items) return;
    for (int i = 0; i < Items->Count(); ++i) {
        TMonitorItem* mi = Items->Item(i);
        // Watchers still on while the passes are waited for: a protecting pass's marker comes back.
        EndItemPasses(mi);
        mi->StopMonitor();
    }
    g_ProtectLevel = plNone;
}

void ProtectionHarness::Tick()
{
    // The same lock the watcher handlers receive, so a tick and a change handler never run at
    // once.
    std::lock_guard<TCriticalSection> g(ChangeLock);
    ++Ticks;
    Items->ProcessAll();
}

bool ProtectionHarness::RunUntil(const std::function<bool()>& Done, int TimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // Queued main-thread work lands before Done is checked, and Done is checked before the
        // deadline, so a condition met right at the timeout still returns true.
        MainThread::CheckSynchronize();
        if (Done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The predicate is never true, so each round serves the queue for the full
        // ReactIntervalMs.
        MainThread::ServeUntil([] { return false; }, ReactIntervalMs);
        Tick();
    }
}

bool ProtectionHarness::Idle()
{
    for (int i = 0; i < Items->Count(); ++i) {
        TMonitorItem* mi = Items->Item(i);
        if (!mi->IsWatching()) continue;
        // An unset reversing event means a reversal is still under way.
        if (mi->CSGetFileLogCount() || mi->CSGetDirLogCount() || !mi->NotReversingEvent().IsSet() ||
            !mi->NotDirReversingEvent().IsSet() || mi->DirPassRunning())
            return false;
        // What the kernel told is handled too, not only what was listed.
        if (!mi->FileMonitor().AtRest() || !mi->DirMonitor().AtRest()) return false;
        // A restore waiting to be tried again is work still to do.
        std::lock_guard<TCriticalSection> g(mi->CS());
        // Both deferred lists are read under the item's own lock.
        if (!mi->State()->Deferred[0].empty() || !mi->State()->Deferred[1].empty()) return false;
    }
    return true;
}

bool ProtectionHarness::SweepNow()
{
    // False when no sweep could start; otherwise whatever WaitFor reports.
    if (!Sweep.Start(*Items, Filters.FileChangeFilter(), Filters.DirChangeFilter())) return false;
    return Sweep.WaitFor();
}

bool ProtectionHarness::RunUntilIdle(int TimeoutMs, int QuietTicks)
{
    int quiet = 0;
    return RunUntil([&] {
        // With QuietTicks 3, Idle must hold on four checks in a row; one busy check resets the
        // count to 0.
        quiet = Idle() ? quiet + 1 : 0;
        return quiet > QuietTicks;
    }, TimeoutMs);
}

namespace {

void Snapshot(const std::string& Root, const std::string& Rel, bool WithModes, TTreeSnapshot& Out)
{
    const std::string dir = Rel.empty() ? Root : Root + "/" + Rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // All names are read and the directory is closed before recursing, so open handles do not pile
    // up with depth.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        const std::string rel = Rel.empty() ? n : Rel + "/" + n;
        const std::string full = Root + "/" + rel;
        struct stat st {};
        // An entry gone between readdir and lstat is skipped.
        if (::lstat(full.c_str(), &st) != 0) continue;
        char mode[8] = "";
        // Links get no mode; a folder with mode 0755 is recorded as "d0755", and eight bytes hold
        // four octal digits plus the terminator.
        if (WithModes && !S_ISLNK(st.st_mode)) std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            Out[rel] = std::string("d") + mode;
            Snapshot(Root, rel, WithModes, Out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
            // A failed readlink gives just "l:".
            Out[rel] = "l:" + std::string(buf, len > 0 ? static_cast<size_t>(len) : 0);
        } else if (S_ISREG(st.st_mode)) {
            Out[rel] = std::string("f") + mode + ":" + testsupport::ReadFile(full);
        } else {
            Out[rel] = "other";
        }
    }
}

}  // namespace

TTreeSnapshot SnapshotTree(const std::string& Root, bool WithModes)
{
    TTreeSnapshot out;
    Snapshot(Root, "", WithModes, out);
    return out;
}

const std::map<std::string, std::string> cSiteFiles = {
    {"index.html", "<h1>home</h1>"},
    {"about.html", "<p>about us</p>"},
    {"img/logo.gif", "GIF89a-logo"},
    {"docs/a.htm", "<p>a</p>"},
    {"docs/img/b.gif", "GIF89a-b"},
};

void PutFiles(const std::string& Root, const std::map<std::string, std::string>& Files)
{
    for (const auto& [rel, content] : Files) {
        const std::string path = Root + "/" + rel;
        // For "docs/img/b.gif" this makes Root/docs/img; for "index.html" it is Root itself.
        testsupport::MakeDirs(path.substr(0, path.find_last_of('/')));
        testsupport::WriteFile(path, content);
    }
}
