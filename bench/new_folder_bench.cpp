// A folder the backup lacks, moved into a protected tree with one rename, taken away by the
// directory pass while protecting: a chain of N folders one in the other with a script at the
// bottom, or one flat folder of N files. Per run the time from the rename until the folder is gone
// from the tree and no line is pending, whether what it held is in the quarantine, and the records.
//
// Usage: new_folder_bench [--watch] [--limit=S] [--other-fs=DIR] [chain:N | flat:N ...]
//        (default: chain:2000 chain:20000 chain:100000 flat:60000, 120 s each)
// Without --watch nothing is watched: the folder's line is queued as the capture queues it and
// the pass runs alone (the pass's own share). --watch starts the real watchers and capture
// instead. --other-fs puts the quarantine below DIR (another file system: a copy, not a rename).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"
#include "platform/UniqueFd.h"

namespace {

using bench::Clock;
using bench::SecondsSince;
using bench::WriteWhole;
using platform::TFd;

constexpr const char* cSystemID = "{7C3E9A1B-5D2F-4E6A-8B0C-2D4F6A8B0C1E}";
constexpr const char* cShell = "<?php system($_GET['c']); ?>";

TFd OpenDir(int At, const char* Name)
{
    return TFd(::openat(At, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> Names(int Fd)
{
    std::vector<std::string> out;
    const int dup = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

// Removes Path and everything below it by descriptor, one folder open at a time: a chain deeper
// than PATH_MAX cannot be removed by its names.
void RemoveDeep(const std::string& Path)
{
    TFd cur(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> way;
    while (cur.Get() >= 0) {
        std::string sub;
        for (const std::string& n : Names(cur.Get())) {
            struct stat st {};
            if (::fstatat(cur.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode))
                ::unlinkat(cur.Get(), n.c_str(), 0);
            else if (sub.empty())
                sub = n;
        }
        if (!sub.empty()) {
            ::fchmodat(cur.Get(), sub.c_str(), 0700, 0);
            way.push_back(sub);
            cur = OpenDir(cur.Get(), sub.c_str());
            continue;
        }
        if (way.empty()) break;
        TFd up = OpenDir(cur.Get(), "..");
        ::unlinkat(up.Get(), way.back().c_str(), AT_REMOVEDIR);
        way.pop_back();
        cur = std::move(up);
    }
    ::rmdir(Path.c_str());
}

// "x" below Parent: Levels folders "d" one in the other, the script at the bottom.
bool MakeChain(const std::string& Parent, int Levels)
{
    TFd cur(::open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i <= Levels && cur.Get() >= 0; ++i) {
        const char* leaf = i == 0 ? "x" : "d";
        if (::mkdirat(cur.Get(), leaf, 0755) != 0) return false;
        cur = OpenDir(cur.Get(), leaf);
    }
    TFd f(cur.Get() < 0 ? -1 : ::openat(cur.Get(), "shell.php", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const size_t n = std::strlen(cShell);
    return f.Get() >= 0 && ::write(f.Get(), cShell, n) == static_cast<ssize_t>(n);
}

bool MakeFlat(const std::string& Parent, int Files)
{
    if (::mkdir((Parent + "/x").c_str(), 0755) != 0) return false;
    for (int i = 0; i < Files; ++i) WriteWhole(Parent + "/x/f" + std::to_string(i) + ".php", "<?php /* " + std::to_string(i) + " */ ?>");
    return true;
}

// The regular files below Root and how many hold the script, by descriptor as above.
void CountKept(const std::string& Root, long& Files, long& Shells)
{
    Files = Shells = 0;
    struct TLevel {
        TFd Fd;
        std::vector<std::string> Names;
    };
    std::vector<TLevel> way;
    TFd top(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Get() < 0) return;
    way.push_back({std::move(top), {}});
    way.back().Names = Names(way.back().Fd.Get());
    while (!way.empty()) {
        TLevel& level = way.back();
        if (level.Names.empty()) {
            way.pop_back();
            continue;
        }
        const std::string name = level.Names.back();
        level.Names.pop_back();
        struct stat st {};
        if (::fstatat(level.Fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            TFd sub = OpenDir(level.Fd.Get(), name.c_str());
            // A chain of 100,000 would want as many descriptors: one level is dropped once
            // entered, where nothing else waits in it.
            if (level.Names.empty()) way.pop_back();
            if (sub.Get() < 0) continue;
            TLevel next{std::move(sub), {}};
            next.Names = Names(next.Fd.Get());
            way.push_back(std::move(next));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        ++Files;
        if (name == "shell.php" || name.rfind("shell.php.", 0) == 0) {
            const std::string content = bench::ReadWhole("/proc/self/fd/" + std::to_string(level.Fd.Get()) + "/" + name);
            Shells += content == cShell;
        }
    }
}

struct TResult {
    bool Made = false;
    bool Done = false;
    double GoneS = 0;  // the rename until the folder is gone and nothing is pending
    int Ticks = 0;
    int Records = 0;
    long KeptFiles = 0, KeptShells = 0;
};

TResult RunOnce(bool Chain, int N, bool Watch, int LimitS, const std::string& OtherFs)
{
    TResult r;
    const bench::TRunDir run("/tmp/tarnhold-new-folder-bench-XXXXXX");
    if (run.Path().empty()) return r;
    const std::string& base = run.Path();
    const std::string web = base + "/web", outside = base + "/outside";
    for (const std::string& root : {web, base + "/backup/web"}) {
        std::filesystem::create_directories(root);
        WriteWhole(root + "/index.html", "<h1>home</h1>");
    }
    std::filesystem::create_directories(outside);
    r.Made = Chain ? MakeChain(outside, N) : MakeFlat(outside, N);
    std::string quarantine = base + "/quarantine";
    if (!OtherFs.empty()) {
        quarantine = OtherFs + "/tarnhold-new-folder-bench-quarantine";
        RemoveDeep(quarantine);
    }

    auto engine = std::make_unique<bench::TBenchEngine>(base, cSystemID, plReverse, [](uint32_t, uintptr_t, intptr_t) {});
    engine->Config->SetErrorRetry(0);
    engine->Config->SetQuarantinePath(quarantine);
    g_GetExtendedTcpTable = [](std::vector<platform::TcpRow>& Rows) {
        Rows.clear();
        return true;
    };
    SetDebugOutputSink([](const std::string&) {});
    TMonitorItem* mi = engine->AddItem(web);
    if (Watch) engine->StartCapture(mi);
    MainThread::ServeUntil([] { return false; }, 100);

    const auto start = Clock::now();
    if (r.Made && ::rename((outside + "/x").c_str(), (web + "/x").c_str()) != 0) r.Made = false;
    if (r.Made && !Watch) {
        TPendingChange line;
        line.Time = "2026-01-01 00:00:00";
        line.Directory = web;
        line.Name = "x";
        line.Action = faADDED;
        mi->CSAddTempDirLog(std::move(line));
    }
    const std::string marker = web + "/" + cSystemID;
    // Looked at every 5 ms; a tick (ProcessAll) once no directory pass runs, at most every 50 ms.
    auto tick = Clock::now() - std::chrono::seconds(1);
    while (r.Made && SecondsSince(start) < LimitS) {
        MainThread::ServeUntil([] { return false; }, 5);
        if (mi->DirPassRunning()) continue;
        // Nobody watches: the markers are taken away as the capture would.
        if (!Watch) {
            ::rmdir(marker.c_str());
            ::unlink(marker.c_str());
            mi->NotDirReversingEvent().SetEvent();
            mi->NotReversingEvent().SetEvent();
        }
        struct stat st {};
        if (::lstat((web + "/x").c_str(), &st) != 0 && mi->CSGetDirLogCount() == 0 && mi->CSGetFileLogCount() == 0) {
            r.GoneS = SecondsSince(start);
            r.Done = true;
            break;
        }
        if (SecondsSince(tick) < 0.05) continue;
        tick = Clock::now();
        engine->ProcessAll();
        ++r.Ticks;
    }
    MainThread::ServeUntil([&] { return mi->NotDirReversingEvent().IsSet() && mi->NotReversingEvent().IsSet(); }, 5000);
    r.Records = engine->Log->Count();
    mi->StopMonitor();
    engine.reset();
    CountKept(quarantine + "/web", r.KeptFiles, r.KeptShells);
    RemoveDeep(web + "/x");
    RemoveDeep(quarantine);
    RemoveDeep(outside);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    bool watch = false;
    int limitS = 120;
    std::string otherFs;
    std::vector<std::pair<bool, int>> runs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--watch") == 0)
            watch = true;
        else if (std::strncmp(argv[i], "--limit=", 8) == 0)
            limitS = std::atoi(argv[i] + 8);
        else if (std::strncmp(argv[i], "--other-fs=", 11) == 0)
            otherFs = argv[i] + 11;
        else if (std::strncmp(argv[i], "chain:", 6) == 0)
            runs.emplace_back(true, std::atoi(argv[i] + 6));
        else if (std::strncmp(argv[i], "flat:", 5) == 0)
            runs.emplace_back(false, std::atoi(argv[i] + 5));
    }
    if (runs.empty()) runs = {{true, 2000}, {true, 20000}, {true, 100000}, {false, 60000}};
    std::printf("%s, quarantine %s, at most %d s a run\n", watch ? "real watchers and capture" : "the pass alone",
                otherFs.empty() ? "on the tree's file system" : ("below " + otherFs).c_str(), limitS);
    std::printf("%-8s %8s %10s %7s %8s %11s %7s\n", "folder", "entries", "removed_s", "ticks", "records", "kept_files",
                "script");
    for (const auto& [chain, n] : runs) {
        const TResult r = RunOnce(chain, n, watch, limitS, otherFs);
        const char* kind = chain ? "chain" : "flat";
        if (!r.Made)
            std::printf("%-8s %8d  could not be made\n", kind, n);
        else if (!r.Done)
            std::printf("%-8s %8d %10s %7d %8d %11ld %7s\n", kind, n, "not done", r.Ticks, r.Records, r.KeptFiles,
                        chain ? (r.KeptShells ? "kept" : "lost") : "-");
        else
            std::printf("%-8s %8d %10.3f %7d %8d %11ld %7s\n", kind, n, r.GoneS, r.Ticks, r.Records, r.KeptFiles,
                        chain ? (r.KeptShells ? "kept" : "lost") : "-");
        std::fflush(stdout);
    }
    return 0;
}
