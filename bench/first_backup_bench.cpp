// The first backup before protection: one protected tree of 10,000 files (about 400 MB, four of
// them large) copied into BackupPath/WatchName by the console's backup job, next to `cp -a` of
// the same tree in the same run. Runs alternate so both see the same warm page cache.
//
// Usage: first_backup_bench [ROUNDS]   (default 3)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/BenchTiming.h"
#include "console/FirstBackup.h"
#include "engine/IgnoreSettings.h"

namespace {

using bench::Clock;
using bench::SecondsSince;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kLarge = 4;
constexpr size_t kLargeSize = 75u << 20;  // 4 x 75 MiB
constexpr size_t kSmallSize = 10 * 1024;  // 9,996 x 10 KiB

void WriteFile(const std::string& path, size_t size, unsigned seed)
{
    std::string data(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class TQuiet : public IBackupProgress {
public:
    void BeginItem(const std::string&) override {}
    void SetRange(int) override {}
    void SetPosition(int p) override { Last = p; }
    void ItemDone(TMonitorItem*) override { Done = true; }
    void ItemLost(TMonitorItem*) override {}
    void Failed() override {}
    int Last = 0;
    bool Done = false;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bench::TRunDir run("/tmp/tarnhold-backup-bench-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string& base = run.Path();
    const std::string web = base + "/web";
    size_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string dir = web + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(dir);
        const size_t size = i < kLarge ? kLargeSize : kSmallSize;
        WriteFile(dir + "/f" + std::to_string(i) + (i < kLarge ? ".zip" : ".html"), size, static_cast<unsigned>(i));
        total += size;
    }
    std::printf("tree: %d files, %.1f MB, 100 folders\n", kFiles, total / 1e6);

    TBackupPlan plan;
    plan.BackupPath = base + "/backup";
    plan.Items.push_back({nullptr, "web", web, true});
    plan.ProtectedDirs = {web};
    plan.Ignore = std::make_shared<TIgnoreSettings>();

    std::vector<double> ours, cp;
    for (int r = 0; r < rounds; ++r) {
        // Both copy into a fresh place; the delete of an old backup is not timed.
        fs::remove_all(base + "/cp");
        fs::remove_all(base + "/backup");
        ::sync();
        const double c = bench::TimeProgram({"cp", "-a", web, base + "/cp"});
        ::sync();
        std::atomic<bool> running{true};
        TQuiet progress;
        const auto start = Clock::now();
        const TBackupOutcome out = RunFirstBackup(plan, running, progress);
        const double o = SecondsSince(start);
        ::sync();
        if (out.Kind != TBackupOutcome::Done || !progress.Done || progress.Last != kFiles) {
            std::printf("backup failed: %s\n", out.ErrorMessage.c_str());
            return 1;
        }
        std::printf("round %d: first backup %.3f s, cp -a %.3f s, ratio %.2f\n", r + 1, o, c, o / c);
        ours.push_back(o);
        cp.push_back(c);
    }
    const double mo = Median(ours), mc = Median(cp);
    std::printf("median: first backup %.3f s, cp -a %.3f s, ratio %.2f (goal <= 1.5)\n", mo, mc, mo / mc);
    return 0;
}
