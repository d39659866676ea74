// Through the window with the real timers and the real watchers: a defaced page is put back while
// protecting and only recorded while monitoring; an ending by signal keeps what was recorded; the
// first backup made through the dialog lets a restore give back each file's mode.

#include <QApplication>
#include <QTest>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <QTimer>
#include <string>
#include <vector>

#include "console/gui/Main.h"
#include "console/gui/ProtectQueryFlowView.h"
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

// The first backup is made by the dialog itself, answered "是" without the own-backup tick.
class FirstBackupEndToEndTest : public EndToEndTest {
protected:
    void BeforeFormCreate(TfrmTRHMain&) override {}
    void ProtectThroughTheDialog(TfrmTRHMain& W)
    {
        QTimer::singleShot(0, [] {
            if (auto* dlg = qobject_cast<TfrmProtectQuery*>(QApplication::activeModalWidget())) dlg->btnOK->click();
        });
        W.btnProtect->click();
    }
};

struct TFileCase {
    const char* Rel;
    mode_t Mode;
};

struct TStatus {
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool operator==(const TStatus&) const = default;
};

void PrintTo(const TStatus& S, std::ostream* Os)
{
    *Os << "mode 0" << std::oct << S.Mode << std::dec << ", owner " << S.Uid << ":" << S.Gid;
}

TStatus StatusOf(const std::string& Path)
{
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0) return {};
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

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
    EXPECT_EQ(Dir.SavedLevel(), plLog);
}

TEST_F(FirstBackupEndToEndTest, ARestoreGivesBackEachFilesModeAndOthersCannotReadTheBackup)
{
    const testsupport::UmaskGuard narrower(022);
    TfrmTRHMain& w = Open();
    const std::string site = Dir.Data("web/site");
    const std::vector<TFileCase> files = {
        {"db.php", 0600}, {"conf/site.conf", 0640}, {"cgi-bin/run.cgi", 0755}, {"cgi-bin/suid", 04755}, {"cgi-bin/sgid", 02755},
    };
    testsupport::MakeDirs(site + "/conf");
    testsupport::MakeDirs(site + "/cgi-bin");
    for (const TFileCase& f : files) {
        WriteFile(site + "/" + f.Rel, std::string("original ") + f.Rel);
        ASSERT_EQ(::chmod((site + "/" + f.Rel).c_str(), f.Mode), 0);
    }
    // A group of the site's users, where this process may give it.
    if (testsupport::IsRoot()) {
        ASSERT_EQ(::chown((site + "/conf/site.conf").c_str(), 0, testsupport::cNobody), 0);
    }
    std::vector<TStatus> before;
    for (const TFileCase& f : files) before.push_back(StatusOf(site + "/" + f.Rel));

    ProtectThroughTheDialog(w);
    ASSERT_TRUE(w.ledProtect->IsOn()) << BoxTexts();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(StatusOf(Dir.Data("backup/site/") + files[i].Rel), before[i]) << files[i].Rel;

    // Defaced: new content, and a mode anyone may write.
    for (const TFileCase& f : files) {
        WriteFile(site + "/" + f.Rel, "defaced");
        ASSERT_EQ(::chmod((site + "/" + f.Rel).c_str(), 0777), 0);
    }
    auto restored = [&] {
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string path = site + "/" + files[i].Rel;
            if (ReadFile(path) != std::string("original ") + files[i].Rel || !(StatusOf(path) == before[i]))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(RunLoopUntil(restored, 30000));
    for (size_t i = 0; i < files.size(); ++i) {
        const TStatus now = StatusOf(site + "/" + files[i].Rel);
        EXPECT_EQ(now.Mode, before[i].Mode) << files[i].Rel;
        EXPECT_EQ(now.Gid, before[i].Gid) << files[i].Rel;
    }
    w.btnStop->click();

    if (!testsupport::IsRoot()) return;
    // Another user of the machine: the way to the site is open to it, as on a server.
    const std::string top = Dir.Data("").substr(0, Dir.Data("").size() - std::string("data/").size());
    if (const std::string closed = testsupport::FolderClosedToOthers(top.substr(0, top.size() - 1)); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    for (const std::string& d : {top, Dir.Data(""), Dir.Data("web"), site}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    const mode_t backupRoot = StatusOf(Dir.Data("backup")).Mode;
    ASSERT_EQ(::chmod(Dir.Data("backup").c_str(), 0755), 0);
    const std::vector<bool> readable = testsupport::ReadableByNobody({
        site + "/index.html",                       // the way there is open
        site + "/db.php",                           // private in the site
        site + "/conf/site.conf",                   // the site's group may read it
        Dir.Data("backup/site"),
        Dir.Data("backup/site/index.html"),
        Dir.Data("backup/site/db.php"),
        Dir.Data("backup/site/conf/site.conf"),
    });
    EXPECT_EQ(readable, (std::vector<bool>{true, false, true, false, false, false, false}));
    ::chmod(Dir.Data("backup").c_str(), backupRoot);
}
