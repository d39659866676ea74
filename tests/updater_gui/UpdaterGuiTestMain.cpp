// The updater window's tests need a Qt application, on the offscreen platform, that drains the
// main-thread queue as the program does.
#include <QApplication>

#include <gtest/gtest.h>

#include "foundation/MainThread.h"
#include "support/TestSupport.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testsupport::XdgRuntimeDir xdgRuntime;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    MainThread::SetMainThread();
    MainThread::SetWakeHandler([] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { MainThread::CheckSynchronize(); },
                                  Qt::QueuedConnection);
    });
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    MainThread::SetWakeHandler({});
    return rc;
}
