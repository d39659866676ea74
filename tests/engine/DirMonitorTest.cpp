// The directory watcher on real directories and real inotify.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/DirMonitor.h"
#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"
#include "support/TestSupport.h"

using testsupport::MakeDirs;
using testsupport::OpenDescriptors;
using testsupport::Rename;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

using Change = std::pair<TAction, std::string>;
using Changes = std::vector<Change>;

// The file watcher's filter reports file names, attributes and sizes, and kDirFilter reports only
// directory names; most tests run one watcher of each kind on the same tree, as the engine does.
const TFilter kFileFilter{nfFILE_NAME, nfATTRIBUTES, nfSIZE};
const TFilter kDirFilter{nfDIR_NAME};

// Turns a list of changes into "action-number:name " pairs, so a failing EXPECT_EQ prints both
// lists in order and side by side; for example a single added "a" becomes the numeric value of
// faADDED, a colon, "a" and a trailing space.
std::string Show(const Changes& changes)
{
    std::string s;
    for (const auto& [a, n] : changes) s += std::to_string(static_cast<int>(a)) + ":" + n + " ";
    return s;
}

// Append mode makes an existing file grow instead of being truncated, so the write counts as a
// change to the file and not as a new file; the temporary stream is closed at the end of the
// statement, so the text is on disk before the next step.
void Append(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// A watcher that writes down what it reports.
struct Recorder {
    // Both handlers capture this and reach Monitor and Seen through it, so a Recorder must stay
    // where it was built for as long as its monitor can report.
    TDirMonitor Monitor;
    Changes Seen;
    // Each error is kept with its message in arrival order; several tests read Errors[0] as the
    // first error reported.
    std::vector<std::pair<TDirMonitorError, std::string>> Errors;

    // Only sets the watcher up; it is started later with SetActive(true). The change handler also
    // checks that the sender passed in is this very monitor.
    Recorder(const std::string& dir, TFilter filter, bool subtree = true)
    {
        Monitor.SetDirectory(dir);
        Monitor.SetFilterNotification(filter);
        Monitor.SetWatchSubtree(subtree);
        Monitor.SetOnChange([this](TDirMonitor* sender, TAction a, const std::string& name) {
            EXPECT_EQ(sender, &Monitor);
            Seen.emplace_back(a, name);
        });
        Monitor.SetOnError([this](TDirMonitor*, TDirMonitorError kind, const std::string& message) {
            Errors.emplace_back(kind, message);
        });
    }
    // An exact match of action and name anywhere in Seen; a pair reported twice still counts as
    // one.
    bool Has(TAction a, const std::string& name) const
    {
        return std::find(Seen.begin(), Seen.end(), Change{a, name}) != Seen.end();
    }
    // True as soon as one error of the given kind was reported, whatever its message.
    bool HasError(TDirMonitorError kind) const
    {
        return std::any_of(Errors.begin(), Errors.end(), [&](const auto& e) { return e.first == kind; });
    }
};

// ---------------------------------------------------------------------------------------------
// What the engine's two watchers of a tree report for each kind of change.

struct Case {
    const char* Name;
    std::function<void(const TempDir& root, const TempDir& outside)> Setup;
    std::function<void(const TempDir& root, const TempDir& outside)> Act;
    // Expected in arrival order, unless Sorted is set, after the test's clean-up of end marks and
    // repeated writes.
    Changes Files;  // the file watcher: file names, attributes and sizes
    Changes Dirs;   // the directory watcher: directory names
    bool Subtree = true;
    // Handed to both watchers through SetFilterAction before they start.
    TActionFilter Actions = AllActions;
    bool IgnoreModified = false;  // whether a write comes before the new directory's watch is a race
    bool Sorted = false;          // the order of a directory listing
    bool AgeSetup = false;        // what a directory moved in brings along is not reported when old
};

// Each entry gives Name, Setup, Act, Files and Dirs, then the optional flags in declaration order:
// for example the trailing "true, AllActions, false, false, true" of MoveOutOfAndIntoTheTree sets
// Subtree, Actions, IgnoreModified, Sorted and AgeSetup in turn. A null Setup is skipped.
const std::vector<Case> kCases = {
    {"CreateAndWrite", nullptr, [](auto& r, auto&) { WriteFile(r / "a.txt", "hello"); },
     {{faADDED, "a.txt"}, {faMODIFIED, "a.txt"}}, {}},
    {"Chmod", [](auto& r, auto&) { WriteFile(r / "a.txt", "x"); },
     [](auto& r, auto&) { ASSERT_EQ(chmod((r / "a.txt").c_str(), 0600), 0); }, {{faMODIFIED, "a.txt"}}, {}},
    {"RenameInOneDirectory", [](auto& r, auto&) { WriteFile(r / "a.txt", "x"); },
     [](auto& r, auto&) { Rename(r / "a.txt", r / "b.txt"); },
     {{faRENAMED_OLD_NAME, "a.txt"}, {faRENAMED_NEW_NAME, "b.txt"}}, {}},
    {"MoveAcrossDirectories",
     [](auto& r, auto&) {
         // A file moved between two watched directories is expected as a removal and an addition
         // under the two paths, not as a pair of rename records.
         MakeDirs(r / "d1");
         MakeDirs(r / "d2");
         WriteFile(r / "d1/f", "x");
     },
     [](auto& r, auto&) { Rename(r / "d1/f", r / "d2/f"); }, {{faREMOVED, "d1/f"}, {faADDED, "d2/f"}}, {}},
    {"MoveOutOfAndIntoTheTree",
     [](auto& r, auto& o) {
         // The "outside" directory is not watched, so moves across the tree's edge have only one
         // side that the watchers see.
         WriteFile(r / "a.txt", "x");
         WriteFile(o / "in.txt", "y");
         MakeDirs(o / "dir/sub");
     },
     [](auto& r, auto& o) {
         // Moving out is expected as a removal and moving in as an addition; the moved-in "dir" is
         // reported only by the directory watcher, and its "sub" is not reported because AgeSetup
         // makes it look old.
         Rename(r / "a.txt", o / "a.txt");
         Rename(o / "in.txt", r / "in.txt");
         Rename(o / "dir", r / "dir");
     },
     {{faREMOVED, "a.txt"}, {faADDED, "in.txt"}}, {{faADDED, "dir"}}, true, AllActions, false, false, true},
    {"DirectoryMovedInIsWatchedAtOnce",
     [](auto&, auto& o) {
         // "old" exists before the move and is aged by AgeSetup, so it must not show up; only
         // "late", written after the move, is expected.
         MakeDirs(o / "dir");
         WriteFile(o / "dir/old", "x");
     },
     [](auto& r, auto& o) {
         Rename(o / "dir", r / "dir");
         // Whether this comes before the watch or after, it is reported; what came along is not.
         WriteFile(r / "dir/late", "z");
     },
     {{faADDED, "dir/late"}}, {{faADDED, "dir"}}, true, AllActions, true, false, true},
    {"MkdirDashPFollowedAtOnceByFiles", nullptr,
     [](auto& r, auto&) {
         // MakeDirs makes both levels at once and the files follow at once, before the watcher can
         // watch "a"; the files are expected to be found by scanning the new directories.
         MakeDirs(r / "a/b");
         WriteFile(r / "a/b/x", "x");
         WriteFile(r / "a/y", "y");
     },
     // The scan of the new "a" finds "b" and "y" in the file system's listing order.
     {{faADDED, "a/b/x"}, {faADDED, "a/y"}}, {{faADDED, "a"}, {faADDED, "a/b"}}, true, AllActions, true, true},
    {"RenameOfADirectoryFollowedByAChangeInside",
     [](auto& r, auto&) {
         // After the rename the existing watch on "deep" must report the append under the new path
         // "e/deep/f", not the old one.
         MakeDirs(r / "d/deep");
         WriteFile(r / "d/deep/f", "x");
     },
     [](auto& r, auto&) {
         Rename(r / "d", r / "e");
         Append(r / "e/deep/f", "more");
     },
     {{faMODIFIED, "e/deep/f"}}, {{faRENAMED_OLD_NAME, "d"}, {faRENAMED_NEW_NAME, "e"}}},
    {"RecursiveDelete",
     [](auto& r, auto&) {
         // A recursive delete is expected to report each file and directory as removed; Sorted is
         // set because the order follows the removal order of the tree.
         MakeDirs(r / "a/b");
         WriteFile(r / "a/b/f", "x");
         WriteFile(r / "a/g", "x");
     },
     [](auto& r, auto&) { testsupport::RemoveTree(r / "a"); }, {{faREMOVED, "a/b/f"}, {faREMOVED, "a/g"}},
     {{faREMOVED, "a/b"}, {faREMOVED, "a"}}, true, AllActions, false, true},
    {"RenameOverAnExistingFile",
     [](auto& r, auto&) {
         // Renaming onto an existing name is expected as the removal of the replaced file followed
         // by the rename pair.
         WriteFile(r / "index.html", "original");
         WriteFile(r / "index.tmp", "forged");
     },
     [](auto& r, auto&) { Rename(r / "index.tmp", r / "index.html"); },
     {{faREMOVED, "index.html"}, {faRENAMED_OLD_NAME, "index.tmp"}, {faRENAMED_NEW_NAME, "index.html"}}, {}},
    {"WatchSubtreeFalseIgnoresSubDirectories", [](auto& r, auto&) { MakeDirs(r / "sub"); },
     [](auto& r, auto&) {
         // With the subtree off, only "top.txt" in the root is reported; the file and the
         // directory made inside "sub" are not.
         WriteFile(r / "sub/new.txt", "x");
         MakeDirs(r / "sub/deeper");
         WriteFile(r / "top.txt", "x");
     },
     {{faADDED, "top.txt"}, {faMODIFIED, "top.txt"}}, {}, false},
    {"FilterActionWithoutModified", nullptr,
     [](auto& r, auto&) {
         // The filter leaves out faMODIFIED, so the append between creation and unlink must not be
         // reported.
         WriteFile(r / "a.txt", "x");
         Append(r / "a.txt", "y");
         ASSERT_EQ(unlink((r / "a.txt").c_str()), 0);
     },
     {{faADDED, "a.txt"}, {faREMOVED, "a.txt"}}, {}, true,
     TActionFilter{faADDED, faREMOVED, faRENAMED_OLD_NAME, faRENAMED_NEW_NAME}},
};

// Lets gtest print a Case by its name, since the struct holds std::function members it cannot
// print.
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class WatcherCases : public ::testing::TestWithParam<Case> {};

TEST_P(WatcherCases, ReportsTheChange)
{
    const Case& c = GetParam();
    TempDir root, outside;
    // The temporary directories exist before either watcher, so what Setup makes is never reported
    // as a change.
    if (c.Setup) c.Setup(root, outside);
    // What the set-up made must look old to a watcher that tells new contents by their stamps.
    const int64_t setupDone = platform::ChangeClockNs();
    // Waits until the change clock is past the set-up's end plus the allowed slack, so the stamps
    // of everything Setup made count as older than the watch.
    if (c.AgeSetup) {
        ASSERT_TRUE(WaitUntil([&] { return platform::ChangeClockNs() > setupDone + platform::kChangeStampSlackNs; }));
    }
    // Both watchers are built after the set-up and watch the same root with the same subtree
    // setting.
    Recorder files(root.Path(), kFileFilter, c.Subtree), dirs(root.Path(), kDirFilter, c.Subtree);
    files.Monitor.SetFilterAction(c.Actions);
    dirs.Monitor.SetFilterAction(c.Actions);
    files.Monitor.SetActive(true);
    dirs.Monitor.SetActive(true);

    // Act runs while both watchers are active; an ASSERT inside it only ends that lambda, not this
    // test.
    c.Act(root, outside);
    // Records of one watcher arrive in order: once the end marks are in, everything before is.
    WriteFile(root / "zz.end", "");
    // The directory watcher does not report files, so it needs its own end mark in the form of a
    // directory.
    MakeDirs(root / "zz.enddir");
    ASSERT_TRUE(WaitUntil([&] { return files.Has(faADDED, "zz.end") && dirs.Has(faADDED, "zz.enddir"); }))
        << Show(files.Seen) << "| " << Show(dirs.Seen);

    // Works on a copy and erases from the end mark onwards, which also drops anything reported
    // after it; for example {ADDED a.txt, MODIFIED a.txt, ADDED zz.end} becomes {ADDED a.txt,
    // MODIFIED a.txt}.
    auto tidy = [&](Changes seen, bool isFiles) {
        seen.erase(std::find(seen.begin(), seen.end(), Change{faADDED, isFiles ? "zz.end" : "zz.enddir"}), seen.end());
        // Only the file watcher's records are cleared of writes, and only for cases where a write
        // can come before or after the new watch.
        if (isFiles && c.IgnoreModified)
            seen.erase(std::remove_if(seen.begin(), seen.end(), [](const Change& x) { return x.first == faMODIFIED; }),
                       seen.end());
        // A run of writes may come as several records when reads split it.
        seen.erase(std::unique(seen.begin(), seen.end(),
                               [](const Change& x, const Change& y) { return x == y && x.first == faMODIFIED; }),
                   seen.end());
        // Sorting comes after std::unique, because unique only merges neighbouring duplicates in
        // arrival order.
        if (c.Sorted) std::sort(seen.begin(), seen.end());
        return seen;
    };
    // The expected lists are sorted the same way so that both sides compare as sets of records.
    Changes wantFiles = c.Files, wantDirs = c.Dirs;
    if (c.Sorted) {
        std::sort(wantFiles.begin(), wantFiles.end());
        std::sort(wantDirs.begin(), wantDirs.end());
    }
    EXPECT_EQ(Show(tidy(files.Seen, true)), Show(wantFiles));
    EXPECT_EQ(Show(tidy(dirs.Seen, false)), Show(wantDirs));
    EXPECT_TRUE(files.Errors.empty()) << files.Errors.front().second;
    EXPECT_TRUE(dirs.Errors.empty()) << dirs.Errors.front().second;
    // Both watchers are stopped before the temporary directories are removed at the end of the
    // scope.
    files.Monitor.SetActive(false);
    dirs.Monitor.SetActive(false);
}

// Each test is named after its Case's Name, so those names must be unique and usable as gtest
// names.
INSTANTIATE_TEST_SUITE_P(DirMonitor, WatcherCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Properties, the mask and the batch walk

TEST(DirMonitor, DefaultsAndNotificationMask)
{
    // A monitor that has never been started: the root directory, no subtree, only file names,
    // every action allowed and no handler.
    TDirMonitor m;
    EXPECT_EQ(m.Directory(), "/");
    EXPECT_FALSE(m.WatchSubtree());
    EXPECT_EQ(m.FilterNotification(), TFilter{nfFILE_NAME});
    EXPECT_EQ(m.FilterAction().Bits(), 31);
    EXPECT_FALSE(m.OnChange());
    EXPECT_FALSE(m.Active());
    // The mask stays zero until the watcher is started.
    EXPECT_EQ(m.FilterMask(), 0u);

    // NotificationMask is static and depends only on the filter; these exact values fix the
    // mapping from filter bits to the mask, so changing that mapping means changing them.
    EXPECT_EQ(TDirMonitor::NotificationMask(kFileFilter), 0x00Du);
    EXPECT_EQ(TDirMonitor::NotificationMask(kDirFilter), 0x002u);
    EXPECT_EQ(TDirMonitor::NotificationMask(TFilter{nfSECURITY}), 0x100u);
    EXPECT_EQ(TDirMonitor::NotificationMask(TFilter::FromBits(0xFF)), 0x17Fu);
}

// RecibirEvento is given a batch of raw code and name pairs directly, with no file system
// involved.
TEST(DirMonitor, BatchWalkMapsCodesAndSkipsFilteredAndEmptyRecords)
{
    TDirMonitor m;
    Changes seen;
    m.SetOnChange([&](TDirMonitor*, TAction a, const std::string& n) { seen.emplace_back(a, n); });
    m.SetFilterAction(TActionFilter{faADDED, faREMOVED, faRENAMED_OLD_NAME, faRENAMED_NEW_NAME});
    // As expected below, codes 1, 2, 4 and 5 map to added, removed, old name and new name; code 3
    // is dropped by the action filter; the unknown codes 0 and 9 come out as added; and the record
    // with an empty name is skipped.
    m.RecibirEvento({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {0, "zero"}, {9, "nine"}, {1, ""}});
    EXPECT_EQ(seen, (Changes{{faADDED, "a"},
                             {faREMOVED, "b"},
                             {faRENAMED_OLD_NAME, "d"},
                             {faRENAMED_NEW_NAME, "e"},
                             {faADDED, "zero"},
                             {faADDED, "nine"}}));
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST(DirMonitor, FailedStartsRaiseTheirMessageAndLeaveNothingOpen)
{
    // Covers four failing roots: a missing path, a regular file, a dangling link and an empty
    // string.
    TempDir root;
    WriteFile(root / "file", "x");
    ASSERT_EQ(symlink((root / "missing").c_str(), (root / "dangling").c_str()), 0);
    const int before = OpenDescriptors();

    // Each failure must raise EInvalidOperation with the same message, leave Active false and
    // leave no descriptor open.
    for (const std::string& dir : {root / "missing", root / "file", root / "dangling", std::string()}) {
        TDirMonitor m;
        m.SetDirectory(dir);
        try {
            m.SetActive(true);
            ADD_FAILURE() << dir << " started";
        } catch (const EInvalidOperation& e) {
            EXPECT_EQ(e.Message(), "No se ha encontrado el directorio");
        }
        EXPECT_FALSE(m.Active());
    }
    EXPECT_EQ(OpenDescriptors(), before);

    // The later steps fail when descriptors run out: one free descriptor opens the directory but
    // not the inotify instance, three leave no room to walk the tree.
    rlimit saved{};
    // The saved limit is restored after every step, so the rest of the process gets back all its
    // descriptors.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::vector<std::pair<int, std::string>> steps = {{1, "Error en \"CreateIoCompletionPort\""},
                                                            {2, "Error en \"CreateIoCompletionPort\""},
                                                            {3, "Error en \"ReadDirectoryChanges\""}};
    for (const auto& [free, message] : steps) {
        rlimit low = saved;
        // The soft limit is set to 64 above the descriptors already open, so the filling loop
        // below stops after at most about 64 opens.
        low.rlim_cur = static_cast<rlim_t>(before + 64);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> filler;
        // Opens /dev/null until open fails, which uses up every descriptor the lowered limit
        // allows; the loop then closes exactly "free" of them.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        for (int i = 0; i < free; ++i) {
            close(filler.back());
            filler.pop_back();
        }
        TDirMonitor m;
        m.SetDirectory(root.Path());
        // The exception is kept and looked at only after the descriptors are given back.
        std::exception_ptr raised;
        try {
            m.SetActive(true);
        } catch (...) {
            raised = std::current_exception();
        }
        // Active is read while descriptors are still scarce, before the cleanup can change
        // anything.
        const bool active = m.Active();
        // The filler descriptors are closed and the limit restored before any assertion, so a
        // failing step does not leave the rest of the suite without descriptors.
        for (int fd : filler) close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        // Looked at only now: the sanitizers need descriptors to inspect it.
        std::string text;
        try {
            // Rethrowing lets the message be read as an Exception; if nothing was raised, text
            // stays empty and fails to match the expected message.
            if (raised) std::rethrow_exception(raised);
        } catch (const Exception& e) {
            text = e.Message();
        }
        EXPECT_EQ(text, message) << free << " free";
        EXPECT_FALSE(active);
        EXPECT_EQ(OpenDescriptors(), before) << free << " free";
    }
}

TEST(DirMonitor, SettingActiveToItsValueDoesNothing)
{
    TempDir root;
    Recorder r(root.Path(), kFileFilter);
    // Stopping a watcher that was never started is accepted and changes nothing.
    r.Monitor.SetActive(false);
    EXPECT_FALSE(r.Monitor.Active());
    r.Monitor.SetActive(true);
    // Counted after the first start, so a second start that opened anything would show as a
    // difference.
    const int opened = OpenDescriptors();
    r.Monitor.SetActive(true);
    EXPECT_EQ(OpenDescriptors(), opened);
    WriteFile(root / "a", "");
    EXPECT_TRUE(WaitUntil([&] { return r.Has(faADDED, "a"); }));
    // A second worker would report "a" twice.
    EXPECT_EQ(r.Seen.size(), 1u);  // one worker, not two
    r.Monitor.SetActive(false);
    EXPECT_EQ(OpenDescriptors(), opened - 2);  // the inotify instance and its wake-up
}

// Tells when a worker has put its hand-over in the main-thread queue, without serving it.
class HandOverSpy {
public:
    // Replaces the main-thread wake handler, so a hand-over from the worker only sets a flag and
    // is not served; FQueued is atomic because the worker thread sets it.
    HandOverSpy()
    {
        MainThread::SetWakeHandler([this] { FQueued = true; });
    }
    // Restores the default handler, so hand-overs are served again once the spy goes out of scope.
    ~HandOverSpy() { MainThread::SetWakeHandler(nullptr); }
    // Polls every millisecond, up to 5000 times, or about five seconds; the exchange clears the
    // flag, so the next call waits for a new hand-over.
    bool WaitQueued()
    {
        for (int i = 0; i < 5000 && !FQueued; ++i) usleep(1000);
        return FQueued.exchange(false);
    }

private:
    std::atomic<bool> FQueued{false};
};

// Starts the watcher and leaves its first batch (the new file "first") in the main-thread queue,
// unserved: what comes next piles up in the worker and in the kernel's queue.
bool StartWithFirstBatchHeld(Recorder& r, HandOverSpy& spy, const TempDir& root)
{
    // The spy must already exist, or the wake-up would go to the normal handler and the batch
    // would be served; returns false if no hand-over shows within the spy's wait.
    r.Monitor.SetActive(true);
    WriteFile(root / "first", "");
    return spy.WaitQueued();
}

TEST(DirMonitor, StopWhileTheWorkerWaitsInTheHandOverReturnsPromptly)
{
    TempDir root;
    Recorder r(root.Path(), kFileFilter);
    HandOverSpy spy;
    r.Monitor.SetActive(true);
    WriteFile(root / "pending", "x");
    ASSERT_TRUE(spy.WaitQueued());

    // The stop has to finish well within half a second even though the worker is blocked in a
    // hand-over the main thread never serves.
    const auto t0 = std::chrono::steady_clock::now();
    r.Monitor.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(r.Monitor.Active());
    // The batch handed over before the stop is dropped.
    MainThread::CheckSynchronize();
    EXPECT_TRUE(r.Seen.empty()) << Show(r.Seen);
}

TEST(DirMonitor, RestartOnAnotherDirectoryDeliversNoOldNames)
{
    TempDir first, second;
    Recorder r(first.Path(), kFileFilter);
    {
        HandOverSpy spy;
        r.Monitor.SetActive(true);
        WriteFile(first / "old-name", "x");
        ASSERT_TRUE(spy.WaitQueued());
        // Stopped while the batch with "old-name" is still waiting in the main-thread queue.
        r.Monitor.SetActive(false);
    }
    r.Monitor.SetDirectory(second.Path());
    r.Monitor.SetActive(true);
    // Written to the old directory after the restart; it must not be reported, nor may the held
    // "old-name".
    WriteFile(first / "old-again", "x");
    WriteFile(second / "new-name", "x");
    ASSERT_TRUE(WaitUntil([&] { return r.Has(faADDED, "new-name"); }));
    for (const auto& [a, name] : r.Seen) EXPECT_EQ(name, "new-name");
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, StopOrFreeFromInsideOnChange)
{
    // Runs once stopping from inside the handler and once destroying the monitor from inside it.
    for (const bool free : {false, true}) {
        TempDir root;
        auto m = std::make_unique<TDirMonitor>();
        TDirMonitor* raw = m.get();
        int calls = 0;
        m->SetDirectory(root.Path());
        m->SetOnChange([&](TDirMonitor* sender, TAction, const std::string&) {
            ++calls;
            if (free)
                m.reset();
            else
                sender->SetActive(false);
        });
        m->SetActive(true);
        WriteFile(root / "a", "");
        WriteFile(root / "b", "");
        ASSERT_TRUE(WaitUntil([&] { return calls > 0; }));
        // Nothing more comes: not the rest of the batch, not a later one.
        WriteFile(root / "c", "");
        // A predicate that is never true turns WaitUntil into a wait of the given length, leaving
        // time for any further call to show.
        WaitUntil([] { return false; }, 100);
        EXPECT_EQ(calls, 1);
        if (!free) {
            EXPECT_FALSE(raw->Active());
            // And it starts again.
            raw->SetOnChange([&](TDirMonitor*, TAction, const std::string&) { ++calls; });
            raw->SetActive(true);
            WriteFile(root / "d", "");
            EXPECT_TRUE(WaitUntil([&] { return calls == 2; }));
            raw->SetActive(false);
        }
    }
}

TEST(DirMonitor, ThrowingHandlerIsReportedAndTheWatcherGoesOn)
{
    TempDir root;
    Recorder r(root.Path(), kFileFilter);
    // Replaces the Recorder's handler with one that still records, then throws for "bad".
    r.Monitor.SetOnChange([&](TDirMonitor*, TAction a, const std::string& name) {
        r.Seen.emplace_back(a, name);
        if (name == "bad") throw Exception("handler broke");
    });
    r.Monitor.SetActive(true);
    WriteFile(root / "bad", "");
    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deHandlerFailed); }));
    // The reported message must include the text of the handler's exception.
    EXPECT_NE(r.Errors[0].second.find("handler broke"), std::string::npos) << r.Errors[0].second;
    WriteFile(root / "good", "");
    EXPECT_TRUE(WaitUntil([&] { return r.Has(faADDED, "good"); }));
    r.Monitor.SetActive(false);
}

// ---------------------------------------------------------------------------------------------
// What used to silence a watcher

int MaxQueuedEvents()
{
    // Reads the kernel's limit on queued inotify events; if the file is missing or unreadable, n
    // stays 0 and the tests that use it skip.
    std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
    int n = 0;
    f >> n;
    return n;
}

// The worker keeps no more than one record for the main thread: a held batch lets the kernel's
// queue fill and overflow.
constexpr TDirMonitorLimits kOneRecordKept{4096, 64 * 1024, 1};

// Skipped above 200000 queued events, because the flood below grows with the kernel queue.
TEST(DirMonitor, OverflowIsReportedAndTheRescanFindsWhatWasLost)
{
    const int queue = MaxQueuedEvents();
    if (queue <= 0 || queue > 200000) GTEST_SKIP() << "max_queued_events is " << queue;
    TempDir root;
    WriteFile(root / "old.txt", "original");
    WriteFile(root / "gone.txt", "x");
    MakeDirs(root / "flood");
    Recorder r(root.Path(), kFileFilter);
    r.Monitor.SetLimits(kOneRecordKept);
    HandOverSpy spy;
    // While the main thread holds the first batch back, the kernel's queue fills and overflows.
    ASSERT_TRUE(StartWithFirstBatchHeld(r, spy, root));
    // 500 more creations than the kernel can queue make the overflow certain; for example a limit
    // of 16384 gives 16884 files.
    const int count = queue + 500;
    // open with O_CREAT and close at once makes an empty file without a write, so each flood file
    // should be reported only as added.
    for (int i = 0; i < count; ++i) close(open((root / ("flood/f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
    // The append and the unlink come after the flood, so their events are lost in the overflow and
    // only the rescan can find them.
    Append(root / "old.txt", " changed");
    ASSERT_EQ(unlink((root / "gone.txt").c_str()), 0);

    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deOverflow); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return r.Has(faMODIFIED, "old.txt") && r.Has(faREMOVED, "gone.txt"); }, 20000))
        << Show(Changes(r.Seen.end() - std::min<size_t>(r.Seen.size(), 20), r.Seen.end()));
    int added = 0;
    for (const auto& [a, name] : r.Seen)
        if (a == faADDED && name.rfind("flood/f", 0) == 0) ++added;
    // Each flood file must be reported as added once: one missing lowers the count and one
    // reported twice raises it.
    EXPECT_EQ(added, count);
    EXPECT_FALSE(r.Has(faMODIFIED, "flood/f0"));  // a new file is reported as new, not as changed too
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, ABurstLargerThanTheKernelQueueWhileTheMainThreadIsBusyLosesNothing)
{
    const int queue = MaxQueuedEvents();
    const int count = queue + 2000;
    // Skipped when the burst would reach the worker's own queue limit, since then that queue, not
    // the kernel's, would be the one to fill.
    if (queue <= 0 || static_cast<size_t>(count) >= TDirMonitorLimits{}.QueueLimit)
        GTEST_SKIP() << "max_queued_events is " << queue;
    TempDir root;
    MakeDirs(root / "burst");
    Recorder r(root.Path(), kFileFilter);
    HandOverSpy spy;
    ASSERT_TRUE(StartWithFirstBatchHeld(r, spy, root));
    // The main thread serves nothing meanwhile; the worker reads on into its own queue.
    for (int i = 0; i < count; ++i) close(open((root / ("burst/f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
    // Gives the worker time to read the kernel queue into its own queue while the first batch is
    // still held.
    usleep(200 * 1000);
    int added = 0;
    ASSERT_TRUE(WaitUntil([&] {
        added = static_cast<int>(std::count_if(r.Seen.begin(), r.Seen.end(), [](const Change& c) {
            return c.first == faADDED && c.second.rfind("burst/f", 0) == 0;
        }));
        // Also stops as soon as an overflow is reported, so a failure shows quickly instead of
        // after the full wait.
        return added == count || r.HasError(TDirMonitorError::deOverflow);
    }, 20000)) << added;
    EXPECT_FALSE(r.HasError(TDirMonitorError::deOverflow));
    EXPECT_EQ(added, count);
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, RemovedRootIsReported)
{
    TempDir base;
    MakeDirs(base / "root/sub");
    WriteFile(base / "root/sub/f", "x");
    Recorder r(base / "root", kFileFilter);
    r.Monitor.SetActive(true);
    // Removes the root and everything below it while the watcher is running.
    testsupport::RemoveTree(base / "root");
    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deRootGone); }));
    EXPECT_TRUE(r.Has(faREMOVED, "sub/f"));
    // Losing the root is reported as an error, but the watcher stays active.
    EXPECT_TRUE(r.Monitor.Active());
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, RemovedRootIsWatchedAgainOnceItExistsAgain)
{
    TempDir base;
    MakeDirs(base / "site/root");
    Recorder r(base / "site/root", kFileFilter);
    // Each step takes milliseconds; a loaded machine under the sanitizers may take seconds.
    constexpr int kWaitMs = 20000;
    r.Monitor.SetActive(true);
    // The parent goes too: the worker waits higher up.
    testsupport::RemoveTree(base / "site");
    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deRootGone); }, kWaitMs));
    // Watching is false while Active stays true: the watcher is started but has no watch on the
    // root while the root is gone.
    EXPECT_FALSE(r.Monitor.Watching());
    EXPECT_TRUE(r.Monitor.Active());

    MakeDirs(base / "site/root/sub");
    WriteFile(base / "site/root/sub/back", "x");
    // deResumed shows that the worker has found the root again and watches it.
    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deResumed); }, kWaitMs));
    EXPECT_TRUE(r.Monitor.Watching());
    // Later changes are reported, whether or not the first ones came before the watch.
    WriteFile(base / "site/root/later", "x");
    EXPECT_TRUE(WaitUntil([&] { return r.Has(faADDED, "sub/back") && r.Has(faADDED, "later"); }, kWaitMs))
        << Show(r.Seen);

    // And again, after a second removal.
    testsupport::RemoveTree(base / "site/root");
    ASSERT_TRUE(WaitUntil([&] {
        return std::count_if(r.Errors.begin(), r.Errors.end(),
                             [](const auto& e) { return e.first == TDirMonitorError::deRootGone; }) == 2;
    }, kWaitMs));
    MakeDirs(base / "site/root");
    // Waits on Watching and not on deResumed, because a deResumed from the first return is already
    // in Errors.
    ASSERT_TRUE(WaitUntil([&] { return r.Monitor.Watching(); }, kWaitMs));
    WriteFile(base / "site/root/third", "x");
    EXPECT_TRUE(WaitUntil([&] { return r.Has(faADDED, "third"); }, kWaitMs)) << Show(r.Seen);
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, RootGivenAsALinkIsWatchedWhereItLeadsAndLinksBelowAreNot)
{
    TempDir base, outside;
    MakeDirs(base / "srv/site/sub");
    ASSERT_EQ(symlink((base / "srv/site").c_str(), (base / "html").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (base / "srv/site/out").c_str()), 0);
    Recorder r(base / "html", kFileFilter);
    r.Monitor.SetActive(true);
    // Directory returns the path as given, while ResolvedDirectory returns where the link leads.
    EXPECT_EQ(r.Monitor.Directory(), base / "html");
    EXPECT_EQ(r.Monitor.ResolvedDirectory(), base / "srv/site");
    // "outside" can be reached through the "out" link inside the tree, but links below the root
    // are not followed, so "unseen" must not be reported.
    WriteFile(outside / "unseen", "x");
    WriteFile(base / "html/sub/page", "x");
    ASSERT_TRUE(WaitUntil([&] { return r.Has(faADDED, "sub/page"); })) << Show(r.Seen);
    for (const auto& [a, name] : r.Seen) EXPECT_EQ(name.find("unseen"), std::string::npos) << name;
    r.Monitor.SetActive(false);
}

// Voluntary context switches of every thread of this process but the calling one.
long OtherThreadsSwitches()
{
    // Adds up the voluntary_ctxt_switches line from the status of every task in /proc/self/task
    // except the caller; substr(24) skips the 24-character label.
    long total = 0;
    const std::string self = std::to_string(gettid());
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        // Skips "." and ".." as well as the calling thread's own entry.
        if (e->d_name[0] == '.' || e->d_name == self) continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    closedir(d);
    return total;
}

TEST(DirMonitor, IdleWatchersNeverWakeUp)
{
    TempDir root;
    MakeDirs(root / "sub");
    Recorder files(root.Path(), kFileFilter), dirs(root.Path(), kDirFilter);
    files.Monitor.SetActive(true);
    dirs.Monitor.SetActive(true);
    WriteFile(root / "sub/f", "x");
    ASSERT_TRUE(WaitUntil([&] { return files.Has(faADDED, "sub/f"); }));
    // Lets the last reports and hand-overs settle before the count starts.
    WaitUntil([] { return false; }, 100);
    const long before = OtherThreadsSwitches();
    // Any timer or polling in the workers that runs more often than every 2.2 seconds would show
    // up as a switch.
    usleep(2200 * 1000);
    EXPECT_EQ(OtherThreadsSwitches() - before, 0);
    files.Monitor.SetActive(false);
    dirs.Monitor.SetActive(false);
}

// Files named so that every record takes 32 bytes: a read can be made to end after any record.
std::string ShortName(int i)
{
    // For i from 0 to 899 this gives four characters, for example "n100".
    return "n" + std::to_string(100 + i);
}

TEST(DirMonitor, RenameSplitAcrossAFullBatchIsDeliveredAndTheWatcherGoesOn)
{
    constexpr size_t kLimit = 8;
    TempDir root;
    WriteFile(root / "old", "x");
    Recorder r(root.Path(), kFileFilter);
    // One read takes the additions and the moved-from half; the moved-to half is left for the next.
    r.Monitor.SetLimits({kLimit, 32 * (kLimit + 1)});
    HandOverSpy spy;
    ASSERT_TRUE(StartWithFirstBatchHeld(r, spy, root));
    // The first batch is held, so these eight additions, the rename and "after" pile up behind it
    // in the kernel's queue.
    for (size_t i = 0; i < kLimit; ++i) close(open((root / ShortName(static_cast<int>(i))).c_str(), O_CREAT | O_WRONLY, 0644));
    Rename(root / "old", root / "new");
    WriteFile(root / "after", "");

    ASSERT_TRUE(WaitUntil([&] { return r.Has(faADDED, "after"); }, 3000)) << Show(r.Seen);
    Changes expected{{faADDED, "first"}};
    for (size_t i = 0; i < kLimit; ++i) expected.emplace_back(faADDED, ShortName(static_cast<int>(i)));
    expected.insert(expected.end(), {{faRENAMED_OLD_NAME, "old"}, {faRENAMED_NEW_NAME, "new"}, {faADDED, "after"}});
    // The whole list must match exactly and in order: the held "first", the eight additions, the
    // two halves of the rename and then "after".
    EXPECT_EQ(r.Seen, expected) << Show(r.Seen);
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, OverflowDuringABurstReportsEachChangedFileOnce)
{
    const int queue = MaxQueuedEvents();
    if (queue <= 0 || queue > 200000) GTEST_SKIP() << "max_queued_events is " << queue;
    const int count = queue + 2000;
    TempDir root;
    MakeDirs(root / "pages");
    // The pages are made before the watcher starts, so only the appends below should be reported
    // for them.
    for (int i = 0; i < count; ++i) WriteFile(root / ("pages/p" + std::to_string(i)), "original");
    Recorder r(root.Path(), kFileFilter);
    r.Monitor.SetLimits(kOneRecordKept);
    HandOverSpy spy;
    ASSERT_TRUE(StartWithFirstBatchHeld(r, spy, root));
    // Every page defaced once while the worker is held: the queue overflows part way through.
    for (int i = 0; i < count; ++i) Append(root / ("pages/p" + std::to_string(i)), " defaced");
    // A short pause so that the appends are queued before the waiting starts.
    usleep(50 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deOverflow); }, 20000));
    std::vector<int> modified;
    int missing = 0, twice = 0;
    auto count_pages = [&] {
        modified.assign(count, 0);
        for (const auto& [a, name] : r.Seen)
            if (a == faMODIFIED && name.rfind("pages/p", 0) == 0) ++modified[std::stoi(name.substr(7))];
        missing = static_cast<int>(std::count(modified.begin(), modified.end(), 0));
        twice = static_cast<int>(std::count_if(modified.begin(), modified.end(), [](int m) { return m > 1; }));
    };
    // The rescan takes longer on a loaded machine or under the sanitizers: wait for it, then a
    // little more so that a second report of a page would show.
    WaitUntil([&] { count_pages(); return missing == 0; }, 60000);
    WaitUntil([&] { return false; }, 300);
    count_pages();
    EXPECT_EQ(missing, 0);
    // A page reported both from the queue before the overflow and by the rescan would be counted
    // twice.
    EXPECT_EQ(twice, 0);
    r.Monitor.SetActive(false);
}

TEST(DirMonitor, UnwatchableSubDirectoryIsReported)
{
    // The root user can read every directory, so the locked directory would not fail for root.
    if (testsupport::IsRoot()) GTEST_SKIP() << "root reads every directory";
    TempDir root;
    MakeDirs(root / "locked");
    // Mode 0 makes the sub-directory unreadable, so the watcher cannot watch it and must report
    // deWatchFailed with its path.
    ASSERT_EQ(chmod((root / "locked").c_str(), 0), 0);
    Recorder r(root.Path(), kFileFilter);
    r.Monitor.SetActive(true);
    EXPECT_TRUE(WaitUntil([&] { return r.HasError(TDirMonitorError::deWatchFailed); }));
    EXPECT_NE(r.Errors[0].second.find("/locked"), std::string::npos) << r.Errors[0].second;
    r.Monitor.SetActive(false);
}

}  // namespace
