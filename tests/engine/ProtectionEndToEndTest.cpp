#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/BackupDirAttrs.h"
#include "engine/IgnoreSettings.h"
#include "engine/ProcessTempLog.h"
#include "engine/ProtectedFileOps.h"
#include "foundation/MainThread.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Overwrites a file in place with one write, as a defacement of the same length does: one
// notification per file.
void Deface(const std::string& Path, const std::string& Content)
{
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << Path;
    ASSERT_EQ(::write(fd, Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
    ::close(fd);
}

void Shell(const std::string& Command)
{
    ASSERT_EQ(std::system(Command.c_str()), 0) << Command;
}

// A protected site "web" with its backup, loaded from the console's files and watched.
class Site : public ProtectionHarness {
public:
    // Linked: the protected directory is configured as a link to the tree ("html" -> "web").
    // Prepare (when given) sees the tree and its backup before the watching starts.
    explicit Site(TProtectLevel Level = plReverse, const std::map<std::string, std::string>& Extra = {},
                  bool Linked = false, const std::function<void(Site&)>& Prepare = {})
    {
        Web = Dir / "web";
        Configured = Linked ? Dir / "html" : Web;
        if (Linked) MakeDirs(Web);
        if (Linked && ::symlink(Web.c_str(), Configured.c_str()) != 0) ADD_FAILURE() << "symlink";
        Backup = Dir / "backup/web";
        Quarantine = Dir / "quarantine/web";
        for (const std::string& root : {Web, Backup}) {
            PutFiles(root, cSiteFiles);
            PutFiles(root, Extra);
        }
        Config->SaveToFile(Dir / "Tarnhold.cfg");
        {
            TMonitorItems list;
            auto* mi = static_cast<TMonitorItem*>(list.Add());
            mi->SetWatchName("web");
            mi->SetWatchPath(Configured);
            mi->SetIsWatching(true);
            mi->SetIsBackup(true);
            list.SaveToFile(Dir / "MonitorData.dat");
        }
        LoadConfiguration(Dir / "Tarnhold.cfg");
        LoadProtectedDirs(Dir / "MonitorData.dat");
        if (Prepare) Prepare(*this);
        Start(Level);
    }

    bool TreeEqualsBackup() { return SnapshotTree(Web) == SnapshotTree(Backup); }

    // Runs until the change has been recorded and everything has settled.
    bool Settle(int Records = 1, int TimeoutMs = 20000)
    {
        return RunUntil([&] { return Log->Count() >= Records; }, TimeoutMs) && RunUntilIdle(TimeoutMs);
    }

    std::vector<TMonitorLogRecord> Records() { return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{}; }

    // Quarantine copies of Rel: the file name followed by "." and the 17-digit time stamp.
    std::vector<std::pair<std::string, std::string>> QuarantinedCopies(const std::string& Rel)
    {
        std::vector<std::pair<std::string, std::string>> out;
        const std::regex name(std::regex_replace(Rel, std::regex(R"([.])"), R"(\.)") + R"(\.\d{17})");
        for (const auto& [rel, what] : SnapshotTree(Quarantine))
            if (std::regex_match(rel, name) && what.rfind("f:", 0) == 0) out.emplace_back(rel, what.substr(2));
        return out;
    }

    std::string Web, Backup, Quarantine, Configured;
};

}  // namespace

TEST(ProtectionEndToEnd, ModifiedFileIsPutBackWithinTwoTicksAndQuarantined)
{
    Site s;
    s.ReactIntervalMs = 250;
    Deface(s.Web + "/index.html", "<h1>0wned</h1>");
    int ticks = 0;
    while (ticks < 2 && ReadFile(s.Web + "/index.html") != "<h1>home</h1>") {
        MainThread::ServeUntil([] { return false; }, s.ReactIntervalMs);
        s.Tick();
        ++ticks;
    }
    EXPECT_EQ(ReadFile(s.Web + "/index.html"), "<h1>home</h1>") << "after " << ticks << " ticks";
    ASSERT_TRUE(s.RunUntilIdle());

    const auto copies = s.QuarantinedCopies("index.html");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].second, "<h1>0wned</h1>");
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, "web");
    EXPECT_EQ(records[0].AlterResource, s.Web + "/index.html");
    EXPECT_EQ(records[0].Action, "2");
    EXPECT_EQ(records[0].ProtectStatus, "2");
    EXPECT_EQ(records[0].ReverseStatus, "1");
    EXPECT_EQ(records[0].Desc, "隔離檔名: " + s.Quarantine + "/" + copies[0].first);
    EXPECT_TRUE(s.TreeEqualsBackup());
    EXPECT_FALSE(Exists(s.Web + "/" + EngineFixture::cSystemID));
}

// The pass's marker comes back within the tick that ran the pass: the next tick finds the pass
// over (not "File log is processing") and no marker is left in the tree in between.
TEST(ProtectionEndToEnd, AProtectingPassIsSeenFinishedWhenItsTickEnds)
{
    Site s;
    TMonitorItem* mi = s.Items->Item(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Deface(s.Web + "/index.html", "<h1>0wned</h1>");
        ASSERT_TRUE(MainThread::ServeUntil([&] { return mi->CSGetFileLogCount() > 0; }, 5000));
        s.Tick();
        EXPECT_EQ(ReadFile(s.Web + "/index.html"), "<h1>home</h1>");
        EXPECT_TRUE(mi->NotReversingEvent().IsSet());
        EXPECT_FALSE(Exists(s.Web + "/" + EngineFixture::cSystemID));
        EXPECT_TRUE(s.TreeEqualsBackup());
    }
    EXPECT_FALSE(s.HasUserLine("(act)File log is processing - web"));
    EXPECT_EQ(s.Log->Count(), 3);
}

TEST(ProtectionEndToEnd, AChangeOfModeOrOwnerAloneIsPutBack)
{
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Change;
        bool RootOnly;
    };
    const std::vector<Case> cases = {
        {"chmod 000", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0000), 0); }, false},
        {"chmod 777", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0777), 0); }, false},
        {"owner changed", [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 4444, 4444), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.RootOnly && geteuid() != 0) continue;
        Site s;
        struct stat want {};
        ASSERT_EQ(stat((s.Backup + "/index.html").c_str(), &want), 0);
        c.Change(s.Web + "/index.html");
        ASSERT_TRUE(s.Settle());
        struct stat got {};
        ASSERT_EQ(stat((s.Web + "/index.html").c_str(), &got), 0);
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_TRUE(s.TreeEqualsBackup());
        // One record, its own echo taken for what it is.
        const auto records = s.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Action, "2");
        EXPECT_EQ(records[0].ReverseStatus, "1");
    }
}

TEST(ProtectionEndToEnd, EveryKindOfChangeIsUndone)
{
    struct Case {
        const char* Name;
        std::function<void(Site&)> Change;
    };
    const std::vector<Case> cases = {
        {"deleted file", [](Site& s) { ASSERT_EQ(unlink((s.Web + "/about.html").c_str()), 0); }},
        {"new file without backup", [](Site& s) { WriteFile(s.Web + "/shell.php", "<?php evil(); ?>"); }},
        {"new directory", [](Site& s) {
             MakeDirs(s.Web + "/newdir");
             WriteFile(s.Web + "/newdir/x.txt", "x");
         }},
        {"renamed file", [](Site& s) { ASSERT_EQ(rename((s.Web + "/about.html").c_str(), (s.Web + "/about2.html").c_str()), 0); }},
        {"renamed directory", [](Site& s) { ASSERT_EQ(rename((s.Web + "/docs").c_str(), (s.Web + "/docs2").c_str()), 0); }},
        {"directory removed with its files", [](Site& s) { testsupport::RemoveTree(s.Web + "/docs"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        c.Change(s);
        ASSERT_TRUE(s.Settle());
        EXPECT_TRUE(s.TreeEqualsBackup());
        const auto records = s.Records();
        EXPECT_FALSE(records.empty());
        for (const auto& r : records) {
            EXPECT_EQ(r.ProtectStatus, "2");
            EXPECT_EQ(r.ReverseStatus, "1") << r.AlterResource << " action " << r.Action;  // -1 is a failed undo
        }
        if (std::string(c.Name) == "new file without backup") {
            const auto copies = s.QuarantinedCopies("shell.php");
            ASSERT_FALSE(copies.empty());
            EXPECT_EQ(copies.back().second, "<?php evil(); ?>");
        }
    }
}

TEST(ProtectionEndToEnd, AtomicSaveOverAPageEndsWithTheOriginal)
{
    Site s;
    WriteFile(s.Dir / "evil", "<h1>0wned</h1>");
    Shell("cp " + s.Dir / "evil" + " " + s.Web + "/tmp && mv " + s.Web + "/tmp " + s.Web + "/index.html");
    ASSERT_TRUE(s.Settle());
    EXPECT_EQ(ReadFile(s.Web + "/index.html"), "<h1>home</h1>");
    EXPECT_FALSE(Exists(s.Web + "/tmp"));
    EXPECT_TRUE(s.TreeEqualsBackup());
}

TEST(ProtectionEndToEnd, NestedNewDirectoriesAreRemovedWithTheirFiles)
{
    Site s;
    WriteFile(s.Dir / "x", "dropped");
    Shell("mkdir -p " + s.Web + "/a/b && cp " + s.Dir / "x" + " " + s.Web + "/a/b/");
    ASSERT_TRUE(s.Settle());
    EXPECT_FALSE(Exists(s.Web + "/a"));
    EXPECT_TRUE(s.TreeEqualsBackup());
}

TEST(ProtectionEndToEnd, PlantedLinksLeadNothingOutOfTheTree)
{
    Site s;
    PutFiles(s.Dir / "outside", {{"secret.txt", "secret"}, {"dir/inner.txt", "inner"}});
    ASSERT_EQ(symlink((s.Dir / "outside/secret.txt").c_str(), (s.Web + "/evil.html").c_str()), 0);
    ASSERT_EQ(symlink((s.Dir / "outside/dir").c_str(), (s.Web + "/img/more").c_str()), 0);
    ASSERT_TRUE(s.Settle(2));
    EXPECT_TRUE(s.TreeEqualsBackup());
    EXPECT_EQ(ReadFile(s.Dir / "outside/secret.txt"), "secret");
    EXPECT_EQ(ReadFile(s.Dir / "outside/dir/inner.txt"), "inner");
    for (const auto& [rel, what] : SnapshotTree(s.Dir / "quarantine")) {
        EXPECT_EQ(what.find("secret"), std::string::npos) << rel;
        EXPECT_EQ(what.find("inner"), std::string::npos) << rel;
    }
}

TEST(ProtectionEndToEnd, FiveThousandModifiedFilesAreAllRestored)
{
    constexpr int N = 5000;
    std::map<std::string, std::string> many;
    char name[32];
    for (int i = 0; i < N; ++i) {
        std::snprintf(name, sizeof name, "many/p%05d.html", i);
        many[name] = "original page " + std::to_string(100000 + i);
    }
    Site s(plReverse, many);
    // Reading /proc/net/tcp for each of some 15,000 notifications costs more than the restore
    // itself on a host with a large connection hash; the addresses are not what this is about.
    g_GetExtendedTcpTable = [](std::vector<platform::TcpRow>& Rows) {
        Rows.clear();
        return true;
    };
    for (const auto& [rel, content] : many) Deface(s.Web + "/" + rel, "DEFACED!" + content.substr(8));
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= N && s.Idle(); }, 240000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_EQ(s.Log->Count(), N);
    int restored = 0;
    for (const auto& r : s.Records()) restored += r.ReverseStatus == "1" && r.Action == "2";
    EXPECT_EQ(restored, N);
    EXPECT_TRUE(s.TreeEqualsBackup());
}

TEST(ProtectionEndToEnd, WhileMonitoringChangesAreRecordedNotUndone)
{
    Site s(plLog);
    Deface(s.Web + "/index.html", "<h1>0wned</h1>");
    ASSERT_EQ(unlink((s.Web + "/about.html").c_str()), 0);
    WriteFile(s.Web + "/new.php", "x");
    MakeDirs(s.Web + "/newdir");
    ASSERT_EQ(rename((s.Web + "/img/logo.gif").c_str(), (s.Web + "/img/logo2.gif").c_str()), 0);
    ASSERT_TRUE(s.Settle(5));

    EXPECT_EQ(ReadFile(s.Web + "/index.html"), "<h1>0wned</h1>");
    EXPECT_FALSE(Exists(s.Web + "/about.html"));
    EXPECT_TRUE(Exists(s.Web + "/new.php"));
    EXPECT_TRUE(Exists(s.Web + "/newdir"));
    EXPECT_TRUE(Exists(s.Web + "/img/logo2.gif"));
    EXPECT_FALSE(Exists(s.Dir / "quarantine"));

    std::set<std::string> seen;
    for (const auto& r : s.Records()) {
        EXPECT_EQ(r.ProtectStatus, "1");
        EXPECT_EQ(r.ReverseStatus, "0");
        seen.insert(r.AlterResource + "|" + r.IsDir + "|" + r.Action + "|" + r.Desc);
    }
    for (const std::string& want : {s.Web + "/index.html|0|2|", s.Web + "/about.html|0|1|", s.Web + "/new.php|0|0|",
                                    s.Web + "/newdir|1|0|",
                                    s.Web + "/img/logo.gif|0|4|新名稱為: " + s.Web + "/img/logo2.gif"})
        EXPECT_TRUE(seen.count(want)) << want;
}

TEST(ProtectionEndToEnd, IgnoredFilesStayWhileTheRestIsUndone)
{
    Site s;
    {
        std::lock_guard<TCriticalSection> g(s.ConfigLock);
        TIgnoreSettingItem* rule = s.Config->IgnoreSettings().Add();
        rule->SetDirName(s.Web);
        rule->IgnoreFiles().Add("*.jpg");
    }
    WriteFile(s.Web + "/photo.jpg", "jpeg");
    WriteFile(s.Web + "/x.php", "php");
    ASSERT_TRUE(s.Settle());
    EXPECT_TRUE(Exists(s.Web + "/photo.jpg"));
    EXPECT_FALSE(Exists(s.Web + "/x.php"));
    for (const auto& r : s.Records()) EXPECT_EQ(r.AlterResource.find("photo.jpg"), std::string::npos);
}

TEST(ProtectionEndToEnd, LeftoverDirectoryMarkerDoesNotHoldUpDirectoryPasses)
{
    Site s;
    s.Stop();
    MakeDirs(s.Web + "/" + EngineFixture::cSystemID);
    s.Start(plReverse);
    MakeDirs(s.Web + "/newdir");
    // Well before the release of a stuck pass.
    ASSERT_TRUE(s.Settle(1, 10000));
    EXPECT_TRUE(s.TreeEqualsBackup());
    MakeDirs(s.Web + "/newdir2");
    ASSERT_TRUE(s.Settle(2, 10000));
    EXPECT_TRUE(s.TreeEqualsBackup());
}

TEST(ProtectionEndToEnd, RemovedTreeIsPutBackAndWatchedAgain)
{
    Site s;
    const auto t0 = std::chrono::steady_clock::now();
    Shell("rm -rf '" + s.Web + "'");
    // Long before a pass waiting for a marker that cannot come would be released.
    ASSERT_TRUE(s.RunUntil([&] { return s.TreeEqualsBackup(); }, 15000)) << s.Ticks;
    ASSERT_TRUE(s.RunUntilIdle(15000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(s.HasUserLineContaining("(err)web: The watched directory \"" + s.Web + "\" was removed"));
    EXPECT_TRUE(s.HasUserLine("(act)web: The watched directory \"" + s.Web + "\" exists again and is watched again"));
    EXPECT_TRUE(s.Items->Item(0)->Watching());

    // What happens to the recreated tree is seen and undone.
    Deface(s.Web + "/docs/a.htm", "<p>0wned</p>");
    MakeDirs(s.Web + "/planted");
    ASSERT_TRUE(s.RunUntil([&] { return s.TreeEqualsBackup(); }, 10000));
}

TEST(ProtectionEndToEnd, RemovedTreeWhileMonitoringIsRecreatedAndWatchedAgain)
{
    Site s(plLog);
    Shell("rm -rf '" + s.Web + "'");
    // The next pass makes the folder again; its later changes are recorded.
    ASSERT_TRUE(s.RunUntil([&] { return s.Items->Item(0)->Watching() && Exists(s.Web); }, 10000));
    const int before = s.Log->Count();
    WriteFile(s.Web + "/new.html", "x");
    ASSERT_TRUE(s.RunUntil([&] {
        const auto records = s.Records();
        return std::any_of(records.begin(), records.end(),
                           [&](const TMonitorLogRecord& r) { return r.AlterResource == s.Web + "/new.html"; });
    }, 10000)) << before;
}

TEST(ProtectionEndToEnd, TreeConfiguredAsALinkIsProtectedAndRecordedByItsConfiguredName)
{
    Site s(plReverse, {}, true);
    EXPECT_EQ(s.Items->Item(0)->WatchRoot(), s.Web);
    Deface(s.Web + "/docs/a.htm", "<p>0wned</p>");
    ASSERT_TRUE(s.Settle());
    EXPECT_TRUE(s.TreeEqualsBackup());
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].AlterResource, s.Configured + "/docs/a.htm");
    EXPECT_EQ(records[0].ReverseStatus, "1");
    // The marker came back through the watch of the resolved tree.
    EXPECT_FALSE(Exists(s.Web + "/" + EngineFixture::cSystemID));
}

TEST(ProtectionEndToEnd, StopEndsAFailingDirectoryPassWithinItsBound)
{
    Site s;
    s.Stop();
    MakeDirs(s.Dir / "outside/new");
    ASSERT_EQ(::symlink((s.Dir / "outside").c_str(), (s.Web + "/dirlink").c_str()), 0);
    MakeDirs(s.Web + "/moved");
    s.Start(plReverse);
    // A link on the way fails at once and is never followed; the rename back into a folder that
    // is gone keeps failing, with real pauses between its attempts.
    s.Config->SetErrorRetry(999);
    SetRetrySleeper({});
    TMonitorItem* mi = s.Items->Item(0);
    mi->CSAddTempDirLog({0, "2024-01-31 23:59:59", s.Web, "gone/old", faRENAMED_OLD_NAME, "", true, 7});
    mi->CSAddTempDirLog({0, "2024-01-31 23:59:59", s.Web, "moved", faRENAMED_NEW_NAME, "", true, 7});
    mi->CSAddTempDirLog({0, "2024-01-31 23:59:59", s.Web, "dirlink/new", 0, "", true});
    s.Tick();
    // The link's line is done first; then the rename pauses.
    for (int waited = 0; s.Log->Count() < 1 && waited < 10000; waited += 10) {
        MainThread::CheckSynchronize();
        usleep(10 * 1000);
    }
    usleep(200 * 1000);
    // Still in its pauses when the stop comes: a pass that had ended would test nothing here.
    ASSERT_TRUE(mi->DirPassRunning());
    const std::vector<TMonitorLogRecord> before = s.Records();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].AlterResource, s.Web + "/dirlink/new");
    EXPECT_EQ(before[0].ReverseStatus, "-1");
    const auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    const auto stopped = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(stopped, std::chrono::milliseconds(1500));
    EXPECT_FALSE(mi->DirPassRunning());
    EXPECT_TRUE(Exists(s.Dir / "outside/new"));
    EXPECT_TRUE(Exists(s.Web + "/moved"));
    SetRetrySleeper([](int) {});
}

// An intruder who writes the page again the moment the restore has put it back (a script that
// rewrites it as soon as it comes back) makes a change of its own: it is recorded and undone, and
// only the restore's own notifications are its echo.
TEST(ProtectionEndToEnd, AWriteJustAfterTheRestoreIsAChangeOfItsOwn)
{
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> First;
        const char* FirstAction;
    };
    const std::vector<Case> cases = {
        {"content (a swap of names)", [](const std::string& p) { Deface(p, "<h1>0wned</h1>"); }, "2"},
        {"removed file brought back", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, "1"},
        {"mode", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0777), 0); }, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        const std::string page = s.Web + "/index.html";
        std::atomic<int> rewrites{0};
        SetAfterRestoreHook([&](const std::string& Full, int) {
            if (Full == page && rewrites++ == 0) Deface(page, "<h1>0wned again</h1>");
        });
        c.First(page);
        const bool settled = s.Settle(2);
        SetAfterRestoreHook({});
        ASSERT_TRUE(settled) << s.Log->Count() << " records";
        EXPECT_EQ(rewrites.load(), 2);
        EXPECT_EQ(ReadFile(page), "<h1>home</h1>");
        EXPECT_TRUE(s.TreeEqualsBackup());
        const auto records = s.Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].Action, c.FirstAction);
        EXPECT_EQ(records[0].Action, "2");
        for (const auto& r : records) {
            EXPECT_EQ(r.AlterResource, page);
            EXPECT_EQ(r.ReverseStatus, "1");
        }
    }
}

// The same race left to the scheduler: a thread rewrites the page as soon as the file under its
// name is another one. Every trial ends with the backup's page and one record per change.
TEST(ProtectionEndToEnd, AWriterRacingTheRestoreNeverKeepsItsPage)
{
    Site s;
    const std::string page = s.Web + "/index.html";
    auto inodeOf = [&] {
        struct stat st {};
        return ::lstat(page.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int before = s.Log->Count();
        const ino_t defaced = inodeOf();
        std::atomic<bool> rewrote{false};
        std::thread writer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < end) {
                const ino_t now = inodeOf();
                if (now != 0 && now != defaced) {
                    Deface(page, "<h1>0wned again</h1>");
                    rewrote = true;
                    return;
                }
            }
        });
        Deface(page, "<h1>0wned</h1>");
        const bool settled = s.RunUntil([&] { return rewrote.load() && s.Log->Count() >= before + 2; }, 15000) &&
                             s.RunUntilIdle();
        writer.join();
        ASSERT_TRUE(settled) << s.Log->Count() - before << " records";
        EXPECT_EQ(ReadFile(page), "<h1>home</h1>");
        EXPECT_EQ(s.Log->Count() - before, 2);
        EXPECT_TRUE(s.TreeEqualsBackup());
    }
}

// A name that was a file for a moment and is a folder again (or a folder swapped for a link and
// back) is the directory pass's business: the file pass records its file changes once, and the
// engine comes to rest instead of recording and queuing the name again on every tick.
TEST(ProtectionEndToEnd, AFileLineForANameThatIsAFolderAgainComesToRest)
{
    struct Case {
        const char* Name;
        const char* Command;
        int FileChanges;  // notifications of a file (or link) named docs that the steps make
    };
    const std::vector<Case> cases = {
        {"moved away, a file for a moment, moved back", "mv docs docs.keep; echo x > docs; rm docs; mv docs.keep docs", 3},
        {"removed, a file for a moment, made again",
         "rm -rf docs; echo x > docs; rm docs; mkdir docs; echo '<p>page</p>' > docs/page.html", 3},
        {"replaced by a link to a folder outside", "rm -rf docs; ln -s ../outside docs", 2},
        {"swapped for a link and back in a burst",
         "for i in 1 2 3 4 5; do mv docs docs.keep; ln -s ../outside docs; rm docs; mv docs.keep docs; done", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        PutFiles(s.Dir / "outside", {{"o.htm", "outside"}});
        Shell("cd '" + s.Web + "' && " + c.Command);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() > 0; }, 10000));
        ASSERT_TRUE(s.RunUntilIdle(15000)) << s.Log->Count() << " records";
        EXPECT_TRUE(s.TreeEqualsBackup());
        EXPECT_EQ(ReadFile(s.Dir / "outside/o.htm"), "outside");
        // At rest: further ticks record nothing and put nothing more aside.
        const int records = s.Log->Count();
        const size_t quarantined = SnapshotTree(s.Quarantine).size();
        for (int tick = 0; tick < 5; ++tick) {
            MainThread::ServeUntil([] { return false; }, s.ReactIntervalMs);
            s.Tick();
            EXPECT_TRUE(s.Idle()) << "tick " << tick;
        }
        EXPECT_EQ(s.Log->Count(), records);
        EXPECT_EQ(SnapshotTree(s.Quarantine).size(), quarantined);
        // The name as a file: one record for each of its changes at most.
        const auto all = s.Records();
        EXPECT_LE(std::count_if(all.begin(), all.end(),
                                [&](const TMonitorLogRecord& r) { return r.AlterResource == s.Web + "/docs" && r.IsDir == "0"; }),
                  c.FileChanges);
    }
}

// The backup's own folders are private, so what a restored folder gets comes from the record kept
// beside the backup: without it a restore made them root's 0755, and the site's user could no
// longer write into its upload folder while a private folder became listable by everyone.
TEST(ProtectionEndToEnd, RestoredFoldersGetBackTheirModeOwnerAndGroup)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "folders of other owners need root";
    struct Folder {
        const char* Rel;
        mode_t Mode;
        uid_t Uid;
        gid_t Gid;
    };
    // A site user's upload folder, a private folder of another uid, a shared folder whose files
    // take its group; each with a folder inside.
    const std::vector<Folder> folders = {
        {"upload", 0750, 33, 33},        {"upload/cache", 0770, 33, 33}, {"private", 0700, 12345, 12345},
        {"private/keys", 0700, 12345, 12345}, {"shared", 02775, 0, 33},  {"shared/in", 02775, 0, 33},
    };
    const std::map<std::string, std::string> files = {
        {"upload/cache/c.txt", "cached"}, {"private/keys/k.pem", "key"}, {"shared/in/s.txt", "shared"}};
    struct Attack {
        const char* Name;
        const char* Command;
    };
    const std::vector<Attack> attacks = {
        {"removed", "rm -rf upload private shared"},
        {"renamed away", "mv upload upload.away; mv private private.away; mv shared shared.away"},
        {"swapped for a link", "for d in upload private shared; do rm -rf $d; ln -s ../outside $d; done"},
        {"removed and made again", "rm -rf upload private shared; mkdir -m 0777 upload private shared"},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.Name);
        Site s(plReverse, files, false, [&](Site& s) {
            TBackupDirAttrs record;
            for (const Folder& f : folders) {
                for (const std::string& root : {s.Web, s.Backup}) {
                    const std::string path = root + "/" + f.Rel;
                    ASSERT_EQ(chown(path.c_str(), f.Uid, f.Gid), 0) << path;
                    // The backup's folders are the console user's alone, as the first backup makes them.
                    ASSERT_EQ(chmod(path.c_str(), root == s.Web ? f.Mode : 0700), 0) << path;
                }
                ASSERT_TRUE(record.Take(s.Web, f.Rel)) << f.Rel;
            }
            ASSERT_EQ(record.Save({s.Dir / "backup", "web"}), 0);
        });
        MakeDirs(s.Dir / "outside");
        Shell("cd '" + s.Web + "' && " + a.Command);
        ASSERT_TRUE(s.RunUntil([&] { return s.TreeEqualsBackup(); }, 20000));
        ASSERT_TRUE(s.RunUntilIdle());
        for (const Folder& f : folders) {
            struct stat st {};
            ASSERT_EQ(lstat((s.Web + "/" + f.Rel).c_str(), &st), 0) << f.Rel;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << f.Rel;
            EXPECT_EQ(st.st_mode & 07777, f.Mode) << f.Rel;
            EXPECT_EQ(st.st_uid, f.Uid) << f.Rel;
            EXPECT_EQ(st.st_gid, f.Gid) << f.Rel;
        }
        EXPECT_TRUE(SnapshotTree(s.Dir / "outside").empty());
    }
}
