// Resident memory of the engine around bursts of changes while protecting (real inotify, the
// engine's change capture and passes, ProcessAll ticking at the reaction interval): before the
// first burst, the highest seen while the bursts were handled, once the engine is idle after
// them (the change log as the bursts left it, then saved as the console's minute timer saves
// it), and what a fresh start takes: a process of its own that loads the saved log, with the same
// records, and watches the same tree.
//
// Usage: memory_bench [--bursts=N] [--changes=N] [--pages=N] [--react=MS] [--idle-s=N]
//                     [--settle-s=N] [--hostile[=SEED]]
// Defaults: 10 bursts of 2,000 changes against 4,000 pages, 1000 ms reaction time, 8 s of idle
// ticks after the last burst, 120 s for a burst to settle. A burst overwrites, deletes and adds
// pages; --hostile makes it the hostile soak's random changes of every kind instead.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"
#include "platform/Inotify.h"
#include "tests/support/HostileBurst.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::SameTree;
using bench::SecondsSince;
using bench::WriteWhole;
namespace fs = std::filesystem;

constexpr const char* cSystemID = "{3E7A9C1B-5D2F-4A8E-B6C0-7F1D3E5A9B2C}";
constexpr int kPagesPerFolder = 100;

struct TMemory {
    long RssKb = 0;
    long AnonKb = 0;
    size_t HeapBytes = 0;  // allocated and not freed, every arena
};

TMemory MemoryNow()
{
    TMemory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) m.RssKb = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) m.AnonKb = std::atol(line.c_str() + 8);
    }
    const struct mallinfo2 mi = mallinfo2();
    m.HeapBytes = mi.uordblks + mi.hblkhd;
    return m;
}

void Print(const char* What, const TMemory& M, int Records)
{
    std::printf("%-34s %9.1f %9.1f %9.1f %8d\n", What, M.RssKb / 1024.0, M.AnonKb / 1024.0,
                static_cast<double>(M.HeapBytes) / (1024.0 * 1024.0), Records);
    std::fflush(stdout);
}

std::string PageName(int i)
{
    char name[40];
    std::snprintf(name, sizeof name, "pages/d%03d/p%06d.html", i / kPagesPerFolder, i);
    return name;
}

std::string PageContent(int i)
{
    return "<p>page " + std::to_string(i) + "</p>" + std::string(200, 'x');
}

void PutSite(const std::string& Root, int Pages)
{
    for (int i = 0; i < Pages; i += kPagesPerFolder) fs::create_directories(fs::path(Root) / PageName(i).substr(0, 10));
    for (int i = 0; i < Pages; ++i) WriteWhole(Root + "/" + PageName(i), PageContent(i));
}

// Changes of one burst: pages overwritten, deleted, and new ones put beside them, each page at
// most once, a burst's pages after the previous burst's.
void Deface(const std::string& Root, int Pages, int Burst, int Changes)
{
    for (int k = 0; k < Changes; ++k) {
        const int page = (Burst * Changes + k) % Pages;
        const std::string path = Root + "/" + PageName(page);
        switch (k % 4) {
        case 0:
        case 1: bench::Overwrite(path, "<p>DEFACED " + std::to_string(k) + "</p>"); break;
        case 2: ::unlink(path.c_str()); break;
        default: WriteWhole(path + ".php", "<?php system($_GET['c']); ?>"); break;
        }
    }
}

bool Idle(TMonitorItem* mi)
{
    return mi->CSGetFileLogCount() == 0 && mi->CSGetDirLogCount() == 0 && mi->NotReversingEvent().IsSet() &&
           mi->NotDirReversingEvent().IsSet() && !mi->DirPassRunning();
}

// The highest resident memory seen, read every 20 ms while it runs.
class TPeak {
public:
    TPeak() : FThread([this] {
        while (!FStop) {
            const TMemory m = MemoryNow();
            if (m.RssKb > Peak.RssKb) Peak = m;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    })
    {
    }
    ~TPeak()
    {
        FStop = true;
        FThread.join();
    }
    TMemory Peak;

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The fresh start: the engine loads the saved log and watches the tree, idle for a few ticks.
int FreshStart(const std::string& Base, int ReactMs, const std::string& Out)
{
    auto engine =
        std::make_unique<bench::TBenchEngine>(Base, cSystemID, plReverse, [](uint32_t, uintptr_t, intptr_t) {});
    engine->Config->SetReactTime(ReactMs);
    SetDebugOutputSink([](const std::string&) {});
    engine->Log->LoadFromFile(Base + "/Monitor.log");
    TMonitorItem* mi = engine->AddItem(Base + "/web");
    mi->SetIsBackup(true);
    engine->StartCapture(mi);
    for (int t = 0; t < 3; ++t) {
        MainThread::ServeUntil([] { return false; }, ReactMs);
        engine->ProcessAll();
    }
    const TMemory m = MemoryNow();
    std::ofstream(Out) << m.RssKb << ' ' << m.AnonKb << ' ' << m.HeapBytes << ' ' << engine->Log->Count() << '\n';
    mi->StopMonitor();
    return 0;
}

bool RunFresh(const std::string& Base, int ReactMs, TMemory& M, int& Records)
{
    const std::string out = Base + "/fresh.txt";
    std::vector<std::string> args = {"/proc/self/exe", "--fresh=" + Base, "--react=" + std::to_string(ReactMs),
                                     "--out=" + out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    return static_cast<bool>(in >> M.RssKb >> M.AnonKb >> M.HeapBytes >> Records);
}

}  // namespace

int main(int argc, char** argv)
{
    platform::RaiseOpenFileLimit();  // as the console does
    int bursts = 10, changes = 2000, pages = 4000, reactMs = 1000, idleS = 8, settleS = 120;
    bool hostile = false;
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::string fresh, out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) { return a.rfind(name, 0) == 0 ? a.c_str() + std::strlen(name) : nullptr; };
        if (const char* v = value("--bursts=")) bursts = std::atoi(v);
        else if (const char* v = value("--changes=")) changes = std::atoi(v);
        else if (const char* v = value("--pages=")) pages = std::atoi(v);
        else if (const char* v = value("--react=")) reactMs = std::atoi(v);
        else if (const char* v = value("--idle-s=")) idleS = std::atoi(v);
        else if (const char* v = value("--settle-s=")) settleS = std::atoi(v);
        else if (const char* v = value("--hostile=")) hostile = true, seed = std::strtoull(v, nullptr, 10);
        else if (a == "--hostile") hostile = true;
        else if (const char* v = value("--fresh=")) fresh = v;
        else if (const char* v = value("--out=")) out = v;
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!fresh.empty()) return FreshStart(fresh, reactMs, out);

    const bench::TRunDir run("/tmp/tarnhold-memory-bench-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string base = run.Path(), web = base + "/web", backup = base + "/backup/web";
    PutSite(web, pages);
    PutSite(backup, pages);

    auto engine =
        std::make_unique<bench::TBenchEngine>(base, cSystemID, plReverse, [](uint32_t, uintptr_t, intptr_t) {});
    engine->Config->SetErrorRetry(3);
    engine->Config->SetReactTime(reactMs);
    TMonitorLog* log = engine->Log.get();
    SetDebugOutputSink([](const std::string&) {});
    TMonitorItem* mi = engine->AddItem(web);
    mi->SetIsBackup(true);
    engine->StartCapture(mi);
    auto tick = [&] {
        MainThread::ServeUntil([] { return false; }, reactMs);
        engine->ProcessAll();
    };
    for (int t = 0; t < 3; ++t) tick();

    if (hostile)
        std::printf("memory: %d hostile bursts of %d changes (seed %llu), %d pages, reaction %d ms\n", bursts, changes,
                    static_cast<unsigned long long>(seed), pages, reactMs);
    else
        std::printf("memory: %d bursts of %d changes (overwrite, delete, add), %d pages, reaction %d ms\n", bursts,
                    changes, pages, reactMs);
    std::printf("%-34s %9s %9s %9s %8s\n", "", "rss_MB", "anon_MB", "heap_MB", "records");
    Print("before the bursts", MemoryNow(), log->Count());

    hostile::TAttacker attacker(web, seed, cSystemID);
    int settled = 0;
    TMemory peak;
    {
        TPeak sampler;
        for (int b = 0; b < bursts; ++b) {
            const auto start = Clock::now();
            std::atomic<bool> done{false};
            std::thread intruder([&] {
                if (hostile)
                    attacker.Burst(changes, 0);
                else
                    Deface(web, pages, b, changes);
                done = true;
            });
            while (!done) tick();
            intruder.join();
            std::string diff;
            for (int quiet = 0; SecondsSince(start) < settleS;) {
                tick();
                quiet = Idle(mi) ? quiet + 1 : 0;
                if (quiet >= 3 && SameTree(web, backup, diff)) {
                    ++settled;
                    break;
                }
            }
        }
        peak = sampler.Peak;
    }
    Print("peak while the bursts were handled", peak, log->Count());
    const auto idleFrom = Clock::now();
    while (SecondsSince(idleFrom) < idleS) tick();
    Print("idle after the bursts", MemoryNow(), log->Count());
    log->SaveToFile(base + "/Monitor.log");
    tick();
    Print("idle, the log saved", MemoryNow(), log->Count());

    TMemory freshM;
    int freshRecords = 0;
    if (RunFresh(base, reactMs, freshM, freshRecords))
        Print("fresh start with the saved log", freshM, freshRecords);
    else
        std::printf("fresh start failed\n");
    std::printf("%d of %d bursts settled to the backup\n", settled, bursts);

    mi->StopMonitor();
    engine.reset();
    return settled == bursts ? 0 : 1;
}
