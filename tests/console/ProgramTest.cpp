// The built program: one console per user session, the second start, the end on SIGTERM, and a
// start without a display. Each test gives the program its own program and runtime directories.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "console/ConsoleSettings.h"
#include "console/ServiceRequests.h"
#include "console/SingleInstance.h"
#include "console/support/ProgramDir.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"

namespace {

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest()
    {
        Runtime = Temp / "run";
        ::mkdir(Runtime.c_str(), 0700);
        Xdg = Temp / "xdg";
        ::mkdir(Xdg.c_str(), 0700);
        Program = Dir.File("Tarnhold");
        std::filesystem::copy_file(TARNHOLD_CONSOLE_PROGRAM, Program);
        Dir.MakeInstallation({"site"});
    }

    QProcessEnvironment Env(bool Display = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (Display) env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TARNHOLD_RUNTIME_DIR", QString::fromStdString(Runtime));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(Xdg));
        // Its stderr is a pipe read here: the debugger output comes there only when asked for.
        env.insert("TARNHOLD_DEBUG_OUTPUT", "1");
        return env;
    }

    void Start(QProcess& P, bool Display = true) const
    {
        P.setProcessEnvironment(Env(Display));
        P.start(QString::fromStdString(Program), {});
        ASSERT_TRUE(P.waitForStarted(5000));
    }

    // Collects the child's stderr until it holds Part.
    static bool WaitForOutput(QProcess& P, std::string& Err, const std::string& Part, int TimeoutMs = 15000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Err.find(Part) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || P.state() == QProcess::NotRunning) return false;
            P.waitForReadyRead(100);
            Err += P.readAllStandardError().toStdString();
        }
        return true;
    }

    testsupport::TempDir Temp;
    TProgramDir Dir;
    std::string Runtime, Xdg, Program;
};

}  // namespace

TEST_F(ProgramTest, ASecondStartRaisesTheFirstWindowAndEnds)
{
    QProcess first;
    Start(first);
    // The first console listens for a second start once its window exists.
    const std::string wake = Runtime + "/" + cInstanceWakePipeName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!testsupport::Exists(wake) && std::chrono::steady_clock::now() < deadline) QTest::qWait(50);
    ASSERT_TRUE(testsupport::Exists(wake)) << first.readAllStandardError().toStdString();

    QProcess second;
    const auto t0 = std::chrono::steady_clock::now();
    Start(second);
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    std::string err;
    EXPECT_TRUE(WaitForOutput(first, err, "(act)Tarnhold was started again: this window is brought to the front"))
        << err;

    // SIGTERM ends it as a confirmed close, with exit code 0 and the saved state untouched.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    err += first.readAllStandardError().toStdString();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_NE(err.find("(act)Tarnhold ends on signal 15"), std::string::npos) << err;
    EXPECT_EQ(Dir.SavedLevel(), plNone);

    // The lock went with the process: a new start is the first again.
    QProcess third;
    Start(third);
    const auto deadline3 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline3 && third.state() == QProcess::Running &&
           !testsupport::Exists(wake))
        QTest::qWait(50);
    EXPECT_EQ(third.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(third.processId()), SIGINT);
    ASSERT_TRUE(third.waitForFinished(10000));
    EXPECT_EQ(third.exitCode(), 0);
}

TEST_F(ProgramTest, ASignalDuringTheStartEndsItAsAConfirmedClose)
{
    // The start asks whether to protect again, and nobody answers.
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
    QProcess p;
    Start(p);
    // The console pipe is served before the files are loaded and the question is asked.
    const std::string pipe = Runtime + "/" + cConsolePipeName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!testsupport::Exists(pipe) && p.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline)
        QTest::qWait(20);
    ASSERT_TRUE(testsupport::Exists(pipe)) << p.readAllStandardError().toStdString();
    QTest::qWait(300);  // the question is up by now (the test holds also when it is not yet)
    ASSERT_EQ(p.state(), QProcess::Running);

    const auto t0 = std::chrono::steady_clock::now();
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000)) << "still running 10 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_NE(err.find("(act)Tarnhold ends on signal 15"), std::string::npos) << err;
    // The end of the run: the watching is ended as a close ends it, the question is not taken for No.
    EXPECT_NE(err.find("(act)Stop monitor and protect - site"), std::string::npos) << err;
    EXPECT_EQ(err.find("(act)Start monitor/protect"), std::string::npos) << err;
    EXPECT_EQ(Dir.SavedLevel(), plReverse);
}

TEST_F(ProgramTest, WithoutADisplayOneLineAndExitCodeOne)
{
    QProcess p;
    Start(p, false);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("Tarnhold: no display", 0), 0u) << err;
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
}

TEST_F(ProgramTest, TheGivenRuntimeDirectoryHoldsTheServiceSideToo)
{
    // Service mode opens the change-log lock beside the service pipe at start.
    testsupport::WriteFile(Dir.File(cConsoleSettingsFile), "ServiceMode=Yes\n");
    QProcess p;
    Start(p);
    const std::string wake = Runtime + "/" + cInstanceWakePipeName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!testsupport::Exists(wake) && std::chrono::steady_clock::now() < deadline) QTest::qWait(50);
    ASSERT_TRUE(testsupport::Exists(wake)) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(testsupport::Exists(Runtime + "/" + cConsolePipeName));
    EXPECT_TRUE(testsupport::Exists(Runtime + "/" + cLogLockName)) << "the change-log lock is elsewhere";
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
}
