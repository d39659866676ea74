// The engine's ticks and jobs: the daily automatic protection with a fake clock, the alert mail
// through a real SMTP server, the change-log save and the reaction tick's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "console/ConsoleJobs.h"
#include "console/support/CoreFixture.h"
#include "engine/BackupDirAttrs.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/MainThread.h"
#include "platform/Text.h"
#include "support/SmtpServer.h"

namespace {

using testsupport::Exists;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Every clock value in these tests is an offset from this one day, so the timestamps written into
// the logs below fall on "today" or on the days around it.
const TDateTime Day = EncodeDate(2026, 3, 5);

TDateTime At(int Hour, int Minute, int DayOffset = 0)
{
    // TDateTime counts days in its whole part and the time of day in its fraction, so At(2, 1, 1)
    // is 02:01 of the day after Day.
    return Day + DayOffset + EncodeTime(Hour, Minute, 0, 0);
}

class TimersTest : public CoreFixture {
protected:
    void SetNow(TDateTime T)
    {
        FNow = T;
        // The clock reads FNow each time it is called, so a later SetNow also moves the time seen
        // by a core that was created earlier. Installing the clock again on each call does no
        // harm.
        SetClock({[this] { return FNow.load(); }, nullptr});
    }

    // A protected tree "site" with a rule that takes new files into the backup daily at 02:00.
    void InstallWithDailyRule()
    {
        // Builds the single rule for "site": new files go into the backup each day once the time
        // reaches 02:00.
        Dir.WriteConfig([&](TTarnholdConfig& c) {
            TIgnoreSettingItem* r = c.IgnoreSettings().Add();
            r->SetDirName(Dir.Data("web/site"));
            r->SetAutoProtectNewFile(true);
            r->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
        });
        Dir.AddProtectedDir("site");
    }

    // The next daily run of "site" fails: a file stands where the backup needs the folder "sub".
    void BlockTheBackupOfSub()
    {
        // The run needs to create the folder backup/site/sub for page.html, but a regular file
        // already holds that path, so the copy fails.
        testsupport::MakeDirs(Dir.Data("web/site/sub"));
        WriteFile(Dir.Data("web/site/sub/page.html"), "p");
        WriteFile(Dir.Data("backup/site/sub"), "in the way");
    }

    // Alert mail on, to a test SMTP server on 127.0.0.1.
    void WriteMailConfig(int Port)
    {
        Dir.WriteConfig([&](TTarnholdConfig& c) {
            TEmailSettings& m = c.MailSettings();
            m.SetIsSendNotify(true);
            m.SetServerName("127.0.0.1");
            m.SetServerPort(Port);
            m.SetToUser("admin@example.test");
            m.SetFromUser("tarnhold@example.test");
        });
    }

    void StartProtecting()
    {
        // Answers the protect button's question with 1 instead of a box. The assertion then shows
        // any box texts if protection did not reach plReverse.
        Core->Hooks.ProtectQuery = [] { return 1; };
        Core->btnProtectClick();
        ASSERT_EQ(g_ProtectLevel.load(), plReverse) << BoxTexts();
    }

    int Runs() const
    {
        // Counts the "Finished" lines for web/site. A failed run also writes one (see
        // ACopyFailureEndsTheRunWithTheErrorBox), so this counts runs, not successes.
        int n = 0;
        for (const std::string& l : Core->SysMsgLines())
            if (l.find("(act)Finished of auto protect new files in Dir=" + Dir.Data("web/site")) != std::string::npos)
                ++n;
        return n;
    }

    // Atomic, since the installed clock reads it through a lambda that may be called apart from
    // the test's own statements.
    std::atomic<TDateTime> FNow{0};
};

}  // namespace

TEST_F(TimersTest, DailyAutomaticProtectionRunsOnceADayAfterItsTime)
{
    InstallWithDailyRule();
    // The core starts at 01:30, before the rule's time, so no run can be due at creation.
    SetNow(At(1, 30));
    Create();
    StartProtecting();
    WriteFile(Dir.Data("web/site/new.html"), "new page");
    testsupport::MakeDirs(Dir.Data("web/site/img/2026"));
    WriteFile(Dir.Data("web/site/img/2026/logo.png"), "png");
    // index.html already has a backup copy from the installation, so the run must leave that copy
    // as it was.
    WriteFile(Dir.Data("web/site/index.html"), "changed, and it has a backup copy");

    SetNow(At(1, 59));
    // At 01:59 the time has not been reached, so the tick does not run the rule.
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 0);
    EXPECT_FALSE(Exists(Dir.Data("backup/site/new.html")));

    SetNow(At(2, 0));
    // The time is reached at 02:00 exactly: equal counts as due.
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(ReadFile(Dir.Data("backup/site/new.html")), "new page");
    EXPECT_EQ(ReadFile(Dir.Data("backup/site/img/2026/logo.png")), "png");
    // A file with a backup copy is never copied again.
    EXPECT_EQ(ReadFile(Dir.Data("backup/site/index.html")), "<h1>site</h1>\n");
    const std::deque<std::string>& lines = Core->SysMsgLines();
    // Message lines begin with a timestamp and a space, 10 + 1 + 8 + 1 = 20 characters (as in "…
    // 14:07:00 (act)…" below), so the text is compared from offset 20 on.
    auto has = [&](const std::string& s) {
        for (const std::string& l : lines)
            if (l.size() >= 20 && l.substr(20) == s) return true;
        return false;
    };
    EXPECT_TRUE(has("(act)Auto protect new files in Dir=" + Dir.Data("web/site")));
    EXPECT_TRUE(has("(act)Auto protect new file =" + Dir.Data("web/site/new.html")));
    EXPECT_FALSE(has("(act)Auto protect new file =" + Dir.Data("web/site/index.html")));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    // Not again that day.
    WriteFile(Dir.Data("web/site/later.html"), "later");
    // Ticks at 03:00 and 23:59 find the rule already run today, so later.html waits for the next
    // day.
    SetNow(At(3, 0));
    Core->tmrSaveLogTimer();
    SetNow(At(23, 59));
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_FALSE(Exists(Dir.Data("backup/site/later.html")));

    // The next day at its time.
    SetNow(At(2, 1, 1));
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 2);
    EXPECT_EQ(ReadFile(Dir.Data("backup/site/later.html")), "later");
}

TEST_F(TimersTest, ATimeInTheLastMinuteRunsAtTheFirstTickOfTheNextDay)
{
    InstallWithDailyRule();
    // The rule's time is 23:59:30, half a minute before midnight.
    Dir.WriteConfig([&](TTarnholdConfig& c) {
        TIgnoreSettingItem* r = c.IgnoreSettings().Add();
        r->SetDirName(Dir.Data("web/site"));
        r->SetAutoProtectNewFile(true);
        r->SetAutoProtectTime(EncodeTime(23, 59, 30, 0));
    });
    SetNow(At(23, 0) + EncodeTime(0, 0, 10, 0));
    Create();
    StartProtecting();
    WriteFile(Dir.Data("web/site/new.html"), "new page");
    // At 23:59:10 the time of 23:59:30 is still ahead. The next tick comes only after midnight.
    SetNow(At(23, 59) + EncodeTime(0, 0, 10, 0));
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 0);
    // A save of the rule page just before midnight replaces the rules by fresh copies.
    g_Config->IgnoreSettings().CopyFrom(Core->TmpIgnoreSettings(), true);
    // The tick at 00:00:10 of the next day finds yesterday's run missed and runs it, even though
    // the rule objects were just replaced.
    SetNow(At(0, 0, 1) + EncodeTime(0, 0, 10, 0));
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(ReadFile(Dir.Data("backup/site/new.html")), "new page");
    // A minute later the run already counts for this day, so it is not repeated.
    SetNow(At(0, 1, 1) + EncodeTime(0, 0, 10, 0));
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
}

TEST_F(TimersTest, ARestartLaterThatDayRunsItOnceMore)
{
    InstallWithDailyRule();
    SetNow(At(2, 5));
    Create();
    StartProtecting();
    // The first core runs the rule at 02:05, then is destroyed.
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    Core.reset();

    WriteFile(Dir.Data("web/site/after-restart.html"), "x");
    // The restarted core keeps no record of the 02:05 run, so its first tick while protecting runs
    // the rule again. The backup copy of after-restart.html shows that run.
    SetNow(At(9, 0));
    Fakes.Boxes.Answers = {TModalResult::mrNo};  // not back at start; protection started by hand
    Create();
    StartProtecting();
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_TRUE(Exists(Dir.Data("backup/site/after-restart.html")));
}

TEST_F(TimersTest, OnlyWhileProtecting)
{
    InstallWithDailyRule();
    SetNow(At(15, 0));
    Create();
    // Log-only level (plLog): the tick must not run the rule even though 02:00 has passed.
    Core->btnMonitorClick();
    ASSERT_EQ(g_ProtectLevel.load(), plLog);
    WriteFile(Dir.Data("web/site/new.html"), "n");
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 0);
    // Switched to protecting at 15:00, the rule of 02:00 that has not run today runs at the next tick.
    StartProtecting();
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_TRUE(Exists(Dir.Data("backup/site/new.html")));
}

TEST_F(TimersTest, ACopyFailureEndsTheRunWithTheErrorBox)
{
    InstallWithDailyRule();
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    // The blocking is set up after protection starts, so only the daily run meets it.
    BlockTheBackupOfSub();
    Core->tmrSaveLogTimer();
    // The run shows exactly one error box, however many files failed.
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"自動防護新增檔案發生錯誤!! 詳見系統訊息紀錄"});
    bool errLine = false, codeLine = false;
    for (const std::string& l : Core->SysMsgLines()) {
        // The error line names both the source and the target of the failed copy. A separate line
        // carries the error code.
        if (l.find("(err) Auto protect new file \"" + Dir.Data("web/site/sub/page.html") + "\" to \"" +
                   Dir.Data("backup/site/sub/page.html") + "\"") != std::string::npos)
            errLine = true;
        if (l.find("(Error Code:") != std::string::npos) codeLine = true;
    }
    EXPECT_TRUE(errLine);
    EXPECT_TRUE(codeLine);
    // The failed run still writes its "Finished" line and counts as today's run.
    EXPECT_EQ(Runs(), 1);
    // The failed run is not repeated that day.
    Fakes.Boxes.Clear();
    Core->tmrSaveLogTimer();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(TimersTest, StopPressedWhileTheErrorBoxIsUpEndsTheRun)
{
    Dir.WriteConfig([&](TTarnholdConfig& c) {
        // Two rules with the same time. The test relies on the rule for "site" running before the
        // rule for "other".
        for (const char* name : {"site", "other"}) {
            TIgnoreSettingItem* r = c.IgnoreSettings().Add();
            r->SetDirName(Dir.Data(std::string("web/") + name));
            r->SetAutoProtectNewFile(true);
            r->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
        }
    });
    Dir.AddProtectedDir("site");
    Dir.AddProtectedDir("other");
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    // The first rule's run fails.
    BlockTheBackupOfSub();
    WriteFile(Dir.Data("web/other/new.html"), "n");
    // Pressing stop from inside the box stands for a click that reaches the console while the
    // box's own loop runs. The rest of the run must see the level drop to plNone and stop.
    Fakes.Boxes.WhileShown = [&](const TShownBox& b) {
        if (b.Text == cAutoProtectErrorText) Core->btnStopClick();
    };
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{cAutoProtectErrorText});
    // The second rule was never begun: there is no copy and no "Auto protect new files" line for
    // web/other.
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
    EXPECT_FALSE(Exists(Dir.Data("backup/other/new.html")));
    for (const std::string& l : Core->SysMsgLines())
        EXPECT_EQ(l.find("(act)Auto protect new files in Dir=" + Dir.Data("web/other")), std::string::npos) << l;
}

TEST_F(TimersTest, NoLinkOfTheTreeIsFollowedIntoTheBackup)
{
    InstallWithDailyRule();
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    testsupport::TempDir outside;
    WriteFile(outside / "secret", "outside the tree");
    // One link to a file and one to a folder, both outside the tree.
    ASSERT_EQ(::symlink((outside / "secret").c_str(), Dir.Data("web/site/link.html").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), Dir.Data("web/site/linkdir").c_str()), 0);
    Core->tmrSaveLogTimer();
    // The run completes without an error box, yet neither link nor the folder's content appears in
    // the backup.
    EXPECT_EQ(Runs(), 1);
    EXPECT_FALSE(Exists(Dir.Data("backup/site/link.html")));
    EXPECT_FALSE(Exists(Dir.Data("backup/site/linkdir/secret")));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(TimersTest, NewFilesKeepTheirModesInFoldersOfTheConsoleUserAlone)
{
    // With umask 022 in force, modes such as 0600, 0640 or setuid 04755 only survive if the copy
    // sets them explicitly.
    const testsupport::UmaskGuard narrower(022);
    InstallWithDailyRule();
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    const std::vector<std::pair<std::string, mode_t>> files = {
        {"secret.php", 0600}, {"cgi/run.cgi", 0755}, {"cgi/suid", 04755}, {"conf.ini", 0640}};
    testsupport::MakeDirs(Dir.Data("web/site/cgi"));
    for (const auto& [rel, mode] : files) {
        WriteFile(Dir.Data("web/site/" + rel), rel);
        ASSERT_EQ(::chmod(Dir.Data("web/site/" + rel).c_str(), mode), 0);
    }
    // Only root can hand a file to another owner, so the ownership checks run only as root.
    if (testsupport::IsRoot()) {
        ASSERT_EQ(::chown(Dir.Data("web/site/secret.php").c_str(), testsupport::cNobody, testsupport::cNobody), 0);
    }
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    for (const auto& [rel, mode] : files) {
        EXPECT_EQ(ReadFile(Dir.Data("backup/site/" + rel)), rel);
        // Each backup copy has the source's exact mode, including the setuid bit of cgi/suid.
        EXPECT_EQ(ModeOf(Dir.Data("backup/site/" + rel)), mode) << rel;
    }
    if (testsupport::IsRoot()) {
        struct stat st {};
        ASSERT_EQ(::lstat(Dir.Data("backup/site/secret.php").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, testsupport::cNobody);
        EXPECT_EQ(st.st_gid, testsupport::cNobody);
    }
    // A folder the job made is the console user's alone.
    EXPECT_EQ(ModeOf(Dir.Data("backup/site/cgi")), 0700u);
}

// The folders a daily run takes into the backup go into the record beside it, as they stand: a
// restore gives them back their mode and owner. What the record says of a folder that was backed
// up before stays, as a file's backup copy does.
TEST_F(TimersTest, NewFoldersGoIntoTheFolderRecord)
{
    InstallWithDailyRule();
    testsupport::MakeDirs(Dir.Data("web/site/old"));
    testsupport::MakeDirs(Dir.Data("backup/site/old"));
    TBackupDirAttrs before;
    // A record entry for "old" made before the run, with 0750. Save returns 0 on success.
    before.Set("old", {0750, ::geteuid(), ::getegid()});
    ASSERT_EQ(before.Save({Dir.Data("backup"), "site"}), 0);
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    // The source folder "old" changes to 0777 after protection starts. The record must keep its
    // 0750, because "old" was already in the backup.
    ASSERT_EQ(::chmod(Dir.Data("web/site/old").c_str(), 0777), 0);
    // 02775 carries the setgid bit. The record keeps it, since it stores st_mode & 07777.
    const std::vector<std::pair<std::string, mode_t>> made = {{"upload", 0770}, {"upload/2026", 02775}};
    for (const auto& [rel, mode] : made) {
        testsupport::MakeDirs(Dir.Data("web/site/" + rel));
        if (testsupport::IsRoot()) {
            // chmod comes after chown, so the mode that the record must match is the one set last.
            ASSERT_EQ(::chown(Dir.Data("web/site/" + rel).c_str(), 33, 33), 0);
        }
        ASSERT_EQ(::chmod(Dir.Data("web/site/" + rel).c_str(), mode), 0);
    }
    Core->tmrSaveLogTimer();
    EXPECT_EQ(Runs(), 1);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    const TBackupDirAttrs record = TBackupDirAttrs::Load({Dir.Data("backup"), "site"});
    // "" is the tree's own folder. It and each new folder are recorded with the mode, uid and gid
    // that lstat reports for the source.
    for (const std::string rel : {"", "upload", "upload/2026"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(Dir.Data("web/site/" + rel).c_str(), &st), 0);
        const TDirAttrs* got = record.Find(rel);
        ASSERT_TRUE(got) << rel;
        EXPECT_EQ(got->Mode, st.st_mode & 07777) << rel;
        EXPECT_EQ(got->Uid, st.st_uid) << rel;
        EXPECT_EQ(got->Gid, st.st_gid) << rel;
    }
    ASSERT_TRUE(record.Find("old"));
    EXPECT_EQ(record.Find("old")->Mode, 0750u);
}

TEST_F(TimersTest, ARuleFolderReplacedByALinkToElsewhereAddsNothing)
{
    Dir.WriteConfig([&](TTarnholdConfig& c) {
        TIgnoreSettingItem* r = c.IgnoreSettings().Add();
        r->SetDirName(Dir.Data("web/site/uploads"));
        r->SetAutoProtectNewFile(true);
        r->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
    });
    Dir.AddProtectedDir("site");
    testsupport::TempDir outside;
    testsupport::MakeDirs(outside / "etc/ssl/private");
    WriteFile(outside / "etc/passwd", "root:x:0:0");
    // The rule's own folder is a link to a folder outside, which holds both subfolders and files.
    ASSERT_EQ(::symlink((outside / "etc").c_str(), Dir.Data("web/site/uploads").c_str()), 0);
    SetNow(At(2, 30));
    Create();
    StartProtecting();
    Core->tmrSaveLogTimer();
    bool finished = false;
    for (const std::string& l : Core->SysMsgLines())
        if (l.find("(act)Finished of auto protect new files in Dir=" + Dir.Data("web/site/uploads")) != std::string::npos)
            finished = true;
    // The run still finishes without a box. It simply adds nothing.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    // Neither the folders nor the files of the link's target.
    EXPECT_FALSE(Exists(Dir.Data("backup/site/uploads/ssl")));
    EXPECT_FALSE(Exists(Dir.Data("backup/site/uploads/passwd")));
    // Also checks that nothing of the target lands flattened one level up.
    EXPECT_FALSE(Exists(Dir.Data("backup/site/passwd")));
    EXPECT_FALSE(Exists(Dir.Data("backup/site/ssl")));
}

TEST_F(TimersTest, AlertMailCarriesTheFifteenNewestRecords)
{
    testsupport::TSmtpServer server({});
    // A port of 0 or less would mean the test SMTP server did not start.
    ASSERT_GT(server.Port(), 0);
    WriteMailConfig(server.Port());
    SetNow(At(14, 7));
    Create();
    // 20 records of today, inserted oldest first so that index 0 is the newest.
    for (int i = 0; i < 20; ++i)
        g_MonitorLog->InsertLog(0, "site", "2026-03-05 13:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00",
                                "/web/f" + std::to_string(i), "0", "2", "1", "0", "", "");

    // Switched off: the flag stays for later.
    g_HasNewAlert = true;
    // With notification off, the tick sends nothing and leaves g_HasNewAlert set for a later tick.
    g_Config->MailSettings().SetIsSendNotify(false);
    Core->tmrEmailTimer();
    EXPECT_TRUE(Core->WaitForMailJobs(1000));
    EXPECT_TRUE(server.Records("msg").empty());
    EXPECT_TRUE(g_HasNewAlert.load());

    g_Config->MailSettings().SetIsSendNotify(true);
    Core->tmrEmailTimer();
    // The job sends with its own copy of the settings.
    g_Config->MailSettings().SetServerPort(1);
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    EXPECT_FALSE(g_HasNewAlert.load());
    ASSERT_EQ(server.Records("msg").size(), 1u);
    const testsupport::TRecord m = server.Records("msg")[0];
    EXPECT_EQ(testsupport::One(m, "subject"), "Tarnhold 資料防護通知郵件");
    const std::string body = testsupport::One(m, "body");
    // rfind with position 0 tests whether the body starts with this text.
    EXPECT_EQ(body.rfind("緊急通知 !!\r\n\r\nTarnhold 系統偵測到資料異動，異動記錄如下:\r\n\r\n", 0), 0u) << body;
    for (int i = 0; i < 20; ++i) {
        // Each record is listed as its path followed by two spaces and a comma. Of 20 records only
        // the 15 newest appear, so 20 − 15 = 5: f0 to f4 are left out.
        const bool listed = body.find("/web/f" + std::to_string(i) + "  ,") != std::string::npos;
        EXPECT_EQ(listed, i >= 5) << i;
    }
    bool logged = false;
    for (const std::string& l : Core->SysMsgLines())
        if (l == "2026-03-05 14:07:00 (act)send alert mail") logged = true;
    EXPECT_TRUE(logged);

    // Nothing new: no mail.
    Core->tmrEmailTimer();
    EXPECT_TRUE(Core->WaitForMailJobs(1000));
    EXPECT_EQ(server.Records("msg").size(), 1u);
}

TEST_F(TimersTest, AlertMailWithOnlyOldRecordsCarriesTheFixedText)
{
    testsupport::TSmtpServer server({});
    ASSERT_GT(server.Port(), 0);
    WriteMailConfig(server.Port());
    SetNow(At(14, 7));
    Create();
    // A record from two days before the fake "today" is left out of the mail. The fixed heading is
    // still sent.
    g_MonitorLog->InsertLog(0, "site", "2026-03-03 23:59:59", "/web/old", "0", "2", "1", "0", "", "");
    g_HasNewAlert = true;
    Core->tmrEmailTimer();
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    ASSERT_EQ(server.Records("msg").size(), 1u);
    const std::string body = testsupport::One(server.Records("msg")[0], "body");
    EXPECT_EQ(body.find("/web/old"), std::string::npos) << body;
    EXPECT_NE(body.find("Tarnhold 系統偵測到資料異動，異動記錄如下:"), std::string::npos) << body;
}

TEST_F(TimersTest, AnAlertToSixtyRecipientsArrivesWithShortLinesAndAMessageId)
{
    testsupport::TSmtpServer server({});
    ASSERT_GT(server.Port(), 0);
    WriteMailConfig(server.Port());
    SetNow(At(14, 7));
    Create();
    std::string to, cc;
    // 60 To addresses with display names and 60 plain CC addresses, so 60 + 60 = 120 recipients,
    // as checked below.
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i);
        to += (i ? ", Admin " : "Admin ") + n + " <admin" + n + "@example.test>";
        cc += (i ? ", ops" : "ops") + n + "@example.test";
    }
    g_Config->MailSettings().SetToUser(to);
    g_Config->MailSettings().SetCCUser(cc);
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:06:00", "/web/index.htm", "0", "2", "1", "0", "", "");
    g_HasNewAlert = true;
    Core->tmrEmailTimer();
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    const auto msgs = server.Records("msg");
    // On failure, prints the newest message line, which holds the send's outcome.
    ASSERT_EQ(msgs.size(), 1u) << Core->SysMsgLines().back();
    EXPECT_EQ(msgs[0].at("rcpt").size(), 120u);
    // Even with 120 addresses, every header line stays within 78 characters, so long address lists
    // must be folded.
    EXPECT_LE(std::stoul(testsupport::One(msgs[0], "longest_line")), 78u);
    EXPECT_NE(testsupport::One(msgs[0], "message-id"), "");
    EXPECT_EQ(testsupport::One(msgs[0], "defects"), "");
}

TEST_F(TimersTest, AnAlertNamesAFileThatIsNotUtf8AsTheExportDoes)
{
    // The reset object restores the code page when the test ends, even when an ASSERT leaves
    // early.
    platform::SetAnsiCodePage("UTF-8");
    struct TResetCodePage {
        ~TResetCodePage() { platform::SetAnsiCodePage(""); }
    } reset;
    testsupport::TSmtpServer server({});
    ASSERT_GT(server.Port(), 0);
    WriteMailConfig(server.Port());
    SetNow(At(14, 7));
    Create();
    // Bytes a Linux file name may hold: two that never start a character, a Chinese one cut short.
    const std::string name = "/web/\xFF\xFE舊\xE9\xA6.htm";
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:06:00", name, "0", "2", "1", "0", "", "");
    g_MonitorLog->ExportToCSV(Dir.File("log.csv"), -1, -1);
    const std::string csv = ReadFile(Dir.File("log.csv"));
    // The export writes '?' for each byte that cannot be read as text. The mail must name the file
    // the same way.
    const std::string replaced = "/web/??舊?.htm";
    ASSERT_NE(csv.find(replaced), std::string::npos) << csv;

    g_HasNewAlert = true;
    Core->tmrEmailTimer();
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    const auto msgs = server.Records("msg");
    ASSERT_EQ(msgs.size(), 1u);
    const std::string body = testsupport::One(msgs[0], "body");
    EXPECT_NE(body.find(replaced + "  ,"), std::string::npos) << body;
    // No raw invalid byte may reach the mail body.
    EXPECT_EQ(body.find("\xFF"), std::string::npos);
}

TEST_F(TimersTest, AChangeWhileAMailIsSentGoesIntoTheNextMail)
{
    // The server has the message at once but answers its DATA only when told to.
    testsupport::TSmtpServer server({"--hold-data-reply"});
    ASSERT_GT(server.Port(), 0);
    WriteMailConfig(server.Port());
    SetNow(At(14, 7));
    Create();
    const auto change = [](const std::string& Path) {
        g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:06:00", Path, "0", "2", "1", "0", "", "");
        g_HasNewAlert = true;
    };
    const auto waitForMails = [&](size_t N) {
        // Each turn lets the main thread serve its queued work. The predicate is never true, so
        // only the limit ends a turn. Gives up after 1000 turns.
        for (int i = 0; i < 1000 && server.Records("msg").size() < N; ++i) MainThread::ServeUntil([] { return false; }, 20);
        return server.Records("msg").size() == N;
    };
    change("/web/first");
    Core->tmrEmailTimer();
    ASSERT_TRUE(waitForMails(1));
    // The first mail is on its way, its reply not yet in: a change comes.
    change("/web/second");
    server.ReleaseDataReplies();
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    // Finishing the first mail must not clear the flag set by the change made while it was being
    // sent.
    EXPECT_TRUE(g_HasNewAlert.load());
    Core->tmrEmailTimer();
    ASSERT_TRUE(Core->WaitForMailJobs(20000));
    ASSERT_TRUE(waitForMails(2));
    EXPECT_EQ(testsupport::One(server.Records("msg")[0], "body").find("/web/second"), std::string::npos);
    EXPECT_NE(testsupport::One(server.Records("msg")[1], "body").find("/web/second"), std::string::npos);
    EXPECT_FALSE(g_HasNewAlert.load());
}

TEST_F(TimersTest, SaveLogTickSavesOnlyAnEditedLog)
{
    Dir.MakeInstallation();
    Create();
    // Nothing was edited, so the tick writes no log file at all.
    Core->tmrSaveLogTimer();
    EXPECT_FALSE(Exists(Dir.File("Monitor.log")));
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 13:00:00", "/web/a", "0", "2", "1", "0", "", "");
    Core->tmrSaveLogTimer();
    EXPECT_NE(ReadFile(Dir.File("Monitor.log")).find("/web/a"), std::string::npos);
    // After the save the log is no longer marked edited, so the next tick does not write it again.
    EXPECT_FALSE(g_MonitorLog->IsEdit());
    bool logged = false;
    for (const std::string& l : Core->SysMsgLines())
        if (l.find("(act)auto save monitor log") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(TimersTest, ReactionTickSkipsWhileTheChangeLockIsHeld)
{
    Dir.MakeInstallation();
    Create();
    std::atomic<bool> held{false}, release{false};
    // Another thread holds the change lock until told to let go.
    std::thread holder([&] {
        Core->CSChange().Enter();
        held = true;
        while (!release) std::this_thread::yield();
        Core->CSChange().Leave();
    });
    while (!held) std::this_thread::yield();
    // The tick must skip rather than wait for the lock. If it waited, the test would hang, because
    // release is only set after this call returns.
    Core->tmrReactTimer();
    EXPECT_FALSE(HasDebugLine("Enter CS For ProcessAll"));
    release = true;
    holder.join();
    // Once the lock is free, the tick takes it and gives it back around ProcessAll.
    Core->tmrReactTimer();
    EXPECT_TRUE(HasDebugLine("Enter CS For ProcessAll"));
    EXPECT_TRUE(HasDebugLine("Leave CS After ProcessAll"));
}
