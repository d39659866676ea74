// The translation from inotify records to (action, relative name) batches, over an in-memory tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <map>
#include <sys/inotify.h>
#include <vector>

#include "platform/Inotify.h"
#include "support/WatchActions.h"

using namespace platform;

namespace {

using namespace testsupport::actions;

// Most cases use kBoth; the two filter cases use kFileFilter or kDirFilter alone to check which
// records each filter drops.
constexpr uint32_t kFileFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE;
constexpr uint32_t kDirFilter = FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr uint32_t kBoth = kFileFilter | kDirFilter;

// A tree that the test edits by hand; watch descriptors are handed out per directory name.
class FakeHost : public TWatchHost {
public:
    // A nonzero Error makes Watch fail with that errno instead of handing out the listing, as the
    // ENOSPC directories of the problems test do.
    struct Dir {
        std::vector<TWatchEntry> Entries;
        int Error = 0;
    };
    // Keys are relative paths with "" for the root. Wds lets a path keep the same descriptor
    // across repeated Watch calls. Next starts at 1, so the root, watched first by Start, gets 1.
    // Unwatched logs each Unwatch in call order.
    std::map<std::string, Dir> Tree;
    std::map<std::string, int> Wds;
    std::vector<int> Unwatched;
    int Next = 1;

    // Entries ending in '/' are directories.
    void Add(const std::string& rel, std::initializer_list<std::string> names, int64_t ctime = 0)
    {
        // Tree[rel] creates the directory if absent or appends to an existing listing, as the
        // overflow test does to add s2 to "sub". For example, Add("a", {"b/", "f"}) lists b as a
        // directory and f as a file, both stamped ctime.
        Dir& d = Tree[rel];
        for (const std::string& n : names) {
            const bool isDir = !n.empty() && n.back() == '/';
            d.Entries.push_back({isDir ? n.substr(0, n.size() - 1) : n, isDir, ctime});
        }
    }
    // Wds.at throws for a path never watched, so a case may ask for a descriptor only after Start
    // or an earlier Send made the translator watch that path.
    int Wd(const std::string& rel) const { return Wds.at(rel); }

    // An unknown path fails with ENOENT, which the "vanished" directory and the start-failure test
    // rely on. A configured Error fails with that errno. Otherwise the listing is copied out and
    // the path's remembered descriptor is returned. The bool argument is ignored.
    int Watch(const std::string& rel, std::vector<TWatchEntry>& entries, bool, int& error) override
    {
        const auto it = Tree.find(rel);
        if (it == Tree.end()) {
            error = ENOENT;
            return -1;
        }
        if (it->second.Error) {
            error = it->second.Error;
            return -1;
        }
        entries = it->second.Entries;
        auto w = Wds.find(rel);
        if (w == Wds.end()) w = Wds.emplace(rel, Next++).first;
        return w->second;
    }
    // Only records the descriptor. Tree and Wds stay as they were.
    void Unwatch(int wd) override { Unwatched.push_back(wd); }

    // Change times of the tree's entries are told only when asked for.
    bool Times = false;
    // The path is split at its last slash: "sub/s" looks for s in Tree["sub"], and "a" looks for a
    // in Tree[""]. The call fails when Times is off, the directory is unknown or the name is not
    // listed.
    bool ChangeTime(const std::string& rel, int64_t& ns) override
    {
        if (!Times) return false;
        const size_t slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const auto it = Tree.find(dir);
        if (it == Tree.end()) return false;
        for (const TWatchEntry& e : it->second.Entries)
            if (e.Name == name) {
                ns = e.ChangeTimeNs;
                return true;
            }
        return false;
    }
    // Tree[dir] inserts an empty directory if absent. The pointer is into the vector, so a later
    // push_back to that listing may invalidate it.
    TWatchEntry* Entry(const std::string& dir, const std::string& name)
    {
        for (TWatchEntry& e : Tree[dir].Entries)
            if (e.Name == name) return &e;
        return nullptr;
    }
    // Erase-remove drops every entry with that name and does nothing if there is none.
    void Remove(const std::string& dir, const std::string& name)
    {
        auto& entries = Tree[dir].Entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const TWatchEntry& e) { return e.Name == name; }),
                      entries.end());
    }
};

// Cookie ties a MOVED_FROM to its MOVED_TO. It is left 0 for other records.
struct Ev {
    int Wd;
    uint32_t Mask;
    std::string Name;
    uint32_t Cookie = 0;
};

// Records are laid back to back as a read from an inotify descriptor returns them: the header,
// then len bytes of name.
std::vector<char> Bytes(const std::vector<Ev>& events)
{
    std::vector<char> out;
    for (const Ev& e : events) {
        // The kernel pads names with NULs to a multiple of the record header.
        const uint32_t len = e.Name.empty() ? 0 : static_cast<uint32_t>((e.Name.size() + 16) / 16 * 16);
        // (size + 16) / 16 * 16 always leaves at least one NUL: "a.txt" (5 bytes) gets len 16, and
        // a 16-byte name gets 32.
        inotify_event h{};
        h.wd = e.Wd;
        h.mask = e.Mask;
        h.cookie = e.Cookie;
        h.len = len;
        const size_t at = out.size();
        // resize zero-fills, so the bytes after the copied name are the NUL padding.
        out.resize(at + sizeof h + len, 0);
        std::memcpy(out.data() + at, &h, sizeof h);
        std::memcpy(out.data() + at + sizeof h, e.Name.data(), e.Name.size());
    }
    return out;
}

// T is declared after Host, so it is destroyed before the host it was built on.
struct Driver {
    FakeHost Host;
    std::unique_ptr<TInotifyTranslator> T;
    TNotifyBatch Out;

    static constexpr int64_t kSync = 1000'000000000;  // entries of the fake tree are stamped 0 unless told

    // The sync point is set before Start, so the first listings are already judged against it.
    void Start(uint32_t filter, bool subtree)
    {
        T = std::make_unique<TInotifyTranslator>(Host, filter, subtree);
        T->SetSyncPoint(kSync);
        int error = 0;
        ASSERT_TRUE(T->Start(error));
    }
    // Out accumulates across Sends in order. A MOVED_FROM still waiting for its partner yields
    // nothing until a later Send or FlushPendingMove.
    void Send(const std::vector<Ev>& events)
    {
        const auto b = Bytes(events);
        T->Feed(b.data(), b.size());
        for (auto& r : T->TakeBatch()) Out.push_back(r);
    }
    int Wd(const std::string& rel) const { return Host.Wd(rel); }
};

// Tree builds the fake tree before Start, and Run sends the records. Expected is compared exactly,
// in order, with everything gathered in Out.
struct Case {
    const char* Name;
    std::function<void(FakeHost&)> Tree;
    uint32_t Filter;
    bool Subtree;
    std::function<void(Driver&)> Run;
    TNotifyBatch Expected;
};

// OR'd into the mask of records whose subject is a directory.
const uint32_t D = IN_ISDIR;

const std::vector<Case> kCases = {
    {"create and writes, one modified per run", [](FakeHost& h) { h.Add("", {}); }, kBoth, true,
     [](Driver& d) {
         // Two MODIFY records in a row yield a single record after the create's one.
         d.Send({{d.Wd(""), IN_CREATE, "a.txt"}, {d.Wd(""), IN_MODIFY, "a.txt"}, {d.Wd(""), IN_MODIFY, "a.txt"}});
     },
     {{A, "a.txt"}, {M, "a.txt"}}},
    {"rename in one directory", [](FakeHost& h) { h.Add("", {"a.txt"}); }, kBoth, true,
     [](Driver& d) { d.Send({{d.Wd(""), IN_MOVED_FROM, "a.txt", 7}, {d.Wd(""), IN_MOVED_TO, "b.txt", 7}}); },
     {{O, "a.txt"}, {N, "b.txt"}}},
    {"rename over an existing name reports the replaced one first",
     [](FakeHost& h) { h.Add("", {"index.html", "index.tmp"}); }, kBoth, true,
     [](Driver& d) {
         // index.html already exists, so the expected output starts with a record for index.html
         // before the cookie-8 pair. Creating index.tmp again makes the second save give the same
         // three records.
         d.Send({{d.Wd(""), IN_MOVED_FROM, "index.tmp", 8}, {d.Wd(""), IN_MOVED_TO, "index.html", 8}});
         // The name set follows: a second save over it replaces it again.
         d.Send({{d.Wd(""), IN_CREATE, "index.tmp"},
                 {d.Wd(""), IN_MOVED_FROM, "index.tmp", 9},
                 {d.Wd(""), IN_MOVED_TO, "index.html", 9}});
     },
     {{R, "index.html"}, {O, "index.tmp"}, {N, "index.html"},
      {A, "index.tmp"}, {R, "index.html"}, {O, "index.tmp"}, {N, "index.html"}}},
    {"a rename split over two reads is still a pair", [](FakeHost& h) { h.Add("", {"a"}); }, kBoth, true,
     [](Driver& d) {
         // Only the MOVED_FROM has been read, so the translator must hold it. Cookie 3 in the next
         // read completes it with the same output as a one-read rename.
         d.Send({{d.Wd(""), IN_MOVED_FROM, "a", 3}});
         EXPECT_TRUE(d.T->HasPendingMove());
         d.Send({{d.Wd(""), IN_MOVED_TO, "b", 3}});
     },
     {{O, "a"}, {N, "b"}}},
    {"move across directories", [](FakeHost& h) { h.Add("", {"d1/", "d2/"}); h.Add("d1", {"f"}); h.Add("d2", {}); },
     kBoth, true, [](Driver& d) { d.Send({{d.Wd("d1"), IN_MOVED_FROM, "f", 4}, {d.Wd("d2"), IN_MOVED_TO, "f", 4}}); },
     {{R, "d1/f"}, {A, "d2/f"}}},
    {"move out of the tree, then in", [](FakeHost& h) { h.Add("", {"a"}); }, kBoth, true,
     [](Driver& d) { d.Send({{d.Wd(""), IN_MOVED_FROM, "a", 5}, {d.Wd(""), IN_MOVED_TO, "b", 6}}); },
     {{R, "a"}, {A, "b"}}},
    {"a new directory is watched and scanned at once",
     [](FakeHost& h) { h.Add("", {}); h.Add("a", {"b/"}); h.Add("a/b", {"x"}); }, kBoth, true,
     [](Driver& d) {
         // Creating "a" makes the translator watch and list a and then a/b during this Send, which
         // is why d.Wd("a") and d.Wd("a/b") are valid in the next one.
         d.Send({{d.Wd(""), IN_CREATE | D, "a"}});
         // Their own records come after the scan saw them: not reported twice.
         d.Send({{d.Wd("a"), IN_CREATE | D, "b"}, {d.Wd("a/b"), IN_CREATE, "x"}, {d.Wd("a/b"), IN_MODIFY, "x"}});
     },
     {{A, "a"}, {A, "a/b"}, {A, "a/b/x"}, {M, "a/b/x"}}},
    {"a directory moved in is learnt, of its contents only what changed since the last read is reported",
     [](FakeHost& h) {
         h.Add("", {});
         h.Add("in", {"old", "deep/"});
         h.Add("in/deep", {"older"});
         // old, deep and older keep stamp 0. "recent" sits exactly at kSync minus the slack and
         // put-there just after kSync. Only these two are expected, so a stamp equal to the
         // boundary counts as recent.
         h.Tree["in"].Entries.push_back({"recent", false, Driver::kSync - kChangeStampSlackNs});
         h.Tree["in/deep"].Entries.push_back({"put-there", false, Driver::kSync + 5});
     },
     kBoth, true,
     [](Driver& d) {
         // Cookie 11 has no MOVED_FROM partner, and the end check needs no pending move, so a lone
         // MOVED_TO is taken as an arrival.
         d.Send({{d.Wd(""), IN_MOVED_TO | D, "in", 11}});
         d.Send({{d.Wd("in"), IN_CREATE, "new"}, {d.Wd("in"), IN_DELETE, "old"}});
     },
     {{A, "in"}, {A, "in/deep/put-there"}, {A, "in/recent"}, {A, "in/new"}, {R, "in/old"}}},
    {"a renamed directory reports later changes under its new name",
     [](FakeHost& h) { h.Add("", {"d/"}); h.Add("d", {"f"}); }, kBoth, true,
     [](Driver& d) {
         // The descriptor is taken before the rename. The MOVE_SELF and MODIFY come on the same
         // descriptor, and "e/f" in the expected output shows later changes follow the new name.
         const int wd = d.Wd("d");
         d.Send({{d.Wd(""), IN_MOVED_FROM | D, "d", 12}, {d.Wd(""), IN_MOVED_TO | D, "e", 12}, {wd, IN_MOVE_SELF, ""},
                 {wd, IN_MODIFY, "f"}});
     },
     {{O, "d"}, {N, "e"}, {M, "e/f"}}},
    {"recursive delete, deepest first",
     [](FakeHost& h) { h.Add("", {"a/"}); h.Add("a", {"b/", "f"}); h.Add("a/b", {"g"}); }, kBoth, true,
     [](Driver& d) {
         // Records come children first, then DELETE_SELF and IGNORED, as the kernel orders a
         // recursive delete. Afterwards only the root watch remains and the root lists no names.
         const int a = d.Wd("a"), b = d.Wd("a/b");
         d.Send({{b, IN_DELETE, "g"}, {b, IN_DELETE_SELF, ""}, {b, IN_IGNORED, ""}, {a, IN_DELETE | D, "b"},
                 {a, IN_DELETE, "f"}, {a, IN_DELETE_SELF, ""}, {a, IN_IGNORED, ""}, {d.Wd(""), IN_DELETE | D, "a"}});
         EXPECT_EQ(d.T->WatchCount(), 1u);
         EXPECT_EQ(d.T->NameCount(), 0u);
     },
     {{R, "a/b/g"}, {R, "a/b"}, {R, "a/f"}, {R, "a"}}},
    {"the file filter: file names, attributes and sizes of files only", [](FakeHost& h) { h.Add("", {}); h.Add("d", {}); },
     kFileFilter, true,
     [](Driver& d) {
         // Under the file filter, the directory's create and ATTRIB and the file's ACCESS produce
         // nothing. The file's ATTRIB gives the record after its create.
         d.Send({{d.Wd(""), IN_CREATE | D, "d"}, {d.Wd(""), IN_CREATE, "f"}, {d.Wd(""), IN_ATTRIB, "f"},
                 {d.Wd(""), IN_ATTRIB | D, "d"}, {d.Wd(""), IN_ACCESS, "f"}});
     },
     {{A, "f"}, {M, "f"}}},
    {"the directory filter: directory names only", [](FakeHost& h) { h.Add("", {"f"}); h.Add("d", {}); }, kDirFilter,
     true,
     [](Driver& d) {
         // Under the directory filter, file creates, writes and even a paired file rename are
         // dropped.
         d.Send({{d.Wd(""), IN_CREATE | D, "d"}, {d.Wd(""), IN_CREATE, "g"}, {d.Wd(""), IN_MODIFY, "g"},
                 {d.Wd(""), IN_MOVED_FROM, "f", 2}, {d.Wd(""), IN_MOVED_TO, "h", 2}, {d.Wd(""), IN_DELETE | D, "d"}});
     },
     {{A, "d"}, {R, "d"}}},
    {"without the subtree a new directory is not watched", [](FakeHost& h) { h.Add("", {}); h.Add("d", {"x"}); },
     kBoth, false,
     [](Driver& d) {
         // The directory is still reported, but no watch is added beyond the root.
         d.Send({{d.Wd(""), IN_CREATE | D, "d"}});
         EXPECT_EQ(d.T->WatchCount(), 1u);
     },
     {{A, "d"}}},
    {"records of a watch given up are dropped", [](FakeHost& h) { h.Add("", {}); }, kBoth, true,
     [](Driver& d) { d.Send({{999, IN_CREATE, "ghost"}, {d.Wd(""), IN_CREATE, "real"}}); }, {{A, "real"}}},
};

// Lets gtest show a Case by its Name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class TranslatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(TranslatorCases, Translates)
{
    const Case& c = GetParam();
    Driver d;
    c.Tree(d.Host);
    d.Start(c.Filter, c.Subtree);
    c.Run(d);
    // No case may leave a move waiting once its records are sent.
    EXPECT_FALSE(d.T->HasPendingMove());
    EXPECT_EQ(d.Out, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Inotify, TranslatorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n;
                             // The cast avoids passing a negative char to isalnum. Each other
                             // character becomes '_', so "rename in one directory" becomes
                             // rename_in_one_directory.
                             for (const char* p = info.param.Name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(InotifyTranslator, MovedOutWaitsForThePairThenReportsRemovedAndDropsTheWatches)
{
    Driver d;
    d.Host.Add("", {"f", "d/"});
    d.Host.Add("d", {"sub/"});
    d.Host.Add("d/sub", {});
    d.Start(kBoth, true);
    const int wdD = d.Wd("d"), wdSub = d.Wd("d/sub");

    // Cookie 21 has no partner, so nothing is reported until FlushPendingMove ends the wait.
    // TakeBatch is then drained by hand because Send was not used.
    d.Send({{d.Wd(""), IN_MOVED_FROM, "f", 21}});
    EXPECT_TRUE(d.Out.empty());
    ASSERT_TRUE(d.T->HasPendingMove());
    d.T->FlushPendingMove();
    for (auto& r : d.T->TakeBatch()) d.Out.push_back(r);

    // A directory that leaves: its own move record ends the wait at once.
    d.Send({{d.Wd(""), IN_MOVED_FROM | D, "d", 22}, {wdD, IN_MOVE_SELF, ""}, {wdSub, IN_CREATE, "outside"}});
    // The MOVE_SELF on d's own descriptor settles d's pending move without a flush, and the CREATE
    // on wdSub produces nothing.
    EXPECT_EQ(d.Out, (TNotifyBatch{{R, "f"}, {R, "d"}}));
    // Sorted because the order of the Unwatch calls is not part of the check.
    std::sort(d.Host.Unwatched.begin(), d.Host.Unwatched.end());
    EXPECT_EQ(d.Host.Unwatched, (std::vector<int>{wdD, wdSub}));
    EXPECT_EQ(d.T->WatchCount(), 1u);
}

TEST(InotifyTranslator, OverflowRescansAndReportsTheDifference)
{
    Driver d;
    // Entries are stamped one nanosecond before sync minus the slack, just outside the window, so
    // untouched ones must not be reported. This sync point replaces the Driver's kSync.
    const int64_t sync = 5000'000000000;
    d.Host.Add("", {"keep", "old", "gone", "sub/"}, sync - kChangeStampSlackNs - 1);
    d.Host.Add("sub", {"s"}, sync - kChangeStampSlackNs - 1);
    d.Start(kFileFilter, true);
    d.T->SetSyncPoint(sync);

    // Before the overflow one file was created and reported; the rest was lost.
    d.Send({{d.Wd(""), IN_CREATE, "fresh"}});
    auto& root = d.Host.Tree[""].Entries;
    root.erase(std::remove_if(root.begin(), root.end(), [](const TWatchEntry& e) { return e.Name == "gone"; }),
               root.end());
    for (auto& e : root)
        if (e.Name == "old") e.ChangeTimeNs = sync + 1;
    root.push_back({"fresh", false, sync + 2});
    root.push_back({"new", false, sync + 3});
    d.Host.Add("sub", {"s2"}, sync + 4);

    // The kernel's overflow record carries descriptor -1 and no name.
    d.Send({{-1, IN_Q_OVERFLOW, ""}});
    // fresh appears once, from its own record, though the rescan sees it stamped after sync. keep
    // and s stay silent.
    EXPECT_EQ(d.Out, (TNotifyBatch{{A, "fresh"}, {R, "gone"}, {M, "old"}, {A, "sub/s2"}, {A, "new"}}));
    const auto problems = d.T->TakeProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Kind, TWatchProblem::pkOverflow);
    EXPECT_EQ(d.T->NameCount(), 7u);  // keep old fresh new sub s s2
}

// Records are read moments after their change, and the kernel's stamps lag its clock: a rescan
// must still not report again what was delivered, nor what the previous rescan reported.
TEST(InotifyTranslator, TwoOverflowsInARowAndARemovalDuringTheRescanReportEachChangeOnce)
{
    Driver d;
    d.Host.Times = true;
    // ms is one millisecond in nanoseconds, so each read clock is 100 ms after the previous one.
    const int64_t sync = 5000'000000000, ms = 1'000000;
    d.Host.Add("", {"a", "b", "c", "gone", "old", "sub/"}, sync - kChangeStampSlackNs - 1);
    d.Host.Add("sub", {"s"}, sync - kChangeStampSlackNs - 1);
    d.Start(kFileFilter, true);
    d.T->SetSyncPoint(sync);

    // a is written just before the read that delivers it.
    const int64_t read1 = sync + 100 * ms;
    // a's stamp lies past the sync point, so only the read clock tells the rescan that its record
    // was already delivered.
    d.Host.Entry("", "a")->ChangeTimeNs = read1 - 5 * ms;
    d.T->SetReadClock(read1);
    d.Send({{d.Wd(""), IN_MODIFY, "a"}});

    // Then records are lost: b is written, gone removed and old renamed to new; the records of
    // the removal and the rename are still queued behind the overflow, and come after the rescan.
    const int64_t read2 = sync + 200 * ms;
    d.Host.Entry("", "b")->ChangeTimeNs = read2 - 5 * ms;
    d.Host.Remove("", "gone");
    // The rename in place keeps old's stamp. Its real records arrive only after the rescan, in the
    // next Send.
    d.Host.Entry("", "old")->Name = "new";
    d.T->SetReadClock(read2);
    d.Send({{-1, IN_Q_OVERFLOW, ""}});
    d.Send({{d.Wd(""), IN_DELETE, "gone"}, {d.Wd(""), IN_MOVED_FROM, "old", 7}, {d.Wd(""), IN_MOVED_TO, "new", 7}});

    // A second overflow before the queue was ever empty again.
    const int64_t read3 = sync + 300 * ms;
    d.Host.Entry("", "c")->ChangeTimeNs = read3 - 5 * ms;
    // c and s change after read2, so only the second rescan can see them, and a and b must not
    // come back.
    d.Host.Entry("sub", "s")->ChangeTimeNs = read3 - 4 * ms;
    d.T->SetReadClock(read3);
    d.Send({{-1, IN_Q_OVERFLOW, ""}});

    // Counting by (action, name) ignores order. A count of 2 exposes a duplicate, and a missing
    // key exposes a lost change.
    std::map<std::pair<uint32_t, std::string>, int> seen;
    for (const TNotifyRecord& r : d.Out) ++seen[{r.Action, r.FileName}];
    const std::map<std::pair<uint32_t, std::string>, int> once{
        {{M, "a"}, 1}, {{M, "b"}, 1}, {{R, "gone"}, 1}, {{R, "old"}, 1}, {{A, "new"}, 1}, {{M, "c"}, 1}, {{M, "sub/s"}, 1}};
    EXPECT_EQ(seen, once);
}

TEST(InotifyTranslator, RemovedRootAndFailedWatchesBecomeProblems)
{
    Driver d;
    d.Host.Add("", {});
    d.Host.Add("d1", {});
    d.Host.Add("d2", {});
    // d1 and d2 fail alike, and one problem for d1 with Count 2 is expected, so equal failures are
    // merged. "vanished" is absent from Tree and fails with ENOENT.
    d.Host.Tree["d1"].Error = ENOSPC;
    d.Host.Tree["d2"].Error = ENOSPC;
    d.Start(kBoth, true);
    d.Send({{d.Wd(""), IN_CREATE | D, "d1"}, {d.Wd(""), IN_CREATE | D, "d2"}, {d.Wd(""), IN_CREATE | D, "vanished"}});
    EXPECT_EQ(d.Out, (TNotifyBatch{{A, "d1"}, {A, "d2"}, {A, "vanished"}}));
    auto problems = d.T->TakeProblems();
    ASSERT_EQ(problems.size(), 1u);  // a directory gone before its watch is no problem
    EXPECT_EQ(problems[0].Kind, TWatchProblem::pkWatchFailed);
    EXPECT_EQ(problems[0].Path, "d1");
    EXPECT_EQ(problems[0].Error, ENOSPC);
    EXPECT_EQ(problems[0].Count, 2);

    // The earlier TakeProblems emptied the list, so the root's removal is the only problem left.
    d.Send({{d.Wd(""), IN_DELETE_SELF, ""}, {d.Wd(""), IN_IGNORED, ""}});
    EXPECT_TRUE(d.T->RootGone());
    problems = d.T->TakeProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Kind, TWatchProblem::pkRootGone);
}

TEST(InotifyTranslator, StartFailsWhenTheRootCannotBeWatched)
{
    FakeHost host;
    // Nothing was added to the host, so watching the root fails with ENOENT.
    TInotifyTranslator t(host, kBoth, true);
    int error = 0;
    EXPECT_FALSE(t.Start(error));
    EXPECT_EQ(error, ENOENT);
}

TEST(InotifyTranslator, KernelMaskFollowsTheNotificationFilter)
{
    // The directory-name filter must ask for the name records, IN_DONT_FOLLOW and IN_ONLYDIR, but
    // none of the content records. Streaming bit names the failing one.
    const uint32_t names = InotifyMaskFor(FILE_NOTIFY_CHANGE_DIR_NAME);
    for (uint32_t bit : {IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO, IN_DONT_FOLLOW, IN_ONLYDIR})
        EXPECT_TRUE(names & bit) << bit;
    EXPECT_FALSE(names & (IN_MODIFY | IN_ATTRIB | IN_ACCESS));
    EXPECT_TRUE(InotifyMaskFor(FILE_NOTIFY_CHANGE_SIZE) & IN_MODIFY);
    EXPECT_TRUE(InotifyMaskFor(FILE_NOTIFY_CHANGE_ATTRIBUTES) & IN_ATTRIB);
    EXPECT_FALSE(InotifyMaskFor(FILE_NOTIFY_CHANGE_ATTRIBUTES) & IN_MODIFY);
}

}  // namespace
