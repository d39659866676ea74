// The engine's change capture while monitoring, against `inotifywait -m -r` on the same burst in
// the same run: N files (default 100,000) in 100 folders, each written once over its old bytes
// (one notification a file). inotifywait runs first and alone; then the engine watches the tree
// with its two watchers, the capture handlers and ProcessAll ticking at the reaction interval.
// Prints the events per second of both, the records the engine wrote, and what was lost or
// recorded twice (goal: 0 lost, at least 0.8x inotifywait's events per second).
//
// The engine runs as a console or service does whose debugger output nobody reads: stderr goes to
// /dev/null meanwhile and no sink is set. With --stderr-as-is stderr stays as the caller gave it
// (a pipe that is read, as under a desktop session or a systemd unit: `2> >(cat > /dev/null)`).
//
// Usage: capture_bench [--react=MS] [--stderr-as-is] [N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"

namespace {

using bench::Clock;
using bench::Seconds;
namespace fs = std::filesystem;

constexpr const char* cSystemID = "{6C1F0E2A-8B3D-4E5F-9A0B-1C2D3E4F5A6B}";
constexpr int kFolders = 100;

std::string PageName(int i)
{
    char name[48];
    std::snprintf(name, sizeof name, "d%03d/p%06d.html", i % kFolders, i);
    return name;
}

// Text is 8 bytes, as the files' original bytes.
bool Burst(const std::string& root, int n, const char* text)
{
    bool ok = true;
    for (int i = 0; i < n; ++i) ok &= bench::Overwrite(root + "/" + PageName(i), text);
    return ok;
}

struct TRun {
    long Events = 0;
    double Seconds = 0;  // burst start to the last event
    long Overflows = 0;
    double WrittenS = 0;  // burst start to its last write
};

// inotifywait on the tree: its lines counted as they come.
TRun RunInotifywait(const std::string& root, int n)
{
    TRun r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const char* argv[] = {"inotifywait", "-m", "-r", "-e", "modify", "--format", "%w%f %e", root.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::printf("inotifywait cannot be started (scripts/deps.sh installs inotify-tools)\n");
        return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // Its watches are set when it says so.
    std::string said;
    char buf[65536];
    while (said.find("Watches established") == std::string::npos) {
        const ssize_t got = ::read(err[0], buf, sizeof buf);
        if (got <= 0) break;
        said.append(buf, static_cast<size_t>(got));
    }
    const auto start = Clock::now();
    auto last = start;
    std::thread writer([&] {
        Burst(root, n, "inotify!");
        r.WrittenS = Seconds(start, Clock::now());
    });
    std::string partial;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, r.Events >= n ? 200 : 3000) <= 0) break;
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        last = Clock::now();
        partial.append(buf, static_cast<size_t>(got));
        size_t from = 0;
        for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1) {
            if (partial.compare(from, nl - from, "") == 0) continue;
            if (partial.find("Q_OVERFLOW", from) < nl)
                ++r.Overflows;
            else
                ++r.Events;
        }
        partial.erase(0, from);
    }
    writer.join();
    r.Seconds = Seconds(start, last);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

struct TEngineRun {
    TRun Capture;
    long Records = 0;
    long Distinct = 0;
    long Lost = 0;
    double RecordedS = 0;
    int Ticks = 0;
};

TEngineRun RunEngine(const std::string& base, const std::string& root, int n, int reactMs)
{
    TEngineRun r;
    long overflows = 0;
    bench::TBenchEngine engine(base, cSystemID, plLog, [&](uint32_t msg, uintptr_t, intptr_t lp) {
        if (msg == WM_SYSMSG && std::strstr(reinterpret_cast<const TSysMsgData*>(lp)->Text, "were lost")) ++overflows;
    });
    engine.Config->SetReactTime(reactMs);
    TMonitorLog* log = engine.Log.get();

    TMonitorItem* mi = engine.AddItem(root);
    long captured = 0;
    auto lastCapture = Clock::now();
    mi->StartMonitor(
        [&](TDirMonitor* s, TAction a, const std::string& name) {
            ++captured;
            lastCapture = Clock::now();
            OnFileChange(s, a, name, engine.ChangeLock, nullptr);
        },
        [&](TDirMonitor* s, TAction a, const std::string& name) { OnDirChange(s, a, name, engine.ChangeLock, nullptr); });
    MainThread::ServeUntil([] { return false; }, 100);

    const auto start = Clock::now();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        Burst(root, n, "engine!!");
        r.Capture.WrittenS = Seconds(start, Clock::now());
        written = true;
    });
    // The reaction timer; done when every change is recorded or nothing moved for a while.
    long lastCount = -1;
    auto lastMove = Clock::now();
    while (Seconds(lastMove, Clock::now()) < 5) {
        MainThread::ServeUntil([] { return false; }, reactMs);
        engine.ProcessAll();
        ++r.Ticks;
        const long count = log->Count() + mi->CSGetFileLogCount();
        if (count != lastCount) {
            lastCount = count;
            lastMove = Clock::now();
            r.RecordedS = Seconds(start, Clock::now());
        }
        if (written && log->Count() >= n && mi->CSGetFileLogCount() == 0) break;
    }
    writer.join();
    mi->StopMonitor();

    r.Capture.Events = captured;
    r.Capture.Seconds = Seconds(start, lastCapture);
    r.Capture.Overflows = overflows;
    r.Records = log->Count();
    std::unordered_set<std::string> seen;
    if (r.Records > 0)
        for (const auto& rec : log->CopyRecords(0, static_cast<int>(r.Records) - 1)) seen.insert(rec.AlterResource);
    r.Distinct = static_cast<long>(seen.size());
    for (int i = 0; i < n; ++i) r.Lost += seen.count(root + "/" + PageName(i)) == 0;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    int n = 100000;
    int reactMs = 1000;
    bool stderrAsIs = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--react=", 8) == 0)
            reactMs = std::atoi(argv[i] + 8);
        else if (std::strcmp(argv[i], "--stderr-as-is") == 0)
            stderrAsIs = true;
        else
            n = std::atoi(argv[i]);
    }
    const bench::TRunDir run("/tmp/tarnhold-capture-bench-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string& base = run.Path();
    const std::string root = base + "/web";
    for (int d = 0; d < kFolders; ++d) {
        char name[16];
        std::snprintf(name, sizeof name, "/d%03d", d);
        fs::create_directories(root + name);
    }
    for (int i = 0; i < n; ++i) {
        const int fd = ::open((root + "/" + PageName(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "original", 8) != 8) return 1;
        ::close(fd);
    }
    std::printf("%d files in %d folders, each written once; reaction interval %d ms\n", n, kFolders, reactMs);
    std::fflush(stdout);

    const TRun iw = RunInotifywait(root, n);
    std::printf("inotifywait -m -r: %ld events in %.3f s: %.0f events/s (overflows %ld; written in %.3f s)\n",
                iw.Events, iw.Seconds, iw.Seconds > 0 ? iw.Events / iw.Seconds : 0.0, iw.Overflows, iw.WrittenS);
    std::fflush(stdout);

    // Nobody reads the debugger output, as in a service whose stderr goes nowhere (unless asked
    // to leave stderr as it is).
    const int savedErr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!stderrAsIs) ::dup2(devNull, 2);
    const TEngineRun e = RunEngine(base, root, n, reactMs);
    ::dup2(savedErr, 2);
    ::close(devNull);
    ::close(savedErr);

    const double rate = e.Capture.Seconds > 0 ? e.Capture.Events / e.Capture.Seconds : 0.0;
    std::printf("engine capture:    %ld changes in %.3f s: %.0f events/s (overflows %ld; written in %.3f s)\n",
                e.Capture.Events, e.Capture.Seconds, rate, e.Capture.Overflows, e.Capture.WrittenS);
    std::printf("engine records:    %ld (%ld files, %ld lost, %ld twice) after %.3f s, %d ticks\n", e.Records,
                e.Distinct, e.Lost, e.Records - e.Distinct, e.RecordedS, e.Ticks);
    if (iw.Seconds > 0 && iw.Events > 0)
        std::printf("engine / inotifywait events per second: %.2f\n", rate / (iw.Events / iw.Seconds));

    std::fflush(stdout);
    return e.Lost == 0 ? 0 : 2;
}
