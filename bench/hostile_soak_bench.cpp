// Rounds of random hostile changes against a protected tree of 1,000 files in nested folders with
// three ~9 MB files, made while the reaction timer ticks and the passes undo them (real inotify,
// the engine's change capture and passes): per round the time until the tree equals its backup
// again, or that it never did. The seed is printed; --seed replays a run's choices (the timing
// of a run is its own).
//
// Usage: hostile_soak_bench [--seed=S] [--rounds=N] [--changes=N] [--react=MS] [--pause-us=N]
//                           [--skip=kind,kind] [--settle-s=N]
// Defaults: a seed from the clock, 10 rounds of 60 changes, 1000 ms reaction time, up to 20 ms
// between two changes, 60 s for a round to settle.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"
#include "platform/Inotify.h"
#include "tests/support/HostileBurst.h"

namespace {

using bench::Clock;
using bench::ReadWhole;
using bench::SameTree;
using bench::SecondsSince;
using bench::WriteWhole;
namespace fs = std::filesystem;

constexpr const char* cSystemID = "{5A0C2E4B-7D19-4F3A-9B6E-1C8D2F4A6B0E}";

// 1,000 pages in ten sections of ten folders, three large files.
void PutSite(const std::string& root)
{
    for (int s = 0; s < 10; ++s)
        for (int d = 0; d < 10; ++d) {
            const std::string dir = root + "/s" + std::to_string(s) + "/d" + std::to_string(d);
            fs::create_directories(dir);
            for (int f = 0; f < 10; ++f)
                WriteWhole(dir + "/p" + std::to_string(f) + ".html",
                           "<p>page " + std::to_string(s * 100 + d * 10 + f) + "</p>" + std::string(300, 'x'));
        }
    WriteWhole(root + "/index.html", "<h1>home</h1>");
    const std::string big(9 * 1024 * 1024, 'B');
    WriteWhole(root + "/s0/video.mp4", big);
    WriteWhole(root + "/s4/d4/archive.zip", big);
    WriteWhole(root + "/s9/manual.pdf", big);
}

bool Idle(TMonitorItem* mi)
{
    return mi->CSGetFileLogCount() == 0 && mi->CSGetDirLogCount() == 0 && mi->NotReversingEvent().IsSet() &&
           mi->NotDirReversingEvent().IsSet() && !mi->DirPassRunning();
}

}  // namespace

int main(int argc, char** argv)
{
    platform::RaiseOpenFileLimit();  // as the console does
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    int rounds = 10, changes = 60, reactMs = 1000, pauseUs = 20000, settleS = 60;
    std::vector<std::string> skip;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) { return a.rfind(name, 0) == 0 ? a.c_str() + std::strlen(name) : nullptr; };
        if (const char* v = value("--seed=")) seed = std::strtoull(v, nullptr, 10);
        else if (const char* v = value("--rounds=")) rounds = std::atoi(v);
        else if (const char* v = value("--changes=")) changes = std::atoi(v);
        else if (const char* v = value("--react=")) reactMs = std::atoi(v);
        else if (const char* v = value("--pause-us=")) pauseUs = std::atoi(v);
        else if (const char* v = value("--settle-s=")) settleS = std::atoi(v);
        else if (const char* v = value("--skip=")) {
            std::string list = v;
            for (size_t p = 0; p <= list.size();) {
                const size_t comma = std::min(list.find(',', p), list.size());
                if (comma > p) skip.push_back(list.substr(p, comma - p));
                p = comma + 1;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    const bench::TRunDir run("/tmp/tarnhold-hostile-soak-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string base = run.Path(), web = base + "/web", backup = base + "/backup/web";
    PutSite(web);
    PutSite(backup);
    fs::create_directories(base + "/outside");
    WriteWhole(base + "/outside/canary.txt", "untouched");

    auto engine = std::make_unique<bench::TBenchEngine>(base, cSystemID, plReverse, [](uint32_t, uintptr_t, intptr_t) {});
    engine->Config->SetErrorRetry(3);
    engine->Config->SetReactTime(reactMs);
    TMonitorLog* log = engine->Log.get();
    SetDebugOutputSink([](const std::string&) {});
    TMonitorItem* mi = engine->AddItem(web);
    mi->SetIsBackup(true);
    engine->StartCapture(mi);
    MainThread::ServeUntil([] { return false; }, 200);

    hostile::TAttacker attacker(web, seed, cSystemID);
    attacker.Skip = skip;
    std::printf("hostile soak: seed %llu, %d rounds of %d changes, reaction %d ms, up to %d us between changes\n",
                static_cast<unsigned long long>(seed), rounds, changes, reactMs, pauseUs);
    std::printf("%6s %8s %10s %10s %6s  %s\n", "round", "changes", "burst_s", "settled_s", "equal", "differs");

    auto tick = [&] {
        MainThread::ServeUntil([] { return false; }, reactMs);
        engine->ProcessAll();
    };
    int equal = 0;
    std::vector<double> settled;
    const auto all = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        const int before = attacker.Changes();
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread intruder([&] {
            attacker.Burst(changes, pauseUs);
            done = true;
        });
        while (!done) tick();
        intruder.join();
        const double burst = SecondsSince(start);
        // Settled: nothing pending, no pass under way, for three ticks in a row, and the tree as
        // its backup.
        std::string diff;
        bool same = false;
        for (int quiet = 0; SecondsSince(start) < burst + settleS;) {
            tick();
            quiet = Idle(mi) ? quiet + 1 : 0;
            if (quiet >= 3 && (same = SameTree(web, backup, diff))) break;
        }
        if (!same) SameTree(web, backup, diff);
        const double at = SecondsSince(start);
        if (same) {
            ++equal;
            settled.push_back(at - burst);
        }
        if (diff.size() > 200) diff = diff.substr(0, 200) + " ...";
        std::printf("%6d %8d %10.2f %10.2f %6s %s\n", r, attacker.Changes() - before, burst, at - burst,
                    same ? "yes" : "NO", diff.c_str());
        std::fflush(stdout);
    }
    MainThread::ServeUntil([&] { return mi->NotReversingEvent().IsSet(); }, 10000);
    mi->StopMonitor();

    std::sort(settled.begin(), settled.end());
    std::printf("summary: seed %llu, %d of %d rounds equal to the backup, %d changes (%d failed calls), %d records, "
                "settle median %.2f s max %.2f s, %.1f s in all, canary %s\n",
                static_cast<unsigned long long>(seed), equal, rounds, attacker.Changes(),
                [&] {
                    int n = 0;
                    for (const auto& [k, v] : attacker.Failed) n += v;
                    return n;
                }(),
                log->Count(), settled.empty() ? 0.0 : settled[settled.size() / 2],
                settled.empty() ? 0.0 : settled.back(), SecondsSince(all),
                ReadWhole(base + "/outside/canary.txt") == "untouched" ? "untouched" : "CHANGED");
    std::printf("changes by kind:");
    for (const auto& [k, v] : attacker.Done) std::printf(" %s %d", k.c_str(), v);
    std::printf("\n");

    engine.reset();  // what a stop left still ending is waited for with the items
    return equal == rounds ? 0 : 1;
}
