// The change log at a million records: load and save of "Monitor.log" next to cat and cp of the
// same bytes, and the console's page (Count + a 100-record copy) while a pass keeps inserting.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/MonitorLog.h"
#include "platform/Text.h"

// Declared for posix_spawnp in TimeProgram, so each spawned tool inherits this process's
// environment, including the PATH used to find "cat", "cp" and "sync".
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a program without a shell, its output going to outPath.
double TimeProgram(const std::vector<std::string>& args, const char* outPath)
{
    // The argv pointers point into the strings in args, so args must outlive the spawn; the
    // trailing nullptr ends the list as posix_spawnp requires.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 1 is opened at outPath, created or truncated. With "cat" this is
    // where the copied bytes land; with "cp" and "sync" it only takes any output.
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    // The clock starts before the spawn, so process start-up counts in the tool's time, as loading
    // the log counts in LoadFromFile's.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = MsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn, an abnormal end or a nonzero exit all give -1. That value is printed as a
    // time and used in the ratios as it is.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void Insert(TMonitorLog& log, int index, int n)
{
    // The paths spread over 97 subfolders: n = 200 gives "sub6/page200.htm", since 200 mod 97 = 6.
    const std::string rel = "sub" + std::to_string(n % 97) + "/page" + std::to_string(n) + ".htm";
    log.InsertLog(index, "Site", "2024-01-31 23:59:59", "/var/www/site/" + rel, "0", "2", "2", "1",
                  "隔離檔名: /var/quarantine/Site/" + rel + ".20240131235959123", "10.0.0.7, 10.0.0.9");
}

struct TLatency {
    std::vector<double> Samples;
    void Add(double ms) { Samples.push_back(ms); }
    void Print(const char* what)
    {
        std::sort(Samples.begin(), Samples.end());
        if (Samples.empty()) return;
        // at(q) takes the sample at floor(q * (size - 1)). With 101 samples, at(0.5) is index 50
        // and at(0.99) is index 99.
        auto at = [&](double q) { return Samples[static_cast<size_t>(q * static_cast<double>(Samples.size() - 1))]; };
        std::printf("%-44s n=%zu  median %.4f ms  p99 %.4f ms  max %.3f ms\n", what, Samples.size(), at(0.5), at(0.99),
                    Samples.back());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // The count is not clamped: a non-numeric argument gives 0 records.
    const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
    // The first save and load run with the code page set to UTF-8, matching their printed labels;
    // the Big5 runs come later.
    platform::SetAnsiCodePage("UTF-8");
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/monitor-log-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in dir's own buffer, so dir holds the created path afterwards.
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string file = dir + "/Monitor.log";
    const std::string copy = dir + "/copy.log";
    const std::string big5 = dir + "/big5.log";

    TMonitorLog log;
    auto start = Clock::now();
    // Inserting at index Count() appends each record at the end.
    for (int i = 0; i < records; ++i) Insert(log, log.Count(), i);
    std::printf("records: %d\n", log.Count());
    std::printf("%-44s %9.1f ms\n", "InsertLog at the end, all records", MsSince(start));

    start = Clock::now();
    log.SaveToFile(file);
    const double saveMs = MsSince(start);
    // If stat fails, st stays zeroed and the size prints as 0.0 MB.
    struct stat st {};
    ::stat(file.c_str(), &st);
    std::printf("file size: %.1f MB\n", static_cast<double>(st.st_size) / 1e6);
    std::printf("%-44s %9.1f ms\n", "SaveToFile (ANSI = UTF-8, fsync, rename)", saveMs);

    TMonitorLog loaded;
    start = Clock::now();
    loaded.LoadFromFile(file);
    const double loadMs = MsSince(start);
    std::printf("%-44s %9.1f ms  (%d records)\n", "LoadFromFile (ANSI = UTF-8)", loadMs, loaded.Count());

    // catMs is the divisor for the load ratio. Writing to /dev/null leaves only the cost of
    // reading the file.
    const double catMs = TimeProgram({"cat", file}, "/dev/null");
    std::printf("%-44s %9.1f ms\n", "cat Monitor.log > /dev/null", catMs);
    std::printf("%-44s %9.1f ms\n", "cat Monitor.log > copy (no fsync)", TimeProgram({"cat", file}, copy.c_str()));
    std::printf("%-44s %9.1f ms\n", "cp Monitor.log copy (no fsync)",
                TimeProgram({"cp", file, copy}, "/dev/null"));
    double cpSyncMs = 0;
    {
        // cp and sync are timed separately and summed, to match a save that is labelled as syncing
        // before it renames.
        const double cp = TimeProgram({"cp", file, copy}, "/dev/null");
        const double sync = TimeProgram({"sync", copy}, "/dev/null");
        cpSyncMs = cp + sync;
        std::printf("%-44s %9.1f ms\n", "cp Monitor.log copy, then sync copy", cpSyncMs);
    }
    // The goal: within 3x of the plain tools on the same bytes.
    std::printf("%-44s %9.2f x\n", "ratio load / cat", loadMs / catMs);
    std::printf("%-44s %9.2f x\n", "ratio save / (cp + sync)", saveMs / cpSyncMs);

    platform::SetAnsiCodePage("BIG5");
    start = Clock::now();
    loaded.SaveToFile(big5);
    std::printf("%-44s %9.1f ms\n", "SaveToFile (ANSI = Big5, through iconv)", MsSince(start));
    start = Clock::now();
    loaded.LoadFromFile(big5);
    std::printf("%-44s %9.1f ms\n", "LoadFromFile (ANSI = Big5, through iconv)", MsSince(start));
    platform::SetAnsiCodePage("UTF-8");

    // The console's page while a pass inserts its records at the top (indexes 0, 1, 2, ...).
    std::atomic<bool> stop{false};
    // Atomic because the pass thread increments it while main reads it after the join.
    std::atomic<long> inserted{0};
    TLatency insertLatency;
    std::thread pass([&] {
        // Names continue from records, so the inserted paths do not repeat those already in the
        // log.
        int n = records;
        while (!stop.load()) {
            for (int k = 0; k < 20 && !stop.load(); ++k) {
                const auto t = Clock::now();
                Insert(log, k, n++);
                insertLatency.Add(MsSince(t));
                inserted.fetch_add(1);
            }
        }
    });
    TLatency pageLatency;
    const auto pageStart = Clock::now();
    for (int round = 0; round < 2000; ++round) {
        const auto t = Clock::now();
        const int count = log.Count();
        // The page start steps 0, 100, 200, ... modulo the current count. The max with 1 avoids a
        // modulo by zero on an empty log.
        const int pageBegin = (round * 100) % std::max(count, 1);
        const auto page = log.CopyRecords(pageBegin, pageBegin + 99);
        pageLatency.Add(MsSince(t));
        if (page.empty()) std::printf("empty page\n");
    }
    const double pageMs = MsSince(pageStart);
    // The pass is stopped and joined before its latencies are printed, because insertLatency is an
    // unguarded vector written only by that thread.
    stop = true;
    pass.join();
    pageLatency.Print("Count + CopyRecords of 100, while inserting");
    insertLatency.Print("InsertLog near the top, while paging");
    std::printf("inserts during paging: %ld in %.1f ms\n", inserted.load(), pageMs);

    // How long a pass's InsertLog waits while the one-minute save holds the lock.
    stop = false;
    TLatency duringSave;
    std::thread pass2([&] {
        // Starting at 2 * records keeps these names apart from the first pass's names for any
        // realistic run length.
        int n = 2 * records;
        while (!stop.load()) {
            const auto t = Clock::now();
            Insert(log, 0, n++);
            duringSave.Add(MsSince(t));
        }
    });
    // The 20 ms head start lets inserts already be running when the save begins, so some of them
    // wait on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    log.SaveToFile(file);
    const double save2 = MsSince(start);
    stop = true;
    pass2.join();
    std::printf("%-44s %9.1f ms\n", "SaveToFile while a pass inserts", save2);
    duringSave.Print("InsertLog during that save");
    // duringSave was sorted by Print, so back() is the longest single wait; with no samples it
    // prints 0.
    std::printf("%-44s %9.3f ms\n", "longest InsertLog wait during the save", duringSave.Samples.empty() ? 0.0 : duringSave.Samples.back());

    ::unlink(file.c_str());
    ::unlink(copy.c_str());
    ::unlink(big5.c_str());
    ::rmdir(dir.c_str());
    // Always 0: timings of -1 are printed, not treated as failures.
    return 0;
}
