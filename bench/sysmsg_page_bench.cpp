// The system-message page of the console window, offscreen: long lines from the protection
// service (20 lines of 500 kB) and a run of ordinary ones, each inserted as the console pipe's
// lines are and the page painted once after each. Prints the time and the growth of the
// process's resident memory.
//
// Usage: sysmsg_page_bench [LONG_LINES] [LINE_KB]   (default 20 500)

#include <QApplication>
#include <QPixmap>
#include <QPlainTextEdit>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench/support/BenchTiming.h"
#include "console/gui/Main.h"

namespace {

class TNoBoxes : public IMessageBoxes {
public:
    TModalResult MessageDlg(const std::string&, TMsgDlgType, TMsgDlgButtons) override { return TModalResult::mrOK; }
};

double ResidentMiB()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void Run(TfrmTRHMain& W, const char* Name, int Lines, size_t Bytes)
{
    const double before = ResidentMiB();
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < Lines; ++i) {
        W.Core().InsertSysMsgLine("(act)" + std::to_string(i) + " " + std::string(Bytes, 'x'));
        W.memoSysLog->viewport()->grab();
        QApplication::processEvents();
    }
    std::printf("%-28s %6d lines of %8zu bytes: %8.3f s, resident %+8.1f MiB (now %.1f MiB), page %zu lines\n", Name,
                Lines, Bytes, bench::SecondsSince(t0), ResidentMiB() - before, ResidentMiB(),
                W.Core().SysMsgLines().size());
    W.Core().btnClearClick();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int longLines = argc > 1 ? std::atoi(argv[1]) : 20;
    const size_t lineKb = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 500;
    TNoBoxes boxes;
    TConsoleServices services;
    services.MessageBoxes = &boxes;
    TConsoleOptions options;
    options.ProgramDir = "/nonexistent/";
    TfrmTRHMain window(options, services, nullptr);
    window.show();
    window.memoSysLog->resize(1000, 700);
    QApplication::processEvents();
    std::printf("start: resident %.1f MiB\n", ResidentMiB());
    Run(window, "long service lines", longLines, lineKb * 1024);
    Run(window, "ordinary lines", 5000, 100);
    Run(window, "lines of 4 KiB", 2000, 4096);
    return 0;
}
