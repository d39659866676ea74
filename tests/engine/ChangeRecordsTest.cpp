// One change someone made, one record: whatever notifications a change brings (a write after a
// creation, a rename from outside, a folder moved in with its contents), its path gets one record,
// the intruder's bytes are kept once in the quarantine, and what was already as the backup has it
// stays in place. A record says done only when it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/ProcessTempLog.h"
#include "engine/ProtectedFileOps.h"
#include "foundation/MainThread.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char* cKeptPrefix = "隔離檔名: ";

class Site : public ProtectionHarness {
public:
    explicit Site(const std::map<std::string, std::string>& Extra = {})
    {
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        Quarantine = Dir / "quarantine/web";
        // Beside the tree, on the same file system: a rename from here is one step.
        Outside = Dir / "outside";
        for (const std::string& root : {Web, Backup}) {
            PutFiles(root, cSiteFiles);
            PutFiles(root, Extra);
        }
        MakeDirs(Outside);
        AddItem("web", Web)->SetIsBackup(true);
        Start(plReverse);
    }

    std::vector<TMonitorLogRecord> Records()
    {
        return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{};
    }
    std::vector<TMonitorLogRecord> RecordsAbout(const std::string& Rel)
    {
        std::vector<TMonitorLogRecord> out;
        for (const auto& r : Records())
            if (r.AlterResource == Web + "/" + Rel) out.push_back(r);
        return out;
    }
    int CountAbout(const std::string& Rel) { return static_cast<int>(RecordsAbout(Rel).size()); }
    // Every file in the quarantine tree: its full path and content.
    std::map<std::string, std::string> Kept()
    {
        std::map<std::string, std::string> out;
        for (const auto& [rel, what] : SnapshotTree(Quarantine))
            if (what.rfind("f:", 0) == 0) out[Quarantine + "/" + rel] = what.substr(2);
        return out;
    }
    bool KeptContent(const std::string& Content)
    {
        const auto kept = Kept();
        return std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == Content; });
    }
    std::string Dump()
    {
        std::string out = "records:\n";
        for (const auto& r : Records())
            out += "  " + r.AlterResource.substr(std::min(Web.size(), r.AlterResource.size())) + " d" + r.IsDir + " a" +
                   r.Action + " s" + r.ReverseStatus + " " + r.Desc + "\n";
        out += "quarantine:\n";
        for (const auto& [path, content] : Kept()) out += "  " + path.substr(Quarantine.size()) + " = " + content + "\n";
        return out;
    }
    bool Equal() { return SnapshotTree(Web, true) == SnapshotTree(Backup, true); }
    // No pass under way and nothing listed, a restore waiting for its retry or not.
    bool PassesDone()
    {
        TMonitorItem* mi = Items->Item(0);
        return !mi->CSGetFileLogCount() && !mi->CSGetDirLogCount() && mi->NotReversingEvent().IsSet() &&
               mi->NotDirReversingEvent().IsSet() && !mi->DirPassRunning();
    }
    // Serves the watchers' hand-overs, with no pass, until Done holds.
    bool Listed(const std::function<bool()>& Done) { return MainThread::ServeUntil(Done, 10000); }

    std::string Web, Backup, Quarantine, Outside;
};

ino_t InodeOf(const std::string& Path)
{
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
}

// Clears the hook however the test ends: a hook left set would reach the next test's passes.
struct HookScope {
    explicit HookScope(TAfterRestoreHook Hook) { SetAfterRestoreHook(std::move(Hook)); }
    ~HookScope() { SetAfterRestoreHook({}); }
};

}  // namespace

// Only the times changed: there is nothing to restore, so the page is neither replaced nor copied.
TEST(ChangeRecords, ATouchOfAnUnchangedPageLeavesThePageInPlace)
{
    Site s;
    const std::string page = s.Web + "/index.html";
    const ino_t before = InodeOf(page);
    ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_EQ(InodeOf(page), before) << "the page was replaced\n" << s.Dump();
    EXPECT_TRUE(s.Kept().empty()) << s.Dump();
    ASSERT_EQ(s.Log->Count(), 1) << s.Dump();
    ASSERT_EQ(s.CountAbout("index.html"), 1) << s.Dump();
    EXPECT_EQ(s.RecordsAbout("index.html")[0].ReverseStatus, "1");
    EXPECT_TRUE(s.Equal());
}

// The bytes are the backup's: the mode or owner is given back on the page itself.
TEST(ChangeRecords, AModeOrOwnerChangeIsGivenBackOnThePageItself)
{
    struct Case {
        const char* Name;
        int (*Change)(const char*);
        bool RootOnly;
    };
    const Case cases[] = {
        {"chmod 0777", [](const char* p) { return ::chmod(p, 0777); }, false},
        {"chown 12345:12345", [](const char* p) { return ::chown(p, 12345, 12345); }, true},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.RootOnly && !testsupport::IsRoot()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.Name;
            continue;
        }
        Site s;
        const std::string page = s.Web + "/index.html";
        struct stat want {};
        ASSERT_EQ(::stat((s.Backup + "/index.html").c_str(), &want), 0);
        const ino_t before = InodeOf(page);
        ASSERT_EQ(c.Change(page.c_str()), 0);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
        ASSERT_TRUE(s.RunUntilIdle());
        struct stat got {};
        ASSERT_EQ(::stat(page.c_str(), &got), 0);
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_EQ(got.st_ino, before) << "the page was replaced by a copy\n" << s.Dump();
        EXPECT_TRUE(s.Kept().empty()) << s.Dump();
        ASSERT_EQ(s.Log->Count(), 1) << s.Dump();
        ASSERT_EQ(s.CountAbout("index.html"), 1) << s.Dump();
        EXPECT_EQ(s.RecordsAbout("index.html")[0].ReverseStatus, "1");
        EXPECT_TRUE(s.Equal());
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped << ": changing an owner needs root";
}

// The page stood before and stands after with other bytes: one modification, its bytes kept.
TEST(ChangeRecords, APageReplacedByARenameFromOutsideIsOneModificationWithItsBytesKept)
{
    Site s;
    const std::string evil = "EVIL defacement moved in";
    WriteFile(s.Outside + "/evil.html", evil);
    ASSERT_EQ(::rename((s.Outside + "/evil.html").c_str(), (s.Web + "/index.html").c_str()), 0);
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_EQ(ReadFile(s.Web + "/index.html"), "<h1>home</h1>");
    EXPECT_TRUE(s.Equal());
    EXPECT_TRUE(s.KeptContent(evil)) << "the intruder's bytes were not kept\n" << s.Dump();
    ASSERT_EQ(s.Log->Count(), 1) << s.Dump();
    const auto records = s.RecordsAbout("index.html");
    ASSERT_EQ(records.size(), 1u) << s.Dump();
    EXPECT_EQ(records[0].Action, "2") << s.Dump();
    EXPECT_EQ(records[0].ReverseStatus, "1");
    ASSERT_EQ(records[0].Desc.rfind(cKeptPrefix, 0), 0u) << records[0].Desc;
    const std::string copy = records[0].Desc.substr(std::string(cKeptPrefix).size());
    ASSERT_TRUE(Exists(copy)) << copy;
    EXPECT_EQ(ReadFile(copy), evil);
}

// A creation and its first write are one new file: one record, one copy.
TEST(ChangeRecords, ANewFileIsRecordedAndKeptOnce)
{
    Site s(std::map<std::string, std::string>{{"news/today.html", "<p>news</p>"}});
    WriteFile(s.Web + "/news/shell.php", "X");
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_FALSE(Exists(s.Web + "/news/shell.php"));
    EXPECT_TRUE(s.Equal());
    ASSERT_EQ(s.Log->Count(), 1) << s.Dump();
    const auto records = s.RecordsAbout("news/shell.php");
    ASSERT_EQ(records.size(), 1u) << s.Dump();
    EXPECT_EQ(records[0].Action, "0");
    EXPECT_EQ(records[0].ReverseStatus, "1");
    const auto kept = s.Kept();
    ASSERT_EQ(kept.size(), 1u) << s.Dump();
    EXPECT_EQ(kept.begin()->second, "X");
}

// Many changes made before a pass: one record for each path changed, and the tree as the backup.
TEST(ChangeRecords, ABurstOfChangesGetsOneRecordPerPath)
{
    constexpr int cNew = 100, cEdited = 60, cDeleted = 40;
    std::map<std::string, std::string> pages;
    char name[64];
    for (int i = 0; i < cEdited + cDeleted; ++i) {
        std::snprintf(name, sizeof name, "pages/p%03d.html", i);
        pages[name] = "<p>page " + std::to_string(i) + "</p>";
    }
    Site s(pages);
    std::vector<std::string> changed;
    for (int i = 0; i < cNew; ++i) {
        std::snprintf(name, sizeof name, "pages/n%03d.php", i);
        WriteFile(s.Web + "/" + name, "<?php evil(" + std::to_string(i) + "); ?>");
        changed.push_back(name);
    }
    for (int i = 0; i < cEdited; ++i) {
        std::snprintf(name, sizeof name, "pages/p%03d.html", i);
        WriteFile(s.Web + "/" + name, "<p>defaced " + std::to_string(i) + "</p>");
        changed.push_back(name);
    }
    for (int i = cEdited; i < cEdited + cDeleted; ++i) {
        std::snprintf(name, sizeof name, "pages/p%03d.html", i);
        ASSERT_EQ(::unlink((s.Web + "/" + name).c_str()), 0);
        changed.push_back(name);
    }
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= static_cast<int>(changed.size()); }, 20000)) << s.Dump();
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_TRUE(s.Equal());
    EXPECT_EQ(s.Log->Count(), static_cast<int>(changed.size()));
    int wrong = 0;
    std::string which;
    for (const std::string& rel : changed) {
        const int n = s.CountAbout(rel);
        if (n != 1 && wrong++ < 10) which += rel + ": " + std::to_string(n) + " records\n";
    }
    EXPECT_EQ(wrong, 0) << which;
}

// A folder of 1,000 pages removed, and removed again once the engine has put some of them back:
// every removal is a change of its own, the second as much as the first.
TEST(ChangeRecords, AFolderRemovedAgainWhileItIsPutBackGetsARecordForEveryRemoval)
{
    constexpr int cPages = 1000;
    std::map<std::string, std::string> pages;
    char name[64];
    for (int i = 0; i < cPages; ++i) {
        std::snprintf(name, sizeof name, "bulk/p%04d.html", i);
        pages[name] = "<p>page " + std::to_string(i) + "</p>";
    }
    Site s(pages);
    const std::string bulk = s.Web + "/bulk";
    // Removes what stands in the folder, then the folder; the count of what went.
    auto removeAll = [&] {
        int gone = 0;
        for (int i = 0; i < cPages; ++i) {
            std::snprintf(name, sizeof name, "/p%04d.html", i);
            gone += ::unlink((bulk + name).c_str()) == 0;
        }
        gone += ::rmdir(bulk.c_str()) == 0;
        return gone;
    };
    auto putBack = [&] {
        int n = 0;
        for (int i = 0; i < cPages; ++i) {
            std::snprintf(name, sizeof name, "/p%04d.html", i);
            n += Exists(bulk + name);
        }
        return n;
    };
    int changes = removeAll();
    ASSERT_EQ(changes, cPages + 1);
    ASSERT_TRUE(s.RunUntil([&] { return putBack() >= 300; }, 20000)) << s.Dump();
    // Its folder stands again while the rest comes back: what stands goes once more (the folder
    // itself only where nothing came back into it meanwhile).
    changes += removeAll();
    ASSERT_TRUE(s.RunUntilIdle(60000));
    EXPECT_TRUE(s.Equal());
    EXPECT_EQ(s.Log->Count(), changes);
}

// A folder made, then filled, then given a folder of its own: each step its own notification,
// each change its own record, and nothing of it left.
TEST(ChangeRecords, ANewFolderFilledStepByStepGetsOneRecordPerChange)
{
    Site s;
    TMonitorItem* mi = s.Items->Item(0);
    auto listed = [&] { return mi->CSGetDirLogCount() + mi->CSGetFileLogCount(); };
    const std::string d = s.Web + "/d";
    // Each step listed before the next: the files come once the folder is watched.
    MakeDirs(d);
    ASSERT_TRUE(s.Listed([&] { return listed() >= 1; }));
    for (int i = 1; i <= 4; ++i) WriteFile(d + "/f" + std::to_string(i) + ".php", "<?php f" + std::to_string(i) + "(); ?>");
    ASSERT_TRUE(s.Listed([&] { return listed() >= 5; }));
    MakeDirs(d + "/sub");
    ASSERT_TRUE(s.Listed([&] { return listed() >= 6; }));
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_FALSE(Exists(d));
    EXPECT_TRUE(s.Equal());
    EXPECT_EQ(s.Log->Count(), 6) << s.Dump();
    for (const char* rel : {"d", "d/sub"}) {
        const auto records = s.RecordsAbout(rel);
        ASSERT_EQ(records.size(), 1u) << rel << "\n" << s.Dump();
        EXPECT_EQ(records[0].IsDir, "1") << rel;
        EXPECT_EQ(records[0].Action, "0") << rel;
    }
    for (int i = 1; i <= 4; ++i) {
        const std::string rel = "d/f" + std::to_string(i) + ".php";
        const auto records = s.RecordsAbout(rel);
        ASSERT_EQ(records.size(), 1u) << rel << "\n" << s.Dump();
        EXPECT_EQ(records[0].IsDir, "0") << rel;
        EXPECT_EQ(records[0].Action, "0") << rel;
        EXPECT_TRUE(s.KeptContent("<?php f" + std::to_string(i) + "(); ?>")) << rel;
    }
}

// One rename brings a whole tree in: one change, one record for the folder the rename named.
TEST(ChangeRecords, AFolderMovedInWholeIsOneAddition)
{
    constexpr int cLevels = 200;
    Site s;
    // Made while protecting, as an intruder would: the watcher's look into the moved folder sees it new.
    std::string deepest = s.Outside + "/x";
    ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
    for (int i = 0; i < cLevels; ++i) {
        deepest += "/d";
        ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0) << i;
    }
    const std::string shell = "<?php system($_GET['c']); ?>";
    WriteFile(deepest + "/shell.php", shell);
    ASSERT_EQ(::rename((s.Outside + "/x").c_str(), (s.Web + "/x").c_str()), 0);
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_FALSE(Exists(s.Web + "/x"));
    EXPECT_TRUE(s.Equal());
    EXPECT_TRUE(s.KeptContent(shell));
    ASSERT_EQ(s.Log->Count(), 1) << s.Log->Count() << " records, the first: " << s.Records().front().AlterResource;
    const auto records = s.RecordsAbout("x");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].IsDir, "1");
    // The watcher tells a move from outside the tree as an addition.
    EXPECT_EQ(records[0].Action, "0");
    EXPECT_EQ(records[0].ReverseStatus, "1");
}

// Two pages swapped by one call the moment a restore of one of them lands (whichever way it was
// restored): someone's change like any other, told as what it did.
TEST(ChangeRecords, AnExchangeRightAfterARestoreIsRecorded)
{
    struct Case {
        const char* Name;
        void (*Deface)(const std::string& Page);
    };
    const Case cases[] = {
        {"overwritten", [](const std::string& p) { WriteFile(p, "<h1>0wned</h1>"); }},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"mode changed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        const std::string index = s.Web + "/index.html", about = s.Web + "/about.html";
        std::atomic<int> exchanges{0};
        HookScope hook([&](const std::string& Full, int) {
            if (Full == index && exchanges == 0 &&
                ::renameat2(AT_FDCWD, index.c_str(), AT_FDCWD, about.c_str(), RENAME_EXCHANGE) == 0)
                ++exchanges;
        });
        c.Deface(index);
        ASSERT_TRUE(s.RunUntil([&] { return exchanges > 0; }, 10000));
        SetAfterRestoreHook({});
        ASSERT_TRUE(s.RunUntilIdle());
        EXPECT_TRUE(s.Equal()) << s.Dump();
        const auto records = s.Records();
        // Nobody but the exchange touched about.html.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const TMonitorLogRecord& r) {
            return r.AlterResource == about || r.Desc.find(about) != std::string::npos;
        })) << "the exchange has no record\n" << s.Dump();
        EXPECT_GE(s.Log->Count(), 2) << s.Dump();
        // At no moment was about.html missing.
        EXPECT_FALSE(std::any_of(records.begin(), records.end(), [&](const TMonitorLogRecord& r) {
            return r.AlterResource == about && r.Action == "1";
        })) << "the exchange is recorded as a removal\n" << s.Dump();
    }
}

// The page is written again while its failed restore waits: that write is a change of its own.
TEST(ChangeRecords, AChangeWhileARestoreWaitsForItsRetryIsRecorded)
{
    Site s;
    const std::string page = s.Web + "/index.html";
    {
        testsupport::FrozenDir frozen(s.Web);
        WriteFile(page, "<h1>0wned</h1>");
        ASSERT_TRUE(s.RunUntil([&] { return s.CountAbout("index.html") >= 1; }, 10000));
        ASSERT_EQ(s.RecordsAbout("index.html")[0].ReverseStatus, "-1") << s.Dump();
        WriteFile(page, "<h1>0wned again</h1>");
        // Before the next retry, which still fails: the write's record need not wait for the landing.
        s.RunUntil([&] { return s.CountAbout("index.html") >= 2; }, 1500);
    }
    ASSERT_TRUE(s.RunUntilIdle());
    EXPECT_TRUE(s.Equal());
    // The failure, the write, and the restore that landed.
    EXPECT_GE(s.CountAbout("index.html"), 3) << s.Dump();
}

// A flood of writes to a page whose restore keeps failing: each write is no reason to try at once,
// the retries keep their growing pauses.
TEST(ChangeRecords, WritesWhileARestoreWaitsLeaveItsBackOffAlone)
{
    using Clock = std::chrono::steady_clock;
    Site s;
    const std::string page = s.Web + "/index.html";
    // Every failed attempt of a retrying operation ends with one pause: counted, not waited. The
    // count is shared: a pass may still pause while the site is torn down.
    auto counted = std::make_shared<std::atomic<int>>(0);
    SetRetrySleeper([counted](int) { ++*counted; });
    std::atomic<int>& pauses = *counted;
    int firstAttempt = 0, writes = 0, attempts = 0;
    double seconds = 0;
    {
        testsupport::FrozenDir frozen(s.Web);
        const auto t0 = Clock::now();
        WriteFile(page, "<h1>0wned</h1>");
        ASSERT_TRUE(s.RunUntil([&] { return s.CountAbout("index.html") >= 1 && s.PassesDone(); }, 10000));
        firstAttempt = pauses;
        ASSERT_GT(firstAttempt, 0) << "the failed restore made no pause to count";
        const auto end = Clock::now() + std::chrono::milliseconds(2500);
        s.RunUntil([&] {
            WriteFile(page, "<h1>0wned " + std::to_string(writes++) + "</h1>");
            return Clock::now() > end;
        }, 10000);
        s.RunUntil([&] { return s.PassesDone(); }, 5000);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        attempts = pauses / firstAttempt;
    }
    // Tries at 0, 1, 3, 7 ... seconds after the failure: so many fit in the time gone by, one more
    // for a tick's rounding.
    const int allowed = 1 + static_cast<int>(std::floor(std::log2(seconds + 1))) + 1;
    // Past it, the landing itself waits out the longest pause: nothing more to learn here.
    ASSERT_LE(attempts, allowed) << writes << " writes in " << seconds << " s, " << pauses << " pauses";
    ASSERT_TRUE(s.RunUntilIdle(20000));
    EXPECT_TRUE(s.Equal());
}

// A new file whose copy cannot be kept is the evidence: it stays, and its record says it failed.
TEST(ChangeRecords, ANewFileWhoseCopyCannotBeKeptStaysAndIsRecordedAsFailed)
{
    struct Case {
        const char* Name;
        // Makes the item's quarantine folder impossible to make; what it returns undoes that.
        std::function<std::function<void()>(Site&)> Block;
    };
    const std::vector<Case> cases = {
        {"a file where the folder must be",
         [](Site& s) -> std::function<void()> {
             MakeDirs(s.Dir / "quarantine");
             WriteFile(s.Quarantine, "in the way");
             return [&s] { ::unlink(s.Quarantine.c_str()); };
         }},
        {"a quarantine that takes no new entry",
         [](Site& s) -> std::function<void()> {
             MakeDirs(s.Dir / "quarantine");
             auto frozen = std::make_shared<testsupport::FrozenDir>(s.Dir / "quarantine");
             return [frozen] { frozen->Set(false); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        std::function<void()> unblock = c.Block(s);
        const std::string shell = s.Web + "/shell.php";
        WriteFile(shell, "<?php evil(); ?>");
        ASSERT_TRUE(s.RunUntil([&] { return s.CountAbout("shell.php") >= 1 && s.PassesDone(); }, 10000));
        EXPECT_TRUE(Exists(shell)) << "removed without a copy\n" << s.Dump();
        for (const auto& r : s.RecordsAbout("shell.php")) {
            EXPECT_EQ(r.ReverseStatus, "-1") << s.Dump();
            EXPECT_FALSE(r.Desc.empty());
        }
        unblock();
        ASSERT_TRUE(s.RunUntilIdle(20000));
        EXPECT_TRUE(s.Equal());
        EXPECT_TRUE(s.KeptContent("<?php evil(); ?>")) << s.Dump();
    }
}

// A rename undone while another file holds the old name: that file is the intruder's, and kept.
TEST(ChangeRecords, AnUndoneRenameKeepsWhatTookTheOldName)
{
    struct Case {
        const char* Name;
        void (*TakeOldName)(Site&, const std::string& Evil);
    };
    const Case cases[] = {
        {"written in place", [](Site& s, const std::string& Evil) { WriteFile(s.Web + "/index.html", Evil); }},
        {"moved in from outside",
         [](Site& s, const std::string& Evil) {
             WriteFile(s.Outside + "/evil.html", Evil);
             testsupport::Rename(s.Outside + "/evil.html", s.Web + "/index.html");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        const std::string evil = "EVIL under the old name";
        testsupport::Rename(s.Web + "/index.html", s.Web + "/x.html");
        c.TakeOldName(s, evil);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
        ASSERT_TRUE(s.RunUntilIdle());
        EXPECT_TRUE(s.Equal()) << s.Dump();
        EXPECT_TRUE(s.KeptContent(evil)) << "deleted without a copy\n" << s.Dump();
    }
}
