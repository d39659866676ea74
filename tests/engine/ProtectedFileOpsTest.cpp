/*
 * Exercises the guarded file operations (delete, delete tree, copy, rename, create empty) on a
 * temporary protected tree. Each test checks their return codes, how many retry pauses they take,
 * the error lines they post to the main window, and that a planted symbolic link is never
 * followed. The fixture installs a counting sleeper and a capturing window before each test and
 * removes both afterwards. A lock helper makes removal fail until it is released.
 */
#include "engine/ProtectedFileOps.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/EngineState.h"
#include "engine/SysMsg.h"
#include "foundation/DebugLog.h"
#include "support/TestSupport.h"

using platform::TBeneathPath;
using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// web/ is the protected tree, backup/ its backup; outside/ is what a planted link points at.
// The sleeper counts the pauses instead of waiting; the main window collects the level-1 lines.
class ProtectedFileOpsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        web = tmp / "web";
        backup = tmp / "backup";
        outside = tmp / "outside";
        MakeDirs(web);
        MakeDirs(backup);
        MakeDirs(outside + "/dir");
        WriteFile(outside + "/secret", "secret");
        WriteFile(outside + "/dir/inner", "inner");
        // Every test starts with this link inside web/ pointing out of the tree; any operation
        // that resolves a path through it must fail rather than touch outside/dir.
        ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (web + "/dirlink").c_str()));
        // With this sleeper installed, retries cost no time, and onPause lets a test change the
        // tree between two attempts.
        SetRetrySleeper([this](int ms) {
            pauses.push_back(ms);
            if (onPause) onPause();
        });
        SetDebugOutputSink([](const std::string&) {});
        // Messages posted to g_MainHandle arrive here, and only WM_SYSMSG text is kept; exchange
        // saves the previous handle so TearDown can put it back.
        window = AllocateWindow([this](uint32_t msg, uintptr_t, intptr_t lp) {
            if (msg == WM_SYSMSG) lines.push_back(reinterpret_cast<const TSysMsgData*>(lp)->Text);
        });
        oldHandle = g_MainHandle.exchange(window);
    }
    void TearDown() override
    {
        // The steps run in the reverse order of SetUp: the global handle is restored before the
        // window it names is freed, and empty functions put back the default sink and real pauses.
        g_MainHandle.store(oldHandle);
        DeallocateWindow(window);
        SetDebugOutputSink({});
        SetRetrySleeper({});
    }

    TBeneathPath Web(const std::string& rel) const { return {web, rel}; }
    TBeneathPath Backup(const std::string& rel) const { return {backup, rel}; }
    void ExpectOutsideIntact() const
    {
        EXPECT_EQ("secret", ReadFile(outside + "/secret"));
        EXPECT_EQ("inner", ReadFile(outside + "/dir/inner"));
    }

    testsupport::TempDir tmp;
    std::string web, backup, outside;
    std::vector<int> pauses;
    std::function<void()> onPause;
    std::vector<std::string> lines;
    TWindowHandle window = 0;
    TWindowHandle oldHandle = 0;
};

TEST_F(ProtectedFileOpsTest, AttemptsAndPauses)
{
    struct Case {
        const char* what;
        std::function<void(ProtectedFileOpsTest&)> setUp;
        std::function<int(ProtectedFileOpsTest&)> run;
        int result;
        size_t pauses;
        size_t errLines;
    };
    // The cases run in order on one tree, and later ones rely on earlier ones. The b.htm written
    // for the folder-chain copy is the source the plain/ case fails on, and the renames reuse
    // names the deletions freed. The counts show the retry rule: a missing copy source with 3
    // retries makes 4 attempts and 4 pauses, and with 0 retries makes 1 of each; only copies post
    // error lines.
    const Case cases[] = {
        {"deleting a missing file", nullptr, [](auto& t) { return ForceDeleteFile(t.Web("none.htm"), 3); }, 1, 0, 0},
        {"deleting a file", [](auto& t) { WriteFile(t.web + "/a.htm", "a"); },
         [](auto& t) { return ForceDeleteFile(t.Web("a.htm"), 3); }, 1, 0, 0},
        // A link on the way cannot go by itself: no attempt is made again.
        {"deleting behind a linked directory", nullptr,
         [](auto& t) { return ForceDeleteFile(t.Web("dirlink/inner"), 3); }, -1, 0, 0},
        {"deleting behind a linked directory, no retries", nullptr,
         [](auto& t) { return ForceDeleteFile(t.Web("dirlink/inner"), 0); }, -1, 0, 0},
        {"deleting a missing directory", nullptr, [](auto& t) { return ForceDeleteDir(t.Web("none"), 3); }, -1, 0, 0},
        {"deleting a tree", [](auto& t) { MakeDirs(t.web + "/new/sub"); WriteFile(t.web + "/new/sub/x", "x"); },
         [](auto& t) { return ForceDeleteDir(t.Web("new"), 3); }, 1, 0, 0},
        {"deleting a tree behind a linked directory", nullptr,
         [](auto& t) { return ForceDeleteDir(t.Web("dirlink/sub"), 2); }, -1, 0, 0},
        {"copying a missing source", nullptr,
         [](auto& t) { return ForceCopyFile(t.Backup("none.htm"), t.Web("a.htm"), 3); }, -1, 4, 4},
        {"copying a missing source, no retries", nullptr,
         [](auto& t) { return ForceCopyFile(t.Backup("none.htm"), t.Web("a.htm"), 0); }, -1, 1, 1},
        {"copying into a folder chain that does not exist", [](auto& t) { WriteFile(t.backup + "/b.htm", "b"); },
         [](auto& t) { return ForceCopyFile(t.Backup("b.htm"), t.Web("x/y/b.htm"), 3); }, 1, 0, 0},
        {"copying through a linked directory", [](auto& t) { WriteFile(t.backup + "/b.htm", "b"); },
         [](auto& t) { return ForceCopyFile(t.Backup("b.htm"), t.Web("dirlink/inner"), 1); }, -1, 0, 1},
        {"copying under a file that stands where a folder belongs", [](auto& t) { WriteFile(t.web + "/plain", "p"); },
         [](auto& t) { return ForceCopyFile(t.Backup("b.htm"), t.Web("plain/b.htm"), 3); }, -1, 0, 1},
        {"renaming through a linked directory", nullptr,
         [](auto& t) { return ForceRenameFile(t.Web("dirlink/inner"), t.Web("moved"), 3); }, -1, 0, 0},
        {"renaming a file", [](auto& t) { WriteFile(t.web + "/b.htm", "b"); },
         [](auto& t) { return ForceRenameFile(t.Web("b.htm"), t.Web("a.htm"), 3); }, 1, 0, 0},
        {"renaming a directory", [](auto& t) { MakeDirs(t.web + "/docs2/img"); },
         [](auto& t) { return ForceRenameFile(t.Web("docs2"), t.Web("docs"), 3); }, 1, 0, 0},
        {"renaming onto a name that exists",
         [](auto& t) { WriteFile(t.web + "/b.htm", "b"); WriteFile(t.web + "/a.htm", "a"); },
         [](auto& t) { return ForceRenameFile(t.Web("b.htm"), t.Web("a.htm"), 2); }, -1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pauses.clear();
        lines.clear();
        if (c.setUp) c.setUp(*this);
        EXPECT_EQ(c.result, c.run(*this));
        // Every pause is expected to last exactly ForceRetryPauseMs, so only their number differs
        // between cases.
        EXPECT_EQ(std::vector<int>(c.pauses, ForceRetryPauseMs), pauses);
        EXPECT_EQ(c.errLines, lines.size());
        // rfind at position 0 can only match a prefix, so each posted line must begin with (err).
        for (const auto& line : lines) EXPECT_EQ(0u, line.rfind("(err)", 0)) << line;
    }
    // These checks cover the tree the cases leave behind: the deleted tree is gone, the folder
    // chain was created, docs2 became docs, and the failed rename onto a.htm kept both files.
    EXPECT_FALSE(Exists(web + "/new"));
    EXPECT_EQ("b", ReadFile(web + "/x/y/b.htm"));
    EXPECT_TRUE(Exists(web + "/docs/img"));
    EXPECT_EQ("b", ReadFile(web + "/b.htm"));
    EXPECT_EQ("a", ReadFile(web + "/a.htm"));
    ExpectOutsideIntact();
}

TEST_F(ProtectedFileOpsTest, CopyErrorLineCarriesTheOpenError)
{
    EXPECT_EQ(-1, ForceCopyFile(Backup("none.htm"), Web("a.htm"), 0));
    ASSERT_EQ(1u, lines.size());
    // With zero retries exactly one line is posted, carrying the source path and the system text
    // for the open error.
    EXPECT_EQ("(err)Cannot open file \"" + backup + "/none.htm\". No such file or directory", lines[0]);
    EXPECT_FALSE(Exists(web + "/a.htm"));
}

// A folder in which nothing can be removed for now: immutable as root, read-only otherwise.
class TLockedDir {
public:
    explicit TLockedDir(std::string Path) : FPath(std::move(Path)) { Set(true); }
    ~TLockedDir() { Set(false); }
    // Removing an entry needs write permission on its folder, so mode 0555 blocks it for a normal
    // user. Root ignores modes, so the immutable flag is used instead, which is why root sees
    // EPERM where others see EACCES.
    void Set(bool Locked)
    {
        if (::geteuid() != 0) {
            ::chmod(FPath.c_str(), Locked ? 0555 : 0755);
            return;
        }
        const int fd = ::open(FPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        ASSERT_EQ(0, ::ioctl(fd, FS_IOC_GETFLAGS, &flags));
        // Only the immutable bit changes; every other flag read by FS_IOC_GETFLAGS is written back
        // unchanged.
        flags = Locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ASSERT_EQ(0, ::ioctl(fd, FS_IOC_SETFLAGS, &flags));
        ::close(fd);
    }

private:
    std::string FPath;
};

TEST_F(ProtectedFileOpsTest, AFileRemovedByAnotherProgramDuringAPauseLeavesTheResultFailed)
{
    // The first attempt cannot remove the file (it is locked, which may change); during the
    // pause another program unlocks it and removes it.
    MakeDirs(web + "/locked");
    WriteFile(web + "/locked/page.htm", "p");
    TLockedDir lock(web + "/locked");
    // This runs in place of the first pause, so the second attempt finds the file already gone.
    onPause = [&] {
        lock.Set(false);
        ::unlink((web + "/locked/page.htm").c_str());
    };
    // A file that vanishes between attempts counts as a failure, unlike a file missing from the
    // start, and the retries end after a single pause.
    EXPECT_EQ(-1, ForceDeleteFile(Web("locked/page.htm"), 3));
    EXPECT_EQ(1u, pauses.size());
    EXPECT_FALSE(Exists(web + "/locked/page.htm"));
}

TEST_F(ProtectedFileOpsTest, ALockedFileIsTriedAgainAndTheErrorIsTold)
{
    MakeDirs(web + "/locked");
    WriteFile(web + "/locked/page.htm", "p");
    TLockedDir lock(web + "/locked");
    TForceInfo info;
    EXPECT_EQ(-1, ForceDeleteFile(Web("locked/page.htm"), 2, &info));
    // Two retries give three attempts, and a pause follows each one.
    EXPECT_EQ(3u, pauses.size());
    EXPECT_EQ(::geteuid() == 0 ? EPERM : EACCES, info.Error);

    // A link on the way fails at once, with its error.
    pauses.clear();
    TForceInfo link;
    // ELOOP is what a path walk that refuses to follow a link reports, and no pause is taken for
    // it.
    EXPECT_EQ(-1, ForceCopyFile(Backup("none.htm"), Web("dirlink/x.htm"), 3, &link));
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(ELOOP, link.Error);
}

TEST_F(ProtectedFileOpsTest, PlantedLinksAreReplacedOrRemovedNeverFollowed)
{
    WriteFile(backup + "/index.htm", "original");
    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (web + "/index.htm").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (web + "/gone.htm").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (backup + "/linked.htm").c_str()));

    // The link at the destination is replaced by a regular file; lstat checks the name itself, not
    // the link target.
    EXPECT_EQ(1, ForceCopyFile(Backup("index.htm"), Web("index.htm"), 0));
    struct stat st {};
    ASSERT_EQ(0, ::lstat((web + "/index.htm").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("original", ReadFile(web + "/index.htm"));

    EXPECT_EQ(1, ForceDeleteFile(Web("gone.htm"), 0));
    EXPECT_FALSE(Exists(web + "/gone.htm"));
    EXPECT_EQ(-1, ForceDeleteDir(Web("dirlink"), 0));  // a link is not a directory
    EXPECT_TRUE(Exists(web + "/dirlink"));
    // A source that is itself a link is refused, so nothing from outside/ is copied into the tree.
    EXPECT_EQ(-1, ForceCopyFile(Backup("linked.htm"), Web("copy.htm"), 0));
    EXPECT_FALSE(Exists(web + "/copy.htm"));
    ExpectOutsideIntact();
}

TEST_F(ProtectedFileOpsTest, CopyingAFifoFailsWithoutHanging)
{
    ASSERT_EQ(0, ::mkfifo((web + "/pipe").c_str(), 0644));
    // Opening a FIFO for reading blocks while no writer exists, so this test returning at all
    // shows the copy did not wait on it. The quarantine folder named as the destination does not
    // exist.
    EXPECT_EQ(-1, ForceCopyFile(Web("pipe"), {tmp / "quarantine", "pipe.1"}, 0));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Not a regular file")) << lines[0];
}

TEST_F(ProtectedFileOpsTest, TheThreadsRetryStopEndsAPauseAndTheRetries)
{
    // An empty sleeper restores real pauses, so the time bounds below measure actual waiting.
    SetRetrySleeper({});  // real pauses
    TRetryStop stop;
    // The scope ties stop to this thread, and the stopper thread fires it after 200 ms.
    TRetryStopScope scope(stop);
    std::thread stopper([&] {
        usleep(200 * 1000);
        stop.Stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // A link on the way: the deletion never succeeds.
    EXPECT_EQ(ForceDeleteFile(Web("dirlink/inner"), 999), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    stopper.join();
    // Once stopped, one attempt and no pause.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(ForceCopyFile(Backup("missing"), Web("x"), 999), -1);
    EXPECT_EQ(ForceRenameFile(Web("missing"), Web("y"), 999), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
    // Only the copy posts an error line; the rename fails without one, as in the table above.
    EXPECT_EQ(lines.size(), 1u);
    ExpectOutsideIntact();
}

TEST_F(ProtectedFileOpsTest, CreateEmptyFile)
{
    WriteFile(web + "/SYS01", "left over");
    // An existing file is truncated to zero length.
    EXPECT_TRUE(CreateEmptyFile(Web("SYS01")));
    EXPECT_EQ("", ReadFile(web + "/SYS01"));

    // A missing parent folder is not created.
    EXPECT_FALSE(CreateEmptyFile(Web("missing/SYS01")));
    EXPECT_FALSE(Exists(web + "/missing"));

    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (web + "/SYS02").c_str()));
    // The link is replaced rather than written through, so outside/secret keeps its contents.
    EXPECT_TRUE(CreateEmptyFile(Web("SYS02")));
    EXPECT_EQ("", ReadFile(web + "/SYS02"));
    ExpectOutsideIntact();
    EXPECT_TRUE(pauses.empty());
}

TEST(ActionToTextTest, Texts)
{
    // Codes 0 to 4 each have a text; any other code, such as 5 or -1, gets none.
    const std::pair<int, const char*> cases[] = {
        {0, "新增"}, {1, "刪除"}, {2, "內容異動"}, {3, "名稱異動-舊名稱"}, {4, "名稱異動"}, {5, ""}, {-1, ""},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(text, ActionToText(action)) << action;
}

}  // namespace
