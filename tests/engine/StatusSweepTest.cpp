#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/IgnoreSettings.h"

using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

int64_t ChangedNs(const std::string& Path)
{
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Writes Content over the start of the file through a shared mapping: the kernel tells no watch.
void WriteThroughMapping(const std::string& Path, const std::string& Content)
{
    const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << Path;
    void* map = ::mmap(nullptr, Content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::memcpy(map, Content.data(), Content.size());
    EXPECT_EQ(::msync(map, Content.size(), MS_SYNC), 0);
    EXPECT_EQ(::munmap(map, Content.size()), 0);
    ::close(fd);
}

// Writes Content of the same size through another name of the file, then puts its access and
// modification times back: only the change time tells.
void WriteKeepingTimes(const std::string& Path, const std::string& Content)
{
    struct stat before {};
    ASSERT_EQ(::stat(Path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<size_t>(before.st_size), Content.size());
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << Path;
    ASSERT_EQ(::pwrite(fd, Content.data(), Content.size(), 0), static_cast<ssize_t>(Content.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0);
}

// A protected site "web" with its backup, protected. The tree is older than the watch (the clock
// has passed the change time of its newest entry), so that only what changes afterwards is a change.
class SweptSite : public ProtectionHarness {
public:
    explicit SweptSite(const std::map<std::string, std::string>& Extra = {},
                       const std::function<void(SweptSite&)>& Prepare = {})
    {
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        Outside = Dir / "outside";
        MakeDirs(Outside);
        for (const std::string& root : {Web, Backup}) {
            PutFiles(root, cSiteFiles);
            PutFiles(root, Extra);
        }
        if (Prepare) Prepare(*this);
        int64_t newest = 0;
        for (const auto& [rel, what] : SnapshotTree(Web)) newest = std::max(newest, ChangedNs(Web + "/" + rel));
        while (SweepClockNs() <= std::max(newest, ChangedNs(Web))) ::usleep(1000);
        TMonitorItem* mi = AddItem("web", Web);
        mi->SetIsBackup(true);
        Start(plReverse);
    }

    std::vector<TMonitorLogRecord> Records()
    {
        return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{};
    }

    // Sweeps (at most Sweeps times) until Done holds, each sweep's findings handled.
    bool SweepUntil(const std::function<bool()>& Done, int Sweeps = 2)
    {
        for (int n = 0; n < Sweeps && !Done(); ++n) {
            EXPECT_TRUE(SweepNow());
            EXPECT_TRUE(RunUntilIdle());
        }
        return Done();
    }

    std::string Web, Backup, Outside;
};

}  // namespace

// Neither write reaches a watcher: without the sweep the page stays as the intruder left it and
// nothing is recorded. Each is put back, quarantined and recorded within two sweeps.
TEST(StatusSweep, PageWrittenThroughASharedMappingIsPutBackAndRecorded)
{
    SweptSite s;
    ASSERT_TRUE(s.RunUntilIdle());
    WriteThroughMapping(s.Web + "/index.html", "<h1>0WND</h1>");
    ASSERT_TRUE(s.RunUntilIdle());
    ASSERT_EQ(ReadFile(s.Web + "/index.html"), "<h1>0WND</h1>") << "a watcher saw the write";
    ASSERT_EQ(s.Log->Count(), 0);

    EXPECT_TRUE(s.SweepUntil([&] { return ReadFile(s.Web + "/index.html") == "<h1>home</h1>"; }));
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].AlterResource, s.Web + "/index.html");
    EXPECT_EQ(records[0].IsDir, "0");
    EXPECT_EQ(records[0].Action, "2");
    EXPECT_EQ(records[0].ReverseStatus, "1");
    EXPECT_NE(records[0].Desc.find(s.Dir / "quarantine/web/index.html."), std::string::npos) << records[0].Desc;
    EXPECT_TRUE(s.HasUserLineContaining("(file)"));
    EXPECT_EQ(SnapshotTree(s.Web), SnapshotTree(s.Backup));
}

TEST(StatusSweep, PageWrittenThroughAHardLinkOutsideTheTreeIsPutBackAsAFileOfItsOwn)
{
    SweptSite s;
    ASSERT_TRUE(s.RunUntilIdle());
    const std::string page = s.Web + "/about.html", other = s.Outside + "/x";
    ASSERT_EQ(::link(page.c_str(), other.c_str()), 0);
    WriteKeepingTimes(other, "<p>HACKED!!</p>");
    ASSERT_TRUE(s.RunUntilIdle());
    ASSERT_EQ(ReadFile(page), "<p>HACKED!!</p>") << "a watcher saw the write";
    ASSERT_EQ(s.Log->Count(), 0);

    EXPECT_TRUE(s.SweepUntil([&] { return ReadFile(page) == "<p>about us</p>"; }));
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].AlterResource, page);
    EXPECT_EQ(records[0].Action, "2");
    EXPECT_EQ(records[0].ReverseStatus, "1");
    // The other name no longer reaches the page.
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    WriteFile(other, "<p>again</p>");
    EXPECT_EQ(ReadFile(page), "<p>about us</p>");
}

// The whole tree is looked at, a link in it is not followed, and what did not change since the
// watch started (or since the previous sweep) costs no line: nothing is queued, shown or recorded.
TEST(StatusSweep, ASweepOverAnUnchangedTreeQueuesNothing)
{
    SweptSite s({}, [](SweptSite& Site) {
        WriteFile(Site.Outside + "/elsewhere.html", "<p>not ours</p>");
        ASSERT_EQ(::symlink(Site.Outside.c_str(), (Site.Web + "/docs/out").c_str()), 0);
    });
    TMonitorItem* mi = s.Items->Item(0);
    ASSERT_TRUE(s.RunUntilIdle());
    const size_t lines = s.UserLines.size();
    for (int sweep = 0; sweep < 2; ++sweep) {
        SCOPED_TRACE("sweep " + std::to_string(sweep));
        ASSERT_TRUE(s.SweepNow());
        EXPECT_EQ(mi->CSGetFileLogCount(), 0);
        EXPECT_EQ(mi->CSGetDirLogCount(), 0);
        EXPECT_EQ(s.Sweep.LastCounts().Queued, 0u);
        EXPECT_EQ(s.Sweep.LastCounts().Entries, SnapshotTree(s.Web).size());
        ASSERT_TRUE(s.RunUntilIdle());
        // What the link leads to changes; the tree does not.
        WriteFile(s.Outside + "/elsewhere.html", "<p>changed elsewhere</p>");
    }
    EXPECT_EQ(s.Log->Count(), 0);
    EXPECT_EQ(s.UserLines.size(), lines);
}

// What the ignore rules let change is not looked at, whatever the sweep finds; the rest is.
TEST(StatusSweep, AnIgnoredFileWrittenUnseenStays)
{
    SweptSite s(std::map<std::string, std::string>{{"photo.jpg", "JPEG-0"}});
    {
        std::lock_guard<TCriticalSection> g(s.ConfigLock);
        TIgnoreSettingItem* rule = s.Config->IgnoreSettings().Add();
        rule->SetDirName(s.Web);
        rule->IgnoreFiles().Add("*.jpg");
    }
    ASSERT_TRUE(s.RunUntilIdle());
    WriteThroughMapping(s.Web + "/photo.jpg", "JPEG-1");
    WriteThroughMapping(s.Web + "/index.html", "<h1>0WND</h1>");
    EXPECT_TRUE(s.SweepUntil([&] { return ReadFile(s.Web + "/index.html") == "<h1>home</h1>"; }));
    EXPECT_EQ(ReadFile(s.Web + "/photo.jpg"), "JPEG-1");
    for (const auto& r : s.Records()) EXPECT_EQ(r.AlterResource.find("photo.jpg"), std::string::npos);
}
