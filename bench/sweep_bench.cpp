// The status sweep over an unchanged tree: one protected directory of 10,000, 100,000 and 300,000
// files in 3,000 folders, watched while protecting. For each size, the CPU seconds of one sweep
// (the whole process, its watchers included) and the memory it takes for each entry: what it keeps
// between sweeps (one moment an item, nothing an entry) and its peak while it walks. Goal: under
// 0.6 s CPU for 300,000 entries (1% of one core at a sweep a minute) and under 40 bytes an entry.
//
// Usage: sweep_bench [SWEEPS [FILES...]]   (sweeps a size, 5 by default, the median shown; the
// sizes, 10000 100000 300000 by default)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "engine/StatusSweep.h"
#include "platform/Inotify.h"
#include "foundation/MainThread.h"

namespace {

namespace fs = std::filesystem;

constexpr int cTop = 50;       // folders in the root
constexpr int cSubs = 59;      // folders in each of them: 50 + 50 * 59 = 3,000 folders
constexpr int cFolders = cTop + cTop * cSubs;

std::string FolderOf(const std::string& Root, int N)
{
    if (N < cTop) return Root + "/d" + std::to_string(N);
    const int k = N - cTop;
    return Root + "/d" + std::to_string(k / cSubs) + "/s" + std::to_string(k % cSubs);
}

void MakeFolders(const std::string& Root)
{
    for (int n = 0; n < cFolders; ++n) fs::create_directories(FolderOf(Root, n));
}

// Files From..To-1, spread over every folder; each holds a few bytes.
void AddFiles(const std::string& Root, int From, int To)
{
    for (int i = From; i < To; ++i) {
        const std::string path = FolderOf(Root, i % cFolders) + "/p" + std::to_string(i) + ".html";
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        const std::string body = "<p>" + std::to_string(i) + "</p>";
        if (::write(fd, body.data(), body.size()) < 0) std::perror("write");
        ::close(fd);
    }
}

double CpuSeconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM of this process, in bytes.
long StatusBytes(const char* Field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(Field, 0) == 0) return std::atol(line.c_str() + std::strlen(Field)) * 1024;
    return 0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The kernel's own part, for comparison: a bare walk of the same tree that reads every entry's
// status through its folder's descriptor, as any sweep must. Its CPU seconds.
double BareWalk(const std::string& Root)
{
    const double cpu = CpuSeconds();
    std::vector<std::string> folders{Root};
    while (!folders.empty()) {
        const std::string dir = std::move(folders.back());
        folders.pop_back();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(dir + "/" + e->d_name);
        }
        if (d) ::closedir(d);
        ::close(fd);
    }
    return CpuSeconds() - cpu;
}

struct TResult {
    double Cpu = 0, Wall = 0;
    long PeakBytes = 0, KeptBytes = 0;
    uint64_t Entries = 0, Queued = 0;
};

TResult SweepOnce(TStatusSweep& Sweep, bench::TBenchEngine& Engine)
{
    TResult r;
    const long before = StatusBytes("VmRSS:");
    ResetPeak();
    const double cpu = CpuSeconds();
    const auto start = bench::Clock::now();
    if (!Sweep.Start(*Engine.Items, nullptr, nullptr)) return r;
    Sweep.WaitFor();
    r.Wall = bench::SecondsSince(start);
    r.Cpu = CpuSeconds() - cpu;
    r.PeakBytes = std::max(0L, StatusBytes("VmHWM:") - before);
    r.KeptBytes = std::max(0L, StatusBytes("VmRSS:") - before);
    r.Entries = Sweep.LastCounts().Entries;
    r.Queued = Sweep.LastCounts().Queued;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const int sweeps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
    if (sizes.empty()) sizes = {10000, 100000, 300000};
    std::sort(sizes.begin(), sizes.end());
    const bench::TRunDir run("/tmp/tarnhold-sweep-bench-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string& base = run.Path();
    const std::string root = base + "/web";
    MakeFolders(root);
    platform::RaiseOpenFileLimit();

    bool met = true;
    int made = 0;
    for (const int files : sizes) {
        AddFiles(root, made, files);
        made = files;
        // The tree is older than the watch: an unchanged tree, as between two sweeps.
        struct stat st {};
        ::lstat(FolderOf(root, (files - 1) % cFolders).c_str(), &st);
        const int64_t newest = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        while (SweepClockNs() <= newest) ::usleep(1000);

        auto engine = std::make_unique<bench::TBenchEngine>(base, "{3C9A1E7B-5D2F-4A6C-9E8B-1F0A2B3C4D5E}", plReverse);
        TMonitorItem* mi = engine->AddItem(root);
        engine->StartCapture(mi);
        MainThread::ServeUntil([] { return false; }, 200);

        TStatusSweep sweep;
        std::vector<TResult> results;
        for (int n = 0; n < sweeps; ++n) results.push_back(SweepOnce(sweep, *engine));
        std::vector<double> bare;
        for (int n = 0; n < sweeps; ++n) bare.push_back(BareWalk(root));
        std::sort(bare.begin(), bare.end());
        std::sort(results.begin(), results.end(), [](const TResult& a, const TResult& b) { return a.Cpu < b.Cpu; });
        const TResult& m = results[results.size() / 2];
        const double entries = static_cast<double>(std::max<uint64_t>(m.Entries, 1));
        std::printf("%7d files, %d folders: %llu entries swept, %llu queued; median of %d sweeps: %.3f s CPU "
                    "(%.2f%% of one core at one a minute), %.3f s wall; memory %.1f bytes an entry at the peak, "
                    "%.1f kept after\n",
                    files, cFolders, static_cast<unsigned long long>(m.Entries),
                    static_cast<unsigned long long>(m.Queued), sweeps, m.Cpu, m.Cpu / 60 * 100, m.Wall,
                    static_cast<double>(m.PeakBytes) / entries, static_cast<double>(m.KeptBytes) / entries);
        std::printf("%7d files: a bare walk reading every status takes %.3f s CPU (median)\n", files,
                    bare[bare.size() / 2]);
        std::fflush(stdout);
        if (files >= 300000 && (m.Cpu >= 0.6 || static_cast<double>(m.PeakBytes) / entries >= 40)) met = false;
        if (m.Queued != 0 || m.Entries != static_cast<uint64_t>(files + cFolders)) met = false;
        mi->StopMonitor();
        engine.reset();
    }
    return met ? 0 : 2;
}
