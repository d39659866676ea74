/*
 * Exercises the file helpers on real files, each case in a fresh temporary directory: stream
 * copying, the component-wise sub-path test, recursive listing, copying and deleting directory
 * trees, renaming, and writing to the system log. Most tests build a small tree, add links or
 * FIFOs that point out of it, call one helper, and then check both the result and what lies
 * outside, so each expectation also pins what the helper must leave untouched. The paired {root,
 * relative} forms are checked to resolve beneath their root without following any link on the way.
 * Tests that could harm the machine run in a forked child that is chrooted or given a private
 * /dev, and they skip themselves when that cannot be set up.
 */
#include "foundation/FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Returns the items as a std::vector so that gtest can compare them with a vector literal and
// print both sides on failure.
std::vector<std::string> Items(const TStringList& list)
{
    return list.Items();
}

// Uses lstat rather than stat, so a symlink counts as neither a regular file nor a directory; this
// lets the checks tell a replaced link from one that was written through.
bool IsRegular(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// As with IsRegular, a link to a directory is not reported as a directory.
bool IsDir(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CopyFileByStreamTest, CopiesTheWholeContent)
{
    const struct {
        const char* Name;
        std::string Source;
        const char* OldDest;  // null: no Dest yet
    } cases[] = {
        {"shorter over longer", "0123456789", "x"},
        {"empty file", "", nullptr},
        {"new file", std::string(3 << 20, 'q') + "end", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        WriteFile(dir / "src", c.Source);
        // The old Dest is 100 bytes against a 10-byte source: unless the copy truncates, 90 'o'
        // bytes would remain after the new content.
        if (c.OldDest) WriteFile(dir / "dst", std::string(100, 'o'));
        CopyFileByStream(dir / "src", dir / "dst");
        EXPECT_EQ(ReadFile(dir / "dst"), c.Source);
    }
}

TEST(CopyFileByStreamTest, UnopenableSourceRaisesAndLeavesDestAlone)
{
    TempDir dir;
    MakeDirs(dir / "sub");
    WriteFile(dir / "target", "secret");
    // "link" points at a readable file, yet the expected reason is the loop error that opening
    // without following a link gives, so a link as source is refused.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* Source;
        const char* Reason;
    } cases[] = {
        {"missing", "No such file or directory"},
        {"sub", "Is a directory"},
        {"fifo", "Invalid argument"},  // fails at once instead of waiting for a writer
        {"link", "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        const std::string source = dir / c.Source;
        try {
            CopyFileByStream(source, dir / "dst");
            ADD_FAILURE() << "no exception";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Message(), "Cannot open file \"" + source + "\". " + c.Reason);
        }
        // This is checked after every case: a failed open of the source must not have created or
        // truncated Dest first.
        EXPECT_FALSE(Exists(dir / "dst"));
    }
}

TEST(CopyFileByStreamTest, UncreatableDestRaises)
{
    TempDir dir;
    WriteFile(dir / "src", "abc");
    MakeDirs(dir / "adir");
    std::vector<std::string> dests = {dir / "no/such/folder/dst", dir / "adir"};
    // Root ignores the 0444 mode, so the read-only case only means something for other users.
    if (!testsupport::IsRoot()) {
        WriteFile(dir / "readonly", "old");
        ::chmod((dir / "readonly").c_str(), 0444);
        dests.push_back(dir / "readonly");
    }
    for (const auto& dest : dests) {
        SCOPED_TRACE(dest);
        try {
            CopyFileByStream(dir / "src", dest);
            ADD_FAILURE() << "no exception";
        } catch (const EFCreateError& e) {
            // Only the prefix is compared, because the reason after it differs from case to case.
            EXPECT_EQ(e.Message().rfind("Cannot create file \"" + dest + "\". ", 0), 0u) << e.Message();
        }
    }
    if (!testsupport::IsRoot()) {
        // The refused copy must not have truncated the read-only file either.
        EXPECT_EQ(ReadFile(dir / "readonly"), "old");
    }
}

TEST(CopyFileByStreamTest, LinkOrFifoAtDestIsReplacedNotWrittenThrough)
{
    TempDir dir;
    WriteFile(dir / "src", "new content");
    WriteFile(dir / "outside", "keep");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "dst-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dst-dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "dst-fifo").c_str(), 0600), 0);
    // Each destination is replaced by a regular file instead of being opened through: the link's
    // target keeps its content, the dangling link's target is never created, and the FIFO, whose
    // open for writing would block without a reader, is gone.
    for (const char* name : {"dst-link", "dst-dangling", "dst-fifo"}) {
        SCOPED_TRACE(name);
        CopyFileByStream(dir / "src", dir / name);
        EXPECT_TRUE(IsRegular(dir / name));
        EXPECT_EQ(ReadFile(dir / name), "new content");
    }
    EXPECT_EQ(ReadFile(dir / "outside"), "keep");
    EXPECT_FALSE(Exists(dir / "nowhere"));
}

TEST(IsSubPathTest, PrefixAtAComponentBoundary)
{
    // Taken together, the table says Path must start with Dir exactly, and unless Dir already ends
    // in '/', the next character of Path must be '/' or the end; an empty Dir holds everything.
    // For example, "/web" against "/website" matches as a prefix, but the next character is 's',
    // so the result is false.
    const struct {
        const char* Dir;
        const char* Path;
        bool Result;
    } cases[] = {
        {"/web", "/web/site", true},
        {"/web", "/web", true},
        {"/web", "/web/", true},
        {"/web/", "/web/x/y", true},
        {"/web", "/website", false},
        {"/web", "/srv/web/x", false},  // a substring test would say yes
        {"/web/", "/srv/web/x/", false},
        {"/Web", "/web/site", false},   // exact in case
        {"/srv/web", "/srv", false},
        {"", "/anything", true},
        {"", "", true},
        {"/", "/x", true},
        {"/", "x", false},
        {"/web", "", false},
        {"/web", "/web//x", true},
        {"/web//", "/web/", false},  // one delimiter is added, never taken away
        {"/web/x", "/web", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSubPath(c.Dir, c.Path), c.Result) << c.Dir << " in " << c.Path;
}

// A/B/C with a file on each level, plus links inside A that point out of the tree.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture is built fresh for each test, so A and the outside tree start out unchanged
        // every time.
        A = Dir / "A";
        MakeDirs(A + "/B/C");
        WriteFile(A + "/f1", "1");
        WriteFile(A + "/B/f2", "2");
        WriteFile(A + "/B/C/f3", "3");
        MakeDirs(Dir / "outside/deep");
        WriteFile(Dir / "outside/precious", "keep");
    }
    // Kept out of SetUp so that only tests calling it have links. dirlink sits one level down,
    // where a recursive walk must meet it, and filelink sits at the top next to f1.
    void LinkOut()
    {
        ASSERT_EQ(::symlink((Dir / "outside").c_str(), (A + "/B/dirlink").c_str()), 0);
        ASSERT_EQ(::symlink((Dir / "outside/precious").c_str(), (A + "/filelink").c_str()), 0);
    }

    TempDir Dir;
    std::string A;
};

TEST_F(TreeTest, ListSubDirsIsDeepestFirstAndAppends)
{
    TStringList list;
    list.Add("kept");
    // The recursive listing appends after what the list already holds and gives the deeper
    // directory first, so C comes before its parent B.
    ListSubDirs(list, A, true);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"kept", A + "/B/C", A + "/B"}));

    TStringList flat;
    // A trailing slash on the root gives no doubled '/' in the results; without recursion, only
    // the direct child B is listed.
    ListSubDirs(flat, A + "/", false);
    EXPECT_EQ(Items(flat), std::vector<std::string>{A + "/B"});

    TStringList none;
    // A missing root is not an error: the list just stays empty.
    ListSubDirs(none, Dir / "missing", true);
    EXPECT_EQ(none.Count(), 0);
}

TEST_F(TreeTest, ListFilesFollowsFullPathOnlyAtTheTop)
{
    TStringList top;
    ListFiles(top, A, false, false);
    // Without recursion and without FullPath, only bare names at the top level come back.
    EXPECT_EQ(Items(top), std::vector<std::string>{"f1"});

    TStringList bare;
    // With recursion but FullPath false, files at the top level come back bare and those found
    // below come back with their full path.
    ListFiles(bare, A, true, false);
    std::vector<std::string> got = Items(bare);
    // Sorted because this test does not fix the order of the walk.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{A + "/B/C/f3", A + "/B/f2", "f1"}));

    TStringList full;
    ListFiles(full, A, true, true);
    got = Items(full);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{A + "/B/C/f3", A + "/B/f2", A + "/f1"}));

    TStringList none;
    ListFiles(none, Dir / "missing", true, true);
    EXPECT_EQ(none.Count(), 0);
}

TEST_F(TreeTest, ListingsNeverEnterALinkedDirectory)
{
    LinkOut();
    TStringList dirs;
    ListSubDirs(dirs, A, true);
    // dirlink is neither listed nor entered, so nothing under outside appears.
    EXPECT_EQ(Items(dirs), (std::vector<std::string>{A + "/B/C", A + "/B"}));

    TStringList files;
    ListFiles(files, A, true, true);
    for (const auto& f : files) EXPECT_EQ(f.find("deep"), std::string::npos) << f;
    EXPECT_EQ(files.IndexOf(A + "/B/dirlink/precious"), -1);
}

TEST_F(TreeTest, CopyDirTreeRecreatesDirectoriesOnly)
{
    const std::string D = Dir / "new/D";
    // The parent "new" does not exist yet, so CopyDirTree must also create the missing parents of
    // D.
    CopyDirTree(A, D);
    EXPECT_TRUE(IsDir(D));
    EXPECT_TRUE(IsDir(D + "/B"));
    EXPECT_TRUE(IsDir(D + "/B/C"));
    TStringList files;
    ListFiles(files, D, true, true);
    // No file is copied: only the directory structure is rebuilt.
    EXPECT_EQ(files.Count(), 0);

    // A second run over what exists changes nothing and raises nothing.
    WriteFile(D + "/B/mine", "x");
    CopyDirTree(A, D);
    EXPECT_EQ(ReadFile(D + "/B/mine"), "x");

    EXPECT_THROW(CopyDirTree(A, ""), EInOutError);
}

TEST_F(TreeTest, DeleteDirTreeRemovesTheTreeButNoLinkTarget)
{
    LinkOut();
    // filelink and B/dirlink are removed as links, while precious and deep behind them survive.
    EXPECT_TRUE(DeleteDirTree(A));
    EXPECT_FALSE(Exists(A));
    EXPECT_EQ(ReadFile(Dir / "outside/precious"), "keep");
    EXPECT_TRUE(IsDir(Dir / "outside/deep"));
}

TEST_F(TreeTest, DeleteDirTreeOfALinkRemovesTheLinkOnly)
{
    ASSERT_EQ(::symlink((Dir / "outside").c_str(), (Dir / "link").c_str()), 0);
    // Called on a link to a directory, it removes the link itself and reports success; the
    // directory it pointed to stays.
    EXPECT_TRUE(DeleteDirTree(Dir / "link"));
    EXPECT_FALSE(Exists(Dir / "link"));
    EXPECT_EQ(ReadFile(Dir / "outside/precious"), "keep");
}

TEST_F(TreeTest, DeleteDirTreeRefusesWhatItCannotOrMustNotDelete)
{
    // Each path is refused: an empty path, a missing directory, and paths whose last name is "."
    // or "..".
    for (const std::string& dir : {std::string(), Dir / "missing", A + "/.", A + "/B/.."}) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(DeleteDirTree(dir));
        // "." or ".." as the last name cannot be removed: nothing below it is deleted either.
        EXPECT_TRUE(Exists(A + "/B/C/f3"));
    }
    // Root ignores the 0500 mode, so the partial-failure case is skipped for root.
    if (testsupport::IsRoot()) return;
    // A folder it may not empty: what it could delete is gone, the result says it failed.
    ::chmod((A + "/B/C").c_str(), 0500);
    // C has no write bit, so f3 cannot be unlinked. The result is false even though part of the
    // tree, f1 among it, was removed.
    EXPECT_FALSE(DeleteDirTree(A));
    EXPECT_TRUE(Exists(A + "/B/C/f3"));
    EXPECT_FALSE(Exists(A + "/f1"));
    ::chmod((A + "/B/C").c_str(), 0700);
}

// The guard against deleting the root is tried on a root of the test's own: a child chrooted into
// a small tree, so that a broken guard empties that tree and not the machine.
TEST(DeleteDirTreeRootTest, RefusesTheRootHoweverItIsWritten)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to make a root of its own (chroot)";
    // Each spelling resolves to "/", through repeated slashes, "." and ".." that climb back up
    // from a/ or a/b/.
    for (const char* path : {"/", "//", "/.", "/..", "/./", "/.//", "/a/..", "/a/b/../..", "/a/./.."}) {
        SCOPED_TRACE(path);
        // A fresh jail per spelling, so a guard that fails for one spelling cannot go unnoticed
        // because an earlier spelling already emptied the tree.
        TempDir jail;
        MakeDirs(jail / "a/b");
        WriteFile(jail / "a/b/file", "x");
        WriteFile(jail / "top", "t");
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Never reaches the call unless the jail is in place.
            if (::chroot(jail.Path().c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
            ::_exit(DeleteDirTree(path) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Only exit code 0 passes: 1 means DeleteDirTree reported success on the root, and 3 means
        // the jail could not be entered.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Besides the result, nothing inside the jail may have been deleted.
        EXPECT_TRUE(Exists(jail / "top"));
        EXPECT_TRUE(Exists(jail / "a/b/file"));
    }
}

TEST_F(TreeTest, BeneathFormsWorkRelativeToTheirRoot)
{
    TStringList files;
    // Results are given relative to the root A, not as full paths.
    ListFiles(files, {A, ""}, true);
    std::vector<std::string> got = Items(files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"B/C/f3", "B/f2", "f1"}));
    TStringList own;
    own.Add("kept");
    // "./B/" is normalised, so the result reads "B/f2" with no "./" and no doubled slash, appended
    // after "kept".
    ListFiles(own, {A, "./B/"}, false);
    EXPECT_EQ(Items(own), (std::vector<std::string>{"kept", "B/f2"}));
    TStringList dirs;
    ListSubDirs(dirs, {A, ""}, true);
    EXPECT_EQ(Items(dirs), (std::vector<std::string>{"B/C", "B"}));
    TStringList below;
    ListSubDirs(below, {A, "B"}, true);
    EXPECT_EQ(Items(below), std::vector<std::string>{"B/C"});

    const std::string backup = Dir / "backup";
    // backup does not exist yet; it is created along with item and the tree beneath item.
    CopyDirTree({A, ""}, {backup, "item"});
    EXPECT_TRUE(IsDir(backup + "/item/B/C"));
    CopyFileByStream({A, "B/f2"}, {backup, "item/B/f2"});
    EXPECT_EQ(ReadFile(backup + "/item/B/f2"), "2");
    try {
        CopyFileByStream({A, "B/none"}, {backup, "item/B/none"});
        ADD_FAILURE() << "no exception";
    } catch (const EFOpenError& e) {
        // The message names the joined full path, not the root and relative part separately.
        EXPECT_EQ(e.Message(), "Cannot open file \"" + A + "/B/none\". No such file or directory");
    }
    // Only the relative part is removed; the root backup itself stays.
    EXPECT_TRUE(DeleteDirTree({backup, "item"}));
    EXPECT_FALSE(Exists(backup + "/item"));
    EXPECT_TRUE(IsDir(backup));
}

TEST_F(TreeTest, BeneathFormsFollowNoLinkOnTheWay)
{
    // B swapped for a link to a directory outside, as someone who may write A would do it; a
    // link in the backup tree too.
    testsupport::RemoveTree(A + "/B");
    ASSERT_EQ(::symlink((Dir / "outside").c_str(), (A + "/B").c_str()), 0);
    const std::string backup = Dir / "backup";
    MakeDirs(backup + "/item");
    ASSERT_EQ(::symlink((Dir / "outside").c_str(), (backup + "/item/L").c_str()), 0);

    // B/precious is reachable only through the link B, so the open is refused and no destination
    // file is made.
    EXPECT_THROW(CopyFileByStream({A, "B/precious"}, {backup, "item/precious"}), EFOpenError);
    EXPECT_FALSE(Exists(backup + "/item/precious"));
    // The link L sits on the destination path; creating through it would put f1 into outside.
    EXPECT_THROW(CopyFileByStream({A, "f1"}, {backup, "item/L/f1"}), EFCreateError);
    EXPECT_FALSE(Exists(Dir / "outside/f1"));
    // "B" and "B/deep" cross the link, and "../outside" climbs out of the root; each gives empty
    // listings and a refused delete.
    for (const char* rel : {"B", "B/deep", "../outside"}) {
        SCOPED_TRACE(rel);
        TStringList files, dirs;
        ListFiles(files, {A, rel}, true);
        ListSubDirs(dirs, {A, rel}, true);
        EXPECT_EQ(files.Count(), 0);
        EXPECT_EQ(dirs.Count(), 0);
        EXPECT_FALSE(DeleteDirTree({A, std::string(rel) + "/deep"}));
        EXPECT_TRUE(IsDir(Dir / "outside/deep"));
    }
    // Copying from behind the link must not rebuild outside's directories in the backup.
    CopyDirTree({A, "B"}, {backup, "copy"});
    EXPECT_FALSE(Exists(backup + "/copy/deep"));
    // The source is fine here, but the destination crosses the link L, so "made" must not appear
    // in outside.
    CopyDirTree({Dir / "outside", ""}, {backup, "item/L/made"});
    EXPECT_FALSE(Exists(Dir / "outside/made"));
    EXPECT_EQ(ReadFile(Dir / "outside/precious"), "keep");
}

TEST(RenameFileIOTest, RenamesFilesAndDirectories)
{
    TempDir dir;
    WriteFile(dir / "a", "A");
    RenameFileIO(dir / "a", dir / "b");
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(dir / "b"), "A");

    MakeDirs(dir / "d1/sub");
    // A directory is moved with its contents.
    RenameFileIO(dir / "d1", dir / "d2");
    EXPECT_TRUE(IsDir(dir / "d2/sub"));
}

TEST(RenameFileIOTest, ExistingTargetOrMissingSourceRaisesAndChangesNothing)
{
    TempDir dir;
    WriteFile(dir / "a", "A");
    WriteFile(dir / "b", "B");
    MakeDirs(dir / "d1/x");
    MakeDirs(dir / "d2");  // empty: rename(2) alone would replace it
    const struct {
        const char* From;
        const char* To;
        int Error;
    } cases[] = {
        {"a", "b", EEXIST},
        {"d1", "d2", EEXIST},
        {"a", "d2", EEXIST},
        {"missing", "c", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From);
        try {
            // Any existing target is reported as EEXIST, whatever its kind; for the file "a" onto
            // the directory d2, rename(2) by itself would report a different error.
            RenameFileIO(dir / c.From, dir / c.To);
            ADD_FAILURE() << "no exception";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, c.Error);
        }
    }
    // After all four failures every file is as it was before, and no "c" was made.
    EXPECT_EQ(ReadFile(dir / "a"), "A");
    EXPECT_EQ(ReadFile(dir / "b"), "B");
    EXPECT_TRUE(IsDir(dir / "d1/x"));
    EXPECT_TRUE(IsDir(dir / "d2"));
    EXPECT_FALSE(Exists(dir / "c"));
}

TEST(RenameFileIOTest, MovesAFileButNoDirectoryToAnotherFileSystem)
{
    TempDir dir;
    struct stat here {};
    struct stat there {};
    // Runs only where /dev/shm is on a different device from the temporary directory, so that
    // rename(2) alone would fail with EXDEV.
    if (::stat(dir.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char tmpl[] = "/dev/shm/tarnhold-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;

    WriteFile(dir / "a", "content");
    ::chmod((dir / "a").c_str(), 0640);
    // The move across devices keeps the mode bits: 0640 is set before the move and checked after
    // it.
    RenameFileIO(dir / "a", other + "/a");
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(other + "/a"), "content");
    struct stat st {};
    ASSERT_EQ(::stat((other + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    WriteFile(dir / "b", "B");
    WriteFile(other + "/b", "taken");
    MakeDirs(dir / "d/x");
    // Across devices an existing file target is still refused, and a directory is not moved at
    // all; both sources stay in place.
    for (const char* name : {"b", "d"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(RenameFileIO(dir / name, other + "/" + name), EInOutError);
        EXPECT_TRUE(Exists(dir / name));
    }
    EXPECT_EQ(ReadFile(other + "/b"), "taken");
    EXPECT_FALSE(Exists(other + "/d"));
    testsupport::RemoveTree(other);
}

// Runs body in a child whose /dev is a tmpfs of its own (a private mount namespace), so that a
// logger bound at /dev/log there serves this run alone and the machine's /dev/log is never
// touched. Returns what body returns, or nothing when no such child can be made here.
std::optional<std::string> InPrivateDev(const std::function<std::string()>& body)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    // Read before unshare, because the maps written below must name the ids as they are seen
    // outside.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // Root can make a mount namespace directly; other users fall back to a new user namespace,
        // in which they hold the rights to make one.
        bool ok = ::unshare(CLONE_NEWNS) == 0;
        if (!ok && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            // Be root inside a user namespace of our own, mapped to who we are outside.
            auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return done;
            };
            // setgroups must be denied before an unprivileged process may write gid_map. Each map
            // has one entry: id 0 inside is this uid or gid outside.
            ok = put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                 put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Making / recursively private first keeps the tmpfs mounted on /dev from propagating back
        // into the machine's mount tree.
        if (!ok || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(77);
        const std::string text = body();
        const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    // The parent closed its own write end just above; otherwise the read below would never see
    // EOF, which comes only once the child has exited.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any other status, a failed write from body included, still returns whatever text arrived.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    return text;
}

// Receives what the system log functions send to /dev/log (in a private /dev).
class FakeSystemLogger {
public:
    // Binds a datagram socket at /dev/log. In the private /dev, nothing else holds that name.
    FakeSystemLogger()
    {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(FFd);
            FFd = -1;
        }
        // A five-second receive timeout, so a message that never comes makes Receive return empty
        // instead of hanging the child.
        timeval tv {5, 0};
        if (FFd >= 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeSystemLogger()
    {
        if (FFd >= 0) ::close(FFd);
    }
    bool Ready() const { return FFd >= 0; }
    std::string Receive()
    {
        char buf[2048];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        // A timeout or an error gives an empty string.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int FFd = -1;
};

TEST(ReportEventLogTest, TextIsNeverTakenAsAFormat)
{
    // The text carries printf conversions, which would not come through literally if the text were
    // used as a format.
    const std::string text = "Monitor Directory \"/srv/%s%n%x\" Fail";
    const std::optional<std::string> got = InPrivateDev([&] {
        FakeSystemLogger logger;
        if (!logger.Ready()) return std::string("no logger");
        ReportEventLog("Tarnhold", text, EVENTLOG_ERROR_TYPE);
        std::string first = logger.Receive();
        ReportEventLog("Tarnhold", "note", EVENTLOG_INFORMATION_TYPE);
        // The child sends back its own pid and both messages, joined by newlines, for the parent
        // to split below.
        return std::to_string(::getpid()) + "\n" + first + "\n" + logger.Receive();
    });
    if (!got) GTEST_SKIP() << "no private mount namespace can be made here";
    const size_t a = got->find('\n');
    ASSERT_NE(a, std::string::npos) << *got;
    const size_t b = got->find('\n', a + 1);
    ASSERT_NE(b, std::string::npos) << *got;
    const std::string pid = got->substr(0, a);
    const std::string first = got->substr(a + 1, b - a - 1);
    const std::string second = got->substr(b + 1);
    EXPECT_EQ(first.rfind("<11>", 0), 0u) << first;  // user facility, error
    // The tag, the pid in brackets and then the text verbatim, % signs included.
    EXPECT_NE(first.find("Tarnhold[" + pid + "]: " + text), std::string::npos) << first;
    // Priority is facility times eight plus severity: user is 1 and information is 6, so 1*8+6 =
    // 14, just as the error above gave 1*8+3 = 11.
    EXPECT_EQ(second.rfind("<14>", 0), 0u) << second;
}

}  // namespace
