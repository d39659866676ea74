// A protected tree of N files, all defaced at once while protecting: the time from the first
// write until the tree equals its backup again (real inotify, the engine's change capture and
// passes, ProcessAll ticking at the reaction interval), next to the time `cp -a` takes to copy
// the same files out of the backup in the same run.
//
// Usage: restore_bench [--react=MS] [--no-tcp] [--trace] [--unread-debug | --stderr-as-is] [--pass-only] [N ...]
//        (default: --react=1000 1000 10000)
// --no-tcp replaces the /proc/net/tcp reader of the change capture by an empty table; --trace
// prints each tick: when it began, the lines pending before and after it, how long it took and
// whether the item's file pass was still seen as running. --unread-debug sends the debugger output
// to /dev/null as stderr, as for a console started from the desktop (nobody reads it), instead of
// to a reader that drops it. --stderr-as-is sets no reader and leaves stderr as the caller gave it
// (a pipe that is read, as under a desktop session or a systemd unit). --pass-only watches nothing: the lines are queued as the capture would
// queue them and the pass runs alone (no echoes, no marker round trip), for the pass's own share.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"

namespace {

using bench::Clock;
using bench::Overwrite;
using bench::SameTree;
using bench::SecondsSince;
using bench::TimeProgram;
using bench::WriteWhole;
namespace fs = std::filesystem;

constexpr const char* cSystemID = "{0B5E1C2D-3A4F-4B6C-8D7E-9F0A1B2C3D4E}";
constexpr int kFilesPerFolder = 100;

std::string FolderName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "pages/d%03d", i / kFilesPerFolder);
    return name;
}

std::string PageName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "/p%06d.html", i);
    return FolderName(i) + name;
}

std::string PageContent(int i, const char* head)
{
    return std::string(head) + " page " + std::to_string(1000000 + i) + std::string(200, 'x');
}

bool EmptyTcpTable(std::vector<platform::TcpRow>& Rows)
{
    Rows.clear();
    return true;
}

struct TResult {
    bool Ok = false;
    double DefaceS = 0;    // writing the N defacements
    double RestoredS = 0;  // first write until the tree equals the backup
    double InTicksS = 0;   // of that, spent inside ProcessAll
    int Ticks = 0;
    int Records = 0;
    double CpS = 0;        // cp -a of the backup's tree
};

TResult RunOnce(int N, int ReactMs, bool RealTcp, bool Trace, bool ReadDebug, bool PassOnly)
{
    TResult r;
    const bench::TRunDir run("/tmp/tarnhold-restore-bench-XXXXXX");
    if (run.Path().empty()) return r;
    const std::string& base = run.Path();
    const std::string web = base + "/web";
    const std::string backup = base + "/backup/web";
    for (const std::string& root : {web, backup}) {
        for (int i = 0; i < N; i += kFilesPerFolder) fs::create_directories(root + "/" + FolderName(i));
        for (int i = 0; i < N; ++i) WriteWhole(root + "/" + PageName(i), PageContent(i, "original"));
    }

    // The system-message page and the debugger output, as a console that shows nothing.
    auto engine = std::make_unique<bench::TBenchEngine>(base, cSystemID, plReverse, [](uint32_t, uintptr_t, intptr_t) {});
    engine->Config->SetErrorRetry(0);
    engine->Config->SetReactTime(ReactMs);
    TMonitorLog* log = engine->Log.get();
    if (!RealTcp) g_GetExtendedTcpTable = &EmptyTcpTable;
    if (ReadDebug) SetDebugOutputSink([](const std::string&) {});

    TMonitorItem* mi = engine->AddItem(web);
    if (!PassOnly) engine->StartCapture(mi);
    MainThread::ServeUntil([] { return false; }, 100);

    const auto start = Clock::now();
    bool written = true;
    for (int i = 0; i < N; ++i) written &= Overwrite(web + "/" + PageName(i), PageContent(i, "DEFACED!"));
    r.DefaceS = SecondsSince(start);
    for (int i = 0; PassOnly && i < N; ++i) {
        TPendingChange line;
        line.Time = "2026-01-01 00:00:00";
        line.Directory = web;
        line.Name = PageName(i);
        line.Action = faMODIFIED;
        mi->CSAddTempLog(std::move(line));
    }

    // The reaction timer: a tick every ReactMs, the queue served in between.
    while (written && SecondsSince(start) < 900) {
        MainThread::ServeUntil([] { return false; }, ReactMs);
        const auto tick = Clock::now();
        const int before = mi->CSGetFileLogCount();
        const bool idle = mi->NotReversingEvent().IsSet();
        engine->ProcessAll();
        ++r.Ticks;
        r.InTicksS += SecondsSince(tick);
        // Nobody watches: the marker is taken away as the capture would.
        if (PassOnly) {
            ::unlink((web + "/" + cSystemID).c_str());
            mi->NotReversingEvent().SetEvent();
        }
        const double at = SecondsSince(start);
        if (Trace)
            std::printf("  tick %d at %.3f s: %d lines pending, pass %s; took %.3f s, %d lines left\n", r.Ticks,
                        SecondsSince(start) - SecondsSince(tick), before, idle ? "idle" : "still running",
                        SecondsSince(tick), mi->CSGetFileLogCount());
        std::string diff;
        if (mi->CSGetFileLogCount() == 0 && mi->CSGetDirLogCount() == 0 && SameTree(web, backup, diff)) {
            r.RestoredS = at;
            r.Ok = true;
            break;
        }
    }
    // Let the marker come back before the watchers stop.
    MainThread::ServeUntil([&] { return mi->NotReversingEvent().IsSet(); }, 10000);
    r.Records = log->Count();
    mi->StopMonitor();

    r.CpS = TimeProgram({"cp", "-a", backup, base + "/cp-copy"});

    engine.reset();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    int reactMs = 1000;
    bool realTcp = true;
    bool trace = false;
    bool readDebug = true;
    bool stderrAsIs = false;
    bool passOnly = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--react=", 8) == 0)
            reactMs = std::atoi(argv[i] + 8);
        else if (std::strcmp(argv[i], "--no-tcp") == 0)
            realTcp = false;
        else if (std::strcmp(argv[i], "--trace") == 0)
            trace = true;
        else if (std::strcmp(argv[i], "--unread-debug") == 0)
            readDebug = false;
        else if (std::strcmp(argv[i], "--stderr-as-is") == 0) {
            readDebug = false;
            stderrAsIs = true;
        }
        else if (std::strcmp(argv[i], "--pass-only") == 0)
            passOnly = true;
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts = {1000, 10000};
    if (!readDebug && !stderrAsIs) {
        // Before the first line is written: whether stderr is a terminal is asked once.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
    }

    std::printf("react interval %d ms, TCP table %s, debugger output %s\n", reactMs,
                realTcp ? "read from /proc" : "empty stub", readDebug    ? "read (dropped)"
                : stderrAsIs ? "stderr as given"
                             : "unread (stderr to /dev/null)");
    std::printf("%8s %10s %12s %10s %6s %8s %8s %12s\n", "files", "deface_s", "restored_s", "in_ticks_s", "ticks",
                "records", "cp_a_s", "ticks/cp_a");
    for (int n : counts) {
        const TResult r = RunOnce(n, reactMs, realTcp, trace, readDebug, passOnly);
        if (!r.Ok) {
            std::printf("%8d  not restored (ticks %d, records %d)\n", n, r.Ticks, r.Records);
            continue;
        }
        // The goal: the time inside the ticks at most twice that of cp -a, within one tick.
        std::printf("%8d %10.3f %12.3f %10.3f %6d %8d %8.3f %11.2fx\n", n, r.DefaceS, r.RestoredS, r.InTicksS, r.Ticks,
                    r.Records, r.CpS, r.CpS > 0 ? r.InTicksS / r.CpS : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
