#include "platform/BeneathFs.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.h"

using namespace platform;
using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// root/ holds the tree under test; outside/ is what an attacker would like us to touch.
class BeneathFsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        SetBeneathWalkOnly(GetParam());
        if (!GetParam() && !BeneathUsesOpenat2()) GTEST_SKIP() << "the kernel has no openat2";
        root = tmp / "root";
        outside = tmp / "outside";
        MakeDirs(root + "/d/sub");
        MakeDirs(outside + "/dir");
        WriteFile(root + "/f", "file");
        WriteFile(root + "/d/g", "g");
        WriteFile(outside + "/secret", "secret");
        WriteFile(outside + "/dir/inner", "inner");
        ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (root + "/dirlink").c_str()));
        ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (root + "/filelink").c_str()));
        ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0644));
    }
    void TearDown() override { SetBeneathWalkOnly(false); }

    TBeneathPath P(const std::string& rel) const { return {root, rel}; }
    void ExpectOutsideIntact() const
    {
        EXPECT_EQ("secret", ReadFile(outside + "/secret"));
        EXPECT_EQ("inner", ReadFile(outside + "/dir/inner"));
    }

    testsupport::TempDir tmp;
    std::string root, outside;
};

TEST_P(BeneathFsTest, EntryKindNeverFollowsALink)
{
    struct Case {
        const char* rel;
        TEntryKind kind;
        int error;
    };
    const Case cases[] = {
        {"", TEntryKind::Directory, 0},
        {"f", TEntryKind::File, 0},
        {"d", TEntryKind::Directory, 0},
        {"d//./g", TEntryKind::File, 0},
        {"filelink", TEntryKind::Other, 0},
        {"dirlink", TEntryKind::Other, 0},
        {"fifo", TEntryKind::Other, 0},
        {"missing", TEntryKind::Missing, 0},
        {"missing/x", TEntryKind::Missing, 0},
        {"f/x", TEntryKind::Missing, 0},
        {"dirlink/inner", TEntryKind::Unreachable, ELOOP},
        {"../outside/secret", TEntryKind::Unreachable, ErrOutsideRoot},
        {"d/../f", TEntryKind::Unreachable, ErrOutsideRoot},
    };
    for (const auto& c : cases) {
        int err = -1;
        EXPECT_EQ(c.kind, EntryKind(P(c.rel), &err)) << c.rel;
        EXPECT_EQ(c.error, err) << c.rel;
    }
    EXPECT_EQ(TEntryKind::Missing, EntryKind({tmp / "nothing", "x"}));
}

TEST_P(BeneathFsTest, OpensOnlyRegularFilesForReading)
{
    const int fd = OpenRegularForRead(P("d/g"));
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(1, ::read(fd, buf, sizeof buf));
    ::close(fd);
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(-ErrNotRegular, OpenRegularForRead(P("fifo")));
    EXPECT_EQ(-ErrNotRegular, OpenRegularForRead(P("d")));
    EXPECT_EQ(-ELOOP, OpenRegularForRead(P("filelink")));
    EXPECT_EQ(-ELOOP, OpenRegularForRead(P("dirlink/inner")));
    EXPECT_EQ(-ENOENT, OpenRegularForRead(P("missing")));
}

TEST_P(BeneathFsTest, WritingReplacesALinkInsteadOfWritingThroughIt)
{
    for (const char* rel : {"filelink", "fifo"}) {
        const int fd = OpenRegularForWrite(P(rel));
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(3, ::write(fd, "new", 3));
        ::close(fd);
        EXPECT_EQ(TEntryKind::File, EntryKind(P(rel))) << rel;
        EXPECT_EQ("new", ReadFile(root + "/" + rel)) << rel;
    }
    // A hard link to a file outside is a name of that file: it is replaced too.
    ASSERT_EQ(0, ::link((outside + "/secret").c_str(), (root + "/hardlink").c_str()));
    const int fd = OpenRegularForWrite(P("hardlink"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, ::write(fd, "new", 3));
    ::close(fd);
    EXPECT_EQ("new", ReadFile(root + "/hardlink"));
    EXPECT_EQ(-ELOOP, OpenRegularForWrite(P("dirlink/inner")));
    EXPECT_EQ(-ELOOP, OpenRegularForWrite(P("dirlink/fresh")));
    EXPECT_EQ(-EISDIR, OpenRegularForWrite(P("d")));
    EXPECT_EQ(-ENOENT, OpenRegularForWrite(P("missing/x")));
    EXPECT_FALSE(Exists(outside + "/dir/fresh"));
    ExpectOutsideIntact();
}

TEST_P(BeneathFsTest, WritingAnExistingFileTruncatesItInPlace)
{
    struct stat before {}, after {};
    ASSERT_EQ(0, ::chmod((root + "/f").c_str(), 0640));
    ASSERT_EQ(0, ::stat((root + "/f").c_str(), &before));
    const int fd = OpenRegularForWrite(P("f"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, ::write(fd, "x", 1));
    ::close(fd);
    ASSERT_EQ(0, ::stat((root + "/f").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ("x", ReadFile(root + "/f"));
}

TEST_P(BeneathFsTest, CopyOpensTheSourceBeforeTouchingTheDestination)
{
    WriteFile(root + "/big", std::string(100, 'b'));
    WriteFile(tmp / "src", "0123456789");
    TCopyResult r = CopyFileBeneath({tmp.Path(), "src"}, P("big"));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ("0123456789", ReadFile(root + "/big"));

    r = CopyFileBeneath({tmp.Path(), "nosuch"}, P("new"));
    EXPECT_EQ(TCopyResult::csOpenSource, r.Stage);
    EXPECT_EQ(ENOENT, r.Error);
    EXPECT_FALSE(Exists(root + "/new"));

    r = CopyFileBeneath(P("filelink"), P("new"));
    EXPECT_EQ(TCopyResult::csOpenSource, r.Stage);
    EXPECT_EQ(ELOOP, r.Error);

    r = CopyFileBeneath({tmp.Path(), "src"}, P("missing/new"));
    EXPECT_EQ(TCopyResult::csCreateDest, r.Stage);
    EXPECT_EQ(ENOENT, r.Error);
}

TEST_P(BeneathFsTest, CopyStopsBetweenChunksWhenAsked)
{
    WriteFile(tmp / "src", std::string(20 << 20, 's'));
    int asked = 0;
    TCopyResult r = CopyFileBeneath({tmp.Path(), "src"}, P("copy"), -1, [&] { return ++asked > 2; });
    EXPECT_EQ(TCopyResult::csStopped, r.Stage);
    EXPECT_EQ(3, asked);
    EXPECT_LT(ReadFile(root + "/copy").size(), size_t(20 << 20));
    r = CopyFileBeneath({tmp.Path(), "src"}, P("copy"), -1, [] { return false; });
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(size_t(20 << 20), ReadFile(root + "/copy").size());
}

TEST_P(BeneathFsTest, MakeDirsCreatesTheRootAndStopsAtALink)
{
    EXPECT_EQ(0, MakeDirs({tmp / "q/w", "a/b/c"}));
    EXPECT_EQ(TEntryKind::Directory, EntryKind({tmp / "q/w", "a/b/c"}));
    EXPECT_EQ(0, MakeDirs(P("d/sub")));
    EXPECT_EQ(ELOOP, MakeDirs(P("dirlink/x/y")));
    EXPECT_FALSE(Exists(outside + "/dir/x"));
    EXPECT_EQ(ENOTDIR, MakeDirs(P("f/x")));
    EXPECT_EQ(0, MakeDir(P("one")));
    EXPECT_EQ(EEXIST, MakeDir(P("one")));
    EXPECT_EQ(ENOENT, MakeDir(P("two/three")));
}

TEST_P(BeneathFsTest, RemoveTreeRemovesLinksInsideButNotTheirTargets)
{
    MakeDirs(root + "/t/a/b");
    WriteFile(root + "/t/a/b/file", "x");
    ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (root + "/t/a/todir").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (root + "/t/tofile").c_str()));
    ASSERT_EQ(0, ::mkfifo((root + "/t/a/b/pipe").c_str(), 0644));
    EXPECT_EQ(0, RemoveTree(P("t")));
    EXPECT_FALSE(Exists(root + "/t"));
    EXPECT_EQ(ENOTDIR, RemoveTree(P("dirlink")));
    EXPECT_EQ(ELOOP, RemoveTree(P("dirlink/x")));
    EXPECT_EQ(ENOENT, RemoveTree(P("t")));
    ExpectOutsideIntact();
}

TEST_P(BeneathFsTest, RemoveFileRemovesTheEntryItself)
{
    EXPECT_EQ(0, RemoveFile(P("filelink")));
    EXPECT_FALSE(Exists(root + "/filelink"));
    EXPECT_EQ(EISDIR, RemoveFile(P("d")));
    EXPECT_EQ(ELOOP, RemoveFile(P("dirlink/inner")));
    EXPECT_EQ(ENOENT, RemoveFile(P("missing")));
    ExpectOutsideIntact();
}

TEST_P(BeneathFsTest, RenameNeverReplacesAndNeverLeavesTheTree)
{
    EXPECT_EQ(0, RenameEntry(P("f"), P("f2")));
    EXPECT_EQ(0, RenameEntry(P("d"), P("d2")));
    EXPECT_EQ("g", ReadFile(root + "/d2/g"));
    EXPECT_EQ(EEXIST, RenameEntry(P("f2"), P("d2/g")));
    EXPECT_EQ("file", ReadFile(root + "/f2"));
    EXPECT_EQ("g", ReadFile(root + "/d2/g"));
    EXPECT_EQ(ELOOP, RenameEntry(P("f2"), P("dirlink/moved")));
    EXPECT_EQ(ENOENT, RenameEntry(P("missing"), P("x")));
    EXPECT_FALSE(Exists(outside + "/dir/moved"));
}

TEST_P(BeneathFsTest, ListDirTellsTheKindOfEachEntry)
{
    std::vector<TDirEntry> entries;
    ASSERT_EQ(0, ListDir(P(""), entries));
    std::map<std::string, TEntryKind> got;
    for (const auto& e : entries) got[e.Name] = e.Kind;
    const std::map<std::string, TEntryKind> want = {
        {"d", TEntryKind::Directory}, {"dirlink", TEntryKind::Other}, {"f", TEntryKind::File},
        {"fifo", TEntryKind::Other},  {"filelink", TEntryKind::Other},
    };
    EXPECT_EQ(want, got);
    entries.clear();
    EXPECT_EQ(ELOOP, ListDir(P("dirlink"), entries));
    EXPECT_TRUE(entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathFsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

}  // namespace
