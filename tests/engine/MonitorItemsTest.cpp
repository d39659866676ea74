/*
 * Exercises the monitor item list and its items: how ProcessAll schedules passes, when a stuck
 * pass is released, how stop and destruction wait for one, and when the pending lists give their
 * memory back. Further tests cover watch-path lookup, the MonitorData.dat layout and loading,
 * refusal of unsafe item names, and the reversing list checked against a plain vector.
 * ProcessAllTest replaces the engine's clock with its own Tick and its pass factory with one that
 * records each pass start in Calls and returns a FakePass. An item's NotReversingEvent and
 * NotDirReversingEvent being reset is what marks its file or directory pass as still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <random>
#include <sys/stat.h>

#include "EngineFixture.h"
#include "foundation/SSRBase.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::I32;
using testsupport::LStr;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// One recorded pass start: the item's name, "1" for a directory pass or "0" for a file pass, and
// the index the pass starts from; the defaulted == lets whole vectors of calls be compared.
struct PassCall {
    std::string Item;
    std::string IsDirLog;
    int Begin;
    bool operator==(const PassCall&) const = default;
};

// Stands in for the engine's passes: a file pass takes its lines and ends as a monitoring pass
// does (setting the event); a directory pass leaves its event reset unless told to set it, and
// can be held until released.
class FakePass : public TThread {
public:
    // Hold may be null, and then the pass runs at once; SetDirEvent only matters for directory
    // passes.
    FakePass(TPassSettings Settings, TEvent* Hold, bool SetDirEvent)
        : FSettings(std::move(Settings)), FHold(Hold), FSetDirEvent(SetDirEvent) {}

protected:
    void Execute() override
    {
        TMonitorItem& mi = *FSettings.MonitorItem;
        // At most ten seconds, so a test that never releases the hold still ends.
        if (FHold) FHold->WaitFor(10000);
        const bool dir = FSettings.IsDirLog == "1";
        TPendingList& list = dir ? mi.TempLogDir() : mi.TempLogFile();
        // Goes down from BeginProcessIndex to 0, taking each line by index and deleting it by Id;
        // removing index i leaves every lower index where it was, so each later fetch still finds
        // its line. An index that fetches nothing deletes nothing.
        for (int i = FSettings.BeginProcessIndex; i >= 0; --i) {
            TPendingChange c;
            if (mi.CSGetTempLog(list, i, c)) mi.CSDeleteFromTempLog(list, c.Id);
        }
        // A file pass always sets its event, as a finished monitoring pass does; a directory pass
        // sets its own only when asked, so by default the item keeps looking busy with directory
        // lines until ProcessAll releases it.
        if (!dir)
            mi.NotReversingEvent().SetEvent();
        else if (FSetDirEvent)
            mi.NotDirReversingEvent().SetEvent();
    }

private:
    TPassSettings FSettings;
    TEvent* FHold;
    bool FSetDirEvent;
};

class ProcessAllTest : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override
    {
        // The clock reads Tick, so a test moves time by assigning to it.
        SetClock({nullptr, [this] { return Tick; }});
        SetPassFactory([this](const TPassSettings& s) {
            Calls.push_back({s.MonitorItem->WatchName(), s.IsDirLog, s.BeginProcessIndex});
            // True only when the pass got a config object of its own that is not g_Config yet has
            // the same SystemID, which shows the settings were copied for the pass.
            ConfigWasCopied = s.TarnholdConfig && s.TarnholdConfig.get() != g_Config &&
                              s.TarnholdConfig->SystemID() == g_Config->SystemID();
            return std::make_shared<FakePass>(s, Hold, SetDirEvent);
        });
    }

    // File lines are named f0, f1, … with action 2, directory lines d0, d1, … with action 0, all
    // under the item's watch path.
    static void AddLines(TMonitorItem* mi, int files, int dirs)
    {
        for (int i = 0; i < files; ++i) mi->CSAddTempLog({0, "2024-01-31 23:59:59", mi->WatchPath(), "f" + std::to_string(i), 2, "", true});
        for (int i = 0; i < dirs; ++i) mi->CSAddTempDirLog({0, "2024-01-31 23:59:59", mi->WatchPath(), "d" + std::to_string(i), 0, "", true});
    }

    // Timeout cases set stamps against this; 1000 is only a starting value.
    uint32_t Tick = 1000;
    std::vector<PassCall> Calls;
    bool ConfigWasCopied = false;
    // Null by default, so passes run straight through.
    TEvent* Hold = nullptr;
    bool SetDirEvent = false;
};

}  // namespace

TEST_F(ProcessAllTest, DirectoriesFirstThenFilesAndAtMostOnePassOfEachKind)
{
    TMonitorItem* a = AddItem("A", Dir / "a");
    TMonitorItem* b = AddItem("B", Dir / "b");
    AddLines(a, 2, 3);
    AddLines(b, 1, 0);
    Items->ProcessAll();
    // The start index is the last line's index, count minus one: A's 3 directory lines give 2, B's
    // single file line gives 0. A's directory pass and B's file pass are the one pass of each kind
    // in this call.
    EXPECT_EQ(Calls, (std::vector<PassCall>{{"A", "1", 2}, {"B", "0", 0}}));
    EXPECT_TRUE(ConfigWasCopied);
    EXPECT_TRUE(HasUserLine("(act)Process directory log - A, ProcessLogCount=3"));
    EXPECT_TRUE(HasUserLine("(act)Process file log - B, ProcessLogCount=1"));
    EXPECT_EQ(a->CSGetFileLogCount(), 2);  // A's files wait for a later call
    EXPECT_EQ(b->CSGetFileLogCount(), 0);

    // A's directory pass has not come back: every call now ends at A.
    a->StopPasses();
    Calls.clear();
    AddLines(b, 1, 0);
    // B's new file line gets no pass, because the call stops at A while A's directory event stays
    // reset.
    Items->ProcessAll();
    EXPECT_TRUE(Calls.empty());
    EXPECT_TRUE(HasUserLine("(act)Directory log is processing - A"));
}

TEST_F(ProcessAllTest, BusyFileItemEndsTheCallAndUnwatchedItemsAreSkipped)
{
    // Not watching (third argument false): its lines get no pass and it is never named in a log
    // line.
    TMonitorItem* off = AddItem("Off", Dir / "off", false);
    TMonitorItem* a = AddItem("A", Dir / "a");
    TMonitorItem* b = AddItem("B", Dir / "b");
    AddLines(off, 3, 3);
    // A looks busy with a file pass, so the call ends at A and B, though it has a line, gets no
    // pass.
    a->NotReversingEvent().ResetEvent();
    AddLines(b, 1, 0);
    Items->ProcessAll();
    EXPECT_TRUE(Calls.empty());
    EXPECT_TRUE(HasUserLine("(act)File log is processing - A"));
    EXPECT_FALSE(HasUserLineContaining("Off"));
}

TEST_F(ProcessAllTest, StuckFilePassIsReleasedAfterThirtySecondsAcrossTheWrap)
{
    // Released exactly when now minus stamp, in uint32 arithmetic, reaches 30000. Across the wrap,
    // 0xFFFFF000 + 30000 is 25904, and 25904 - 0xFFFFF000 modulo 2^32 is again 30000, so the third
    // and fourth cases behave as the first two.
    const struct {
        uint32_t stamp;
        uint32_t now;
        bool released;
    } cases[] = {
        {5000, 5000 + 29999, false},
        {5000, 5000 + 30000, true},
        {0xFFFFF000u, 0xFFFFF000u + 29999u, false},  // the tick count wrapped meanwhile
        {0xFFFFF000u, 0xFFFFF000u + 30000u, true},
    };
    TMonitorItem* a = AddItem("A", Dir / "a");
    MakeDirs(Dir / "a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        UserLines.clear();
        // Makes the file-pass marker at Dir/a/cSystemID; a release removes it, as the Exists check
        // below shows, so each case makes it afresh.
        ASSERT_EQ(a->State()->CSMakeMarker(false, {Dir / "a", cSystemID}), 0);
        a->NotReversingEvent().ResetEvent();
        a->LastFilePassTick = c.stamp;
        Tick = c.now;
        Items->ProcessAll();
        EXPECT_TRUE(HasUserLine("(act)File log is processing - A"));
        EXPECT_EQ(HasUserLine("(act)File log processing timeout - A"), c.released);
        EXPECT_EQ(a->NotReversingEvent().IsSet(), c.released);
        EXPECT_EQ(Exists(Dir / "a/" + cSystemID), !c.released);
    }
    // Released, the item is processed normally on the next call.
    AddLines(a, 1, 0);
    Items->ProcessAll();
    EXPECT_EQ(Calls, (std::vector<PassCall>{{"A", "0", 0}}));
}

TEST_F(ProcessAllTest, QuietItemDoesNotKeepALaterStuckOneFromRelease)
{
    // An item first in the list with no lines to handle; the stuck item after it must still be
    // released.
    AddItem("Quiet", Dir / "q");
    TMonitorItem* stuck = AddItem("Stuck", Dir / "s");
    stuck->NotReversingEvent().ResetEvent();
    // Already 40000 ticks old against Tick, past the 30000 limit.
    stuck->LastFilePassTick = 1000;
    Tick = 1000 + 40000;
    Items->ProcessAll();
    Items->ProcessAll();
    EXPECT_TRUE(HasUserLine("(act)File log processing timeout - Stuck"));
    EXPECT_TRUE(stuck->NotReversingEvent().IsSet());
}

TEST_F(ProcessAllTest, DirectoryPassIsReleasedOnlyAfterItsThreadEnded)
{
    TEvent hold;
    Hold = &hold;
    TMonitorItem* a = AddItem("A", Dir / "a");
    MakeDirs(Dir / "a");
    ASSERT_EQ(a->State()->CSMakeMarker(true, {Dir / "a", cSystemID}), 0);
    // The pass held by Hold is running when ProcessAll returns, and it keeps the directory event
    // reset.
    AddLines(a, 0, 1);
    Items->ProcessAll();
    ASSERT_EQ(Calls.size(), 1u);
    ASSERT_TRUE(a->DirPassRunning());

    // Far past thirty seconds, yet no release follows while the pass's thread is still running.
    Tick += 60000;
    Items->ProcessAll();
    EXPECT_TRUE(HasUserLine("(act)Directory log is processing - A"));
    EXPECT_FALSE(HasUserLine("(act)Directory log processing timeout - A"));

    hold.SetEvent();
    // Once released, FakePass deletes its line but leaves the event reset, so only the timeout
    // below can set it again.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !a->DirPassRunning(); }));
    Items->ProcessAll();
    // The tick is still 60000 past the start, so the next call releases the item at once, sets its
    // event and removes the marker.
    EXPECT_TRUE(HasUserLine("(act)Directory log processing timeout - A"));
    EXPECT_TRUE(a->NotDirReversingEvent().IsSet());
    EXPECT_FALSE(Exists(Dir / "a/" + cSystemID));
}

TEST_F(ProcessAllTest, StopWaitsForARunningDirectoryPass)
{
    TEvent hold;
    Hold = &hold;
    // This pass ends normally, setting its event when the hold lifts.
    SetDirEvent = true;
    TMonitorItem* a = AddItem("A", Dir / "a");
    AddLines(a, 0, 2);
    Items->ProcessAll();
    ASSERT_TRUE(a->DirPassRunning());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hold.SetEvent();
    });
    // Must block until the held pass ends: the releaser lifts the hold after about 20 ms, and a
    // directory count of 0 shows the pass removed both lines before StopMonitor returned.
    a->StopMonitor();
    releaser.join();
    EXPECT_FALSE(a->DirPassRunning());
    EXPECT_EQ(a->CSGetDirLogCount(), 0);
}

// A pass that does not end when told to: it goes on until released, then uses the item's lists.
class DeafPass : public TThread {
public:
    // Holds the item's state by shared_ptr, so the lists it writes to outlive a freed item.
    DeafPass(std::shared_ptr<TMonitorItemState> State, TEvent& Hold, std::atomic<int>& Done)
        : FState(std::move(State)), FHold(Hold), FDone(Done) {}

protected:
    void Execute() override
    {
        // Ignores any request to end and waits only on the hold.
        FHold.WaitFor(10000);
        FState->CSAddTempLog({0, "2024-01-31 23:59:59", "/late", "late", 2, "", true});
        FState->NotDirReversingEvent.SetEvent();
        ++FDone;
    }

private:
    std::shared_ptr<TMonitorItemState> FState;
    TEvent& FHold;
    std::atomic<int>& FDone;
};

TEST_F(ProcessAllTest, StopAndDestructionWaitAtMostASecondForAPassThatGoesOn)
{
    TEvent hold;
    std::atomic<int> done{0};
    SetPassFactory([&](const TPassSettings& s) { return std::make_shared<DeafPass>(s.MonitorItem->State(), hold, done); });
    // The same wait is checked once through StopMonitor and once through destroying the items with
    // Clear.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        TMonitorItem* a = AddItem("A", Dir / "a");
        AddLines(a, 0, 1);
        Items->ProcessAll();
        ASSERT_TRUE(a->DirPassRunning());
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy)
            Items->Clear();
        else
            a->StopMonitor();
        const auto waited = std::chrono::steady_clock::now() - t0;
        // Both stop and destruction wait roughly cStopWaitMs, between 50 ms under it and 500 ms
        // over, then give up on the pass with a log line.
        EXPECT_GE(waited, std::chrono::milliseconds(cStopWaitMs - 50));
        EXPECT_LT(waited, std::chrono::milliseconds(cStopWaitMs + 500));
        EXPECT_TRUE(HasUserLine("(act)The directory pass of A is still ending; it finishes on its own"));
        if (!destroy) {
            EXPECT_FALSE(a->DirPassRunning());
            // After a stop the item is freed too, while its pass is still alive.
            Items->Clear();
        }
        UserLines.clear();
    }
    // They end on their own copies of the lists, freed items or not, and are joined.
    hold.SetEvent();
    JoinLatePasses();
    // Both passes ran to the end after their items were gone; JoinLatePasses joins the threads
    // left behind.
    EXPECT_EQ(done, 2);
}

TEST_F(ProcessAllTest, PassLinesAreRemovedByIdentity)
{
    TMonitorItem* a = AddItem("A", Dir / "a");
    AddLines(a, 3, 0);
    TPendingChange middle;
    ASSERT_TRUE(a->CSGetTempLog(a->TempLogFile(), 1, middle));
    // Removes the line whose Id matches, here the middle one, f1.
    a->CSDeleteFromTempLog(a->TempLogFile(), middle.Id);
    a->CSDeleteFromTempLog(a->TempLogFile(), middle.Id);  // already gone: nothing else goes
    ASSERT_EQ(a->CSGetFileLogCount(), 2);
    EXPECT_EQ(a->TempLogFile()[0].Name, "f0");
    EXPECT_EQ(a->TempLogFile()[1].Name, "f2");
}

// The room a burst's lines took in the pending lists is given back once every item is idle, on a
// tick that has nothing else to do, and once per idle period.
TEST_F(ProcessAllTest, ABurstsListsGiveTheirRoomBackOnceEveryItemIsIdle)
{
    TMonitorItem* a = AddItem("A", Dir / "a");
    TMonitorItem* b = AddItem("B", Dir / "b");
    const std::shared_ptr<TMonitorItemState>& st = a->State();
    auto handleAll = [&] {
        // Deletes every line of both lists by the Ids they hold, as a finished pass would.
        for (TPendingList* list : {&a->TempLogFile(), &a->TempLogDir()}) {
            std::vector<uint64_t> ids;
            for (const TPendingChange& c : *list) ids.push_back(c.Id);
            st->CSDeleteFromTempLog(*list, ids);
        }
    };
    // A burst large enough for the file and directory lists to hold a lot of room.
    AddLines(a, 3000, 300);
    st->CSDefer(false, {0, "2024-01-31 23:59:59", a->WatchPath(), "f1", 2, "", true});
    st->CSReleaseDue(true);
    handleAll();
    // Records f1 as left by a pass; until it is forgotten the burst counts as not over.
    st->CSLeave(false, "f1", TEntryIdentity::Unknown());
    ASSERT_EQ(a->CSGetFileLogCount(), 0);
    ASSERT_GT(a->TempLogFile().capacity(), 0u);
    ASSERT_GT(st->Deferred[0].capacity(), 0u);

    // Another item's pass still runs.
    b->NotReversingEvent().ResetEvent();
    Items->ProcessAll();
    EXPECT_GT(a->TempLogFile().capacity(), 0u);
    b->NotReversingEvent().SetEvent();
    // What a pass left is kept for its echoes: the burst is not over until it is forgotten.
    Items->ProcessAll();
    EXPECT_GT(a->TempLogFile().capacity(), 0u);
    // Moves time past the span for which a left entry is kept.
    Tick += cForgetLeftMs;
    Items->ProcessAll();
    Items->ProcessAll();
    EXPECT_EQ(a->TempLogFile().capacity(), 0u);
    EXPECT_EQ(a->TempLogDir().capacity(), 0u);
    EXPECT_EQ(st->Deferred[0].capacity(), 0u);

    // The idle ticks after that one do nothing more.
    AddLines(a, 100, 0);
    handleAll();
    Items->ProcessAll();
    EXPECT_GT(a->TempLogFile().capacity(), 0u);
    // A tick with lines to handle starts a busy period; the idle tick after it gives back again.
    AddLines(a, 1, 0);
    Items->ProcessAll();
    // This is the first pass of the test; every earlier call found no lines. The busy tick keeps
    // the room, and the idle tick after it gives it back.
    EXPECT_EQ(Calls.size(), 1u);
    EXPECT_GT(a->TempLogFile().capacity(), 0u);
    Items->ProcessAll();
    EXPECT_EQ(a->TempLogFile().capacity(), 0u);
}

// A pass's reversing list is cleared when its marker comes back, and keeps its slots and buckets
// until the engine is idle.
TEST_F(ProcessAllTest, AClearedReversingListGivesItsRoomBackOnceIdle)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory back on purpose";
#endif
    TMonitorItem* a = AddItem("A", Dir / "a");
    // Bytes in use: allocated arena blocks plus mmapped ones, as mallinfo2 reports them.
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    for (int i = 0; i < 10000; ++i) a->CSAddReversingFile("pages/p" + std::to_string(i) + ".html");
    a->CSClearReversingFile();
    // Measured after the clear, so any drop below comes only from ProcessAll giving the cleared
    // list's room back.
    const size_t before = heap();
    Items->ProcessAll();
    // The drop must exceed the string objects alone for 10000 entries; the buckets and slots add
    // to it.
    EXPECT_GT(before, heap() + 10000 * sizeof(std::string));
    EXPECT_EQ(a->ReversingFile().IndexOf("pages/p1.html"), -1);
}

TEST(MonitorItemsFind, PathsCompareExactlyAtComponentBoundaries)
{
    EngineFixture f;
    // The trailing slash on "/srv/img/" does not keep it from matching "/srv/img/a" below.
    f.AddItem("web", "/srv/web");
    f.AddItem("img", "/srv/img/");
    struct {
        const char* path;
        const char* byPath;
        const char* bySubDir;
    } cases[] = {
        {"/srv/web", "web", "web"},       {"/srv/Web", nullptr, nullptr},     {"/srv/web/img", nullptr, "web"},
        {"/srv/website", nullptr, nullptr}, {"/x/srv/web/a", nullptr, nullptr}, {"/srv/img/a", nullptr, "img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TMonitorItem* p = f.Items->FindItemByWatchPath(c.path);
        TMonitorItem* s = f.Items->FindItemByWatchSubDir(c.path);
        EXPECT_EQ(p ? p->WatchName() : std::string(), c.byPath ? c.byPath : "");
        EXPECT_EQ(s ? s->WatchName() : std::string(), c.bySubDir ? c.bySubDir : "");
    }
}


TEST(MonitorDataFile, OneItemHasTheExactLayout)
{
    EngineFixture f;
    f.AddItem("web", "/srv/web");
    const std::string file = f.Dir / "MonitorData.dat";
    f.Items->SaveToFile(file);

    // Sections nest root, MonitorItemsRoot, MonitorItems, then one section per item; each section
    // is its name, its value count with name/value pairs, then its child count. Flags are written
    // as "Yes" and "No".
    const std::string expected = I32(0) +                           // root values
                                 LStr("") + I32(0) + I32(1) +             // root section: no values, one child
                                 LStr("MonitorItemsRoot") + I32(0) + I32(1) +
                                 LStr("MonitorItems") + I32(0) + I32(1) +
                                 LStr("MonitorItems-Item0") + I32(4) +
                                 LStr("WatchName") + LStr("web") +
                                 LStr("WatchPath") + LStr("/srv/web") +
                                 LStr("IsWatching") + LStr("Yes") +
                                 LStr("IsBackup") + LStr("No") +
                                 I32(0);  // the item has no children
    EXPECT_EQ(ReadFile(file), expected);
}

TEST(MonitorDataFile, RoundTripKeepsOrderAndLoadingReplacesTheList)
{
    EngineFixture f;
    f.AddItem("web", "/srv/web", true)->SetIsBackup(true);
    f.AddItem("網站", "/srv/網站", false);
    f.AddItem("api", "/srv/api", true);
    const std::string file = f.Dir / "MonitorData.dat";
    f.Items->SaveToFile(file);

    TMonitorItems loaded;
    // Loading replaces the list, so this extra item is gone and the count is 3.
    loaded.Add();  // an item already there goes
    loaded.LoadFromFile(file);
    ASSERT_EQ(loaded.Count(), 3);
    const struct {
        const char* name;
        const char* path;
        bool watching, backup;
    } expected[] = {{"web", "/srv/web", true, true}, {"網站", "/srv/網站", false, false}, {"api", "/srv/api", true, false}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded.Item(i)->WatchName(), expected[i].name);
        EXPECT_EQ(loaded.Item(i)->WatchPath(), expected[i].path);
        EXPECT_EQ(loaded.Item(i)->IsWatching(), expected[i].watching);
        EXPECT_EQ(loaded.Item(i)->IsBackup(), expected[i].backup);
    }
}

TEST(MonitorDataFile, ItemSectionsOfAnyNameLoadInFileOrder)
{
    TSSRFile file;
    // Section and value names are written in other cases and item sections under unrelated names;
    // loading must still find them, in file order.
    TSSRSection* items = file.Section()->AddSection("monitoritemsroot")->AddSection("MONITORITEMS");
    for (const char* name : {"zeta", "alpha"}) {
        TSSRSection* s = items->AddSection(std::string("Other-") + name);
        s->Values()->AddValue("watchname", std::string(name));
        s->Values()->AddValue("IsWatching", std::string("yes"));
    }
    testsupport::TempDir d;
    file.SaveToFile(d / "m.dat");
    TMonitorItems loaded;
    loaded.LoadFromFile(d / "m.dat");
    ASSERT_EQ(loaded.Count(), 2);
    EXPECT_EQ(loaded.Item(0)->WatchName(), "zeta");
    EXPECT_EQ(loaded.Item(1)->WatchName(), "alpha");
    EXPECT_TRUE(loaded.Item(0)->IsWatching());
    // Values absent from the file give an empty path and no backup.
    EXPECT_EQ(loaded.Item(0)->WatchPath(), "");
    EXPECT_FALSE(loaded.Item(0)->IsBackup());

    TSSRFile empty;
    empty.SaveToFile(d / "empty.dat");
    // A file without the sections yields an empty list, not the old one.
    loaded.LoadFromFile(d / "empty.dat");
    EXPECT_EQ(loaded.Count(), 0);
}

TEST(MonitorItemStart, UnsafeNamesAreRefusedWithALogLine)
{
    EngineFixture f;
    MakeDirs(f.Dir / "web");
    // Each name is refused with EInvalidOperation, neither monitor is left active, and a log line
    // explains why.
    for (const char* name : {"", "..", "a/b", "."}) {
        SCOPED_TRACE(name);
        TMonitorItem* mi = f.AddItem(name, f.Dir / "web");
        f.UserLines.clear();
        EXPECT_THROW(mi->StartMonitor(nullptr, nullptr), EInvalidOperation);
        EXPECT_FALSE(mi->FileMonitor().Active());
        EXPECT_FALSE(mi->DirMonitor().Active());
        EXPECT_TRUE(f.HasUserLineContaining("is not a single folder name"));
    }
    // The one folder of the backup root that is no item's.
    TMonitorItem* record = f.AddItem(".tarnhold-folders", f.Dir / "web");
    f.UserLines.clear();
    EXPECT_THROW(record->StartMonitor(nullptr, nullptr), EInvalidOperation);
    EXPECT_FALSE(record->FileMonitor().Active());
    EXPECT_TRUE(f.HasUserLineContaining("is the name of the backup's folder record"));
    TMonitorItem* ok = f.AddItem("web", f.Dir / "web");
    ok->StartMonitor(nullptr, nullptr);
    EXPECT_TRUE(ok->FileMonitor().Active());
    ok->StopMonitor();
}

// The reversing list against a plain vector, the obvious list it stands for: a slip in its head
// or its per-path links would skip or repeat an echo without a sound.
TEST(ReversingList, BehavesAsAPlainListUnderEveryOperation)
{
    std::mt19937 random(20261216);
    const std::vector<std::string> paths = {"/web/a", "/web/b", "/web/c", "/web/d", "/web/dir/a"};
    TReversingList list;
    std::vector<std::string> model;
    for (int step = 0; step < 6000; ++step) {
        // Spells of growing and of shrinking, so the head is given back on the way too.
        const unsigned pushShare = (step / 400) % 2 ? 250 : 650;
        const unsigned op = random() % 1000;
        if (op < pushShare) {
            // Runs of one path, as a pass enters a path more than once for one line.
            const std::string& p = paths[random() % paths.size()];
            for (unsigned n = 1 + random() % 2; n > 0; --n) {
                list.push_back(p);
                model.push_back(p);
            }
        } else if (op < 996) {
            // The list's pop_front is called even when the list is empty; only the model's erase
            // is guarded.
            list.pop_front();
            if (!model.empty()) model.erase(model.begin());
        } else if (op < 998) {
            // Assignment from a list with a repeated path, which the per-path links must rebuild.
            list = {"/web/b", "/web/a", "/web/b"};
            model = {"/web/b", "/web/a", "/web/b"};
        } else {
            list.clear();
            model.clear();
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        for (const std::string& p : paths) {
            const auto it = std::find(model.begin(), model.end(), p);
            // IndexOf gives the first occurrence's position, or -1 for a path not in the list,
            // checked for every path after every step.
            ASSERT_EQ(list.IndexOf(p), it == model.end() ? -1 : static_cast<int>(it - model.begin()))
                << "step " << step << ", " << p;
        }
        if (step % 50 == 0) {
            ASSERT_TRUE(list == model) << "step " << step;
        }
    }
    // Long enough for the head to be given back several times on the way.
    list.clear();
    // 1000 pushes followed by 999 pops leave only p999, now at index 0.
    for (int n = 0; n < 1000; ++n) list.push_back("/web/p" + std::to_string(n));
    for (int n = 0; n < 999; ++n) list.pop_front();
    EXPECT_EQ(list.IndexOf("/web/p999"), 0);
    EXPECT_EQ(list.IndexOf("/web/p998"), -1);
    EXPECT_TRUE(list == std::vector<std::string>{"/web/p999"});
}
