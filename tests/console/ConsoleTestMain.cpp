// The console tests need a Qt application (timers, widgets), always on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include "console/support/FakeService.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testsupport::XdgRuntimeDir xdgRuntime;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Every console serves its pipe: in a runtime directory of this run's, never the real one.
    TTestRuntimeDir runtime;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
