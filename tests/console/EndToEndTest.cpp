// Through the window with the real timers and the real watchers: a defaced page is put back while
// protecting and only recorded while monitoring; an ending by signal keeps what was recorded.

#include <QApplication>
#include <QTest>

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "console/gui/Main.h"
#include "console/support/ConsoleFakes.h"
#include "console/support/WindowFixture.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "foundation/MainThread.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs the Qt loop (timers, the main-thread pump) until Cond holds or TimeoutMs has passed.
bool RunLoopUntil(const std::function<bool()>& Cond, int TimeoutMs = 15000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QTest::qWait(20);
    }
    return true;
}

bool HasRecord(const std::string& Path, const std::string& ReverseStatus)
{
    if (!g_MonitorLog) return false;
    for (const TMonitorLogRecord& r : g_MonitorLog->CopyRecords(0, g_MonitorLog->Count() - 1))
        if (r.AlterResource == Path && r.ReverseStatus == ReverseStatus) return true;
    return false;
}

class EndToEndTest : public WindowFixture {
protected:
    TfrmTRHMain& Open()
    {
        Dir.MakeInstallation({"site"});
        return WindowFixture::Open();
    }
    void BeforeFormCreate(TfrmTRHMain& W) override { W.Core().Hooks.ProtectQuery = [] { return 1; }; }
};

}  // namespace

TEST_F(EndToEndTest, ProtectingPutsTheDefacedPageBack)
{
    TfrmTRHMain& w = Open();
    w.btnProtect->click();
    ASSERT_TRUE(w.ledProtect->IsOn()) << BoxTexts();
    const std::string page = Dir.Data("web/site/index.html");
    WriteFile(page, "defaced");
    ASSERT_TRUE(RunLoopUntil([&] { return HasRecord(page, "1") && ReadFile(page) == "<h1>site</h1>\n"; }))
        << ReadFile(page);
    // The defaced content went to the quarantine.
    bool quarantined = false;
    if (DIR* d = ::opendir(Dir.Data("quarantine/site").c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("index.html", 0) == 0 &&
                ReadFile(Dir.Data("quarantine/site/") + e->d_name) == "defaced")
                quarantined = true;
        ::closedir(d);
    }
    EXPECT_TRUE(quarantined);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    // Stop saves the change log with the record.
    w.btnStop->click();
    EXPECT_NE(ReadProgramFile("Monitor.log").find(page), std::string::npos);
}

TEST_F(EndToEndTest, MonitoringRecordsTheChangeAndLeavesIt)
{
    TfrmTRHMain& w = Open();
    w.btnMonitor->click();
    ASSERT_TRUE(w.ledMonitor->IsOn()) << BoxTexts();
    const std::string page = Dir.Data("web/site/index.html");
    WriteFile(page, "defaced");
    ASSERT_TRUE(RunLoopUntil([&] { return HasRecord(page, "0"); }));
    // A few more ticks: still as the change left it.
    QTest::qWait(1200);
    EXPECT_EQ(ReadFile(page), "defaced");
    EXPECT_FALSE(HasRecord(page, "1"));
}

TEST_F(EndToEndTest, EndingOnASignalSavesTheLogAndStopsTheWatchers)
{
    TfrmTRHMain& w = Open();
    w.btnMonitor->click();
    const std::string page = Dir.Data("web/site/index.html");
    WriteFile(page, "defaced");
    ASSERT_TRUE(RunLoopUntil([&] { return HasRecord(page, "0"); }));
    TMonitorItem* mi = g_MonitorItems->Item(0);
    ASSERT_TRUE(mi->FileMonitor().Active());
    w.CloseForTermination();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    Window.reset();
    EXPECT_NE(ReadProgramFile("Monitor.log").find(page), std::string::npos);
    // The saved state stays for the next start to offer.
    TTarnholdConfig c;
    c.LoadFromFile(Dir.File("Tarnhold.cfg"));
    EXPECT_EQ(c.ProtectLevel(), plLog);
}
