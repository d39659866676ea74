// The translator over the kernel: a real tree and real inotify, with the moment between the
// notification of a new directory and the adding of its watch opened up for the test.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/Inotify.h"
#include "support/TestSupport.h"
#include "support/WatchActions.h"

using namespace platform;
using testsupport::MakeDirs;
using testsupport::OpenDescriptors;
using testsupport::Rename;
using testsupport::RemoveTree;
using testsupport::TempDir;

namespace {

using namespace testsupport::actions;
constexpr uint32_t kBoth = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

std::string LastName(const std::string& rel)
{
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The kernel host with a step run once, just before a directory of a given name is watched or the
// inode of a file of that name is read.
class HookedHost : public TInotifyWatch {
public:
    std::string Target;
    std::function<void()> Before;

    int Watch(const std::string& rel, std::vector<TWatchEntry>& entries, bool withTimes, int& error) override
    {
        Fire(LastName(rel));
        return TInotifyWatch::Watch(rel, entries, withTimes, error);
    }
    uint64_t InodeIn(int wd, const std::string& name, const std::string& rel) override
    {
        Fire(name);
        return TInotifyWatch::InodeIn(wd, name, rel);
    }
    bool EntryIn(int wd, const std::string& name, const std::string& rel, uint64_t& inode, int64_t& ns) override
    {
        Fire(name);
        return TInotifyWatch::EntryIn(wd, name, rel, inode, ns);
    }
    int WatchIn(int parentWd, const std::string& name, const std::string& rel, std::vector<TWatchEntry>& entries,
                bool withTimes, int& error, std::string& where) override
    {
        Fire(name);
        return TInotifyWatch::WatchIn(parentWd, name, rel, entries, withTimes, error, where);
    }

private:
    void Fire(const std::string& name)
    {
        if (!Before || name != Target) return;
        const std::function<void()> step = std::move(Before);
        Before = nullptr;
        step();
    }
};

void Touch(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

struct Kernel {
    HookedHost Host;
    std::unique_ptr<TInotifyTranslator> T;
    TNotifyBatch Out;

    void Start(const std::string& root, uint32_t filter)
    {
        std::string resolved;
        ASSERT_TRUE(TInotifyWatch::Resolve(root, resolved));
        ASSERT_TRUE(Host.OpenRoot(resolved));
        ASSERT_TRUE(Host.CreateInstance(filter));
        T = std::make_unique<TInotifyTranslator>(Host, filter, true);
        T->SetSyncPoint(ChangeClockNs());
        int error = 0;
        ASSERT_TRUE(T->Start(error)) << error;
        Host.ReleaseRoot();
    }
    // Reads until the queue has stayed empty for a moment.
    void Drain()
    {
        char buffer[64 * 1024];
        for (int idle = 0; idle < 3;) {
            if (Host.Wait(30) != TInotifyWatch::wrReadable) {
                T->FlushPendingMove();
                ++idle;
                continue;
            }
            idle = 0;
            T->SetReadClock(ChangeClockNs());
            for (long n; (n = Host.Read(buffer, sizeof buffer)) > 0;) T->Feed(buffer, static_cast<size_t>(n));
        }
        for (TNotifyRecord& r : T->TakeBatch()) Out.push_back(std::move(r));
    }
    // Reads what the kernel holds now, without waiting for more.
    void ReadNow()
    {
        char buffer[64 * 1024];
        T->SetReadClock(ChangeClockNs());
        while (Host.Wait(0) == TInotifyWatch::wrReadable)
            for (long n; (n = Host.Read(buffer, sizeof buffer)) > 0;) T->Feed(buffer, static_cast<size_t>(n));
    }
};

std::string Show(const TNotifyBatch& batch)
{
    std::string s;
    for (const TNotifyRecord& r : batch) s += "  " + std::to_string(r.Action) + " " + r.FileName + "\n";
    return s;
}

struct RaceCase {
    const char* Name;
    // Run between the notification of p/new and its watch; root is the tree's path.
    std::function<void(const std::string& root)> Race;
    // A file made in the new directory once everything before was read.
    const char* Later;
    TNotifyBatch Expected;
};

const RaceCase kRaces[] = {
    {"ParentRenamed",
     [](const std::string& root) {
         Rename(root + "/p", root + "/p2");
         Touch(root + "/p2/new/f1");
     },
     "p2/new/f2",
     {{A, "p/new"}, {A, "p2/new/f1"}, {O, "p"}, {N, "p2"}, {A, "p2/new/f2"}}},
    {"ParentRenamedAndItsNameTakenByAnotherWithTheSameChild",
     [](const std::string& root) {
         Rename(root + "/p", root + "/p2");
         MakeDirs(root + "/p/new");
         Touch(root + "/p2/new/f1");
     },
     "p2/new/f2",
     {{A, "p/new"}, {A, "p2/new/f1"}, {O, "p"}, {N, "p2"}, {A, "p"}, {A, "p/new"}, {A, "p2/new/f2"}}},
    {"NewDirectoryRenamed",
     [](const std::string& root) {
         Rename(root + "/p/new", root + "/p/new2");
         Touch(root + "/p/new2/f1");
     },
     "p/new2/f2",
     {{A, "p/new"}, {O, "p/new"}, {N, "p/new2"}, {A, "p/new2/f1"}, {A, "p/new2/f2"}}},
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.Name; }

class NewDirectoryRaces : public ::testing::TestWithParam<RaceCase> {};

TEST_P(NewDirectoryRaces, TheNewDirectoryIsWatchedWhereItIsNow)
{
    const RaceCase& c = GetParam();
    TempDir tree;
    MakeDirs(tree / "p");
    Kernel k;
    ASSERT_NO_FATAL_FAILURE(k.Start(tree.Path(), kBoth));
    k.Host.Target = "new";
    k.Host.Before = [&] { c.Race(tree.Path()); };

    MakeDirs(tree / "p/new");
    k.Drain();
    ASSERT_FALSE(k.Host.Before) << "the watch of the new directory was never asked for";
    Touch(tree / c.Later);
    k.Drain();
    EXPECT_EQ(k.Out, c.Expected) << "got:\n" << Show(k.Out);
}

INSTANTIATE_TEST_SUITE_P(Inotify, NewDirectoryRaces, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<RaceCase>& i) { return std::string(i.param.Name); });

void Append(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

void Link(const std::string& from, const std::string& to)
{
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// A second name of a page, written and gone before the watcher could tell whose name it was: the
// page's own name must be reported as modified.
struct UnseenCase {
    const char* Name;
    std::function<void(const std::string& root)> Make;  // the change that starts it
    const char* Target;                                 // what it leads the watcher to look at
    std::function<void(const std::string& root)> Race;  // run just before it looks
    TNotifyBatch Expected;
};

const UnseenCase kUnseen[] = {
    {"LinkWrittenAndRemovedBeforeItsInodeIsRead",
     [](const std::string& root) { Link(root + "/d/page.html", root + "/e/alias.html"); },
     "alias.html",
     [](const std::string& root) {
         Append(root + "/e/alias.html");
         ASSERT_EQ(::unlink((root + "/e/alias.html").c_str()), 0);
     },
     {{A, "e/alias.html"}, {M, "e/alias.html"}, {R, "e/alias.html"}, {M, "d/page.html"}}},
    {"LinkWrittenThroughAndRenamedOutOfTheTree",
     [](const std::string& root) { Link(root + "/d/page.html", root + "/e/alias.html"); },
     "alias.html",
     [](const std::string& root) {
         Append(root + "/e/alias.html");
         Rename(root + "/e/alias.html", root + "/../alias-away");
     },
     {{A, "e/alias.html"}, {M, "e/alias.html"}, {R, "e/alias.html"}, {M, "d/page.html"}}},
    {"LinkInAFolderRemovedBeforeItsWatch",
     [](const std::string& root) { MakeDirs(root + "/e/new"); },
     "new",
     [](const std::string& root) {
         Link(root + "/d/page.html", root + "/e/new/alias.html");
         Append(root + "/e/new/alias.html");
         ASSERT_EQ(::unlink((root + "/e/new/alias.html").c_str()), 0);
         ASSERT_EQ(::rmdir((root + "/e/new").c_str()), 0);
     },
     {{A, "e/new"}, {M, "d/page.html"}, {R, "e/new"}}},
    {"LinkWrittenInAFolderBeforeItsWatch",
     [](const std::string& root) { MakeDirs(root + "/e/new"); },
     "new",
     [](const std::string& root) {
         Link(root + "/d/page.html", root + "/e/new/alias.html");
         Append(root + "/e/new/alias.html");
     },
     {{A, "e/new"}, {A, "e/new/alias.html"}, {M, "d/page.html"}}},
    {"LinkStillThereWhenItsWriteIsRead",
     [](const std::string& root) { Link(root + "/d/page.html", root + "/e/alias.html"); },
     "alias.html",
     [](const std::string& root) { Append(root + "/e/alias.html"); },
     {{A, "e/alias.html"}, {M, "e/alias.html"}, {M, "d/page.html"}}},
};

void PrintTo(const UnseenCase& c, std::ostream* os) { *os << c.Name; }

class UnseenSecondNames : public ::testing::TestWithParam<UnseenCase> {};

TEST_P(UnseenSecondNames, TheFirstNameIsReportedAsModified)
{
    const UnseenCase& c = GetParam();
    TempDir top;
    const std::string root = top / "tree";
    MakeDirs(root + "/d");
    MakeDirs(root + "/e");
    testsupport::WriteFile(root + "/d/page.html", "<p>page</p>");
    testsupport::WriteFile(root + "/d/other.html", "<p>other</p>");
    // Older than the moment the watch starts by more than the kernel's stamps may lag.
    ::usleep(300 * 1000);
    Kernel k;
    ASSERT_NO_FATAL_FAILURE(k.Start(root, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                              FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES));
    k.Host.Target = c.Target;
    k.Host.Before = [&] { c.Race(root); };
    c.Make(root);
    k.Drain();
    ASSERT_FALSE(k.Host.Before) << "the watcher never looked";
    EXPECT_EQ(k.Out, c.Expected) << "got:\n" << Show(k.Out);
}

INSTANTIATE_TEST_SUITE_P(Inotify, UnseenSecondNames, ::testing::ValuesIn(kUnseen),
                         [](const ::testing::TestParamInfo<UnseenCase>& i) { return std::string(i.param.Name); });

// A page put back again and again, each time a new file renamed to its name as a restore does:
// what the watcher knows of files it saw grows with the tree, not with every file that ever stood
// there, and a second name made after all that is still found out when it is written through.
TEST(InotifyWatch, WhatIsKnownOfFilesGrowsWithTheTreeNotWithEveryRestore)
{
    constexpr int cRestores = 20000;
    TempDir top;
    const std::string root = top / "tree";
    MakeDirs(root + "/d");
    MakeDirs(root + "/e");
    testsupport::WriteFile(root + "/d/page.html", "<p>page</p>");
    ::usleep(300 * 1000);
    Kernel k;
    ASSERT_NO_FATAL_FAILURE(k.Start(root, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                              FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES));
    for (int i = 0; i < cRestores; ++i) {
        // As the watcher reads while the pass works: each new file is seen while it stands. The
        // page it replaces is kept outside the tree, as the quarantine keeps it, inode and all.
        testsupport::WriteFile(root + "/d/.page.tmp", "<p>page</p>");
        k.ReadNow();
        Rename(root + "/d/page.html", top / ("kept." + std::to_string(i)));
        Rename(root + "/d/.page.tmp", root + "/d/page.html");
        k.ReadNow();
        if (i % 500 == 499) k.T->TakeBatch();
    }
    k.Drain();
    EXPECT_LT(k.T->InodesCounted(), 5000u);

    k.Out.clear();
    Link(root + "/d/page.html", root + "/e/alias.html");
    k.Drain();
    Append(root + "/e/alias.html");
    k.Drain();
    EXPECT_NE(std::find(k.Out.begin(), k.Out.end(), TNotifyRecord{M, "d/page.html"}), k.Out.end()) << Show(k.Out);
}

TEST(InotifyWatch, AFolderThatGoesTakesItsDescriptorAndWithoutRoomTheWalkFromTheRootTakesOver)
{
    TempDir tree, away;
    for (int i = 0; i < 4; ++i) MakeDirs(tree / ("d" + std::to_string(i) + "/e"));
    Kernel k;
    ASSERT_NO_FATAL_FAILURE(k.Start(tree.Path(), kBoth));
    EXPECT_EQ(k.Host.KeptCount(), 8u);
    const int before = OpenDescriptors();

    RemoveTree(tree / "d0");                              // removed
    Rename(tree / "d1", away / "d1");                     // moved out of the tree
    ASSERT_EQ(::rmdir((tree / "d3/e").c_str()), 0);        // removed, then
    Rename(tree / "d2/e", tree / "d3/e");                 // its name taken by a folder that keeps its own
    k.Drain();
    EXPECT_EQ(k.Host.KeptCount(), 3u);
    EXPECT_EQ(OpenDescriptors(), before - 5);

    // Descriptors are kept only while three quarters of the table are free; deeper folders are
    // found from the root, and what is made in them is still reported.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>((OpenDescriptors() + 5) * 4 / 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    MakeDirs(tree / "n1/n2/n3/n4/n5/n6/n7/n8");
    k.Drain();
    Touch(tree / "n1/n2/n3/n4/n5/n6/n7/n8/f");
    k.Drain();
    const size_t kept = k.Host.KeptCount();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(kept, 3u + 8u);
    ASSERT_FALSE(k.Out.empty());
    EXPECT_EQ(k.Out.back(), (TNotifyRecord{A, "n1/n2/n3/n4/n5/n6/n7/n8/f"})) << Show(k.Out);
}

}  // namespace
