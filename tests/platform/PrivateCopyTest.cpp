#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/PrivateCopy.h"
#include "support/TestSupport.h"

using platform::TBeneathPath;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(PrivateCopy, FoldersAndFilesAreForTheOwnerOnlyWhateverTheUmask)
{
    testsupport::TempDir d;
    WriteFile(d / "src", "payload");
    const testsupport::UmaskGuard open(0);
    const int made = platform::MakePrivateDirs({d / "q/site", "a/b"});
    const auto copied = platform::CopyFilePrivate({d.Path(), "src"}, {d / "q/site", "a/b/src.1"});
    ASSERT_EQ(made, 0);
    ASSERT_TRUE(copied.Ok());
    for (const char* dir : {"q", "q/site", "q/site/a", "q/site/a/b"}) EXPECT_EQ(ModeOf(d / dir), 0700u) << dir;
    EXPECT_EQ(ModeOf(d / "q/site/a/b/src.1"), 0600u);
    EXPECT_EQ(ReadFile(d / "q/site/a/b/src.1"), "payload");
}

TEST(PrivateCopy, LinksAreNeitherFollowedNorWrittenThrough)
{
    testsupport::TempDir d;
    testsupport::MakeDirs(d / "q");
    testsupport::MakeDirs(d / "elsewhere");
    WriteFile(d / "src", "payload");
    WriteFile(d / "target", "keep");
    // A link where the copy goes is replaced, its target untouched.
    ASSERT_EQ(::symlink((d / "target").c_str(), (d / "q/copy").c_str()), 0);
    ASSERT_TRUE(platform::CopyFilePrivate({d.Path(), "src"}, {d / "q", "copy"}).Ok());
    EXPECT_EQ(ReadFile(d / "target"), "keep");
    EXPECT_EQ(ReadFile(d / "q/copy"), "payload");
    // A linked folder on the way is refused, for folders and copies alike.
    ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "q/sub").c_str()), 0);
    EXPECT_NE(platform::MakePrivateDirs({d / "q", "sub/deeper"}), 0);
    EXPECT_FALSE(platform::CopyFilePrivate({d.Path(), "src"}, {d / "q", "sub/copy"}).Ok());
    EXPECT_FALSE(testsupport::Exists(d / "elsewhere/deeper"));
    EXPECT_FALSE(testsupport::Exists(d / "elsewhere/copy"));
    // Only a regular file is read: a FIFO must not hang the copy.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::CopyFilePrivate({d.Path(), "fifo"}, {d / "q", "f"}).Stage, platform::TCopyResult::csOpenSource);
}

// A folder copied away and removed entry by entry: the copies private, a folder's entries before
// the folder, links and special files removed and never followed; nothing done at all where the
// folder is not the one observed or the copy's name is taken.
TEST(PrivateCopy, ATreeCopiedAwayGoesEntryByEntryAndLinksAreRemovedNotFollowed)
{
    testsupport::TempDir d;
    testsupport::MakeDirs(d / "tree/sub/deeper");
    testsupport::MakeDirs(d / "q/taken");
    WriteFile(d / "secret", "keep");
    WriteFile(d / "tree/a.php", "a");
    WriteFile(d / "tree/sub/b.php", "b");
    ASSERT_EQ(::chmod((d / "tree/a.php").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((d / "secret").c_str(), (d / "tree/out").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "tree/sub/pipe").c_str(), 0600), 0);
    struct stat tree {}, other {};
    ASSERT_EQ(::lstat((d / "tree").c_str(), &tree), 0);
    ASSERT_EQ(::lstat((d / "q").c_str(), &other), 0);
    std::vector<std::string> told;
    const auto tell = [&](const platform::TTreeWalk& At) { told.push_back(At.Path()); };

    const platform::TBeneathPath source{d.Path(), "tree"};
    EXPECT_EQ(platform::CopyTreePrivateAndRemove(source, platform::IdOf(other), {d / "q", "tree.1"}, 2, tell).Error, ESTALE);
    EXPECT_EQ(platform::CopyTreePrivateAndRemove(source, platform::IdOf(tree), {d / "q", "taken"}, 2, tell).Error, EEXIST);
    EXPECT_FALSE(testsupport::Exists(d / "q/tree.1"));
    EXPECT_TRUE(told.empty());

    const auto r = platform::CopyTreePrivateAndRemove(source, platform::IdOf(tree), {d / "q", "tree.1"}, 2, tell);
    EXPECT_EQ(r.Error, 0);
    EXPECT_TRUE(r.Kept);
    EXPECT_FALSE(testsupport::Exists(d / "tree"));
    EXPECT_EQ(told, (std::vector<std::string>{"a.php", "out", "sub/b.php", "sub/deeper", "sub/pipe", "sub"}));
    EXPECT_EQ(ReadFile(d / "q/tree.1/a.php"), "a");
    EXPECT_EQ(ReadFile(d / "q/tree.1/sub/b.php"), "b");
    for (const char* file : {"q/tree.1/a.php", "q/tree.1/sub/b.php"}) EXPECT_EQ(ModeOf(d / file), 0600u) << file;
    for (const char* dir : {"q/tree.1", "q/tree.1/sub", "q/tree.1/sub/deeper"}) EXPECT_EQ(ModeOf(d / dir), 0700u) << dir;
    EXPECT_FALSE(testsupport::Exists(d / "q/tree.1/out"));
    EXPECT_FALSE(testsupport::Exists(d / "q/tree.1/sub/pipe"));
    EXPECT_EQ(ReadFile(d / "secret"), "keep");
}

// Where the quarantine has no room for a file's copy, the file goes all the same, without one,
// and the result says so; the files with room are copied as ever.
TEST(PrivateCopy, AFileWithNoRoomForItsCopyGoesWithoutOne)
{
    testsupport::TempDir d;
    testsupport::MakeDirs(d / "tree/sub");
    testsupport::MakeDirs(d / "q");
    WriteFile(d / "tree/small.php", "s");
    WriteFile(d / "tree/sub/large.php", std::string(4096, 'L'));
    struct stat tree {};
    ASSERT_EQ(::lstat((d / "tree").c_str(), &tree), 0);
    const auto room = [](int, uint64_t Bytes) { return Bytes < 1024; };
    const auto r = platform::CopyTreePrivateAndRemove({d.Path(), "tree"}, platform::IdOf(tree), {d / "q", "tree.1"}, 2,
                                                      [](const platform::TTreeWalk&) {}, room);
    EXPECT_EQ(r.Error, 0);
    EXPECT_TRUE(r.Kept);
    EXPECT_TRUE(r.LeftOut);
    EXPECT_FALSE(testsupport::Exists(d / "tree"));
    EXPECT_EQ(ReadFile(d / "q/tree.1/small.php"), "s");
    EXPECT_FALSE(testsupport::Exists(d / "q/tree.1/sub/large.php"));
}
