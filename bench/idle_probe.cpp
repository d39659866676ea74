// Wake-ups of an idle engine: one protected directory of 10,000 files in 100 folders, watched
// while monitoring (both watchers), nothing changing, for 30 s. Counts the voluntary context
// switches of every thread but the main one (the console's reaction timer is the console's and
// is not part of the engine); goal 0 per second.
//
// Usage: idle_probe [SECONDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/support/BenchEngine.h"
#include "bench/support/BenchTiming.h"
#include "foundation/MainThread.h"

namespace {

namespace fs = std::filesystem;

// Voluntary context switches of each thread but the calling one.
std::map<std::string, long> Switches()
{
    std::map<std::string, long> out;
    const std::string self = std::to_string(gettid());
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || e->d_name == self) continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = std::stol(line.substr(24));
    }
    ::closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const bench::TRunDir run("/tmp/tarnhold-idle-probe-XXXXXX");
    if (run.Path().empty()) return 1;
    const std::string& base = run.Path();
    const std::string root = base + "/web";
    for (int i = 0; i < 10000; ++i) {
        const std::string dir = root + "/d" + std::to_string(i % 100);
        if (i < 100) fs::create_directories(dir);
        const int fd = ::open((dir + "/p" + std::to_string(i) + ".html").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }

    // No window: the system messages go to the debugger output.
    auto engine = std::make_unique<bench::TBenchEngine>(base, "{7D2E4F6A-1B3C-4D5E-8F9A-0B1C2D3E4F5A}", plLog);
    TMonitorItem* mi = engine->AddItem(root);
    engine->StartCapture(mi);
    MainThread::ServeUntil([] { return false; }, 500);

    const auto before = Switches();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = Switches();
    long total = 0;
    for (const auto& [tid, n] : after) {
        const auto b = before.find(tid);
        total += n - (b == before.end() ? 0 : b->second);
    }
    std::printf("engine watching 10,000 files in 100 folders for %d s: %zu threads besides the main one, "
                "%ld wake-ups (%.2f per second)\n",
                seconds, after.size(), total, static_cast<double>(total) / seconds);

    mi->StopMonitor();
    engine.reset();
    return total == 0 ? 0 : 2;
}
