/*
 * Tests the backup step that TProtectQueryFlow runs when protection is confirmed. Each test builds
 * trees under a temporary folder, adds monitor items, calls btnOKClick or btnCancelClick, then
 * polls until the fake view was closed and the job no longer runs before it reads MyResult, the
 * files under the backup path and the item flags. The expected results are 1 for a finished backup
 * or an own backup, 0 for a refusal or failure, and 2 for a cancel. Log lines reach the test as
 * WM_SYSMSG messages on a window that the fixture puts in g_MainHandle.
 */
#include "console/ProtectQueryFlow.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/BackupDirAttrs.h"
#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "support/TestSupport.h"

using testsupport::Exists;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

// Records each view call instead of drawing anything. Labels keeps every label in order, and
// Closed and ErrorBoxes count calls, so a test can check that the dialog closed exactly once and
// showed exactly one error box.
class TFakeView : public IProtectQueryView {
public:
    void SetLabel(const std::string& Text) override { Labels.push_back(Text); }
    void ShowProgress(bool Visible) override { ProgressVisible = Visible; }
    void SetProgressRange(int Maximum) override { Max = Maximum; }
    void SetProgressPosition(int Position) override { Position_ = Position; }
    void EnableOK(bool Enabled) override { OkEnabled = Enabled; }
    void ShowBackupError() override { ++ErrorBoxes; }
    void CloseDialog() override { ++Closed; }

    std::vector<std::string> Labels;
    bool ProgressVisible = false;
    // -1 means the call never came, so a test can tell a progress range of 0 from no range at all.
    int Max = -1, Position_ = -1, ErrorBoxes = 0, Closed = 0;
    // Starts as true, so a test can see that the flow switched the OK button off.
    bool OkEnabled = true;
};

// Each test gets its own temporary folder, item list, config and fake view, and a message window
// that collects the log.
class ProtectQueryTest : public ::testing::Test {
protected:
    ProtectQueryTest()
    {
        // Reads the lParam of each WM_SYSMSG as a TSysMsgData pointer, so lines holds the log text
        // in the order it was posted; other messages are ignored.
        window = AllocateWindow([this](uint32_t msg, uintptr_t, intptr_t lp) {
            if (msg == WM_SYSMSG) lines.push_back(reinterpret_cast<const TSysMsgData*>(lp)->Text);
        });
        // exchange puts the test window in place and keeps the previous handle. Without it the log
        // lines go to another window and the tests that check them see nothing.
        oldHandle = g_MainHandle.exchange(window);
        // The backup root tmp/Backup is not created here; each test makes it, plants a file there,
        // or leaves it for the flow to create.
        config.SetBackupPath(tmp / "Backup");
    }
    ~ProtectQueryTest() override
    {
        // The handle is restored before the window is freed, so nothing is posted to a window that
        // is gone.
        g_MainHandle.store(oldHandle);
        DeallocateWindow(window);
    }

    // Adds an item that watches Path under Name. IsBackup starts as true, so a test can see the
    // flow clear it for an item it did not back up.
    TMonitorItem* AddItem(const std::string& Name, const std::string& Path, bool Watching = true)
    {
        auto* item = static_cast<TMonitorItem*>(items.Add());
        item->SetWatchName(Name);
        item->SetWatchPath(Path);
        item->SetIsWatching(Watching);
        item->SetIsBackup(true);  // the dialog clears it first
        return item;
    }
    // Both conditions must hold: a cancel closes the dialog only after the job ends, and the
    // results are read only once no job is still writing.
    bool WaitClosed(int ms = 10000)
    {
        return WaitUntil([&] { return view.Closed > 0 && !flow.JobRunning(); }, ms);
    }
    // rfind at position 0 matches only at the start of a line, so this is a prefix test and not a
    // search.
    bool HasLine(const std::string& prefix) const
    {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    TempDir tmp;
    TMonitorItems items;
    TTarnholdConfig config;
    TFakeView view;
    // Declared after view, items and config, so these are built before the flow that takes them
    // and destroyed after it.
    TProtectQueryFlow flow{view, items, config};
    std::vector<std::string> lines;
    TWindowHandle window = 0, oldHandle = 0;
};

// With the own-backup box ticked, the flow finishes inside btnOKClick: result 1, one close, the
// flag cleared, and no backup root created.
TEST_F(ProtectQueryTest, OwnBackupTickedSwitchesWithoutCopying)
{
    testsupport::MakeDirs(tmp / "site");
    WriteFile(tmp / "site/index.html", "x");
    TMonitorItem* item = AddItem("Site", tmp / "site");
    flow.btnOKClick(true);
    EXPECT_EQ(flow.MyResult(), 1);
    EXPECT_EQ(view.Closed, 1);
    EXPECT_FALSE(item->IsBackup());
    EXPECT_FALSE(Exists(tmp / "Backup"));
}

TEST_F(ProtectQueryTest, FirstBackupCopiesWatchedTreesOnly)
{
    const std::string site = tmp / "site";
    testsupport::MakeDirs(site + "/img/deep");
    testsupport::MakeDirs(site + "/cache/sub");
    testsupport::MakeDirs(site + "/empty");
    WriteFile(site + "/index.html", "<html>home</html>");
    std::string binary(300000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    WriteFile(site + "/img/deep/logo.png", binary);
    WriteFile(site + "/cache/tmp1", "volatile");
    WriteFile(site + "/cache/sub/tmp2", "volatile");
    // The ignore rule with IgnoreAll on cache: the expectations keep the cache and cache/sub
    // folders in the backup but leave out their files.
    auto* rule = config.IgnoreSettings().Add();
    rule->SetDirName(site + "/cache");
    rule->SetIgnoreAll(true);
    // The old backup loses what the tree no longer has.
    testsupport::MakeDirs(tmp / "Backup/Site");
    WriteFile(tmp / "Backup/Site/gone.html", "old");
    testsupport::MakeDirs(tmp / "other");
    WriteFile(tmp / "other/a", "a");
    testsupport::MakeDirs(tmp / "blank");

    // Other is not watching, so it gets no backup folder and its flag ends false. Blank is watched
    // but empty, so it still gets a folder and its flag ends true.
    TMonitorItem* s = AddItem("Site", site);
    TMonitorItem* o = AddItem("Other", tmp / "other", false);
    TMonitorItem* b = AddItem("Blank", tmp / "blank");
    flow.btnOKClick(false);
    // Checked right after btnOKClick returns and before the job ends: OK is already off and the
    // progress bar is already shown.
    EXPECT_FALSE(view.OkEnabled);
    EXPECT_TRUE(view.ProgressVisible);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(view.Closed, 1);
    EXPECT_EQ(flow.MyResult(), 1);
    EXPECT_EQ(view.ErrorBoxes, 0);

    EXPECT_EQ(ReadFile(tmp / "Backup/Site/index.html"), "<html>home</html>");
    EXPECT_EQ(ReadFile(tmp / "Backup/Site/img/deep/logo.png"), binary);
    EXPECT_FALSE(Exists(tmp / "Backup/Site/gone.html"));
    EXPECT_TRUE(Exists(tmp / "Backup/Site/cache/sub"));
    EXPECT_TRUE(Exists(tmp / "Backup/Site/empty"));
    EXPECT_FALSE(Exists(tmp / "Backup/Site/cache/tmp1"));
    EXPECT_FALSE(Exists(tmp / "Backup/Site/cache/sub/tmp2"));
    EXPECT_FALSE(Exists(tmp / "Backup/Other"));
    EXPECT_TRUE(Exists(tmp / "Backup/Blank"));
    EXPECT_TRUE(s->IsBackup());
    EXPECT_FALSE(o->IsBackup());
    EXPECT_TRUE(b->IsBackup());
    // One label for each item that was backed up, in item order; the label text is compared byte
    // for byte, and Other has no label.
    EXPECT_EQ(view.Labels, (std::vector<std::string>{"正在備份監控名稱: Site 的資料", "正在備份監控名稱: Blank 的資料"}));
    EXPECT_EQ(view.Max, 0);  // the last directory's range; it had no files
}

// A link to a file, a link to a folder and a FIFO inside the tree must not reach the backup. An
// old backup folder that is a link to outside must be replaced by a real folder, and nothing may
// be written through the link.
TEST_F(ProtectQueryTest, PlantedLinksAreNotFollowed)
{
    const std::string site = tmp / "site";
    testsupport::MakeDirs(site);
    testsupport::MakeDirs(tmp / "secret");
    WriteFile(tmp / "secret/passwd", "root:x");
    WriteFile(site + "/index.html", "home");
    ASSERT_EQ(::symlink((tmp / "secret/passwd").c_str(), (site + "/leak").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "secret").c_str(), (site + "/dirleak").c_str()), 0);
    ASSERT_EQ(::mkfifo((site + "/fifo").c_str(), 0600), 0);
    // The old backup directory itself is a link to a folder outside the backup root.
    testsupport::MakeDirs(tmp / "Backup");
    testsupport::MakeDirs(tmp / "outside");
    WriteFile(tmp / "outside/keep", "keep");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "Backup/Site").c_str()), 0);

    AddItem("Site", site);
    flow.btnOKClick(false);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(flow.MyResult(), 1);
    EXPECT_EQ(ReadFile(tmp / "outside/keep"), "keep");
    // lstat rather than stat, so the check sees Backup/Site itself and not the target of a link.
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "Backup/Site").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(tmp / "Backup/Site/index.html"), "home");
    EXPECT_FALSE(Exists(tmp / "Backup/Site/leak"));
    EXPECT_FALSE(Exists(tmp / "Backup/Site/dirleak"));
    EXPECT_FALSE(Exists(tmp / "Backup/Site/fifo"));
    EXPECT_FALSE(Exists(tmp / "outside/index.html"));
}

struct TModeCase {
    const char* Rel;
    mode_t Mode;
};

TEST_F(ProtectQueryTest, CopiesKeepTheirFilesModesInFoldersOfTheConsoleUserAlone)
{
    // New files and folders would otherwise get 0644 and 0755.
    const testsupport::UmaskGuard narrower(022);
    // These cases cover a setuid bit, a setgid bit, a read-only file and a world-writable file.
    // The comparison masks with 07777, so the special bits count as well.
    const std::vector<TModeCase> cases = {
        {"db.php", 0600},          {"conf/site.conf", 0640}, {"cgi-bin/run.cgi", 0755},
        {"cgi-bin/suid", 04755},   {"cgi-bin/sgid", 02750},  {"readonly.html", 0444},
        {"conf/world.txt", 0666},
    };
    const std::string site = tmp / "site";
    testsupport::MakeDirs(site + "/conf");
    testsupport::MakeDirs(site + "/cgi-bin");
    for (const TModeCase& c : cases) {
        WriteFile(site + "/" + c.Rel, c.Rel);
        ASSERT_EQ(::chmod((site + "/" + c.Rel).c_str(), c.Mode), 0) << c.Rel;
    }
    // Owner and group come along where this process may give them.
    if (testsupport::IsRoot()) {
        // chown to another user works only as root, so the owner checks below run only then.
        ASSERT_EQ(::chown((site + "/db.php").c_str(), testsupport::cNobody, testsupport::cNobody), 0);
        ASSERT_EQ(::chown((site + "/conf/site.conf").c_str(), 0, testsupport::cNobody), 0);
    }
    AddItem("Site", site);
    flow.btnOKClick(false);
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(flow.MyResult(), 1);

    for (const TModeCase& c : cases) {
        struct stat from {}, copy {};
        ASSERT_EQ(::lstat((site + "/" + c.Rel).c_str(), &from), 0);
        ASSERT_EQ(::lstat((tmp / "Backup/Site/" + c.Rel).c_str(), &copy), 0) << c.Rel;
        EXPECT_EQ(ReadFile(tmp / "Backup/Site/" + c.Rel), c.Rel);
        EXPECT_EQ(copy.st_mode & 07777, c.Mode) << c.Rel;
        if (testsupport::IsRoot()) {
            EXPECT_EQ(copy.st_uid, from.st_uid) << c.Rel;
            EXPECT_EQ(copy.st_gid, from.st_gid) << c.Rel;
        }
    }
    // The backup root was made here, so it is private too.
    for (const char* dir : {"Backup", "Backup/Site", "Backup/Site/conf", "Backup/Site/cgi-bin"})
        EXPECT_EQ(ModeOf(tmp / dir), 0700u) << dir;
}

// The backup's folders are private, so the tree's folders' own modes, owners and groups go into the
// record beside the backup, which the restores read: without it a restored folder was root's 0755.
TEST_F(ProtectQueryTest, TheFoldersModesAndOwnersAreRecordedBesideTheBackup)
{
    // Uid and Gid are applied only as root. The expected owner is then read back from the source
    // with lstat, so the test also runs without root.
    struct TFolder {
        const char* Rel;
        mode_t Mode;
        uid_t Uid;  // given only as root
        gid_t Gid;
    };
    // "" is the tree root itself, and "line\nbreak" puts a newline in a folder name, so the record
    // must keep names that contain one.
    const std::vector<TFolder> folders = {
        {"", 0751, 0, 0},         {"upload", 0750, 33, 33},       {"upload/cache", 0770, 33, 33},
        {"private", 0700, 12345, 12345}, {"shared", 02775, 0, 33}, {"line\nbreak", 0711, 0, 0},
    };
    const std::string site = tmp / "site";
    for (const TFolder& f : folders) {
        const std::string path = site + "/" + f.Rel;
        testsupport::MakeDirs(path);
        if (testsupport::IsRoot()) {
            ASSERT_EQ(::chown(path.c_str(), f.Uid, f.Gid), 0) << f.Rel;
        }
        // chmod runs after chown, so the mode checked later is the one set here.
        ASSERT_EQ(::chmod(path.c_str(), f.Mode), 0) << f.Rel;
    }
    WriteFile(site + "/upload/cache/c.txt", "cached");
    // What an earlier backup recorded goes with it.
    TBackupDirAttrs old;
    old.Set("gone", {0700, 0, 0});
    // Save and Load take the backup root and the item name; the assertion treats 0 as success.
    ASSERT_EQ(old.Save({tmp / "Backup", "Site"}), 0);

    AddItem("Site", site);
    flow.btnOKClick(false);
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(flow.MyResult(), 1);

    const TBackupDirAttrs record = TBackupDirAttrs::Load({tmp / "Backup", "Site"});
    for (const TFolder& f : folders) {
        struct stat st {};
        ASSERT_EQ(::lstat((site + "/" + f.Rel).c_str(), &st), 0);
        // Looks up the entry by the folder's path relative to the tree root; "" finds the root's
        // own entry.
        const TDirAttrs* got = record.Find(f.Rel);
        ASSERT_TRUE(got) << f.Rel;
        EXPECT_EQ(got->Mode, f.Mode) << f.Rel;
        EXPECT_EQ(got->Uid, st.st_uid) << f.Rel;
        EXPECT_EQ(got->Gid, st.st_gid) << f.Rel;
    }
    EXPECT_FALSE(record.Find("gone"));
    // The record folder is private and each item's record file in it is 0600.
    EXPECT_EQ(ModeOf(tmp / "Backup/.tarnhold-folders"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "Backup/.tarnhold-folders/Site"), 0600u);
}

struct TRefusalCase {
    const char* What;
    std::string BackupPath;  // "%" stands for the test directory
    std::string Name;
};

// Every case starts in a fresh folder. The flow must refuse with result 0 and one error box, and
// leave Backup/keep, Backup/inner and the site untouched. One case differs from the record
// folder's name only in letter case and must still be refused.
TEST(ProtectQueryRefusal, BackupDirectoryThatWouldDeleteOutsideIsRefused)
{
    const std::vector<TRefusalCase> cases = {
        {"name leaves the backup root", "%/Backup/inner", ".."},
        {"name with a slash", "%/Backup", "a/../.."},
        {"backup directory is the protected directory", "%/srv", "site"},
        {"backup directory holds the protected directory", "%", "srv"},
        {"no backup path", "", "Site"},
        {"the name of the folder record beside the backups", "%/Backup", ".Tarnhold-Folders"},
        {"the name of the folder where new backups are built", "%/Backup", ".Tarnhold-New"},
    };
    for (const TRefusalCase& c : cases) {
        TempDir tmp;
        testsupport::MakeDirs(tmp / "srv/site");
        testsupport::MakeDirs(tmp / "Backup/inner");
        WriteFile(tmp / "Backup/keep", "keep");
        WriteFile(tmp / "srv/site/index.html", "home");
        TMonitorItems items;
        auto* item = static_cast<TMonitorItem*>(items.Add());
        item->SetWatchName(c.Name);
        item->SetWatchPath(tmp / "srv/site");
        item->SetIsWatching(true);
        TTarnholdConfig config;
        std::string backup = c.BackupPath;
        // The leading "%" becomes the temporary path, so "%/Backup" turns into <tmp>/Backup; an
        // empty path stays empty for the no-backup-path case.
        if (!backup.empty()) backup.replace(0, 1, tmp.Path());
        config.SetBackupPath(backup);
        TFakeView view;
        {
            // The flow lives in its own scope, so it is destroyed before the view it refers to is
            // checked and, at the end of the loop, destroyed.
            TProtectQueryFlow flow(view, items, config);
            flow.btnOKClick(false);
            ASSERT_TRUE(WaitUntil([&] { return view.Closed > 0 && !flow.JobRunning(); })) << c.What;
            EXPECT_EQ(flow.MyResult(), 0) << c.What;
        }
        EXPECT_EQ(view.ErrorBoxes, 1) << c.What;
        EXPECT_FALSE(item->IsBackup()) << c.What;
        EXPECT_EQ(ReadFile(tmp / "Backup/keep"), "keep") << c.What;
        EXPECT_EQ(ReadFile(tmp / "srv/site/index.html"), "home") << c.What;
        EXPECT_TRUE(Exists(tmp / "Backup/inner")) << c.What;
    }
}

// A quarantine path that is the backup folder, lies inside it, lies around it, or reaches it
// through a link or a double slash must be refused with result 0 and an error box. Only "apart"
// backs up. In every case the quarantined file must survive.
TEST(ProtectQueryRefusal, QuarantineThatOverlapsTheBackupIsKept)
{
    const struct {
        const char* What;
        std::string Quarantine;  // below the test directory
        int Result;
    } cases[] = {
        {"apart", "Quarantine", 1},
        {"the backup directory itself", "Backup/Site", 0},
        {"inside the backup directory", "Backup/Site/q", 0},
        {"the backup path", "Backup", 0},
        {"inside the backup path", "Backup/q", 0},
        {"around the backup path", "", 0},
        {"through a link to the backup directory", "qlink", 0},
        {"through a link to a folder inside it", "qlink/deep", 0},
        {"a double slash inside the backup path", "Backup//q", 0},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        testsupport::MakeDirs(tmp / "srv/site");
        WriteFile(tmp / "srv/site/index.html", "home");
        testsupport::MakeDirs(tmp / "Backup/Site/deep");
        // qlink points at Backup/Site, so the link cases reach the backup folder only when the
        // link is resolved.
        ASSERT_EQ(::symlink((tmp / "Backup/Site").c_str(), (tmp / "qlink").c_str()), 0);
        // An empty entry means the temporary folder itself, which holds Backup, so the quarantine
        // lies around the backup path.
        const std::string quarantine = c.Quarantine.empty() ? tmp.Path() : tmp / c.Quarantine;
        testsupport::MakeDirs(quarantine);
        // The quarantined file that must still be there afterwards shows that the backup deleted
        // nothing in an overlapping quarantine.
        WriteFile(quarantine + "/page.html.20260305140700", "quarantined");
        TMonitorItems items;
        auto* item = static_cast<TMonitorItem*>(items.Add());
        item->SetWatchName("Site");
        item->SetWatchPath(tmp / "srv/site");
        item->SetIsWatching(true);
        TTarnholdConfig config;
        config.SetBackupPath(tmp / "Backup");
        config.SetQuarantinePath(quarantine);
        TFakeView view;
        {
            TProtectQueryFlow flow(view, items, config);
            flow.btnOKClick(false);
            ASSERT_TRUE(WaitUntil([&] { return view.Closed > 0 && !flow.JobRunning(); })) << c.What;
            EXPECT_EQ(flow.MyResult(), c.Result) << c.What;
        }
        EXPECT_EQ(view.ErrorBoxes, c.Result ? 0 : 1) << c.What;
        EXPECT_EQ(ReadFile(quarantine + "/page.html.20260305140700"), "quarantined") << c.What;
    }
}

// Passes everything on, and puts a directory where a copy must go once the tree is listed.
class TBlockingView : public TFakeView {
public:
    // FBlock is created as a folder path when SetProgressRange is called. A path ending in
    // index.html/x makes index.html a folder where the copied file should go.
    explicit TBlockingView(std::string Block) : FBlock(std::move(Block)) {}
    void SetProgressRange(int Maximum) override
    {
        testsupport::MakeDirs(FBlock);
        TFakeView::SetProgressRange(Maximum);
    }

private:
    std::string FBlock;
};

TEST_F(ProtectQueryTest, FailureEndsWithTheBoxAndTwoLogLines)
{
    testsupport::MakeDirs(tmp / "site");
    WriteFile(tmp / "site/index.html", "home");
    // The backup root is a file: the backup directory cannot be made.
    WriteFile(tmp / "Backup", "not a folder");
    TMonitorItem* item = AddItem("Site", tmp / "site");
    flow.btnOKClick(false);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(flow.MyResult(), 0);
    EXPECT_EQ(view.ErrorBoxes, 1);
    EXPECT_FALSE(item->IsBackup());
    ASSERT_TRUE(HasLine("(err)Unable to create directory")) << (lines.empty() ? "" : lines.back());
    // The error line must carry an error code and that code must not be 0, so the failing call's
    // error reaches the log.
    EXPECT_NE(lines.back().find("(Error Code:"), std::string::npos);
    EXPECT_EQ(lines.back().find("(Error Code:0)"), std::string::npos);

    // A file that cannot be written to its backup place: the copy's two lines.
    ::unlink((tmp / "Backup").c_str());
    testsupport::MakeDirs(tmp / "site/sub");
    WriteFile(tmp / "site/sub/page", "p");
    lines.clear();
    // In the folder where the new backup is built.
    TBlockingView view2(tmp / "Backup/" + cBackupStageFolder + "/Site/index.html/x");
    {
        TProtectQueryFlow flow2(view2, items, config);
        flow2.btnOKClick(false);
        ASSERT_TRUE(WaitUntil([&] { return view2.Closed > 0 && !flow2.JobRunning(); }));
        EXPECT_EQ(flow2.MyResult(), 0);
    }
    EXPECT_EQ(view2.ErrorBoxes, 1);
    ASSERT_GE(lines.size(), 2u);
    // The second-to-last line names the source file and its final place under Backup/Site, not its
    // place in the staging folder.
    EXPECT_EQ(lines[lines.size() - 2], "(err) Backup file \"" + (tmp / "site") + "/index.html\" to \"" + (tmp / "Backup") +
                                           "/Site/index.html\"");
    EXPECT_EQ(lines.back().rfind("(err)Cannot create file", 0), 0u) << lines.back();
    // Nothing after the failed file is copied, no partial tree stays in place as a backup, and the
    // staging folder is removed.
    EXPECT_FALSE(Exists(tmp / "Backup/Site/sub/page"));  // nothing after the failed file
    EXPECT_FALSE(Exists(tmp / "Backup/Site"));           // nor a part as a backup
    EXPECT_FALSE(Exists(tmp / "Backup/" + cBackupStageFolder));
}

TEST_F(ProtectQueryTest, CancelBeforeAndDuringTheBackup)
{
    // Before: nothing runs.
    {
        TFakeView v;
        TProtectQueryFlow f(v, items, config);
        // Cancel before OK: result 2 and one close, with no job started.
        f.btnCancelClick();
        EXPECT_EQ(f.MyResult(), 2);
        EXPECT_EQ(v.Closed, 1);
    }
    // During: the first directory is done, the second holds a large file being copied.
    testsupport::MakeDirs(tmp / "small");
    WriteFile(tmp / "small/a", "a");
    testsupport::MakeDirs(tmp / "big");
    {
        const int fd = ::open((tmp / "big/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 8LL << 30 is 8589934592 bytes, so the copy takes long enough for a cancel to land in the
        // middle of this one file.
        ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);  // sparse: reads are quick, copies are not
        ::close(fd);
    }
    WriteFile(tmp / "big/later", "later");
    TMonitorItem* small = AddItem("Small", tmp / "small");
    TMonitorItem* big = AddItem("Big", tmp / "big");
    flow.btnOKClick(false);
    struct stat st {};
    const std::string building = tmp / "Backup/" + cBackupStageFolder + "/Big/huge.bin";
    // Waits until the staged copy holds more than 1 << 20 = 1048576 bytes, so the cancel surely
    // comes while the file is being copied.
    ASSERT_TRUE(WaitUntil([&] { return ::stat(building.c_str(), &st) == 0 && st.st_size > (1 << 20); }));
    const auto t0 = std::chrono::steady_clock::now();
    flow.btnCancelClick();
    EXPECT_EQ(view.Closed, 0);  // the dialog waits for the job
    ASSERT_TRUE(WaitClosed(5000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The cancel must take effect within 2 s, so the job has to stop in the middle of a file and
    // not only between files.
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(flow.MyResult(), 2);
    EXPECT_FALSE(view.ProgressVisible);
    // Small finished before the cancel and keeps its flag; Big was cut off, and neither its
    // half-copied file nor its later file may show up as a backup.
    EXPECT_TRUE(small->IsBackup());
    EXPECT_FALSE(big->IsBackup());
    EXPECT_FALSE(Exists(tmp / "Backup/Big/huge.bin"));  // no half copy left as a backup
    EXPECT_FALSE(Exists(tmp / "Backup/Big/later"));
    EXPECT_FALSE(Exists(building));
    EXPECT_EQ(view.ErrorBoxes, 0);
}

// CloseQuery returns false while the job runs and true once it has ended, and closing this way
// leaves the result at 0, not 2.
TEST_F(ProtectQueryTest, CloseBoxDuringTheBackupWaitsAndKeepsResultZero)
{
    testsupport::MakeDirs(tmp / "big");
    const int fd = ::open((tmp / "big/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);
    ::close(fd);
    AddItem("Big", tmp / "big");
    flow.btnOKClick(false);
    // Waits only until the staged file exists, so the close box comes while the copy is running.
    ASSERT_TRUE(WaitUntil([&] { return Exists(tmp / "Backup/" + cBackupStageFolder + "/Big/huge.bin"); }));
    EXPECT_FALSE(flow.CloseQuery());
    ASSERT_TRUE(WaitClosed(5000));
    EXPECT_EQ(flow.MyResult(), 0);
    EXPECT_TRUE(flow.CloseQuery());
}

// Every file below Dir, by its path below it, with its bytes; a link as "link:" and its target.
std::map<std::string, std::string> Snapshot(const std::string& Dir)
{
    // A sorted map, so two snapshots compare with ==. Folders get a trailing "/" so an empty
    // folder and an empty file differ. The iterator's default options do not descend into linked
    // folders, so a link is recorded only by its target text.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir)) {
        const std::string rel = std::filesystem::relative(e.path(), Dir).string();
        if (e.is_symlink())
            out[rel] = "link:" + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = ReadFile(e.path().string());
        else if (e.is_directory())
            out[rel + "/"] = "";
    }
    return out;
}

// Runs Change on the main thread once the tree is listed, while the job waits for it.
class TChangingView : public TFakeView {
public:
    explicit TChangingView(std::function<void()> Change) : FChange(std::move(Change)) {}
    void SetProgressRange(int Maximum) override
    {
        // An empty function is skipped; the range is passed on after the change either way.
        if (FChange) FChange();
        TFakeView::SetProgressRange(Maximum);
    }

private:
    std::function<void()> FChange;
};

// Counts lines that contain Part at least once, not the number of times it occurs; each match adds
// the bool as 0 or 1.
int CountLines(const std::vector<std::string>& Lines, const std::string& Part)
{
    int n = 0;
    for (const auto& l : Lines) n += l.find(Part) != std::string::npos;
    return n;
}

// A live site: once the tree is listed, files not yet copied are removed, one becomes a FIFO, a
// folder becomes a link to a folder outside; meanwhile another thread keeps rewriting one file and
// removing and putting back another. The backup ends with what stood to the end.
TEST_F(ProtectQueryTest, ALiveSiteChangingDuringTheBackupDoesNotEndIt)
{
    const std::string site = tmp / "site";
    std::map<std::string, std::string> standing;
    // 4 folders of 50 files, 200 in all. File f holds its own path followed by f*97 'x' bytes, so
    // p3 gets 291 of them and every size differs.
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 50; ++f) {
            const std::string rel = "docs/d" + std::to_string(d) + "/p" + std::to_string(f) + ".htm";
            testsupport::MakeDirs(site + "/docs/d" + std::to_string(d));
            WriteFile(site + "/" + rel, rel + std::string(static_cast<size_t>(f) * 97, 'x'));
            standing[rel] = ReadFile(site + "/" + rel);
        }
    WriteFile(site + "/docs/a.htm", "first");
    standing["docs/a.htm"] = "first";
    // These files are deleted only after the tree is listed, so the job lists them and then finds
    // them gone; erasing them here leaves standing with only what lasts to the end.
    const std::vector<std::string> removed = {"docs/d1/p7.htm", "docs/d3/p49.htm", "docs/d2/p0.htm"};
    for (const auto& r : removed) standing.erase(r);
    WriteFile(site + "/docs/pipe.htm", "to be a FIFO");
    testsupport::MakeDirs(site + "/zz/deep");
    for (const char* f : {"zz/f100.html", "zz/f101.html", "zz/deep/f102.html"}) WriteFile(site + "/" + f, "inside");
    testsupport::MakeDirs(tmp / "outside/deep");
    for (const char* f : {"f100.html", "f101.html", "deep/f102.html"}) WriteFile(tmp / "outside/" + f, "outside");
    WriteFile(site + "/live.htm", "live");
    WriteFile(site + "/flicker.htm", "flicker");
    // A backup from before, and what a killed job left in the folder where backups are built.
    testsupport::MakeDirs(tmp / "Backup/Site");
    WriteFile(tmp / "Backup/Site/gone.html", "old");
    testsupport::MakeDirs(tmp / "Backup/" + cBackupStageFolder + "/Site");
    WriteFile(tmp / "Backup/" + cBackupStageFolder + "/Site/junk.html", "junk");

    // The churn thread starts inside Change, so it runs while the copy runs, and it stops only
    // when churning is set to false.
    std::atomic<bool> churning{true};
    std::thread churn;
    TChangingView live([&] {
        // An ASSERT inside this void lambda returns only from the lambda on failure, not from the
        // test.
        for (const auto& r : removed) ASSERT_EQ(::unlink((site + "/" + r).c_str()), 0) << r;
        ASSERT_EQ(::unlink((site + "/docs/pipe.htm").c_str()), 0);
        ASSERT_EQ(::mkfifo((site + "/docs/pipe.htm").c_str(), 0644), 0);
        // zz is moved aside and replaced by a link to outside, whose files have the same names, so
        // following the link would bring "outside" contents into the backup.
        testsupport::Rename(site + "/zz", tmp / "zz-moved");
        ASSERT_EQ(::symlink((tmp / "outside").c_str(), (site + "/zz").c_str()), 0);
        churn = std::thread([&] {
            // Each round rewrites live.htm with 1000 + n % 5000 bytes and removes and rewrites
            // flicker.htm, so at copy time either file may be short or missing.
            for (unsigned n = 0; churning.load(); ++n) {
                WriteFile(site + "/live.htm", std::string(1000 + n % 5000, static_cast<char>('a' + n % 26)));
                ::unlink((site + "/flicker.htm").c_str());
                WriteFile(site + "/flicker.htm", "flicker");
            }
        });
    });
    TMonitorItem* item = AddItem("Site", site);
    {
        TProtectQueryFlow f(live, items, config);
        f.btnOKClick(false);
        // The thread is stopped and joined before the assertion, because a failed ASSERT would
        // otherwise return while a joinable std::thread is still alive.
        const bool closed = WaitUntil([&] { return live.Closed > 0 && !f.JobRunning(); }, 20000);
        churning.store(false);
        if (churn.joinable()) churn.join();
        ASSERT_TRUE(closed);
        EXPECT_EQ(f.MyResult(), 1) << (lines.empty() ? "" : lines.back());
    }
    EXPECT_EQ(live.ErrorBoxes, 0);
    EXPECT_TRUE(item->IsBackup());
    // Every file that stood to the end must match byte for byte; live.htm is only checked for
    // existence because its contents keep changing.
    for (const auto& [rel, bytes] : standing) EXPECT_EQ(ReadFile(tmp / "Backup/Site/" + rel), bytes) << rel;
    for (const auto& r : removed) EXPECT_FALSE(Exists(tmp / "Backup/Site/" + r)) << r;
    EXPECT_TRUE(Exists(tmp / "Backup/Site/live.htm"));
    for (const char* gone : {"docs/pipe.htm", "zz", "gone.html", "junk.html"})
        EXPECT_FALSE(Exists(tmp / "Backup/Site/" + gone)) << gone;
    EXPECT_FALSE(Exists(tmp / "Backup/" + cBackupStageFolder));
    const TBackupDirAttrs record = TBackupDirAttrs::Load({tmp / "Backup", "Site"});
    // docs/d3 is still recorded though one of its files went; zz and zz/deep are not, since zz
    // became a link.
    EXPECT_TRUE(record.Find("docs/d3"));
    EXPECT_FALSE(record.Find("zz"));
    EXPECT_FALSE(record.Find("zz/deep"));

    // The two entries that changed kind are named once each; what went is not an error.
    EXPECT_EQ(CountLines(lines, "\"" + site + "/docs/pipe.htm\" is no longer a regular file but a FIFO"), 1);
    EXPECT_EQ(CountLines(lines, "\"" + site + "/zz\" is no longer a folder but a symbolic link"), 1);
    // No "(err)" line at all: files that changed or vanished do not count as errors.
    EXPECT_EQ(CountLines(lines, "(err)"), 0) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(CountLines(lines, "p7.htm"), 0);
}

// A small file system of the test's own for the backup path: what a full disk does to the backup.
class TSmallBackupDisk {
public:
    // Mounts a 2 MiB tmpfs with mode 0700 at Path; Mounted() is false when the mount fails, as it
    // does without root. The destructor detaches the mount lazily.
    explicit TSmallBackupDisk(const std::string& Path) : FPath(Path)
    {
        testsupport::MakeDirs(Path);
        FMounted = ::mount("tmpfs", Path.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    }
    ~TSmallBackupDisk()
    {
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    // Writes Name until the disk is full.
    void Fill(const std::string& Name) const
    {
        // Writes 64 KiB blocks until a write returns 0 or fails, then single bytes, so the room
        // left after the last full block is used up too.
        const int fd = ::open((FPath + "/" + Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const std::string rest(1, 'f');
        while (::write(fd, rest.data(), 1) > 0) {
        }
        ::close(fd);
    }

private:
    std::string FPath;
    bool FMounted = false;
};

// Replaces the site with Files files of 100 KiB. File i holds Fill + i % 10, so a backup of the
// 'a' site and one of the 'k' site differ in every file.
void WriteSite(const std::string& Site, int Files, char Fill)
{
    testsupport::RemoveTree(Site);
    testsupport::MakeDirs(Site + "/pages");
    for (int i = 0; i < Files; ++i)
        WriteFile(Site + "/pages/p" + std::to_string(i) + ".htm", std::string(100 * 1024, static_cast<char>(Fill + i % 10)));
}

// A backup that ends for want of space keeps the previous one whole, and its flag with it.
TEST_F(ProtectQueryTest, ABackupThatRunsOutOfSpaceKeepsThePreviousOne)
{
    // Three cases on a 2048 KiB disk holding an 800 KiB previous backup. With 14 files the new
    // backup is 1400 KiB, so both together need 2200 KiB and do not fit, but the new one alone
    // does. With 24 files the new backup is 2400 KiB and fits nowhere.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "mounting the small file system needs root";
    const struct {
        const char* What;
        int Files;          // of 100 KiB, on a disk of 2 MiB that holds the previous backup's 8
        bool FillMeanwhile;  // the disk fills up once the copy has started
        int Result;
        bool InPlace;
    } cases[] = {
        {"the disk fills up during the copy", 8, true, 0, false},
        {"no room for both, room for the new one alone", 14, false, 1, true},
        {"no room even for the new one alone", 24, false, 0, false},
    };
    const std::string site = tmp / "site";
    for (const auto& c : cases) {
        // Mounted again in each loop pass and unmounted at the end of it, so each case starts on
        // an empty disk.
        TSmallBackupDisk disk(tmp / "Backup");
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here";
        TMonitorItems own;
        auto* item = static_cast<TMonitorItem*>(own.Add());
        item->SetWatchName("Site");
        item->SetWatchPath(site);
        item->SetIsWatching(true);
        // A first backup of 8 files must succeed; it is the previous backup that each case must
        // keep or replace.
        WriteSite(site, 8, 'a');
        {
            TFakeView v;
            TProtectQueryFlow f(v, own, config);
            f.btnOKClick(false);
            ASSERT_TRUE(WaitUntil([&] { return v.Closed > 0 && !f.JobRunning(); })) << c.What;
            ASSERT_EQ(f.MyResult(), 1) << c.What;
        }
        ASSERT_TRUE(item->IsBackup());
        const auto before = Snapshot(tmp / "Backup");

        WriteSite(site, c.Files, 'k');
        lines.clear();
        TChangingView v([&] {
            // Filling the disk after the tree is listed makes the copy run out of room partway
            // through, not at the start.
            if (c.FillMeanwhile) disk.Fill("filler");
        });
        {
            TProtectQueryFlow f(v, own, config);
            f.btnOKClick(false);
            ASSERT_TRUE(WaitUntil([&] { return v.Closed > 0 && !f.JobRunning(); })) << c.What;
            EXPECT_EQ(f.MyResult(), c.Result) << c.What;
        }
        EXPECT_EQ(v.ErrorBoxes, c.Result ? 0 : 1) << c.What;
        EXPECT_EQ(CountLines(lines, "(act)The backup path " + (tmp / "Backup") + " lacks the room for a new backup of Site"),
                  c.InPlace ? 1 : 0)
            << c.What;
        EXPECT_TRUE(item->IsBackup()) << c.What;
        auto after = Snapshot(tmp / "Backup");
        // The filler file exists only in the fill case and is not part of either backup, so it is
        // left out of the comparison.
        after.erase("filler");
        if (c.Result == 0) {
            EXPECT_TRUE(after == before) << c.What;
            // On failure the backup folder must match the earlier snapshot exactly, and one log
            // line must say the previous backup is kept and give the error code.
            EXPECT_EQ(CountLines(lines, "; the previous backup of Site is kept(Error Code:28)"), 1) << c.What;
        } else {
            // p13 exists only in the new 14-file site, so matching it shows the backup that
            // replaced the old one in place is complete.
            EXPECT_EQ(ReadFile(tmp / "Backup/Site/pages/p13.htm"), ReadFile(site + "/pages/p13.htm")) << c.What;
        }
        EXPECT_FALSE(Exists(tmp / "Backup/" + cBackupStageFolder)) << c.What;
    }
}

}  // namespace
