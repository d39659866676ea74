// One fill of the change-log page (a hundred records copied out of the log, every cell's text
// made as the grid shows it) from a log of 1,000 and of 1,000,000 records: the first, a middle
// and the last page. The time must not grow with the log.
//
// With the console's widgets built, the same fill is timed again through the page's table model
// and a QTableView painted offscreen (the reset, the layout and one paint of the visible rows).
//
// Usage: log_page_bench [REPEATS]   (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/LogPage.h"

#ifdef TARNHOLD_BENCH_WIDGETS
#include <QApplication>
#include <QTableView>

#include "console/gui/LogPageView.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

class TQuietHost : public ILogPageHost {
public:
    void ShowInfo(const std::string&) override {}
    void ShowError(const std::string& Text) override { std::printf("error: %s\n", Text.c_str()); }
    bool ChooseExportFile(const std::string&, std::string&) override { return false; }
    std::string ProgramDir() const override { return "/"; }
    TProtectLevel ProtectLevel() const override { return plNone; }
    std::vector<TLogProtectedDir> ProtectedDirs() const override { return {}; }
    void OpenFolder(const std::string&) override {}
};

// Makes every cell's text, as the table model does when the view paints the page.
class TCellView : public ILogPageView {
public:
    explicit TCellView(const TLogPage& Page) : FPage(Page) {}
    void RecordsShown() override
    {
        for (const TMonitorLogRecord& r : FPage.Records())
            for (int c = 0; c < 9; ++c) Bytes += LogCellText(r, c).size();
    }
    size_t Bytes = 0;

private:
    const TLogPage& FPage;
};

void Fill(TMonitorLog& log, int n)
{
    for (int i = 0; i < n; ++i)
        log.InsertLog(log.Count(), "WebSite", "2026-12-16 10:00:00", "/srv/www/site/pages/d123/p" + std::to_string(i) + ".html",
                      "0", "2", "2", i % 50 == 0 ? "-1" : "1", "隔離檔名: /srv/tarnhold/quarantine/WebSite/pages/p.html.20261216100000123",
                      "203.0.113.7, 198.51.100.20");
}

}  // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
#ifdef TARNHOLD_BENCH_WIDGETS
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#endif
    for (int n : {1000, 1000000}) {
        TMonitorLog log;
        Fill(log, n);
        TQuietHost host;
        TLogPage page(log, host);
        TCellView view(page);
        page.SetView(&view);
        struct {
            const char* Name;
            int Begin;
        } pages[] = {{"first", 0}, {"middle", n / 2}, {"last", std::max(n - 100, 0)}};
        for (const auto& p : pages) {
            std::vector<double> ms;
            for (int r = 0; r < repeats; ++r) {
                const auto t0 = Clock::now();
                page.ShowLogPage(p.Begin, p.Begin + 99);
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::sort(ms.begin(), ms.end());
            std::printf("%7d records, %-6s page: median %.3f ms, max %.3f ms (%zu rows)\n", n, p.Name, ms[ms.size() / 2],
                        ms.back(), page.Records().size());
        }
#ifdef TARNHOLD_BENCH_WIDGETS
        TLogGridModel model(page);
        page.SetView(&model);
        QTableView table;
        table.resize(1060, 680);
        table.setModel(&model);
        table.show();
        QApplication::processEvents();
        for (const auto& p : pages) {
            std::vector<double> fill, paint;
            for (int r = 0; r < repeats; ++r) {
                const auto t0 = Clock::now();
                page.ShowLogPage(p.Begin, p.Begin + 99);
                const auto t1 = Clock::now();
                table.viewport()->repaint();
                fill.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                paint.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
            }
            std::sort(fill.begin(), fill.end());
            std::sort(paint.begin(), paint.end());
            std::printf("%7d records, %-6s page into its table model: median %.3f ms, max %.3f ms; then one paint "
                        "of the view: median %.3f ms (%d rows)\n",
                        n, p.Name, fill[fill.size() / 2], fill.back(), paint[paint.size() / 2], model.rowCount());
        }
        page.SetView(&view);
#endif
    }
    return 0;
}
