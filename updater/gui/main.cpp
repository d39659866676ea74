// TRHUpdate: finds, downloads and installs newer program files, then starts the main program.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/ProcessInfo.h"
#include "platform/qt/QtTexts.h"
#include "updater/UpdateFlow.h"
#include "updater/gui/UpdateMain.h"

namespace {

const char* const kSettingsFile = "TRHUpdate.conf";
const char* const kNoDisplayLine =
    "TRHUpdate: no display to open the updater window on (DISPLAY and WAYLAND_DISPLAY are not set); start it in a "
    "graphical desktop session, or with /Silence to check only\n";

bool HasDisplaySetting()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// A silent run says on stderr only what it found: Qt's own remarks go to the debug log.
void QtToDebugLog(QtMsgType, const QMessageLogContext&, const QString& text)
{
    DebugOutput("(info)Qt: " + text.toStdString());
}

void DrainMainThreadQueue()
{
    try {
        MainThread::CheckSynchronize();
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    MainThread::SetMainThread();
    InitDebugLog();
    // The switches come from the command line as given, before Qt takes its own options out.
    const std::vector<std::string> args(argv, argv + argc);
    const updater::TUpdateSwitches switches = updater::TUpdateSwitches::Parse(args);

    if (!HasDisplaySetting()) {
        // A silent check shows no window, so it needs no display.
        if (!switches.Silence) {
            std::fputs(kNoDisplayLine, stderr);
            DoneDebugLog();
            return 1;
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (switches.Silence) {
        // stderr carries the result's one line only; the debug log file still gets everything.
        SetDebugOutputSink([](const std::string&) {});
        qInstallMessageHandler(&QtToDebugLog);
    }
    QApplication app(argc, argv);
    app.setApplicationName("TRHUpdate");
    if (!InstallQtTranslation()) DebugOutput("(err)Qt's Traditional Chinese translation (qtbase_zh_TW) is not installed");
    const QString title = QString::fromUtf8(updater::ApplicationTitle);
    SetDebugLogMainWindowCaption(updater::ApplicationTitle);

    const std::string dir = platform::ExecutableDir();
    updater::TUpdateEnvironment env = updater::TUpdateEnvironment::System(dir);
    const std::string error = updater::LoadHttpsSettings(dir + kSettingsFile, env.Https);
    if (!error.empty()) {
        DebugOutput("(err)" + error);
        if (switches.Silence) {
            std::fprintf(stderr, "TRHUpdate: %s\n", error.c_str());
        } else {
            QMessageBox box(QMessageBox::Critical, title, QString::fromStdString(error), QMessageBox::Ok);
            FitMessageBox(box);
            box.exec();
        }
        DoneDebugLog();
        return updater::ExitCheckFailed;
    }

    MainThread::SetWakeHandler([] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &DrainMainThreadQueue, Qt::QueuedConnection);
    });
    int rc = 0;
    updater::TSilentResult silent;
    {
        TfrmUpdateMain window;
        window.AttachFlow(std::make_unique<updater::TUpdateFlow>(switches, env, window));
        if (switches.Silence) {
            // Never on screen: the flow runs as after the first activation.
            QTimer::singleShot(0, &window, [&window] { window.Flow()->FormActivate(); });
        } else {
            window.show();
        }
        rc = app.exec();
        silent = window.Flow()->SilentResult();
        window.AttachFlow(nullptr);  // waits for the threads while the queue is still served
    }
    MainThread::SetWakeHandler({});
    DoneDebugLog();
    if (!switches.Silence) return rc;
    // The silent check tells cron what it found: a code of its own for each result, one line each.
    if (!silent.Out.empty()) std::fprintf(stdout, "%s\n", silent.Out.c_str());
    if (!silent.Err.empty()) std::fprintf(stderr, "%s\n", silent.Err.c_str());
    return silent.Code;
}
