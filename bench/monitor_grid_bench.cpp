// The protected-directory grid's check (the save, and each state command while rows are unsaved)
// over 50, 150 and 500 rows of real directories, a tenth of them named through a link, with the
// backup and quarantine roots beside them. It runs on the main thread: 500 rows must take well
// under 100 ms.
//
// Usage: monitor_grid_bench [REPEATS]   (default 5)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/BenchTiming.h"
#include "console/MonitorGridPage.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bench::TRunDir run("/tmp/monitor-grid-bench-XXXXXX");
    if (run.Path().empty()) return 1;
    const fs::path root = run.Path();
    fs::create_directories(root / "srv/tarnhold/backup");
    fs::create_directories(root / "srv/tarnhold/quarantine");
    fs::create_directory_symlink(root / "srv/www", root / "www");
    const std::string backup = (root / "srv/tarnhold/backup").string();
    const std::string quarantine = (root / "srv/tarnhold/quarantine").string();

    std::vector<TMonitorGridRow> all;
    for (int i = 0; i < 500; ++i) {
        const std::string site = "site" + std::to_string(i) + "/public_html";
        fs::create_directories(root / "srv/www" / site);
        const fs::path named = (i % 10 == 0 ? root / "www" : root / "srv/www") / site;
        all.push_back({true, named.string(), named.string(), "網站" + std::to_string(i), true});
    }

    for (const size_t n : {50, 150, 500}) {
        const std::vector<TMonitorGridRow> rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<double> times;
        std::string error;
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = bench::Clock::now();
            error = MonitorGridError(rows, backup, quarantine);
            times.push_back(bench::SecondsSince(t0));
        }
        std::sort(times.begin(), times.end());
        std::printf("grid check, %3zu rows: median %9.3f ms, fastest %9.3f ms, slowest %9.3f ms%s\n", n,
                    times[times.size() / 2] * 1000, times.front() * 1000, times.back() * 1000,
                    error.empty() ? "" : " (the rows did not pass)");
    }
    return 0;
}
