#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
