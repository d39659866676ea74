// The console program: one console per user session, the window, its loop.

#include <QApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "console/ConsoleSettings.h"
#include "console/ServiceRequests.h"
#include "console/SingleInstance.h"
#include "console/gui/Main.h"
#include "console/gui/QtServices.h"
#include "engine/SysMsg.h"
#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"
#include "platform/EventFd.h"
#include "platform/Inotify.h"
#include "platform/LocalPipe.h"
#include "platform/qt/QtTexts.h"

namespace {

constexpr const char* cNoDisplayLine =
    "Tarnhold: no display to open the console window on (DISPLAY and WAYLAND_DISPLAY are not set or cannot "
    "be reached); start it in a graphical desktop session\n";

TfrmTRHMain* g_Window = nullptr;  // main thread only

std::string ProgramDir()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    return ExtractFilePath(std::string(buf, static_cast<size_t>(n)));
}

bool HasDisplaySetting()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// While the application object is made: a platform that cannot start ends the program with one
// line instead of Qt's report.
void StartupMessageHandler(QtMsgType Type, const QMessageLogContext&, const QString&)
{
    if (Type == QtFatalMsg) {
        std::fputs(cNoDisplayLine, stderr);
        ::_exit(1);
    }
}

int RunConsole(int argc, char** argv, const std::string& Dir)
{
    // An administrator's kill or the updater's stop ends the program as a confirmed close, at any
    // moment: the signal is caught from here on. Until the window's loop runs, nothing delivers
    // it (quit() ends only a running loop), so each start-up step looks whether it came.
    platform::TEventFd termination;
    platform::ForwardTerminationSignals(termination.Fd());
    const auto signalled = [] { return platform::LastTerminationSignal() != 0; };
    bool told = false;
    const auto tellSignal = [&told] {
        if (told) return;
        told = true;
        DebugOutput("(act)Tarnhold ends on signal " + std::to_string(platform::LastTerminationSignal()));
    };

    // The mode, read once before the window exists.
    std::string settingsWarning;
    const TConsoleSettings settings = LoadConsoleSettings(Dir, &settingsWarning);

    if (!HasDisplaySetting()) {
        std::fputs(cNoDisplayLine, stderr);
        return 1;
    }
    qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    QApplication::setApplicationName("Tarnhold");
    // The window may sit in the tray with no window shown; only a confirmed close ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ApplicationIcon());
    if (!InstallQtTranslation()) DebugOutput("(err)Qt's Traditional Chinese translation (qtbase_zh_TW) is not installed");
    SetDebugLogMainWindowCaption(cApplicationTitle);
    if (signalled()) {
        tellSignal();
        return 0;
    }

    TQtMessageBoxes boxes;
    TQtFileDialogs dialogs;
    TQtProcessLauncher launcher;
    TQtTrayIcon tray;
    TConsoleServices services;
    services.MessageBoxes = &boxes;
    services.FileDialogs = &dialogs;
    services.Launcher = &launcher;

    TConsoleOptions options;
    options.ProgramDir = Dir;
    options.ServiceMode = settings.ServiceMode;
    options.TerminationSignalled = signalled;

    // The window and its FormCreate.
    TfrmTRHMain window(options, services, &tray);
    g_Window = &window;
    boxes.SetParent(&window);
    dialogs.SetParent(&window);
    QObject::connect(&window, &TfrmTRHMain::Closed, &app, &QApplication::quit, Qt::QueuedConnection);

    // Delivered by whichever loop runs: the window's, or that of a box or dialog of the start.
    QSocketNotifier terminationNotifier(termination.Fd(), QSocketNotifier::Read);
    QObject::connect(&terminationNotifier, &QSocketNotifier::activated, &window, [&] {
        termination.Drain();
        tellSignal();
        window.CloseForTermination();
        app.quit();
    });

    window.FormCreate();
    if (!settingsWarning.empty()) WriteSysMsg(settingsWarning, cLogUser);

    // A second start finds this window from now on.
    TInstanceWakeServer wake([] {
        if (g_Window) g_Window->ActivateFromSecondInstance();
    });
    if (!signalled()) {
        try {
            wake.Start();
        } catch (const std::exception& e) {
            DebugOutput(std::string("(err)A second start cannot reach this console: ") + e.what());
        }
        window.ShowAndCheck();
    }
    // A signal that came before the loop would run ends the program here.
    if (!signalled())
        QApplication::exec();
    else
        tellSignal();
    wake.Stop();
    g_Window = nullptr;
    // FormDestroy runs as the window goes.
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    InitDebugLog();
    // The watchers keep a descriptor per watched folder; without room they walk from the root.
    platform::RaiseOpenFileLimit();
    // Tests give each run its own runtime directory, the service's side included.
    if (const char* rd = std::getenv("TARNHOLD_RUNTIME_DIR"); rd && *rd == '/') UseRuntimeDir(rd);
    const std::string dir = ProgramDir();

    // One console per user session.
    int rc = 0;
    {
        platform::TInstanceLock lock;
        if (CheckSingleInstance(lock) == TInstanceCheck::Second) {
            ActivateExistingInstance();
            DoneDebugLog();
            return 0;
        }
        try {
            rc = RunConsole(argc, argv, dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Tarnhold: %s\n", e.what());
            rc = 1;
        }
    }
    DoneDebugLog();
    return rc;
}
