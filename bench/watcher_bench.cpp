// The directory watcher under load: 10,000 files created and then modified in a tree of 100
// directories. Prints the events delivered per second, the events lost (must be 0) and the
// watcher's resident memory per 10,000 watched names.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/DirMonitor.h"
#include "foundation/MainThread.h"

namespace {

constexpr int kDirs = 100;
constexpr int kFiles = 10000;

// Relative name of file i, placed in folder i % 100: i = 1234 gives "d34/f01234", which the change
// handler parses back with sscanf.
std::string FileName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%05d", i % kDirs, i);
    return name;
}

// Resident size in KiB from the second field of /proc/self/statm (pages) times the page size; 0
// when the file cannot be read or parsed.
long ResidentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Heap in use: bytes allocated from the arenas plus those in mmapped blocks.
size_t HeapBytes()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Writes exactly one byte; any open or write failure ends the process with 1, since a skipped
// write would otherwise be counted as lost events.
void Touch(const std::string& path, int flags, const char* text)
{
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text, 1) != 1) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// FTW_DEPTH visits a folder's entries before the folder, so each remove finds it empty; FTW_PHYS
// keeps links from being followed.
void RemoveTree(const std::string& path)
{
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnhold-bench-XXXXXX";
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    for (int d = 0; d < kDirs; ++d) {
        char name[16];
        std::snprintf(name, sizeof name, "/d%02d", d);
        ::mkdir((root + name).c_str(), 0755);
    }
    // Both phases watch with the same filter, so the memory figure and the throughput figure
    // describe the same watcher setup.
    const TFilter fileFilter{nfFILE_NAME, nfATTRIBUTES, nfSIZE};

    // Memory: the names a watcher keeps of a tree that already holds every file.
    for (int i = 0; i < kFiles; ++i) Touch(root + "/" + FileName(i), O_CREAT | O_TRUNC, "x");
    {
        TDirMonitor m;
        m.SetDirectory(root);
        m.SetWatchSubtree(true);
        m.SetFilterNotification(fileFilter);
        // Returns freed heap to the system first, so the baseline holds no slack left by creating
        // the files.
        malloc_trim(0);
        const long rss0 = ResidentKb();
        const size_t heap0 = HeapBytes();
        const auto t0 = std::chrono::steady_clock::now();
        m.SetActive(true);
        const auto t1 = std::chrono::steady_clock::now();
        const long rss1 = ResidentKb();
        const size_t heap1 = HeapBytes();
        // 10,100 names in all; the growth is scaled to 10,000 of them.
        const double names = kFiles + kDirs;
        std::printf("start on %d files in %d directories: %.1f ms\n", kFiles, kDirs, Seconds(t0, t1) * 1000);
        std::printf("resident memory per 10,000 watched names: %.0f KiB (heap %.0f KiB)\n",
                    (rss1 - rss0) * 10000.0 / names, (heap1 - heap0) / 1024.0 * 10000.0 / names);
        m.SetActive(false);
    }
    for (int i = 0; i < kFiles; ++i) ::unlink((root + "/" + FileName(i)).c_str());

    // Throughput: every file created with content, then written again.
    std::vector<int> added(kFiles), modified(kFiles);
    // Every callback counts as delivered; a name that does not parse, or an action other than
    // added or modified, is unexpected.
    long delivered = 0, unexpected = 0, errors = 0;
    TDirMonitor m;
    m.SetDirectory(root);
    m.SetWatchSubtree(true);
    m.SetFilterNotification(fileFilter);
    m.SetOnChange([&](TDirMonitor*, TAction action, const std::string& name) {
        ++delivered;
        int d = 0, i = 0;
        if (std::sscanf(name.c_str(), "d%d/f%d", &d, &i) != 2 || i < 0 || i >= kFiles) {
            ++unexpected;
            return;
        }
        if (action == faADDED)
            ++added[i];
        else if (action == faMODIFIED)
            ++modified[i];
        else
            ++unexpected;
    });
    m.SetOnError([&](TDirMonitor*, TDirMonitorError, const std::string& message) {
        ++errors;
        std::printf("watcher error: %s\n", message.c_str());
    });
    m.SetActive(true);

    // 30,000 events: creating a new file yields an add and a modify, and the appended byte one
    // more modify.
    const long expected = 3L * kFiles;  // added, modified by the first write, modified again
    std::atomic<bool> written{false};
    const auto t0 = std::chrono::steady_clock::now();
    // The writes run on another thread while this one serves the watcher's deliveries; Notify
    // wakes that loop so it sees `written` without waiting out the 60 s bound.
    std::thread writer([&] {
        for (int i = 0; i < kFiles; ++i) Touch(root + "/" + FileName(i), O_CREAT | O_TRUNC, "x");
        for (int i = 0; i < kFiles; ++i) Touch(root + "/" + FileName(i), O_APPEND, "y");
        written = true;
        MainThread::Notify();
    });
    MainThread::ServeUntil([&] { return written && delivered >= expected; }, 60000);
    const auto t1 = std::chrono::steady_clock::now();
    writer.join();
    // Anything still on its way (it would be a fault: more than was expected).
    MainThread::ServeUntil([] { return false; }, 200);
    m.SetActive(false);

    long lost = 0;
    // Per file, one missing add counts 1 and each modify short of two counts 1; surplus events
    // never offset a loss. Added 1, modified 1 gives 1 lost.
    for (int i = 0; i < kFiles; ++i) lost += (added[i] < 1) + (modified[i] < 2 ? 2 - modified[i] : 0);
    // The rate uses the time until the wait ended, before the writer thread was joined.
    std::printf("events delivered: %ld of %ld expected in %.3f s: %.0f events/s\n", delivered, expected,
                Seconds(t0, t1), delivered / Seconds(t0, t1));
    std::printf("events lost: %ld (unexpected: %ld, watcher errors: %ld)\n", lost, unexpected, errors);

    RemoveTree(root);
    // Exit code 2 marks any lost event, whatever the rate.
    return lost == 0 ? 0 : 2;
}
