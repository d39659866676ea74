/*
 * Tests the platform functions that reach files only beneath a given root folder. Each test builds
 * root/ with a file, a folder, a FIFO and links pointing into outside/, then checks that reading,
 * writing, copying, replacing, removing, renaming, listing, walking and moving aside never follow
 * a link, never leave through .. or a moved folder, and leave outside/ unchanged. Every test runs
 * twice, once resolving with openat2 and once walking one component at a time; the openat2 run is
 * skipped where the kernel lacks it. Results come back as negated errno values from the open
 * calls, errno values from the others, TCopyResult stages from copies, and the module's own Err
 * codes from its checks.
 */
#include "platform/BeneathFs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.h"

using namespace platform;
using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Every entry below Dir with its content ("" for a folder).
std::map<std::string, std::string> ListTree(const std::string& Dir)
{
    // Keys keep the leading slash once Dir is cut off, as in /shell.php; a missing Dir ends the
    // iteration through ec and gives an empty map.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir, ec)) {
        const std::string rel = e.path().string().substr(Dir.size());
        out[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : std::string();
    }
    return out;
}

// root/ holds the tree under test; outside/ is what an attacker would like us to touch.
class BeneathFsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // true forces the component-by-component walk; false uses openat2, which must then exist.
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
        // dirlink and filelink point out of the root; the FIFO has no writer, so opening it the
        // ordinary way would block.
        ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (root + "/dirlink").c_str()));
        ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (root + "/filelink").c_str()));
        ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0644));
    }
    // Turns the walk-only switch off so it does not carry into other tests.
    void TearDown() override { SetBeneathWalkOnly(false); }

    // Each function resolves the relative part beneath this root.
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
    // Links are Other and never followed; a missing last step, a missing folder on the way and a
    // file used as a folder are Missing with no error. A link in the middle is Unreachable with
    // ELOOP, and any .., even one that stays inside as in d/../f, is Unreachable with
    // ErrOutsideRoot.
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
    // A root that does not exist gives Missing as well.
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
    // A folder is refused with ErrNotRegular as the FIFO is.
    EXPECT_EQ(-ErrNotRegular, OpenRegularForRead(P("d")));
    // A link as the last step gives -ELOOP rather than opening its target.
    EXPECT_EQ(-ELOOP, OpenRegularForRead(P("filelink")));
    EXPECT_EQ(-ELOOP, OpenRegularForRead(P("dirlink/inner")));
    EXPECT_EQ(-ENOENT, OpenRegularForRead(P("missing")));
}

TEST_P(BeneathFsTest, WritingReplacesALinkInsteadOfWritingThroughIt)
{
    // Opening a link or FIFO for writing puts a new regular file at that name, so the write lands
    // inside the root and the link's target keeps its content.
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
    // A second name of an outside file is also swapped for a new file; the unchanged secret
    // checked below shows the write did not reach it.
    const int fd = OpenRegularForWrite(P("hardlink"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, ::write(fd, "new", 3));
    ::close(fd);
    EXPECT_EQ("new", ReadFile(root + "/hardlink"));
    EXPECT_EQ(-ELOOP, OpenRegularForWrite(P("dirlink/inner")));
    // Creating through a link to a folder is refused too, and nothing appears in outside/dir.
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
    // An ordinary file is written in place: same inode, the 0640 set above, content cut to the one
    // new byte.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ("x", ReadFile(root + "/f"));
}

TEST_P(BeneathFsTest, CopyOpensTheSourceBeforeTouchingTheDestination)
{
    WriteFile(root + "/big", std::string(100, 'b'));
    WriteFile(tmp / "src", "0123456789");
    // A copy onto a longer file truncates it: 100 bytes of b become the 10 bytes of the source.
    TCopyResult r = CopyFileBeneath({tmp.Path(), "src"}, P("big"));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ("0123456789", ReadFile(root + "/big"));

    // A source that cannot be opened fails at csOpenSource, and no destination is made.
    r = CopyFileBeneath({tmp.Path(), "nosuch"}, P("new"));
    EXPECT_EQ(TCopyResult::csOpenSource, r.Stage);
    EXPECT_EQ(ENOENT, r.Error);
    EXPECT_FALSE(Exists(root + "/new"));

    r = CopyFileBeneath(P("filelink"), P("new"));
    EXPECT_EQ(TCopyResult::csOpenSource, r.Stage);
    EXPECT_EQ(ELOOP, r.Error);

    // Only once the source is open does creating the destination fail, reported as csCreateDest.
    r = CopyFileBeneath({tmp.Path(), "src"}, P("missing/new"));
    EXPECT_EQ(TCopyResult::csCreateDest, r.Stage);
    EXPECT_EQ(ENOENT, r.Error);
}

TEST_P(BeneathFsTest, CopyStopsBetweenChunksWhenAsked)
{
    WriteFile(tmp / "src", std::string(20 << 20, 's'));
    int asked = 0;
    // The callback is asked between chunks and stops the copy the first time it returns true, here
    // on the third call, so asked ends at 3 and the file is shorter than the 20 MiB source.
    TCopyResult r = CopyFileBeneath({tmp.Path(), "src"}, P("copy"), -1, [&] { return ++asked > 2; });
    EXPECT_EQ(TCopyResult::csStopped, r.Stage);
    EXPECT_EQ(3, asked);
    EXPECT_LT(ReadFile(root + "/copy").size(), size_t(20 << 20));
    // A callback that never stops lets a second copy over the partial file finish at full size.
    r = CopyFileBeneath({tmp.Path(), "src"}, P("copy"), -1, [] { return false; });
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(size_t(20 << 20), ReadFile(root + "/copy").size());
}

TEST_P(BeneathFsTest, MakeDirsCreatesTheRootAndStopsAtALink)
{
    // Neither tmp/q nor tmp/q/w exists yet, so MakeDirs makes the root as well as the folders
    // below it.
    EXPECT_EQ(0, MakeDirs({tmp / "q/w", "a/b/c"}));
    EXPECT_EQ(TEntryKind::Directory, EntryKind({tmp / "q/w", "a/b/c"}));
    // Folders that already exist are not an error.
    EXPECT_EQ(0, MakeDirs(P("d/sub")));
    // It stops at the link with ELOOP and makes nothing in the link's target.
    EXPECT_EQ(ELOOP, MakeDirs(P("dirlink/x/y")));
    EXPECT_FALSE(Exists(outside + "/dir/x"));
    EXPECT_EQ(ENOTDIR, MakeDirs(P("f/x")));
    // MakeDir makes only the last folder: EEXIST when it is there, ENOENT when its parent is
    // missing.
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
    // The links inside t go as entries, along with the files and the FIFO, while their targets
    // outside stay.
    EXPECT_EQ(0, RemoveTree(P("t")));
    EXPECT_FALSE(Exists(root + "/t"));
    // A link given as the tree itself is not a folder, so ENOTDIR; a path through it gives ELOOP.
    EXPECT_EQ(ENOTDIR, RemoveTree(P("dirlink")));
    EXPECT_EQ(ELOOP, RemoveTree(P("dirlink/x")));
    EXPECT_EQ(ENOENT, RemoveTree(P("t")));
    ExpectOutsideIntact();
}

// A chain of folders deeper than any path can name, made one folder at a time by descriptor,
// with a file at every level: removed whole all the same.
TEST_P(BeneathFsTest, RemoveTreeRemovesAChainOfAnyDepth)
{
    // 6000 levels of f and d give a path of about 12000 bytes, far past PATH_MAX.
    constexpr int cLevels = 6000;
    MakeDirs(root + "/chain");
    platform::TFd cur(::open((root + "/chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < cLevels && cur.Get() >= 0; ++i) {
        platform::TFd f(::openat(cur.Get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_GE(f.Get(), 0) << i;
        ASSERT_EQ(::mkdirat(cur.Get(), "d", 0755), 0) << i;
        // Each level is opened from the last descriptor, so no long path is ever resolved; the
        // loop ends early if that open fails, and the assert after it catches that.
        cur.Reset(::openat(cur.Get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    ASSERT_GE(cur.Get(), 0);
    // The last descriptor is closed before the removal.
    cur.Reset();
    EXPECT_EQ(0, RemoveTree(P("chain")));
    EXPECT_FALSE(Exists(root + "/chain"));
}

TEST_P(BeneathFsTest, RemoveFileRemovesTheEntryItself)
{
    // The link itself goes; its target outside is checked intact at the end.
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
    // Renaming onto an existing name gives EEXIST and leaves both files as they were.
    EXPECT_EQ(EEXIST, RenameEntry(P("f2"), P("d2/g")));
    EXPECT_EQ("file", ReadFile(root + "/f2"));
    EXPECT_EQ("g", ReadFile(root + "/d2/g"));
    // A destination through a link gives ELOOP, and nothing is moved out.
    EXPECT_EQ(ELOOP, RenameEntry(P("f2"), P("dirlink/moved")));
    EXPECT_EQ(ENOENT, RenameEntry(P("missing"), P("x")));
    EXPECT_FALSE(Exists(outside + "/dir/moved"));
}

TEST_P(BeneathFsTest, ListDirTellsTheKindOfEachEntry)
{
    std::vector<TDirEntry> entries;
    // Each kind comes from the entry itself, so links are Other.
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
    // A failed listing adds nothing to entries.
    EXPECT_TRUE(entries.empty());
}

// Each entry's own status, a link's and not its target's, also through kept descriptors; a
// folder reached through a link is not listed.
TEST_P(BeneathFsTest, ListDirStatusTellsEachEntrysOwnStatus)
{
    TBeneathDirs dirs(root);
    // Runs once resolving afresh and once through kept descriptors; both must give the same
    // results.
    for (TBeneathDirs* kept : {static_cast<TBeneathDirs*>(nullptr), &dirs}) {
        std::map<std::string, struct stat> got;
        ASSERT_EQ(0, ListDirStatus({root, "", kept}, [&](const char* Name, const struct stat& St) { got[Name] = St; }));
        std::set<std::string> names;
        for (const auto& [name, st] : got) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"d", "dirlink", "f", "fifo", "filelink"}));
        struct stat own {};
        for (const std::string name : {"dirlink", "filelink", "f"}) {
            ASSERT_EQ(0, ::lstat((root + "/" + name).c_str(), &own));
            // Each status is the entry's own, as lstat gives it: a link reports its own inode, not
            // its target's.
            EXPECT_EQ(got[name].st_ino, own.st_ino) << name;
        }
        EXPECT_TRUE(S_ISLNK(got["dirlink"].st_mode));
        EXPECT_TRUE(S_ISDIR(got["d"].st_mode));
        int calls = 0;
        // Listing through a link fails before the callback is ever called.
        EXPECT_EQ(ELOOP, ListDirStatus({root, "dirlink", kept}, [&](const char*, const struct stat&) { ++calls; }));
        EXPECT_EQ(calls, 0);
    }
}

TEST_P(BeneathFsTest, APathLongerThanOneCallCanResolveIsWalked)
{
    // 60 folders of 80-byte names: more than PATH_MAX, though every name fits.
    std::string rel;
    // Each part is 78 letters, a digit and a slash: a 79-byte name in 80 bytes, 4800 for 60 parts.
    for (int k = 0; k < 60; ++k) rel += std::string(78, 'a' + k % 26) + std::to_string(k % 10) + "/";
    ASSERT_GT(rel.size(), 4096u);
    ASSERT_EQ(0, MakeDirs(P(rel)));
    WriteFile(tmp / "src", "deep");
    ASSERT_TRUE(CopyFileBeneath({tmp.Path(), "src"}, P(rel + "f")).Ok());
    int error = -1;
    EXPECT_EQ(TEntryKind::File, EntryKind(P(rel + "f"), &error));
    EXPECT_EQ(0, error);
    // The first 79 bytes are the top folder's name, so the whole deep chain goes from there.
    EXPECT_EQ(0, RemoveTree(P(rel.substr(0, 79))));
    EXPECT_EQ(TEntryKind::Missing, EntryKind(P(rel.substr(0, 79))));
}

TEST_P(BeneathFsTest, ReplacingPutsANewFileInPlaceAsTheSourceIs)
{
    WriteFile(tmp / "src", "restored");
    ASSERT_EQ(0, ::chmod((tmp / "src").c_str(), 0640));
    // The old file has a second name and an odd mode; a link stands at another name.
    WriteFile(root + "/page", "defaced");
    ASSERT_EQ(0, ::chmod((root + "/page").c_str(), 0));
    ASSERT_EQ(0, ::link((root + "/page").c_str(), (root + "/alias").c_str()));
    std::vector<std::pair<std::string, bool>> temps;
    TReplaceOptions beside;
    // The callback gets each temporary file's path and whether an existing entry is being
    // replaced.
    beside.BeforeTemp = [&](const TBeneathPath& t, bool replacing) {
        EXPECT_EQ(root, t.Root);
        temps.emplace_back(t.Rel, replacing);
    };
    ASSERT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, P("page"), beside).Ok());
    ASSERT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, P("filelink"), beside).Ok());
    ASSERT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, P("d/new"), beside).Ok());
    ASSERT_EQ(3u, temps.size());
    // A temporary sits in the target's own folder with a .trh~ prefix; page was replaced (true),
    // d/new was new (false).
    EXPECT_EQ(0u, temps[2].first.rfind("d/.trh~", 0)) << temps[2].first;
    EXPECT_TRUE(temps[0].second);
    EXPECT_FALSE(temps[2].second);
    // No temporary is left after a successful replace.
    for (const auto& t : temps) EXPECT_FALSE(Exists(root + "/" + t.first)) << t.first;
    // Written in a stage folder on the same file system, nothing of ours shows beside the file.
    MakeDirs(tmp / "stage");
    const TBeneathPath stage(tmp / "stage", "");
    TReplaceOptions staged;
    staged.Stage = &stage;
    staged.BeforeTemp = beside.BeforeTemp;
    // With a stage folder no temporary is made beside the target, so BeforeTemp is not called
    // again, and the stage is empty afterwards.
    ASSERT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, P("d/staged"), staged).Ok());
    EXPECT_EQ(3u, temps.size());
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "stage"));
    // Each result is a new regular file with the source's 0640, not the old mode 0, and one link;
    // the old inode lives on under alias.
    for (const char* name : {"page", "filelink", "d/new", "d/staged"}) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat((root + "/" + name).c_str(), &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(0640u, st.st_mode & 07777) << name;
        EXPECT_EQ(1u, st.st_nlink) << name;
        EXPECT_EQ("restored", ReadFile(root + "/" + name)) << name;
    }
    EXPECT_EQ("defaced", ReadFile(root + "/alias"));
    // A folder cannot be replaced, and a path through a link gives ELOOP.
    EXPECT_EQ(EISDIR, ReplaceFileBeneath({tmp.Path(), "src"}, P("d")).Error);
    EXPECT_EQ(ELOOP, ReplaceFileBeneath({tmp.Path(), "src"}, P("dirlink/x")).Error);
    ExpectOutsideIntact();
}

// Written in the stage, the new file shows in its folder only once it is whole: its name
// appears (created or moved in) and nothing is written under it; a name that is taken is
// replaced as an entry, never written through.
TEST_P(BeneathFsTest, AStagedReplaceShowsOnlyTheWholeFileUnderItsName)
{
    WriteFile(tmp / "src", std::string(100000, 'r'));
    ASSERT_EQ(0, ::chmod((tmp / "src").c_str(), 0640));
    MakeDirs(tmp / "stage");
    const TBeneathPath stage(tmp / "stage", "");
    TReplaceOptions staged;
    staged.Stage = &stage;
    WriteFile(root + "/d/page", "defaced");
    ASSERT_EQ(0, ::chmod((root + "/d/page").c_str(), 0));
    ASSERT_EQ(0, ::link((root + "/d/page").c_str(), (root + "/alias").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), (root + "/d/link").c_str()));

    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // Watching d records every event each name sees during the staged replaces.
    ASSERT_GE(::inotify_add_watch(in, (root + "/d").c_str(), IN_ALL_EVENTS), 0);
    TBeneathDirs dirs(root);
    // Replaces through kept descriptors: a new name, a file with a second name, and a link.
    for (const char* rel : {"d/free", "d/page", "d/link"})
        ASSERT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, {root, rel, &dirs}, staged).Ok()) << rel;
    std::map<std::string, uint32_t> seen;  // what each name of the folder saw
    alignas(inotify_event) char buf[8192];
    // Reads the non-blocking queue until it is empty; each event is the header plus len bytes of
    // name.
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const auto* e = reinterpret_cast<inotify_event*>(p);
            // Events without a name concern the folder itself and are skipped.
            if (e->len) seen[e->name] |= e->mask;
        }
    ::close(in);
    EXPECT_EQ((std::set<std::string>{"free", "page", "link"}), [&] {
        std::set<std::string> names;
        for (const auto& [name, mask] : seen) names.insert(name);
        return names;
    }());
    for (const auto& [name, mask] : seen) {
        // Each name appears by creation or by a move in, and is never opened, written or closed
        // after writing in d.
        EXPECT_TRUE(mask & (IN_CREATE | IN_MOVED_TO)) << name;
        EXPECT_FALSE(mask & (IN_MODIFY | IN_OPEN | IN_CLOSE_WRITE)) << name << " " << std::hex << mask;
    }
    for (const char* rel : {"d/free", "d/page", "d/link"}) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat((root + "/" + rel).c_str(), &st)) << rel;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
        EXPECT_EQ(0640u, st.st_mode & 07777) << rel;
        EXPECT_EQ(1u, st.st_nlink) << rel;
        EXPECT_EQ(std::string(100000, 'r'), ReadFile(root + "/" + rel)) << rel;
    }
    EXPECT_EQ("defaced", ReadFile(root + "/alias"));
    // A folder at the target is refused and left as it was, and the stage is left empty.
    EXPECT_EQ(EISDIR, ReplaceFileBeneath({tmp.Path(), "src"}, P("d/sub"), staged).Error);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/d/sub"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "stage"));
    ExpectOutsideIntact();
}

TEST_P(BeneathFsTest, MovingMakesPrivateAndLeavesFilesWithOtherNames)
{
    MakeDirs(tmp / "q");
    WriteFile(root + "/d/up.php", "payload");
    ASSERT_EQ(0, ::chmod((root + "/d/up.php").c_str(), 0755));
    // The file moves to the new path as 0600, whatever its mode was, and is gone from the root.
    EXPECT_EQ(0, MoveFilePrivate(P("d/up.php"), {tmp / "q", "up.php.1"}));
    EXPECT_FALSE(Exists(root + "/d/up.php"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((tmp / "q/up.php.1").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("payload", ReadFile(tmp / "q/up.php.1"));

    ASSERT_EQ(0, ::link((root + "/f").c_str(), (root + "/f2").c_str()));
    // A file with a second name gives ErrHasLinks, a link ErrNotRegular, a path through a link
    // ELOOP; none of them moves.
    EXPECT_EQ(ErrHasLinks, MoveFilePrivate(P("f2"), {tmp / "q", "f2.1"}));
    EXPECT_EQ(ErrNotRegular, MoveFilePrivate(P("filelink"), {tmp / "q", "l.1"}));
    EXPECT_EQ(ELOOP, MoveFilePrivate(P("dirlink/inner"), {tmp / "q", "i.1"}));
    EXPECT_TRUE(Exists(root + "/f2"));
    ExpectOutsideIntact();
}

// A folder the quarantine takes goes whole in one rename, and only the very folder observed.
TEST_P(BeneathFsTest, MovingAFolderTakesOnlyTheFolderObservedWhole)
{
    MakeDirs(tmp / "q/taken");
    ASSERT_EQ(0, ::chmod((root + "/d").c_str(), 0777));
    ASSERT_EQ(0, ::chmod((root + "/d/g").c_str(), 0644));
    struct stat seen {};
    // The folder's identity is taken here, before anything changes, and passed to every move
    // below.
    ASSERT_EQ(0, ::lstat((root + "/d").c_str(), &seen));
    // Another folder, or a link, took its name since it was observed: nothing moves.
    ASSERT_EQ(0, ::rename((root + "/d").c_str(), (root + "/d.old").c_str()));
    MakeDirs(root + "/d");
    // A different folder at the name does not match that identity, so ESTALE and nothing moves.
    EXPECT_EQ(ESTALE, MoveFolderPrivate(P("d"), {tmp / "q", "d.1"}, IdOf(seen)));
    ASSERT_EQ(0, ::rmdir((root + "/d").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (root + "/d").c_str()));
    // A link at the name is refused the same way.
    EXPECT_EQ(ESTALE, MoveFolderPrivate(P("d"), {tmp / "q", "d.1"}, IdOf(seen)));
    ASSERT_EQ(0, ::unlink((root + "/d").c_str()));
    ASSERT_EQ(0, ::rename((root + "/d.old").c_str(), (root + "/d").c_str()));
    // With the right folder back, a taken destination gives EEXIST.
    EXPECT_EQ(EEXIST, MoveFolderPrivate(P("d"), {tmp / "q", "taken"}, IdOf(seen)));
    EXPECT_FALSE(Exists(tmp / "q/d.1"));
    EXPECT_TRUE(Exists(root + "/d/g"));

    // Only now does the folder move whole: it becomes 0700 while its contents keep their modes.
    EXPECT_EQ(0, MoveFolderPrivate(P("d"), {tmp / "q", "d.1"}, IdOf(seen)));
    EXPECT_FALSE(Exists(root + "/d"));
    EXPECT_EQ(0700u, ModeOf(tmp / "q/d.1"));
    EXPECT_EQ(0644u, ModeOf(tmp / "q/d.1/g"));
    EXPECT_EQ("g", ReadFile(tmp / "q/d.1/g"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "q/d.1/sub"));
    ExpectOutsideIntact();
}

namespace {

// Each step of a walk: "> " a folder entered, "< " left, "  " an entry (with "?" where it is
// neither a file nor a folder).
std::vector<std::string> Steps(TTreeWalk& Walk)
{
    std::vector<std::string> out;
    // Next returns End to finish; Path is relative to the folder the walk began in.
    for (TTreeWalk::TStep s; (s = Walk.Next()) != TTreeWalk::TStep::End;) {
        const char* mark = s == TTreeWalk::TStep::Enter ? "> " : s == TTreeWalk::TStep::Leave ? "< " : "  ";
        out.push_back(mark + Walk.Path() + (s == TTreeWalk::TStep::Entry && Walk.Kind() != TEntryKind::File ? "?" : ""));
    }
    return out;
}

}  // namespace

// Folders before their entries and left after them, names in order, links never followed; a chain
// of folders far deeper than a path can name, and than descriptors could be held for each.
TEST_P(BeneathFsTest, AWalkGoesAnyDepthWithOneFolderOpenAtATime)
{
    TTreeWalk walk(TFd(OpenBeneath(P(""), O_RDONLY | O_DIRECTORY)));
    // Folders are entered before their entries and left after them, names come in sorted order,
    // and the links and FIFO are entries marked ? because they are not files.
    EXPECT_EQ(Steps(walk), (std::vector<std::string>{"> d", "  d/g", "> d/sub", "< d/sub", "< d", "  dirlink?", "  f",
                                                     "  fifo?", "  filelink?"}));
    EXPECT_EQ(0, walk.Error());

    constexpr int cLevels = 5000;
    {
        TFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < cLevels && cur.Get() >= 0; ++i) {
            // The first level is chain and each one below it c; a file named bottom ends the
            // chain.
            ASSERT_EQ(0, ::mkdirat(cur.Get(), i ? "c" : "chain", 0755));
            cur.Reset(::openat(cur.Get(), i ? "c" : "chain", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_GE(cur.Get(), 0);
        ASSERT_EQ(0, ::close(::openat(cur.Get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
    }
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    // Only 16 descriptors beyond those open now: a walk holding one per level would fail long
    // before level 5000.
    low.rlim_cur = static_cast<rlim_t>(testsupport::OpenDescriptors() + 16);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    // The walk starts inside chain, so it enters and leaves 4999 c folders.
    TTreeWalk deep(TFd(OpenBeneath(P("chain"), O_RDONLY | O_DIRECTORY)));
    int entered = 0, left = 0;
    std::string bottom;
    for (TTreeWalk::TStep s; (s = deep.Next()) != TTreeWalk::TStep::End;) {
        entered += s == TTreeWalk::TStep::Enter;
        left += s == TTreeWalk::TStep::Leave;
        if (s == TTreeWalk::TStep::Entry) bottom = deep.Path();
    }
    // The limit is restored before any check can end the test.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(0, deep.Error());
    EXPECT_EQ(cLevels - 1, entered);
    EXPECT_EQ(cLevels - 1, left);
    // bottom's path is 4999 times c/ and then bottom: 9998 + 6 = 10004 bytes.
    EXPECT_EQ(static_cast<size_t>(cLevels - 1) * 2 + 6, bottom.size());
}

// A folder moved out of the tree while it is walked: the walk never climbs to where it went.
TEST_P(BeneathFsTest, AWalkNeverClimbsOutOfAFolderMovedAway)
{
    TTreeWalk walk(TFd(OpenBeneath(P("d"), O_RDONLY | O_DIRECTORY)));
    // d's entries in order: the file g, then the folder sub.
    ASSERT_EQ(TTreeWalk::TStep::Entry, walk.Next());
    ASSERT_EQ(TTreeWalk::TStep::Enter, walk.Next());
    ASSERT_EQ("sub", walk.Path());
    ASSERT_EQ(0, ::rename((root + "/d/sub").c_str(), (outside + "/sub").c_str()));
    // Leaving sub would mean climbing from where it now is, so the walk ends with ErrMoved
    // instead.
    EXPECT_EQ(TTreeWalk::TStep::End, walk.Next());
    EXPECT_EQ(ErrMoved, walk.Error());
}

TEST_P(BeneathFsTest, ExchangingPutsTheCopyInPlaceAndTheOldFileAsidePrivately)
{
    MakeDirs(tmp / "q");
    WriteFile(tmp / "src", "restored");
    ASSERT_EQ(0, ::chmod((tmp / "src").c_str(), 0640));
    WriteFile(root + "/d/page", "defaced");
    ASSERT_EQ(0, ::chmod((root + "/d/page").c_str(), 0755));
    const TBeneathPath src(tmp.Path(), "src");

    // What cannot be swapped is left as it is.
    ASSERT_EQ(0, ::link((root + "/f").c_str(), (root + "/f2").c_str()));
    WriteFile(tmp / "q/taken", "earlier");
    struct Refusal {
        const char* rel;
        const char* aside;
        int error;
    };
    // Each refusal comes before the status callback: a second name, a link, a FIFO, a path through
    // a link, a taken aside name and a missing page.
    for (const Refusal& c : {Refusal{"f2", "f2.1", ErrHasLinks}, Refusal{"filelink", "l.1", ErrNotRegular},
                             Refusal{"fifo", "fifo.1", ErrNotRegular}, Refusal{"dirlink/inner", "i.1", ELOOP},
                             Refusal{"d/page", "taken", EEXIST}, Refusal{"missing", "m.1", ENOENT}}) {
        bool told = false;
        EXPECT_EQ(c.error, ExchangeFileBeneath(src, P(c.rel), {tmp / "q", c.aside}, [&](const struct stat&) { told = true; })) << c.rel;
        EXPECT_FALSE(told) << c.rel;
    }
    // The taken aside file keeps its content, and nothing new appears next to it.
    EXPECT_EQ("earlier", ReadFile(tmp / "q/taken"));
    EXPECT_EQ((std::set<std::string>{"taken"}), [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp / "q")) names.insert(e.path().filename());
        return names;
    }());
    EXPECT_EQ("defaced", ReadFile(root + "/d/page"));
    EXPECT_EQ("file", ReadFile(root + "/f2"));

    // The folder is told of the old file leaving before the new one coming, as after a move out
    // and a move in.
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, (root + "/d").c_str(), IN_ALL_EVENTS), 0);
    bool told = false;
    // The swap succeeds and calls back with the new file's status before it happens.
    EXPECT_EQ(0, ExchangeFileBeneath(src, P("d/page"), {tmp / "q", "page.1"}, [&](const struct stat&) { told = true; }));
    EXPECT_TRUE(told);
    std::vector<uint32_t> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string(e->name) == "page") events.push_back(e->mask & (IN_MOVED_FROM | IN_MOVED_TO));
        }
    ::close(in);
    // For page, a move-from comes before a move-to, as two renames would give.
    EXPECT_EQ((std::vector<uint32_t>{IN_MOVED_FROM, IN_MOVED_TO}), events);

    struct stat st {};
    ASSERT_EQ(0, ::lstat((root + "/d/page").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The page now holds the copy with the source's 0640 and one link; the old page sits aside as
    // 0600.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("restored", ReadFile(root + "/d/page"));
    ASSERT_EQ(0, ::lstat((tmp / "q/page.1").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("defaced", ReadFile(tmp / "q/page.1"));
    ExpectOutsideIntact();
}

// The copy swapped in has the source's mode (and, as root, its owner) whatever the umask and the
// aside folder, and the status told before the swap is the one it has but for its change time:
// the restore judges its echo by it.
TEST_P(BeneathFsTest, TheCopySwappedInIsToldAsItStands)
{
    struct TCase {
        mode_t Folder, Umask, Source;
    };
    // Folder mode, umask and source mode for each case; the umask never shows in the result.
    const std::vector<TCase> cases = {{0700, 022, 0640}, {0700, 077, 0644}, {0700, 022, 0755},
                                      {0755, 022, 0640}, {0755, 077, 0600}};
    const bool root_ = testsupport::IsRoot();
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.Folder << " umask " << c.Umask << " source "
                                        << c.Source);
        const std::string q = tmp / ("aside" + std::to_string(n));
        const std::string src = "src" + std::to_string(n);
        ++n;
        MakeDirs(q);
        ASSERT_EQ(0, ::chmod(q.c_str(), c.Folder));
        WriteFile(tmp / src, "restored");
        ASSERT_EQ(0, ::chmod((tmp / src).c_str(), c.Source));
        // Someone else's file, as a site's pages are.
        if (root_) {
            // An owner and group that root can give and the copy must keep.
            ASSERT_EQ(0, ::chown((tmp / src).c_str(), 12345, 12346));
        }
        WriteFile(root + "/d/page", "defaced");
        // Sets the umask for this case and restores it when the guard goes out of scope.
        const testsupport::UmaskGuard mask(c.Umask);
        struct stat told {};
        ASSERT_EQ(0, ExchangeFileBeneath({tmp.Path(), src}, P("d/page"), {q, "page.1"},
                                         [&](const struct stat& made) { told = made; }));
        struct stat now {};
        ASSERT_EQ(0, ::lstat((root + "/d/page").c_str(), &now));
        EXPECT_EQ(c.Source, now.st_mode & 07777);
        // The status told matches the final entry in mode, inode, device, size, owner and
        // modification time; the change time is left out.
        EXPECT_EQ(now.st_mode, told.st_mode);
        EXPECT_EQ(now.st_ino, told.st_ino);
        EXPECT_EQ(now.st_dev, told.st_dev);
        EXPECT_EQ(now.st_size, told.st_size);
        EXPECT_EQ(now.st_uid, told.st_uid);
        EXPECT_EQ(now.st_gid, told.st_gid);
        EXPECT_EQ(now.st_mtim.tv_sec, told.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, told.st_mtim.tv_nsec);
        if (root_) {
            EXPECT_EQ(12345u, now.st_uid);
            EXPECT_EQ(12346u, now.st_gid);
        }
        EXPECT_EQ("restored", ReadFile(root + "/d/page"));
        // Whatever the folder or umask, the old page aside is 0600.
        EXPECT_EQ(0600u, ModeOf(q + "/page.1"));
    }
}

// Whatever someone puts at the page's name while its replacement is written, or just before the
// swap, is theirs and stays where they put it: only the file that was looked at may go aside, and
// a link put there is never reached through. Put there before the swap, the step is refused
// (ESTALE) and the copy thrown away; racing the swap itself, the step is either refused so, or it
// took the page that was looked at, never the newcomer. In a folder of ours that nobody else may
// write, and one that others may.
TEST_P(BeneathFsTest, AnEntryPutAtThePageDuringTheSwapIsNeverTakenForIt)
{
    WriteFile(tmp / "src", "restored");
    // Large enough that the copy takes a while.
    WriteFile(tmp / "big", std::string(8u << 20, 'r'));
    ASSERT_EQ(0, ::chmod((outside + "/secret").c_str(), 0644));
    const std::string page = root + "/d/page", theirs = root + "/d/theirs";
    struct TKind {
        const char* Name;
        std::function<void()> Make;         // at theirs
        std::function<std::string()> Read;  // what stands at the page
        std::string Want;                   // that, as they made it
    };
    // Three kinds of entry can stand at theirs: a folder holding shell.php, a file, and a link to
    // the outside secret; Read shows what is at page, which after the intrusion must be exactly
    // what was made.
    const TKind kinds[] = {
        {"a folder", [&] { MakeDirs(theirs); WriteFile(theirs + "/shell.php", "shell"); },
         [&] { return "folder:" + ListTree(page)["/shell.php"]; }, "folder:shell"},
        {"another file", [&] { WriteFile(theirs, "other"); }, [&] { return "file:" + ReadFile(page); }, "file:other"},
        {"a link", [&] { ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), theirs.c_str())); },
         [&] { return "link:" + std::filesystem::read_symlink(page).string(); }, "link:" + outside + "/secret"},
    };
    // Their entry takes the page's name in one step, the page keeping theirs.
    const auto intrude = [&] { return ::renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, page.c_str(), RENAME_EXCHANGE); };
    enum TWhen { wBeforeSwap, wRacingSwap, wDuringCopy };
    struct TTiming {
        const char* Name;
        TWhen When;
        const char* Source;
        int Rounds;
        bool Known;  // the page's status given, as the caller read it
    };
    // Intruding inside the status callback, with and without the page's status passed; a thread
    // released by that callback racing the swap for 30 rounds; and, on an 8 MiB source for 5
    // rounds, a thread that fires once page.1 shows aside or the swap returns.
    const TTiming timings[] = {{"just before the swap", wBeforeSwap, "src", 1, false},
                               {"just before the swap, its status given", wBeforeSwap, "src", 1, true},
                               {"racing the swap", wRacingSwap, "src", 30, true},
                               {"during the copy", wDuringCopy, "big", 5, true}};
    TRootRule rule;
    rule.Strict = true;
    rule.CheckEachChange = true;
    // Every combination runs with an aside folder of mode 0700 and again with one of 0777.
    for (const mode_t folder : {0700, 0777})
        for (const TKind& kind : kinds)
            for (const TTiming& t : timings)
                for (int round = 0; round < t.Rounds; ++round) {
                    SCOPED_TRACE(testing::Message() << kind.Name << " " << t.Name << ", folder " << std::oct << folder
                                                    << std::dec << ", round " << round);
                    const std::string q = tmp / "q";
                    MakeDirs(q);
                    ASSERT_EQ(0, ::chmod(q.c_str(), folder));
                    const std::string aside = q + "/page.1";
                    WriteFile(page, "defaced");
                    kind.Make();
                    struct stat looked {}, their {};
                    ASSERT_EQ(0, ::lstat(page.c_str(), &looked));
                    ASSERT_EQ(0, ::lstat(theirs.c_str(), &their));
                    TBeneathDirs dirs(root, rule);

                    // go releases the racing thread; done lets the copy-time thread stop waiting
                    // if page.1 never appears.
                    std::atomic<bool> go{false}, done{false};
                    std::atomic<int> intruded{-1};
                    std::thread intruder;
                    if (t.When == wRacingSwap)
                        intruder = std::thread([&] {
                            while (!go.load()) {
                            }
                            intruded = intrude() == 0 ? 0 : errno;
                        });
                    if (t.When == wDuringCopy)
                        intruder = std::thread([&] {
                            struct stat st {};
                            while (!done.load() && ::lstat(aside.c_str(), &st) != 0) {
                            }
                            intruded = intrude() == 0 ? 0 : errno;
                        });
                    const int got = ExchangeFileBeneath({tmp.Path(), t.Source}, {root, "d/page", &dirs}, {q, "page.1"},
                                                        [&](const struct stat&) {
                                                            // Inside the callback the swap has not happened yet,
                                                            // so an intrusion here must always be refused.
                                                            if (t.When == wBeforeSwap) intruded = intrude() == 0 ? 0 : errno;
                                                            go = true;
                                                        },
                                                        t.Known ? &looked : nullptr);
                    // Set again in case the callback never ran, so the racing thread cannot spin
                    // for ever.
                    go = true;
                    done = true;
                    if (intruder.joinable()) intruder.join();
                    // Every intrusion itself must have succeeded, or the round proves nothing.
                    ASSERT_EQ(0, intruded.load());

                    // Their entry stands at the page's name as they made it.
                    struct stat now {};
                    ASSERT_EQ(0, ::lstat(page.c_str(), &now));
                    // Their entry holds the page's name, by identity and by content.
                    EXPECT_EQ(IdOf(their), IdOf(now));
                    EXPECT_EQ(kind.Want, kind.Read());
                    struct stat st {};
                    ASSERT_EQ(0, ::stat((outside + "/secret").c_str(), &st));
                    // The secret's mode is unchanged, so nothing was done through the link.
                    EXPECT_EQ(0644u, st.st_mode & 07777);
                    ExpectOutsideIntact();
                    std::set<std::string> inQ;
                    for (const auto& e : std::filesystem::directory_iterator(q)) {
                        inQ.insert(e.path().filename());
                        ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
                        // None of the entries aside is theirs.
                        EXPECT_NE(IdOf(their), IdOf(st)) << "their entry went aside";
                    }
                    if (t.When == wBeforeSwap) {
                        EXPECT_EQ(ESTALE, got);
                    }
                    if (got == 0) {
                        // Swapped before they came: what went aside is the page looked at, and
                        // they moved the copy out of the page's name.
                        EXPECT_EQ((std::set<std::string>{"page.1"}), inQ);
                        ASSERT_EQ(0, ::lstat(aside.c_str(), &st));
                        EXPECT_EQ(IdOf(looked), IdOf(st));
                        EXPECT_EQ("defaced", ReadFile(aside));
                        // Their exchange took the copy from the page's name, so theirs now holds
                        // the source's content.
                        EXPECT_EQ(ReadFile(tmp / t.Source), ReadFile(theirs));
                    } else {
                        // Refused: nothing of ours is left, the page they moved is as it was.
                        EXPECT_EQ(ESTALE, got);
                        EXPECT_TRUE(inQ.empty());
                        ASSERT_EQ(0, ::lstat(theirs.c_str(), &st));
                        EXPECT_EQ(IdOf(looked), IdOf(st));
                        // theirs is now the page that was looked at, untouched.
                        EXPECT_EQ("defaced", ReadFile(theirs));
                    }
                    std::filesystem::remove_all(page);
                    std::filesystem::remove_all(theirs);
                    std::filesystem::remove_all(q);
                    // An assert inside kind.Make returns only from its lambda, so the test stops
                    // here instead of going on.
                    if (HasFatalFailure()) return;
                }
}

TEST_P(BeneathFsTest, KeptDirectoriesAreCheckedAgainAndNeverFollowALinkSwappedIn)
{
    TBeneathDirs dirs(root);
    auto at = [&](const std::string& rel) { return TBeneathPath(root, rel, &dirs); };
    EXPECT_EQ(TEntryKind::File, EntryKind(at("d/g")));
    // Moved aside and replaced by a link: the kept descriptor still leads to the old folder.
    ASSERT_EQ(0, ::rename((root + "/d").c_str(), (root + "/d.old").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/dir").c_str(), (root + "/d").c_str()));
    // After Revalidate the link now at d is not followed: a read through it gives ELOOP and a
    // replace fails, leaving d.old/g as it was.
    dirs.Revalidate();
    int error = 0;
    EXPECT_EQ(TEntryKind::Unreachable, EntryKind(at("d/inner"), &error));
    EXPECT_EQ(ELOOP, error);
    WriteFile(tmp / "src", "x");
    EXPECT_FALSE(ReplaceFileBeneath({tmp.Path(), "src"}, at("d/g")).Ok());
    EXPECT_EQ("g", ReadFile(root + "/d.old/g"));
    // A folder made again under the old name is opened afresh.
    ASSERT_EQ(0, ::unlink((root + "/d").c_str()));
    MakeDirs(root + "/d");
    // The new folder at d is opened afresh after Revalidate, and the replace writes there, not
    // into d.old.
    dirs.Revalidate();
    EXPECT_TRUE(ReplaceFileBeneath({tmp.Path(), "src"}, at("d/g")).Ok());
    EXPECT_EQ("x", ReadFile(root + "/d/g"));
    EXPECT_EQ("g", ReadFile(root + "/d.old/g"));
    ExpectOutsideIntact();
}

// Each change below a kept folder, made when the folder has been moved out of the tree since it
// was checked (within one Revalidate): nothing happens in the moved folder.
TEST_P(BeneathFsTest, AChangeInAFolderMovedSinceItsCheckIsRefused)
{
    WriteFile(tmp / "src", "new");
    MakeDirs(root + "/q");
    struct stat subSt {};
    ASSERT_EQ(0, ::lstat((root + "/d/sub").c_str(), &subSt));
    // The sub folder's identity, which the folder move needs.
    const TRootId sub = IdOf(subSt);
    TRootRule rule;
    rule.Strict = true;
    rule.CheckEachChange = true;
    struct Case {
        const char* Name;
        std::function<int(TBeneathDirs&)> Change;
    };
    // One case per changing call, all through the same kept descriptors; the write case negates
    // OpenRegularForWrite's negative result so every case compares against ErrMoved.
    const Case cases[] = {
        {"remove", [&](TBeneathDirs& d) { return RemoveFile({root, "d/g", &d}); }},
        {"rename", [&](TBeneathDirs& d) { return RenameEntry({root, "d/g", &d}, {root, "d/h", &d}); }},
        {"make a folder", [&](TBeneathDirs& d) { return MakeDir({root, "d/new", &d}); }},
        {"make the folders on the way", [&](TBeneathDirs& d) { return MakeDirs({root, "d/sub/a/b", &d}); }},
        {"write", [&](TBeneathDirs& d) { return -OpenRegularForWrite({root, "d/g", &d}); }},
        {"replace", [&](TBeneathDirs& d) { return ReplaceFileBeneath({tmp.Path(), "src"}, {root, "d/g", &d}).Error; }},
        {"move aside", [&](TBeneathDirs& d) { return MoveFilePrivate({root, "d/g", &d}, {root, "q/g", &d}); }},
        {"move a folder aside",
         [&](TBeneathDirs& d) { return MoveFolderPrivate({root, "d/sub", &d}, {root, "q/sub", &d}, sub); }},
        {"swap", [&](TBeneathDirs& d) { return ExchangeFileBeneath({tmp.Path(), "src"}, {root, "d/g", &d}, {root, "q/g", &d}); }},
        {"make a held entry", [&](TBeneathDirs& d) {
             TFd held;
             struct stat st {};
             return MakeHeldEntry({root, "d/m", &d}, false, held, st);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBeneathDirs dirs(root, rule);
        // Both paths are resolved before d moves, and no Revalidate follows the move.
        ASSERT_EQ(TEntryKind::File, EntryKind({root, "d/g", &dirs}));
        ASSERT_EQ(TEntryKind::Directory, EntryKind({root, "d/sub", &dirs}));
        ASSERT_EQ(0, ::rename((root + "/d").c_str(), (outside + "/d").c_str()));
        const auto before = ListTree(outside + "/d");
        // With CheckEachChange, each change finds d moved out of the root and gives ErrMoved,
        // leaving the moved tree and q unchanged.
        EXPECT_EQ(ErrMoved, c.Change(dirs));
        EXPECT_EQ(before, ListTree(outside + "/d"));
        EXPECT_TRUE(ListTree(root + "/q").empty());
        // Moving d back restores the tree for the next case.
        ASSERT_EQ(0, ::rename((outside + "/d").c_str(), (root + "/d").c_str()));
    }
}

TEST_P(BeneathFsTest, AStrictRootIsTheFolderFirstOpenedThereAndNeverALink)
{
    TRootRule rule;
    rule.Strict = true;
    TBeneathDirs dirs(root, rule);
    ASSERT_EQ(TEntryKind::File, EntryKind({root, "f", &dirs}));
    // The root's identity is recorded on first use.
    const TRootId first = dirs.RootId();
    EXPECT_TRUE(first.Known());
    // Swapped for a link or another folder: nothing is done, until the folder is back.
    ASSERT_EQ(0, ::rename(root.c_str(), (tmp / "root.old").c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), root.c_str()));
    dirs.Revalidate();
    // A link now at the root's path is refused with ErrMoved, so outside/secret is never reached.
    EXPECT_EQ(ErrMoved, RemoveFile({root, "secret", &dirs}));
    ASSERT_EQ(0, ::unlink(root.c_str()));
    MakeDirs(root);
    WriteFile(root + "/f", "someone's");
    dirs.Revalidate();
    // A new folder at the same path is not the root either, and its f stays.
    EXPECT_EQ(ErrMoved, RemoveFile({root, "f", &dirs}));
    std::filesystem::remove_all(root);
    ASSERT_EQ(0, ::rename((tmp / "root.old").c_str(), root.c_str()));
    dirs.Revalidate();
    // The original folder, back under the name, is accepted again.
    EXPECT_EQ(0, RemoveFile({root, "f", &dirs}));
    ExpectOutsideIntact();

    // A new one held to a pin: a link there is refused from the start, another folder too; a
    // removed root is made again when asked, and then is the root.
    rule.Pin = first;
    // Pinned to the first root's identity, another folder is refused with ErrMoved and a link with
    // ELOOP.
    EXPECT_EQ(ErrMoved, TBeneathDirs(outside + "/dir", rule).OpenRoot());
    ASSERT_EQ(0, ::symlink(root.c_str(), (tmp / "link").c_str()));
    EXPECT_EQ(ELOOP, TBeneathDirs(tmp / "link", rule).OpenRoot());
    std::filesystem::remove_all(root);
    TBeneathDirs again(root, rule);
    bool made = false;
    EXPECT_EQ(ENOENT, again.OpenRoot());
    // Passing true creates the missing root and reports it through made; the new folder's identity
    // differs from the pin, yet it is accepted as the root.
    EXPECT_EQ(0, again.OpenRoot(true, -1, &made));
    EXPECT_TRUE(made);
    EXPECT_NE(first, again.RootId());
}

TEST(PermanentFsErrors, OnlyThePathsShapeIsPermanent)
{
    // Errors about the path's shape and the module's own check codes are permanent; busy, missing,
    // permission, space, descriptor and I/O errors, and 0, are not.
    for (int e : {ELOOP, ENAMETOOLONG, ENOTDIR, EISDIR, EXDEV, ErrNotRegular, ErrOutsideRoot, ErrHasLinks, ErrMoved})
        EXPECT_TRUE(IsPermanentFsError(e)) << e;
    for (int e : {0, EBUSY, ETXTBSY, EAGAIN, EACCES, EPERM, ENOENT, EEXIST, ENOSPC, EMFILE, EIO})
        EXPECT_FALSE(IsPermanentFsError(e)) << e;
}

// Root's files copied by a user who cannot give them root's owner and group.
struct TForeignCase {
    const char* Name;
    mode_t Mode, Expected;
};
// Set-id bits go, and the group gets no more than others: 0674 becomes 0644 and 02775 becomes
// 0755.
const std::vector<TForeignCase> cForeignCases = {
    {"suid", 04755, 0755}, {"sgid", 02775, 0755}, {"group-writes", 0674, 0644}, {"plain", 0644, 0644}};

TEST(CopyAsSource, TheCopyIsPrivateWhileWrittenAndNeverWiderThanTheSource)
{
    testsupport::TempDir tmp;
    // The copy's mode comes from the source, not from the umask.
    const testsupport::UmaskGuard open(0);
    WriteFile(tmp / "page", std::string(100, 'p'));
    ASSERT_EQ(0, ::chmod((tmp / "page").c_str(), 0664));
    mode_t whileWritten = 0;
    // The callback reads the copy's mode on its first call, while the copy is still being written.
    const TCopyResult r = CopyFileAsSource({tmp.Path(), "page"}, {tmp.Path(), "copy"}, [&] {
        if (!whileWritten) whileWritten = ModeOf(tmp / "copy");
        return false;
    });
    ASSERT_TRUE(r.Ok()) << FsErrorText(r.Error);
    // The copy is 0600 while written and takes the source's 0664 once complete.
    EXPECT_EQ(0600u, whileWritten);
    EXPECT_EQ(0664u, ModeOf(tmp / "copy"));

    // The rest needs root, to own the source files and to act as another user.
    if (!testsupport::IsRoot()) return;
    if (const std::string closed = testsupport::FolderClosedToOthers(tmp.Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    // A user who cannot give the copy root's owner and group: no set-id bit of root's, and the
    // group (now the user's own) gets only what everyone else may.
    ASSERT_EQ(0, ::chmod(tmp.Path().c_str(), 0755));
    MakeDirs(tmp / "theirs");
    ASSERT_EQ(0, ::chmod((tmp / "theirs").c_str(), 0777));
    for (const TForeignCase& c : cForeignCases) {
        WriteFile(tmp / c.Name, c.Name);
        ASSERT_EQ(0, ::chmod((tmp / c.Name).c_str(), c.Mode));
    }
    // As nobody, each root-owned file is copied into a folder anyone may write, and the number of
    // failed copies comes back.
    const int failed = testsupport::RunAsUser(testsupport::cNobody, testsupport::cNobody, [&] {
        int bad = 0;
        for (const TForeignCase& c : cForeignCases) bad += !CopyFileAsSource({tmp.Path(), c.Name}, {tmp / "theirs", c.Name}).Ok();
        return bad;
    });
    ASSERT_EQ(0, failed);
    for (const TForeignCase& c : cForeignCases) {
        // Each copy has the narrowed mode from cForeignCases and the source's content.
        EXPECT_EQ(c.Expected, ModeOf(tmp / "theirs/" + c.Name)) << c.Name;
        EXPECT_EQ(c.Name, ReadFile(tmp / "theirs/" + c.Name));
    }
}

// A restore made by an engine that is not root follows the backup copy's rule: a set-id bit it
// cannot give the owner of, or a group's right it cannot give the group, does not come back.
TEST(CopyAsSource, ARestoreByAnotherUserNarrowsWhatItCannotGive)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs files of root's and a user to become";
    testsupport::TempDir tmp;
    if (const std::string closed = testsupport::FolderClosedToOthers(tmp.Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    ASSERT_EQ(0, ::chmod(tmp.Path().c_str(), 0755));
    using TRestore = std::function<bool(const TBeneathPath& Source, const std::string& Dir, const std::string& Name)>;
    // The staged kind writes through this folder, which is opened to everyone below like each
    // target folder.
    const TBeneathPath stage(tmp / "stage", "");
    // Three ways to restore: a replace with a temporary beside the file, a staged replace, and a
    // swap that puts the old file at name.aside.
    const std::vector<std::pair<const char*, TRestore>> kinds = {
        {"beside the file", [](const TBeneathPath& src, const std::string& dir,
                               const std::string& name) { return ReplaceFileBeneath(src, {dir, name}).Ok(); }},
        {"staged without a name", [&](const TBeneathPath& src, const std::string& dir, const std::string& name) {
             TReplaceOptions o;
             o.Stage = &stage;
             return ReplaceFileBeneath(src, {dir, name}, o).Ok();
         }},
        {"swapped with the defaced file", [](const TBeneathPath& src, const std::string& dir, const std::string& name) {
             return ExchangeFileBeneath(src, {dir, name}, {dir, name + ".aside"}) == 0;
         }},
    };
    for (const auto& [kind, restore] : kinds) {
        SCOPED_TRACE(kind);
        const std::string theirs = tmp / ("theirs-" + std::to_string(&kind - &kinds[0].first));
        for (const std::string& d : {theirs, stage.Root}) {
            MakeDirs(d);
            ASSERT_EQ(0, ::chmod(d.c_str(), 0777));
        }
        for (const TForeignCase& c : cForeignCases) {
            WriteFile(tmp / c.Name, c.Name);
            ASSERT_EQ(0, ::chmod((tmp / c.Name).c_str(), c.Mode));
            // The defaced file, the user's own.
            WriteFile(theirs + "/" + c.Name, "defaced");
            ASSERT_EQ(0, ::chown((theirs + "/" + c.Name).c_str(), testsupport::cNobody, testsupport::cNobody));
        }
        const int failed = testsupport::RunAsUser(testsupport::cNobody, testsupport::cNobody, [&] {
            int bad = 0;
            for (const TForeignCase& c : cForeignCases) bad += !restore({tmp.Path(), c.Name}, theirs, c.Name);
            return bad;
        });
        ASSERT_EQ(0, failed);
        for (const TForeignCase& c : cForeignCases) {
            // Every kind narrows set-id and group bits as the plain copy does.
            EXPECT_EQ(c.Expected, ModeOf(theirs + "/" + c.Name)) << c.Name;
            EXPECT_EQ(c.Name, ReadFile(theirs + "/" + c.Name));
        }
    }
}

// Each test runs as Openat2 with false and as Walk with true.
INSTANTIATE_TEST_SUITE_P(Resolve, BeneathFsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

}  // namespace
