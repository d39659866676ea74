#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineFixture.h"
#include "ProtectionHarness.h"
#include "engine/ProcessTempLog.h"
#include "engine/ProtectedFileOps.h"
#include "engine/QuarantineSpace.h"
#include "platform/UniqueFd.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char* cStamp = "20240131235959123";
constexpr const char* cLineTime = "2024-01-31 10:00:00";

using TFiles = std::map<std::string, std::string>;
using TLines = std::vector<std::pair<std::string, int>>;

struct Rec {
    std::string AlterResource;
    std::string Action;
    std::string Status;
    std::string Desc;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r)
{
    return os << "{" << r.AlterResource << ", " << r.Action << ", " << r.Status << ", " << r.Desc << "}";
}

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// A protected directory with its backup and quarantine roots, and passes run on it directly
// (no watchers): what the pass does to the trees, the records and the lists.
class PassTest : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override
    {
        SetClock({[] { return EncodeDateTime(2024, 1, 31, 23, 59, 59, 123); }, nullptr});
        SetRetrySleeper([](int) {});
        Item = AddItem("web", "");
        UseRoots("site");
    }
    void TearDown() override { SetRetrySleeper({}); }

    // Fresh roots below Dir/Case: the protected tree, BackupPath and QuarantinePath.
    void UseRoots(const std::string& Case)
    {
        Web = Dir / (Case + "/web");
        Config->SetBackupPath(Dir / (Case + "/backup"));
        Config->SetQuarantinePath(Dir / (Case + "/quarantine"));
        BackupRoot = Dir / (Case + "/backup/web");
        QuarantineRoot = Dir / (Case + "/quarantine/web");
        MakeDirs(Web);
        MakeDirs(BackupRoot);
        Item->SetWatchPath(Web);
        std::lock_guard<TCriticalSection> g(Item->CS());
        Item->TempLogFile().clear();
        Item->TempLogDir().clear();
        Item->ReversingFile().clear();
        Item->ReversingDir().clear();
    }

    static void Put(const std::string& Root, const TFiles& Files)
    {
        for (const auto& [rel, content] : Files) {
            const std::string path = Root + "/" + rel;
            MakeDirs(path.substr(0, path.find_last_of('/')));
            WriteFile(path, content);
        }
    }

    void AddLine(bool Dir, const std::string& Name, int Action, const std::string& Addresses = "",
                 bool HasAddresses = true)
    {
        TPendingChange c{0, cLineTime, Web, Name, Action, Addresses, HasAddresses};
        if (Dir)
            Item->CSAddTempDirLog(c);
        else
            Item->CSAddTempLog(c);
    }
    void AddLines(bool Dir, const TLines& Lines)
    {
        for (const auto& [name, action] : Lines) AddLine(Dir, name, action);
    }

    // Starts the pass as ProcessAll does and waits for it.
    void RunPass(bool Dir, TProtectLevel Level, bool TerminateFirst = false, int Begin = -2)
    {
        TPassSettings s;
        s.IsDirLog = Dir ? "1" : "0";
        s.TarnholdConfig = std::shared_ptr<const TTarnholdConfig>(Config->Clone());
        s.ProtectLevel = Level;
        s.MonitorLog = Log.get();
        s.MonitorItem = Item;
        s.BeginProcessIndex = Begin != -2 ? Begin : (Dir ? Item->CSGetDirLogCount() : Item->CSGetFileLogCount()) - 1;
        PassEvent(Dir).ResetEvent();
        std::shared_ptr<TThread> pass = CreateProcessPass(s);
        ASSERT_TRUE(pass);
        if (TerminateFirst) pass->Terminate();
        pass->Start();
        pass->WaitFor();
    }
    TEvent& PassEvent(bool Dir) { return Dir ? Item->NotDirReversingEvent() : Item->NotReversingEvent(); }

    // The records written since Before, newest first.
    std::vector<Rec> NewRecords(int Before)
    {
        std::vector<Rec> out;
        for (const auto& r : Log->CopyRecords(0, Log->Count() - Before - 1))
            out.push_back({r.AlterResource, r.Action, r.ReverseStatus, r.Desc});
        return out;
    }
    std::vector<Rec> Expand(std::vector<Rec> Records)
    {
        for (Rec& r : Records) {
            for (std::string* s : {&r.AlterResource, &r.Desc}) {
                *s = Replace(*s, "{W}", Web);
                *s = Replace(*s, "{Q}", QuarantineRoot);
                *s = Replace(*s, "{S}", cStamp);
            }
        }
        return Records;
    }

    // Files (and links) of a tree; with Dirs also its directories, as "d". The marker is left out.
    static TFiles Contents(const std::string& Root, bool Dirs = false)
    {
        TFiles out;
        for (const auto& [rel, what] : SnapshotTree(Root)) {
            if (rel == cSystemID) continue;
            if (what == "d") {
                if (Dirs) out[rel] = "d";
            } else {
                out[rel] = what.rfind("f:", 0) == 0 ? what.substr(2) : what;
            }
        }
        return out;
    }

    std::string Marker() const { return Web + "/" + cSystemID; }

    TMonitorItem* Item = nullptr;
    std::string Web, BackupRoot, QuarantineRoot;
};

struct FileCase {
    const char* Name;
    TFiles Web;
    TFiles Backup;
    TLines Lines;  // oldest first
    TFiles WebAfter;
    std::vector<Rec> Records;  // newest first; {W} protected root, {Q} quarantine root, {S} stamp
    TFiles QuarantineAfter;
};

}  // namespace

TEST_F(PassTest, FilePassPutsEachChangeBackWhileProtecting)
{
    const std::string Q = "隔離檔名: {Q}/";
    const std::string N = "新名稱為: {W}/";
    const std::vector<FileCase> cases = {
        // What replaced a page is kept as a write is, and recorded as what it is: the page's content changed.
        {"added, backup present", {{"a.htm", "evil"}}, {{"a.htm", "good"}}, {{"a.htm", 0}},
         {{"a.htm", "good"}}, {{"{W}/a.htm", "2", "1", Q + "a.htm.{S}"}}, {{"a.htm.20240131235959123", "evil"}}},
        {"added, no backup", {{"new.php", "x"}}, {}, {{"new.php", 0}},
         {}, {{"{W}/new.php", "0", "1", Q + "new.php.{S}"}}, {{"new.php.20240131235959123", "x"}}},
        {"added, already gone", {}, {}, {{"gone.htm", 0}}, {}, {{"{W}/gone.htm", "0", "1", ""}}, {}},
        {"removed, backup present", {}, {{"sub/a.htm", "good"}}, {{"sub/a.htm", 1}},
         {{"sub/a.htm", "good"}}, {{"{W}/sub/a.htm", "1", "1", ""}}, {}},
        {"removed, no backup", {}, {}, {{"x.htm", 1}}, {}, {{"{W}/x.htm", "1", "1", ""}}, {}},
        {"modified, backup present", {{"a.htm", "evil"}}, {{"a.htm", "good"}}, {{"a.htm", 2}},
         {{"a.htm", "good"}}, {{"{W}/a.htm", "2", "1", Q + "a.htm.{S}"}}, {{"a.htm.20240131235959123", "evil"}}},
        // A file the backup lacks is an addition, whatever its notification said.
        {"modified, no backup", {{"a.htm", "evil"}}, {}, {{"a.htm", 2}},
         {}, {{"{W}/a.htm", "0", "1", Q + "a.htm.{S}"}}, {{"a.htm.20240131235959123", "evil"}}},
        {"renamed", {{"b.htm", "good"}}, {{"a.htm", "good"}}, {{"a.htm", 3}, {"b.htm", 4}},
         {{"a.htm", "good"}}, {{"{W}/a.htm", "4", "1", N + "b.htm"}}, {}},
        {"renamed then modified, in a sub-directory",
         {{"sub/b.htm", "evil"}}, {{"sub/a.htm", "good"}, {"a.htm", "top"}},
         {{"sub/a.htm", 3}, {"sub/b.htm", 4}, {"sub/b.htm", 2}},
         {{"sub/a.htm", "good"}},
         {{"{W}/sub/b.htm", "0", "1", Q + "sub/b.htm.{S}"}, {"{W}/sub/a.htm", "4", "1", N + "sub/b.htm"}},
         {{"sub/b.htm.20240131235959123", "evil"}}},
        {"renamed, new name gone, old name free", {}, {{"a.htm", "good"}}, {{"a.htm", 3}, {"b.htm", 4}},
         {{"a.htm", "good"}}, {{"{W}/a.htm", "4", "1", N + "b.htm"}}, {}},
        {"renamed, old name taken again", {{"a.htm", "other"}, {"b.htm", "good"}}, {{"a.htm", "good"}},
         {{"a.htm", 3}, {"b.htm", 4}}, {{"a.htm", "good"}}, {{"{W}/a.htm", "4", "1", N + "b.htm, " + Q + "a.htm.{S}"}},
         {{"a.htm.20240131235959123", "other"}}},
        {"renamed, nothing left to rename", {}, {}, {{"a.htm", 3}, {"b.htm", 4}},
         {}, {{"{W}/a.htm", "4", "1", N + "b.htm"}}, {}},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UseRoots("case" + std::to_string(n++));
        Put(Web, c.Web);
        Put(BackupRoot, c.Backup);
        AddLines(false, c.Lines);
        const int before = Log->Count();
        RunPass(false, plReverse);
        EXPECT_EQ(Contents(Web), c.WebAfter);
        EXPECT_EQ(NewRecords(before), Expand(c.Records));
        EXPECT_EQ(Contents(QuarantineRoot), c.QuarantineAfter);
        EXPECT_EQ(Item->CSGetFileLogCount(), 0);
        // The pass ends with the marker; its event waits for the change capture.
        EXPECT_TRUE(Exists(Marker()));
        EXPECT_FALSE(Item->NotReversingEvent().IsSet());
    }
}

TEST_F(PassTest, RestoredPathsAreEnteredForTheEchoBeforeTheyChange)
{
    Put(Web, {{"b.htm", "good"}, {"m.htm", "evil"}});
    Put(BackupRoot, {{"a.htm", "good"}, {"m.htm", "good"}});
    AddLines(false, {{"new.htm", 0}, {"a.htm", 3}, {"b.htm", 4}, {"m.htm", 2}});
    RunPass(false, plReverse);
    std::lock_guard<TCriticalSection> g(Item->CS());
    // m.htm leaves for the quarantine (a move, on one file system), and the backup's copy comes
    // in under the same name. new.htm was gone already: nothing was done there, nothing echoes.
    const std::string m = Web + "/m.htm";
    EXPECT_EQ(Item->ReversingFile(), (std::vector<std::string>{m, m, Web + "/b.htm", Web + "/a.htm"}));
}

// Lines that come while a file pass walks are taken by the same pass, newest first and recorded
// above the rest, unless a directory line came too (the directory pass goes first).
TEST_F(PassTest, LinesThatComeDuringAFilePassAreTakenByIt)
{
    struct Case {
        const char* Name;
        bool DirLineToo;
    };
    for (const Case& c : {Case{"a file line", false}, Case{"a file and a directory line", true}}) {
        SCOPED_TRACE(c.Name);
        UseRoots(c.DirLineToo ? "with-dir" : "files");
        Put(BackupRoot, {{"a.htm", "good a"}, {"b.htm", "good b"}, {"c.htm", "good c"}, {"d/x.htm", "x"}});
        Put(Web, {{"a.htm", "evil a"}, {"b.htm", "evil b"}, {"c.htm", "good c"}, {"d/x.htm", "x"}});
        AddLines(false, {{"a.htm", faMODIFIED}, {"b.htm", faMODIFIED}});
        // While the oldest line is handled, c.htm is defaced (and d removed).
        std::atomic<bool> came{false};
        SetDebugOutputSink([&](const std::string& Line) {
            if (!came && Line.rfind("(act)Process Log(", 0) == 0 && Line.find("|a.htm|") != std::string::npos) {
                came = true;
                WriteFile(Web + "/c.htm", "evil c");
                AddLine(false, "c.htm", faMODIFIED);
                if (c.DirLineToo) AddLine(true, "d", faREMOVED);
            }
        });
        const int before = Log->Count();
        RunPass(false, plReverse);
        SetDebugOutputSink(nullptr);
        ASSERT_TRUE(came);
        std::vector<Rec> records = {{"{W}/b.htm", "2", "1", "隔離檔名: {Q}/b.htm.{S}"},
                                    {"{W}/a.htm", "2", "1", "隔離檔名: {Q}/a.htm.{S}"}};
        if (c.DirLineToo) {
            EXPECT_EQ(ReadFile(Web + "/c.htm"), "evil c");
            EXPECT_EQ(Item->CSGetFileLogCount(), 1);
        } else {
            records.insert(records.begin(), {"{W}/c.htm", "2", "1", "隔離檔名: {Q}/c.htm.{S}"});
            EXPECT_EQ(ReadFile(Web + "/c.htm"), "good c");
            EXPECT_EQ(Item->CSGetFileLogCount(), 0);
        }
        EXPECT_EQ(NewRecords(before), Expand(records));
        EXPECT_EQ(ReadFile(Web + "/a.htm"), "good a");
        EXPECT_EQ(ReadFile(Web + "/b.htm"), "good b");
    }
}

// The same file quarantined twice within one millisecond (two lines of it in one pass, the
// clock standing still here): the second copy takes the next millisecond's name instead of
// replacing the first, which holds the defaced content.
// Two changes of one page in one pass: the first restore puts the backup's page back, and the
// second finds it so: the intruder's page is kept, the backup's is never put aside.
TEST_F(PassTest, ASecondQuarantineCopyNeverReplacesTheFirst)
{
    Put(BackupRoot, {{"a.htm", "good a"}});
    Put(Web, {{"a.htm", "evil a"}});
    AddLines(false, {{"a.htm", faMODIFIED}, {"a.htm", faMODIFIED}});
    RunPass(false, plReverse);
    // The older notification names what the one restore already undid and recorded.
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/a.htm", "2", "1", "隔離檔名: {Q}/a.htm.{S}"}}));
    EXPECT_EQ(Contents(QuarantineRoot), (TFiles{{"a.htm." + std::string(cStamp), "evil a"}}));
    EXPECT_EQ(ReadFile(Web + "/a.htm"), "good a");
}

TEST_F(PassTest, MonitoringRecordsEveryChangeAndTouchesNothing)
{
    Put(Web, {{"a.htm", "evil"}, {"b.htm", "x"}, {"new.php", "x"}});
    Put(BackupRoot, {{"a.htm", "good"}, {"gone.htm", "good"}, {"old.htm", "x"}});
    AddLines(false, {{"new.php", 0}, {"gone.htm", 1}, {"a.htm", 2}, {"old.htm", 3}, {"b.htm", 4}});
    const TFiles before = Contents(Web);
    RunPass(false, plLog);
    EXPECT_EQ(Contents(Web), before);
    EXPECT_FALSE(Exists(Dir / "site/quarantine"));
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/old.htm", "4", "0", "新名稱為: {W}/b.htm"},
                                     {"{W}/a.htm", "2", "0", ""},
                                     {"{W}/gone.htm", "1", "0", ""},
                                     {"{W}/new.php", "0", "0", ""}}));
    for (const auto& r : Log->CopyRecords(0, Log->Count() - 1)) {
        EXPECT_EQ(r.ProtectStatus, "1");
        EXPECT_EQ(r.IsDir, "0");
        EXPECT_EQ(r.Name, "web");
        EXPECT_EQ(r.Time, cLineTime);
    }
    {
        std::lock_guard<TCriticalSection> g(Item->CS());
        EXPECT_TRUE(Item->ReversingFile().empty());
    }
    EXPECT_EQ(Item->CSGetFileLogCount(), 0);
}

// The alert mail takes what the log holds: a mail between a change's capture and its record
// cleared the flag without it, so the record sets it again once it is there.
TEST_F(PassTest, ARecordOfAnAlertingChangeWaitsForTheNextMail)
{
    for (const bool alert : {true, false}) {
        SCOPED_TRACE(alert ? "not ignored" : "ignored");
        Put(Web, {{"a.htm", "x"}});
        TPendingChange c{0, cLineTime, Web, "a.htm", 2, "", true};
        c.Alert = alert;
        Item->CSAddTempLog(c);
        g_HasNewAlert = false;
        RunPass(false, plLog);
        EXPECT_EQ(Log->Count(), alert ? 1 : 2);
        EXPECT_EQ(g_HasNewAlert.load(), alert);
    }
}

TEST_F(PassTest, RecordsOfAPassStandAboveOlderOnesInLineOrder)
{
    Log->InsertLog(0, "older", "2024-01-01 00:00:00", "/elsewhere", "0", "2", "1", "0", "", "");
    AddLine(false, "a.htm", 2, "192.0.2.10, 198.51.100.7");
    AddLine(false, "b.htm", 1);
    AddLine(false, "c.htm", 1, "", false);  // queued by a directory pass: four fields
    RunPass(false, plLog);
    const auto records = Log->CopyRecords(0, Log->Count() - 1);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].AlterResource, Web + "/c.htm");
    EXPECT_EQ(records[0].SuspiciousIP, "");
    EXPECT_EQ(records[1].AlterResource, Web + "/b.htm");
    EXPECT_EQ(records[2].AlterResource, Web + "/a.htm");
    EXPECT_EQ(records[2].SuspiciousIP, "192.0.2.10, 198.51.100.7");
    EXPECT_EQ(records[3].Name, "older");
}

TEST_F(PassTest, RenameHalvesThatCannotBePairedNow)
{
    // Oldest first: a rename-new without its old half, a modification, then a rename-old whose
    // new half has not come yet.
    AddLine(false, "orphan.htm", 4);
    AddLine(false, "a.htm", 2);
    AddLine(false, "pending-old.htm", 3);
    RunPass(false, plLog);
    // The orphan is what it is, a new name, with a debugging line; the old half waits for its
    // partner.
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/a.htm", "2", "0", ""}, {"{W}/orphan.htm", "0", "0", ""}}));
    TPendingChange left;
    ASSERT_EQ(Item->CSGetFileLogCount(), 1);
    ASSERT_TRUE(Item->CSGetTempLog(Item->TempLogFile(), 0, left));
    EXPECT_EQ(left.Name, "pending-old.htm");
    const auto debug = DebugLines();
    EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                           [](const std::string& l) {
                               return l.rfind("(info)There is no old dir/file(TProcessFileTempLogThread) name:", 0) == 0 &&
                                      l.find("orphan.htm") != std::string::npos;
                           }),
              debug.end());

    // The next pass pairs it with its new half.
    AddLine(false, "pending-new.htm", 4);
    RunPass(false, plLog);
    EXPECT_EQ(NewRecords(2), Expand({{"{W}/pending-old.htm", "4", "0", "新名稱為: {W}/pending-new.htm"}}));
    EXPECT_EQ(Item->CSGetFileLogCount(), 0);
}

TEST_F(PassTest, EmptyPassRecreatesARemovedRootAndOnlyEnds)
{
    testsupport::RemoveTree(Web);
    RunPass(false, plLog, false, -1);
    EXPECT_TRUE(Exists(Web));
    EXPECT_EQ(Log->Count(), 0);
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    RunPass(false, plReverse, false, -1);
    EXPECT_TRUE(Exists(Marker()));
}

TEST_F(PassTest, StoppedPassLeavesItsLinesAndWritesNoMarker)
{
    Put(Web, {{"a.htm", "evil"}});
    AddLines(false, {{"a.htm", 2}, {"b.htm", 1}});
    RunPass(false, plReverse, true);
    EXPECT_EQ(Item->CSGetFileLogCount(), 2);
    EXPECT_EQ(Log->Count(), 0);
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
}

TEST_F(PassTest, AnEntryAtTheMarkersNameIsLookedAtAndAMarkerLeftStandingIsReplaced)
{
    // Someone's folder (or one left from an earlier run) at the name: no marker, the pass ends at
    // once, and the next pass looks at the folder as at any the backup lacks.
    MakeDirs(Marker() + "/stale");
    RunPass(false, plReverse, false, -1);
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    EXPECT_TRUE(Exists(Marker() + "/stale"));
    ASSERT_EQ(Item->CSGetDirLogCount(), 1);
    RunPass(true, plReverse);
    EXPECT_FALSE(Exists(Marker() + "/stale"));
    ASSERT_EQ(Log->Count(), 1);
    EXPECT_EQ(Log->CopyRecords(0, 0)[0].AlterResource, Marker());

    // A marker of an earlier pass that never came back goes before the next one is made.
    struct stat first {}, st {};
    ASSERT_EQ(lstat(Marker().c_str(), &first), 0);
    ASSERT_TRUE(S_ISDIR(first.st_mode));
    RunPass(true, plReverse, false, -1);
    ASSERT_EQ(lstat(Marker().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(Item->NotDirReversingEvent().IsSet());
    EXPECT_TRUE(Item->State()->CSIsOwnMarker(st));
}

struct DirCase {
    const char* Name;
    TFiles Web;     // "d" makes a directory
    TFiles Backup;
    TLines Lines;
    TFiles WebAfter;  // directories as "d"
    std::vector<Rec> Records;
    std::vector<std::string> Queued;  // names of the file lines queued for the file pass
    // Folders the check after the pass looks at again: one renamed back to a name the backup
    // lacks is not the backup's either.
    std::vector<std::string> LooksAfter = {};
};

TEST_F(PassTest, DirectoryPassRestoresTheSkeletonAndQueuesTheFiles)
{
    const std::string N = "新名稱為: {W}/";
    const TFiles docs = {{"docs/a.htm", "a"}, {"docs/img/b.gif", "b"}};
    const std::vector<DirCase> cases = {
        // Its files are kept in the quarantine tree before it goes; what is gone already needs nothing.
        {"new directory, no backup", {{"new/deep/x.php", "x"}}, {}, {{"new", 0}, {"new/deep", 0}},
         {}, {{"{W}/new/deep", "0", "1", "隔離檔名: {Q}/new/deep.{S}"}, {"{W}/new", "0", "1", ""}}, {}},
        {"new directory removed again", {}, {}, {{"gone", 0}}, {}, {{"{W}/gone", "0", "1", ""}}, {}},
        {"removed directory with backup", {}, docs, {{"docs", 1}},
         {{"docs", "d"}, {"docs/img", "d"}}, {{"{W}/docs", "1", "1", ""}}, {"docs/a.htm", "docs/img/b.gif"}},
        {"removed directory without backup", {}, {}, {{"docs", 1}}, {}, {{"{W}/docs", "1", "1", ""}}, {}},
        {"added directory that the backup has", {{"docs", "d"}}, docs, {{"docs", 0}},
         {{"docs", "d"}, {"docs/img", "d"}}, {{"{W}/docs", "0", "1", ""}}, {"docs/a.htm", "docs/img/b.gif"}},
        // Renamed back with its files, which the file pass then compares with the backup.
        {"renamed backed-up directory", {{"docs2/a.htm", "evil"}, {"docs2/img", "d"}}, docs,
         {{"docs", 3}, {"docs2", 4}}, {{"docs", "d"}, {"docs/a.htm", "evil"}, {"docs/img", "d"}},
         {{"{W}/docs", "4", "1", N + "docs2"}}, {"docs/a.htm", "docs/img/b.gif"}},
        {"renamed directory the backup lacks", {{"y/f.txt", "f"}}, {}, {{"x", 3}, {"y", 4}},
         {{"x", "d"}, {"x/f.txt", "f"}}, {{"{W}/x", "4", "1", N + "y"}}, {}, {"x"}},
        {"renamed back over a directory that took the old name", {{"x/other", "o"}, {"y/f.txt", "f"}}, {},
         {{"x", 3}, {"y", 4}}, {{"x", "d"}, {"x/f.txt", "f"}}, {{"{W}/x", "4", "1", N + "y, 隔離檔名: {Q}/x.{S}"}}, {}, {"x"}},
    };
    int n = 0;
    for (const DirCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UseRoots("dcase" + std::to_string(n++));
        for (const auto& [rel, content] : c.Web) {
            if (content == "d")
                MakeDirs(Web + "/" + rel);
            else
                Put(Web, {{rel, content}});
        }
        Put(BackupRoot, c.Backup);
        AddLines(true, c.Lines);
        const int before = Log->Count();
        UserLines.clear();
        RunPass(true, plReverse);
        EXPECT_EQ(Contents(Web, true), c.WebAfter);
        EXPECT_EQ(NewRecords(before), Expand(c.Records));
        std::vector<std::string> looks;
        for (const TPendingChange& l : Item->TempLogDir()) {
            EXPECT_EQ(l.Origin, TLineOrigin::Look);
            looks.push_back(l.Name);
        }
        EXPECT_EQ(looks, c.LooksAfter);
        std::vector<std::string> queued;
        for (int i = 0; i < Item->CSGetFileLogCount(); ++i) {
            TPendingChange q;
            ASSERT_TRUE(Item->CSGetTempLog(Item->TempLogFile(), i, q));
            EXPECT_EQ(q.Action, faREMOVED);
            EXPECT_EQ(q.Directory, Web);
            EXPECT_FALSE(q.HasAddresses);
            queued.push_back(q.Name);
            EXPECT_TRUE(HasUserLine("(dirfile)" + q.Line()));
        }
        EXPECT_EQ(queued, c.Queued);
        struct stat st {};
        EXPECT_TRUE(lstat(Marker().c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_FALSE(Item->NotDirReversingEvent().IsSet());
    }
}

TEST_F(PassTest, FilePassCopiesBackWhatTheDirectoryPassQueued)
{
    Put(BackupRoot, {{"docs/a.htm", "a"}, {"docs/img/b.gif", "b"}});
    AddLine(true, "docs", 1);
    RunPass(true, plReverse);
    {
        std::lock_guard<TCriticalSection> g(Item->CS());
        EXPECT_EQ(Item->ReversingDir(), (std::vector<std::string>{Web + "/docs", Web + "/docs/img"}));
    }
    RunPass(false, plReverse);
    EXPECT_EQ(Contents(Web), (TFiles{{"docs/a.htm", "a"}, {"docs/img/b.gif", "b"}}));
    // The folder's record tells of its files: they were put back with it, not changed by anyone.
    ASSERT_EQ(Log->Count(), 1);
    EXPECT_EQ(Log->CopyRecords(0, 0).at(0).IsDir, "1");
}

TEST_F(PassTest, DirectoryPassWhileMonitoringOnlyRecords)
{
    MakeDirs(Web + "/new");
    Put(BackupRoot, {{"docs/a.htm", "a"}});
    AddLines(true, {{"new", 0}, {"docs", 1}, {"x", 3}, {"y", 4}});
    RunPass(true, plLog);
    EXPECT_EQ(Contents(Web, true), (TFiles{{"new", "d"}}));
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/x", "4", "0", "新名稱為: {W}/y"},
                                     {"{W}/docs", "1", "0", ""},
                                     {"{W}/new", "0", "0", ""}}));
    EXPECT_EQ(Item->CSGetFileLogCount(), 0);
    EXPECT_TRUE(Item->NotDirReversingEvent().IsSet());
    EXPECT_FALSE(Exists(Marker()));
}

TEST_F(PassTest, NothingIsFollowedOutOfTheTrees)
{
    const std::string outside = Dir / "outside";
    Put(outside, {{"secret.txt", "secret"}, {"a.htm", "outside"}});
    Put(BackupRoot, {{"sub/a.htm", "good"}});
    // A link planted in the tree, pointing at a file outside it.
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (Web + "/evil.htm").c_str()), 0);
    // A directory of a changed file swapped for a link between the notification and the pass.
    ASSERT_EQ(symlink(outside.c_str(), (Web + "/sub").c_str()), 0);
    // A FIFO must not hang the pass.
    ASSERT_EQ(mkfifo((Web + "/pipe").c_str(), 0600), 0);
    AddLines(false, {{"evil.htm", 0}, {"sub/a.htm", 2}, {"pipe", 0}});
    RunPass(false, plReverse);

    EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
    EXPECT_EQ(ReadFile(outside + "/a.htm"), "outside");
    EXPECT_FALSE(Exists(Web + "/evil.htm"));
    EXPECT_FALSE(Exists(Web + "/pipe"));
    EXPECT_TRUE(Contents(QuarantineRoot).empty());
    // The restore through the swapped directory is refused, not done somewhere else.
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/pipe", "0", "1", ""},
                                     {"{W}/sub/a.htm", "2", "-1", "還原失敗: A symbolic link is in the way (not followed)"},
                                     {"{W}/evil.htm", "0", "1", ""}}));
}

TEST_F(PassTest, DirectoryRestoreReplacesALinkAndReportsWhatStaysInTheWay)
{
    const std::string outside = Dir / "outside-dir";
    Put(outside, {{"keep.txt", "keep"}});
    Put(BackupRoot, {{"docs/a.htm", "a"}, {"docs/img/b.gif", "b"}});
    // The removed directory came back as a link: the link goes, the skeleton is restored.
    ASSERT_EQ(symlink(outside.c_str(), (Web + "/docs").c_str()), 0);
    AddLine(true, "docs", 1);
    RunPass(true, plReverse);
    EXPECT_EQ(Contents(Web, true), (TFiles{{"docs", "d"}, {"docs/img", "d"}}));
    EXPECT_EQ(Contents(outside, true), (TFiles{{"keep.txt", "keep"}}));
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/docs", "1", "1", ""}}));
    EXPECT_EQ(Item->CSGetFileLogCount(), 2);

    // A file in its place is kept in the quarantine and goes; the folder comes back.
    UseRoots("file-in-the-way");
    Put(BackupRoot, {{"docs/a.htm", "a"}});
    Put(Web, {{"docs", "x"}});
    AddLine(true, "docs", 1);
    const int before = Log->Count();
    RunPass(true, plReverse);
    EXPECT_EQ(Contents(Web, true), (TFiles{{"docs", "d"}}));
    EXPECT_EQ(Contents(QuarantineRoot), (TFiles{{std::string("docs.") + cStamp, "x"}}));
    EXPECT_EQ(NewRecords(before), Expand({{"{W}/docs", "1", "1", "隔離檔名: {Q}/docs.{S}"}}));
}

TEST_F(PassTest, QuarantineIsPrivateAndItsFailureDoesNotStopTheRestore)
{
    Put(Web, {{"up/load/x.php", "payload"}});
    AddLine(false, "up/load/x.php", 0);
    RunPass(false, plReverse);
    struct stat st {};
    for (const std::string& d : {Dir / "site/quarantine", QuarantineRoot, QuarantineRoot + "/up", QuarantineRoot + "/up/load"}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    ASSERT_EQ(stat((QuarantineRoot + "/up/load/x.php." + cStamp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A quarantine root that cannot hold folders: the file is the evidence, so it stays until it
    // can be kept, and the record says the restore failed.
    UseRoots("broken");
    WriteFile(Dir / "broken/quarantine", "not a folder");
    Put(Web, {{"x.php", "payload"}});
    AddLine(false, "x.php", 0);
    const int before = Log->Count();
    RunPass(false, plReverse);
    EXPECT_TRUE(Exists(Web + "/x.php"));
    EXPECT_EQ(NewRecords(before),
              Expand({{"{W}/x.php", "0", "-1", "隔離檔案失敗: " + QuarantineRoot + "/x.php." + cStamp}}));
}

TEST(PassRootsTest, BackupAndQuarantineRootsStayOutOfProtectedTrees)
{
    testsupport::TempDir d;
    MakeDirs(d / "web/inner");
    MakeDirs(d / "store");
    ASSERT_EQ(symlink((d / "web/inner").c_str(), (d / "link").c_str()), 0);
    const std::vector<std::string> dirs = {d / "other", d / "web"};
    struct Case {
        std::string Backup, Quarantine;
        bool Refused;
    };
    const std::vector<Case> cases = {
        {d / "store/b", d / "store/q", false},
        {d / "web/backup", d / "store/q", true},     // inside
        {d / "store/b", d / "web/inner/q", true},   // inside
        {d.Path(), d / "store/q", true},            // contains
        {d / "store/b", d / "web/", true},          // the tree itself
        {d / "webs", d / "store/q", false},         // a prefix is not a parent
        {d / "link/b", d / "store/q", true},        // inside, through a link
        {d / "store/../web/x", d / "store/q", true},
        {"", d / "store/q", true},                  // "/" holds everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Backup + " | " + c.Quarantine);
        EXPECT_EQ(!PassRootsConflict(c.Backup, c.Quarantine, dirs).empty(), c.Refused);
    }
}

TEST_F(PassTest, PassRefusesRootsInsideAProtectedTree)
{
    // The backup lies inside another protected directory of the list.
    AddItem("other", Dir / "other");
    Config->SetBackupPath(Dir / "other/backup");
    Put(Web, {{"a.htm", "evil"}});
    AddLines(false, {{"a.htm", 2}});
    RunPass(false, plReverse);
    EXPECT_TRUE(HasUserLineContaining("(err)The backup path " + Dir / "other/backup" +
                                      " lies inside the protected directory " + Dir / "other"));
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    EXPECT_EQ(Item->CSGetFileLogCount(), 1);
    EXPECT_EQ(Log->Count(), 0);
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_EQ(ReadFile(Web + "/a.htm"), "evil");

    Config->SetBackupPath(Dir / "site/backup");
    Config->SetQuarantinePath(Web + "/q");
    RunPass(true, plReverse, false, -1);
    EXPECT_TRUE(HasUserLineContaining("(err)The quarantine path " + Web + "/q lies inside the protected directory"));
    EXPECT_TRUE(Item->NotDirReversingEvent().IsSet());
}

TEST_F(PassTest, MonitoringPassesRunWhateverTheRoots)
{
    // Roots that a protecting pass refuses: monitoring writes nothing there, so it records.
    Config->SetBackupPath(Web + "/backup");
    Config->SetQuarantinePath(Dir.Path());
    Put(Web, {{"a.htm", "evil"}});
    AddLines(false, {{"a.htm", 2}});
    RunPass(false, plLog);
    MakeDirs(Web + "/new");
    AddLines(true, {{"new", 0}});
    RunPass(true, plLog);
    EXPECT_FALSE(HasUserLineContaining("(err)"));
    EXPECT_EQ(Log->Count(), 2);
    EXPECT_EQ(Item->CSGetFileLogCount() + Item->CSGetDirLogCount(), 0);
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    EXPECT_TRUE(Item->NotDirReversingEvent().IsSet());
    EXPECT_EQ(ReadFile(Web + "/a.htm"), "evil");
    EXPECT_TRUE(Exists(Web + "/new"));
}

// ---------------------------------------------------------------------------------------------
// A hostile burst: rename halves apart, unpaired halves, chains split across passes, long names.

namespace {

// A line as the watcher's capture lists it: with the rename cookie, listed AgeMs ago.
void AddChange(TMonitorItem* Item, const std::string& Web, bool Dir, const std::string& Name, int Action,
               uint32_t Cookie, uint32_t AgeMs = 0, bool HasAddresses = true)
{
    TPendingChange c{0, cLineTime, Web, Name, Action, "", HasAddresses};
    c.Cookie = Cookie;
    c.Tick = GetTickCount() - AgeMs;
    if (c.Tick == 0) c.Tick = 1;
    if (Dir)
        Item->CSAddTempDirLog(c);
    else
        Item->CSAddTempLog(c);
}

}  // namespace

TEST_F(PassTest, RenameHalvesArePairedByTheirCookieWhateverStandsBetween)
{
    Put(Web, {{"b.htm", "good"}});
    Put(BackupRoot, {{"a.htm", "good"}, {"docs/x.htm", "x"}});
    // A directory pass queued a restore line between the two halves of a page's rename.
    AddChange(Item, Web, false, "a.htm", 3, 7);
    AddChange(Item, Web, false, "docs/x.htm", 1, 0, 0, false);
    AddChange(Item, Web, false, "b.htm", 4, 7);
    RunPass(false, plReverse);
    EXPECT_EQ(Contents(Web), (TFiles{{"a.htm", "good"}, {"docs/x.htm", "x"}}));
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/a.htm", "4", "1", "新名稱為: {W}/b.htm"}, {"{W}/docs/x.htm", "1", "1", ""}}));
    EXPECT_EQ(Item->CSGetFileLogCount(), 0);

    // A modification of the new name, with another line between it and its rename, still takes
    // the backup of the old name.
    UseRoots("modified");
    Put(Web, {{"sub/b.htm", "evil"}});
    Put(BackupRoot, {{"sub/a.htm", "good"}, {"other.htm", "o"}});
    AddChange(Item, Web, false, "sub/a.htm", 3, 8);
    AddChange(Item, Web, false, "sub/b.htm", 4, 8);
    AddChange(Item, Web, false, "other.htm", 1, 0, 0, false);
    AddChange(Item, Web, false, "sub/b.htm", 2, 0);
    RunPass(false, plReverse);
    EXPECT_EQ(Contents(Web), (TFiles{{"sub/a.htm", "good"}, {"other.htm", "o"}}));
    EXPECT_EQ(Item->CSGetFileLogCount(), 0);
}

TEST_F(PassTest, AnUnpairedRenameHalfBecomesWhatItIs)
{
    struct Case {
        const char* Name;
        bool Dir;
        TFiles Web, Backup;
        std::string Line;
        int Action;
        uint32_t AgeMs;
        TFiles WebAfter;
        std::vector<Rec> Records;
        int Left;  // lines left pending
    };
    const std::vector<Case> cases = {
        {"old half whose new half never came", false, {}, {{"a.htm", "good"}}, "a.htm", 3, 5000,
         {{"a.htm", "good"}}, {{"{W}/a.htm", "1", "1", ""}}, 0},
        {"old half just listed", false, {}, {{"a.htm", "good"}}, "a.htm", 3, 0, {}, {}, 1},
        {"new half without its old half", false, {{"in.php", "x"}}, {}, "in.php", 4, 0,
         {}, {{"{W}/in.php", "0", "1", "隔離檔名: {Q}/in.php.{S}"}}, 0},
        {"new half over a backed-up name", false, {{"index.htm", "evil"}}, {{"index.htm", "good"}}, "index.htm", 4, 0,
         {{"index.htm", "good"}}, {{"{W}/index.htm", "2", "1", "隔離檔名: {Q}/index.htm.{S}"}}, 0},
        {"directory old half whose new half never came", true, {}, {{"docs/a.htm", "a"}}, "docs", 3, 5000,
         {}, {{"{W}/docs", "1", "1", ""}}, 0},
        {"directory new half without its old half", true, {{"moved/in.php", "x"}}, {}, "moved", 4, 0,
         {}, {{"{W}/moved", "0", "1", "隔離檔名: {Q}/moved.{S}"}}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UseRoots("unpaired" + std::to_string(n++));
        Put(Web, c.Web);
        Put(BackupRoot, c.Backup);
        AddChange(Item, Web, c.Dir, c.Line, c.Action, 11, c.AgeMs);
        const int before = Log->Count();
        RunPass(c.Dir, plReverse);
        EXPECT_EQ(Contents(Web), c.WebAfter);
        EXPECT_EQ(NewRecords(before), Expand(c.Records));
        EXPECT_EQ(c.Dir ? Item->CSGetDirLogCount() : Item->CSGetFileLogCount(), c.Left);
        if (c.Dir) {
            // The restored directory's files wait for the file pass.
            if (!c.Backup.empty()) {
                EXPECT_EQ(Item->CSGetFileLogCount(), 1);
            }
            std::lock_guard<TCriticalSection> g(Item->CS());
            Item->TempLogFile().clear();
        }
    }
}

TEST_F(PassTest, ARenameChainSplitAcrossPassesEndsAtTheBackupsName)
{
    for (const bool dir : {false, true}) {
        SCOPED_TRACE(dir ? "directories" : "files");
        UseRoots(dir ? "chain-dir" : "chain-file");
        // a -> b was seen; b -> c happened while the pass that undoes the first ran.
        if (dir) {
            Put(Web, {{"c/page.htm", "p"}});
            Put(BackupRoot, {{"a/page.htm", "p"}});
        } else {
            Put(Web, {{"c.htm", "good"}});
            Put(BackupRoot, {{"a.htm", "good"}});
        }
        const std::string a = dir ? "a" : "a.htm", b = dir ? "b" : "b.htm", c = dir ? "c" : "c.htm";
        AddChange(Item, Web, dir, a, 3, 21);
        AddChange(Item, Web, dir, b, 4, 21);
        RunPass(dir, plReverse);
        AddChange(Item, Web, dir, b, 3, 22);
        AddChange(Item, Web, dir, c, 4, 22);
        RunPass(dir, plReverse);
        if (dir) {
            // The directory pass leaves the files to the file pass.
            const int files = Item->CSGetFileLogCount();
            RunPass(false, plReverse, false, files - 1);
            EXPECT_EQ(Contents(Web, true), (TFiles{{"a", "d"}, {"a/page.htm", "p"}}));
        } else {
            EXPECT_EQ(Contents(Web), (TFiles{{"a.htm", "good"}}));
        }
        EXPECT_EQ(Item->CSGetFileLogCount(), 0);
        EXPECT_EQ(Item->CSGetDirLogCount(), 0);
    }
}

TEST_F(PassTest, APlantedFileWithTheLongestNameKeepsItsEvidence)
{
    const std::string name = std::string(251, 'n') + ".php";  // 255 bytes, the most a name can hold
    Put(Web, {{"sub/" + name, "<?php evil(); ?>"}});
    AddLine(false, "sub/" + name, 0);
    RunPass(false, plReverse);
    EXPECT_TRUE(Contents(Web).empty());
    const std::string kept = std::string(255 - 18, 'n') + "." + cStamp;
    EXPECT_EQ(Contents(QuarantineRoot), (TFiles{{"sub/" + kept, "<?php evil(); ?>"}}));
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/sub/" + name, "0", "1", "隔離檔名: {Q}/sub/" + kept}}));
}

TEST(QuarantineNameTest, TheStampAlwaysFitsAndNoCharacterIsCut)
{
    const std::string stamp = "20240131235959123";
    const std::string zh = "\xe4\xb8\xad";  // one character, three bytes
    const struct {
        std::string Name, Expected;
    } cases[] = {
        {"a.htm", "a.htm." + stamp},
        {"sub/dir/a.htm", "sub/dir/a.htm." + stamp},
        {std::string(237, 'x'), std::string(237, 'x') + "." + stamp},
        {std::string(238, 'x'), std::string(237, 'x') + "." + stamp},
        {"sub/" + std::string(255, 'x'), "sub/" + std::string(237, 'x') + "." + stamp},
        {std::string(236, 'x') + zh + zh, std::string(236, 'x') + "." + stamp},
        {std::string(234, 'x') + zh + zh, std::string(234, 'x') + zh + "." + stamp},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarantineName(c.Name, stamp), c.Expected) << c.Name.size();
        const std::string last = QuarantineName(c.Name, stamp).substr(c.Name.find_last_of('/') + 1);
        EXPECT_LE(last.size(), 255u);
    }
}

TEST_F(PassTest, WhatARenameBringsBackIsTheBackupsContent)
{
    // Written to under the new name after the change that was seen.
    Put(Web, {{"b.htm", "evil"}});
    Put(BackupRoot, {{"a.htm", "good"}});
    AddChange(Item, Web, false, "a.htm", 3, 31);
    AddChange(Item, Web, false, "b.htm", 4, 31);
    RunPass(false, plReverse);
    EXPECT_EQ(Contents(Web), (TFiles{{"a.htm", "good"}}));
    EXPECT_EQ(Contents(QuarantineRoot), (TFiles{{std::string("a.htm.") + cStamp, "evil"}}));
    EXPECT_EQ(NewRecords(0),
              Expand({{"{W}/a.htm", "4", "1", "新名稱為: {W}/b.htm, 隔離檔名: {Q}/a.htm.{S}"}}));

    // A folder comes back from the backup, whatever was put into it or into the old name.
    UseRoots("dir");
    Put(Web, {{"docs2/a.htm", "evil"}, {"docs2/new.php", "x"}, {"docs/other.htm", "o"}});
    Put(BackupRoot, {{"docs/a.htm", "a"}});
    AddChange(Item, Web, true, "docs", 3, 32);
    AddChange(Item, Web, true, "docs2", 4, 32);
    RunPass(true, plReverse);
    RunPass(false, plReverse, false, Item->CSGetFileLogCount() - 1);
    EXPECT_EQ(Contents(Web, true), (TFiles{{"docs", "d"}, {"docs/a.htm", "a"}}));
}

TEST_F(PassTest, ARenameAwayFromATakenAwayAdditionDoesNotBringItBack)
{
    for (const bool dir : {false, true}) {
        SCOPED_TRACE(dir ? "directories" : "files");
        UseRoots(dir ? "added-dir" : "added-file");
        // x was added and renamed to y before the pass that takes x away ran.
        if (dir)
            Put(Web, {{"y/shell.php", "x"}});
        else
            Put(Web, {{"y.php", "x"}});
        const std::string x = dir ? "x" : "x.php", y = dir ? "y" : "y.php";
        AddChange(Item, Web, dir, x, 0, 0);
        RunPass(dir, plReverse);
        AddChange(Item, Web, dir, x, 3, 41);
        AddChange(Item, Web, dir, y, 4, 41);
        RunPass(dir, plReverse);
        EXPECT_EQ(Contents(Web, true), TFiles{});
        EXPECT_EQ(dir ? Item->CSGetDirLogCount() : Item->CSGetFileLogCount(), 0);
    }
}

// A page saved through a temporary file in a folder renamed away: the temporary file was listed
// under the folder's other name, its rename to the page under the name the directory pass gave
// the folder back. The temporary name is an addition all the same and must not come back.
TEST_F(PassTest, AFileSavedInAFolderRenamedAwayIsNotBroughtBackUnderItsTemporaryName)
{
    const char* orders[] = {"with the rename", "after the folder came back", "before the folder came back"};
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(std::string("the addition handled ") + orders[order]);
        UseRoots("saved" + std::to_string(order));
        // Names of their own: what the item remembers of undone renames outlives the roots.
        const std::string n = std::to_string(order), home = "s/t" + n, away = "s/away" + n, temp = ".tmp" + n;
        Put(BackupRoot, {{home + "/p1.html", "good"}, {home + "/p2.html", "two"}});
        Put(Web, {{away + "/p1.html", "evil"}, {away + "/p2.html", "two"}});
        if (order == 2) {
            AddChange(Item, Web, false, away + "/" + temp, 0, 0);
            RunPass(false, plReverse);
        }
        AddChange(Item, Web, true, home, 3, 51);
        AddChange(Item, Web, true, away, 4, 51);
        RunPass(true, plReverse);
        if (order != 2) AddChange(Item, Web, false, away + "/" + temp, 0, 0);
        if (order == 1) RunPass(false, plReverse);
        AddChange(Item, Web, false, home + "/" + temp, 3, 52);
        AddChange(Item, Web, false, home + "/p1.html", 4, 52);
        for (int pass = 0; pass < 3 && Item->CSGetFileLogCount() > 0; ++pass) RunPass(false, plReverse);
        EXPECT_EQ(Contents(Web, true),
                  (TFiles{{"s", "d"}, {home, "d"}, {home + "/p1.html", "good"}, {home + "/p2.html", "two"}}));
        EXPECT_EQ(Item->CSGetFileLogCount(), 0);
        EXPECT_EQ(Item->CSGetDirLogCount(), 0);
    }
}

// The same save, where the temporary file still stood in the folder when the directory pass walked
// it and was renamed to the page before the pass looked at the folder's extras: its creation,
// listed under the folder's away name once the folder is back, is someone else's change, not the
// echo of the folder's rename (which tells nothing of the files it carries).
TEST_F(PassTest, ACreationInAFolderRenamedAwayIsNoEchoOfItsRenameBack)
{
    Put(BackupRoot, {{"s/t1/p1.html", "good"}});
    Put(Web, {{"s/away/p1.html", "good"}, {"s/away/.tmp1", "evil"}});
    AddChange(Item, Web, true, "s/t1", 3, 61);
    AddChange(Item, Web, true, "s/away", 4, 61);
    RunPass(true, plReverse);
    ASSERT_TRUE(Exists(Web + "/s/t1/.tmp1"));
    g_ProtectLevel = plReverse;
    TDirMonitor sender;
    sender.SetDirectory(Web);
    TCriticalSection changeLock;
    const size_t before = Item->TempLogFile().size();
    OnFileChange(&sender, faADDED, "s/away/.tmp1", changeLock, nullptr);
    std::vector<std::string> changes;
    for (const TPendingChange& c : Item->TempLogFile())
        if (c.Origin == TLineOrigin::Change) changes.push_back(c.Name + ":" + std::to_string(c.Action));
    EXPECT_EQ(Item->TempLogFile().size(), before + 1);
    EXPECT_EQ(changes, std::vector<std::string>{"s/away/.tmp1:0"});
}

// ---------------------------------------------------------------------------------------------
// How a restore is done: the whole file as the backup has it, never through another name.

namespace {

struct stat StatOf(const std::string& Path)
{
    struct stat st {};
    EXPECT_EQ(lstat(Path.c_str(), &st), 0) << Path;
    return st;
}


}  // namespace

TEST_F(PassTest, ARestorePutsBackTheBackupsModeAndOwner)
{
    const bool root = geteuid() == 0;
    // A change of mode only is reported as a modification; the content is the backup's already.
    struct Case {
        const char* Name;
        mode_t WebMode;
        mode_t BackupMode;
        bool ChangeOwner;  // the defaced file got another owner (root only)
        bool BackupOurs = false;  // the backup keeps our owner: the new file has it from the start
    };
    const std::vector<Case> cases = {
        {"chmod 000", 0000, 0644, false},
        {"chmod 777", 0777, 0640, false},
        {"set-id bits of the backup come back", 0755, 02755, false},
        {"owner changed", 0644, 0644, true},
        {"a mode the umask narrows, the owner ours", 0600, 0666, false, true},
        {"set-id bits, the owner ours", 0644, 04755, false, true},
    };
    // New files are made under a umask that takes bits away.
    const testsupport::UmaskGuard narrower(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.ChangeOwner && !root) continue;
        UseRoots(std::string("mode-") + std::to_string(&c - cases.data()));
        Put(Web, {{"index.html", "home"}});
        Put(BackupRoot, {{"index.html", "home"}});
        if (root && !c.BackupOurs) {
            ASSERT_EQ(chown((BackupRoot + "/index.html").c_str(), 1234, 4321), 0);
        }
        ASSERT_EQ(chmod((BackupRoot + "/index.html").c_str(), c.BackupMode), 0);
        if (c.ChangeOwner) {
            ASSERT_EQ(chown((Web + "/index.html").c_str(), 4444, 4444), 0);
        }
        ASSERT_EQ(chmod((Web + "/index.html").c_str(), c.WebMode), 0);
        AddLine(false, "index.html", faMODIFIED);
        const int before = Log->Count();
        RunPass(false, plReverse);
        const struct stat st = StatOf(Web + "/index.html");
        EXPECT_EQ(st.st_mode & 07777, c.BackupMode);
        if (root && !c.BackupOurs) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 4321u);
        } else if (c.BackupOurs) {
            EXPECT_EQ(st.st_uid, geteuid());
        }
        EXPECT_EQ(ReadFile(Web + "/index.html"), "home");
        const auto records = NewRecords(before);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Status, "1");
    }
}

TEST_F(PassTest, ARestoreThatCannotPutTheFileBackReportsFailure)
{
    // The folder's entries are frozen: no new file can take the defaced one's place, so the file
    // keeps its mode 000, and the record says so.
    Put(Web, {{"site/index.html", "evil"}});
    Put(BackupRoot, {{"site/index.html", "home"}});
    ASSERT_EQ(chmod((Web + "/site/index.html").c_str(), 0000), 0);
    AddLine(false, "site/index.html", faMODIFIED);
    {
        testsupport::FrozenDir frozen(Web + "/site");
        RunPass(false, plReverse);
    }
    EXPECT_EQ(StatOf(Web + "/site/index.html").st_mode & 07777, 0000u);
    const auto records = NewRecords(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Status, "-1");
    for (const auto& [rel, what] : Contents(Web + "/site")) EXPECT_EQ(rel, "index.html");
}

// A console that is not root restores a file of root's group as its own, the group's rights
// narrowed by the copy rule: found so again, the file is as the backup has it, not a change to
// restore and put aside once more.
TEST_F(PassTest, AFileRestoredByAnotherUserIsFoundAsItsRestoreLeftIt)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs a user to become";
    if (const std::string closed = testsupport::FolderClosedToOthers(Dir.Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    UseRoots("other-user");
    for (const std::string& d : {Dir.Path(), Dir / "other-user", Web}) ASSERT_EQ(chmod(d.c_str(), 0777), 0) << d;
    Put(BackupRoot, {{"index.html", "home"}});
    Put(Web, {{"index.html", "home"}});
    const std::string page = Web + "/index.html", backup = BackupRoot + "/index.html";
    ASSERT_EQ(chmod(backup.c_str(), 0664), 0);
    // As the other user's restore left it: its owner, the group's rights those of everyone else.
    ASSERT_EQ(chown(page.c_str(), testsupport::cNobody, testsupport::cNobody), 0);
    ASSERT_EQ(chmod(page.c_str(), 0644), 0);
    const struct stat b = StatOf(backup);
    const struct timespec times[2] = {b.st_atim, b.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, page.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const ino_t inode = StatOf(page).st_ino;
    const int result = testsupport::RunAsUser(testsupport::cNobody, testsupport::cNobody, [&] {
        AddLine(false, "index.html", faMODIFIED);
        RunPass(false, plReverse);
        struct stat st {};
        return (Exists(QuarantineRoot) ? 1 : 0) | (lstat(page.c_str(), &st) != 0 || st.st_ino != inode ? 2 : 0) |
               (Log->Count() != 1 ? 4 : 0);
    });
    EXPECT_EQ(result, 0) << "1: quarantined, 2: restored again, 4: not one record";
}

TEST_F(PassTest, APlantedSecondNameIsNeverWrittenThrough)
{
    const std::string outside = Dir / "outside";
    Put(outside, {{"secret", "secret"}});
    ASSERT_EQ(chmod((outside + "/secret").c_str(), 0640), 0);
    Put(BackupRoot, {{"index.html", "home"}, {"about.html", "about"}});
    // A file outside the tree given a second name in it; and a page with a second name beside it.
    ASSERT_EQ(link((outside + "/secret").c_str(), (Web + "/index.html").c_str()), 0);
    Put(Web, {{"about.html", "about"}});
    ASSERT_EQ(link((Web + "/about.html").c_str(), (Web + "/alias.html").c_str()), 0);
    AddLines(false, {{"index.html", faMODIFIED}, {"about.html", faMODIFIED}});
    RunPass(false, plReverse);

    EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
    EXPECT_EQ(StatOf(outside + "/secret").st_mode & 07777, 0640u);
    EXPECT_EQ(StatOf(outside + "/secret").st_nlink, 1u);
    EXPECT_EQ(ReadFile(Web + "/index.html"), "home");
    EXPECT_EQ(ReadFile(Web + "/about.html"), "about");
    // The other name keeps the old file; the restored name is a file of its own.
    EXPECT_NE(StatOf(Web + "/about.html").st_ino, StatOf(Web + "/alias.html").st_ino);
    EXPECT_EQ(StatOf(Web + "/alias.html").st_nlink, 1u);
    // A file with another name is copied into the quarantine, not moved there; one whose bytes
    // are the backup's is not kept at all.
    EXPECT_EQ(Contents(QuarantineRoot), (TFiles{{std::string("index.html.") + cStamp, "secret"}}));
}

namespace {

// A tmpfs mounted for the test (root only): another file system than the rest of the test's.
class TTmpfs {
public:
    explicit TTmpfs(std::string Path) : FPath(std::move(Path))
    {
        MakeDirs(FPath);
        FMounted = mount("tmpfs", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0;
    }
    ~TTmpfs()
    {
        if (FMounted) umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }

private:
    std::string FPath;
    bool FMounted = false;
};

}  // namespace

TEST_F(PassTest, QuarantineMovesTheFileOnOneFileSystemAndCopiesAcrossTwo)
{
    const std::string Q = "隔離檔名: {Q}/";
    const std::vector<Rec> records = {{"{W}/kept.htm", "0", "1", Q + "kept.htm.{S}"},
                                      {"{W}/a.htm", "2", "1", Q + "a.htm.{S}"},
                                      {"{W}/new.php", "0", "1", Q + "new.php.{S}"}};
    const TFiles quarantined = {{std::string("new.php.") + cStamp, "payload"},
                                {std::string("a.htm.") + cStamp, "evil"},
                                {std::string("kept.htm.") + cStamp, "evil too"}};
    auto run = [&](bool sameFileSystem) {
        Put(Web, {{"new.php", "payload"}, {"a.htm", "evil"}, {"kept.htm", "evil too"}});
        ASSERT_EQ(chmod((Web + "/new.php").c_str(), 0755), 0);
        Put(BackupRoot, {{"a.htm", "good"}});
        const ino_t added = StatOf(Web + "/new.php").st_ino;
        const ino_t modified = StatOf(Web + "/a.htm").st_ino;
        const ino_t kept = StatOf(Web + "/kept.htm").st_ino;
        // Added without a backup, modified with one, modified without one (an addition too).
        AddLines(false, {{"new.php", faADDED}, {"a.htm", faMODIFIED}, {"kept.htm", faMODIFIED}});
        const int before = Log->Count();
        RunPass(false, plReverse);
        EXPECT_EQ(NewRecords(before), Expand(records));
        EXPECT_EQ(Contents(QuarantineRoot), quarantined);
        EXPECT_EQ(Contents(Web), (TFiles{{"a.htm", "good"}}));
        EXPECT_EQ(StatOf(QuarantineRoot + "/new.php." + cStamp).st_ino == added, sameFileSystem);
        EXPECT_EQ(StatOf(QuarantineRoot + "/a.htm." + cStamp).st_ino == modified, sameFileSystem);
        EXPECT_EQ(StatOf(QuarantineRoot + "/kept.htm." + cStamp).st_ino == kept, sameFileSystem);
        for (const auto& [rel, content] : quarantined) EXPECT_EQ(StatOf(QuarantineRoot + "/" + rel).st_mode & 07777, 0600u);
    };
    {
        SCOPED_TRACE("one file system: moved");
        run(true);
    }
    if (geteuid() != 0) GTEST_SKIP() << "a second file system needs a tmpfs mount, made only as root";
    TTmpfs tmpfs(Dir / "other-fs");
    if (!tmpfs.Mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
    SCOPED_TRACE("quarantine on a tmpfs: copied");
    // The small file system lies below the quarantine's floor of free space: none here.
    struct NoFloor {
        NoFloor() { SetQuarantineFloor(0); }
        ~NoFloor() { SetQuarantineFloor(std::nullopt); }
    } noFloor;
    UseRoots("tmpfs");
    Config->SetQuarantinePath(Dir / "other-fs/quarantine");
    QuarantineRoot = Dir / "other-fs/quarantine/web";
    run(false);
}

// ---------------------------------------------------------------------------------------------
// Errors that no retry can cure fail at once, with their reason in the record.

TEST_F(PassTest, ADirectorySwappedForALinkDuringAPassFailsAtOnce)
{
    Config->SetErrorRetry(3);
    int pauses = 0;
    SetRetrySleeper([&](int) { ++pauses; });
    const std::string outside = Dir / "outside";
    Put(outside, {{"a.htm", "outside"}});
    Put(BackupRoot, {{"docs/a.htm", "good a"}, {"docs/b.htm", "good b"}});
    Put(Web, {{"docs/a.htm", "evil a"}, {"docs/b.htm", "evil b"}});
    AddLines(false, {{"docs/a.htm", faMODIFIED}, {"docs/b.htm", faMODIFIED}});
    // Once docs/b.htm (the newest line) is handled, docs is moved aside and a link takes its place.
    std::atomic<bool> swapped{false};
    SetDebugOutputSink([&](const std::string& Line) {
        if (!swapped && Line.rfind("(act)Process Log(", 0) == 0 && Line.find("docs/a.htm") != std::string::npos) {
            swapped = true;
            EXPECT_EQ(rename((Web + "/docs").c_str(), (Web + "/docs.old").c_str()), 0);
            EXPECT_EQ(symlink(outside.c_str(), (Web + "/docs").c_str()), 0);
        }
    });
    RunPass(false, plReverse);
    SetDebugOutputSink(nullptr);

    ASSERT_TRUE(swapped);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(NewRecords(0),
              Expand({{"{W}/docs/b.htm", "2", "1", "隔離檔名: {Q}/docs/b.htm.{S}"},
                      {"{W}/docs/a.htm", "2", "-1", "還原失敗: A symbolic link is in the way (not followed)"}}));
    // Nothing reached the link's target, nor the folder where docs was opened before.
    EXPECT_EQ(Contents(outside), (TFiles{{"a.htm", "outside"}}));
    EXPECT_EQ(Contents(Web + "/docs.old"), (TFiles{{"a.htm", "evil a"}, {"b.htm", "good b"}}));
}

// Someone puts an entry of their own at a page's name once its swap has begun (the backup's copy
// written, its echo entered): the page is left as they left it, nothing of theirs goes to the
// quarantine, and the failure, with its reason, waits for its retry, which looks at the path anew.
TEST_F(PassTest, AnEntryPutAtAPageDuringItsSwapIsLeftForTheRetry)
{
    const std::string outside = Dir / "outside";
    Put(outside, {{"secret", "outside"}});
    const std::string link = "l:" + outside + "/secret";
    struct Case {
        const char* Name;
        std::function<void(const std::string& At)> Make;
        TFiles WebAfter;  // theirs: the defaced page, which they moved
        TFiles WebAfterRetry, QuarantineAfterRetry;
    };
    const std::string stamped = "a.htm." + std::string(cStamp);
    const Case cases[] = {
        // A folder is the directory pass's: the file pass leaves it.
        {"a folder", [&](const std::string& At) { Put(At, {{"shell.php", "shell"}}); },
         {{"a.htm", "d"}, {"a.htm/shell.php", "shell"}, {"theirs", "evil a"}},
         {{"a.htm", "d"}, {"a.htm/shell.php", "shell"}, {"theirs", "evil a"}}, {}},
        {"another file", [&](const std::string& At) { WriteFile(At, "other"); },
         {{"a.htm", "other"}, {"theirs", "evil a"}}, {{"a.htm", "good a"}, {"theirs", "evil a"}}, {{stamped, "other"}}},
        {"a link", [&](const std::string& At) { ASSERT_EQ(symlink((outside + "/secret").c_str(), At.c_str()), 0); },
         {{"a.htm", link}, {"theirs", "evil a"}}, {{"a.htm", "good a"}, {"theirs", "evil a"}}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UseRoots("case" + std::to_string(n++));
        const std::string page = Web + "/a.htm", theirs = Web + "/theirs";
        Put(BackupRoot, {{"a.htm", "good a"}});
        Put(Web, {{"a.htm", "evil a"}});
        c.Make(theirs);
        AddLine(false, "a.htm", faMODIFIED);
        const int before = Log->Count();
        // Their entry takes the page's name in one step as the swap enters its echo.
        bool swapped = false;
        SetDebugOutputSink([&](const std::string& Line) {
            if (!swapped && Line == "...dbg...AddReversingItem:" + page) {
                swapped = true;
                EXPECT_EQ(renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, page.c_str(), RENAME_EXCHANGE), 0);
            }
        });
        RunPass(false, plReverse);
        SetDebugOutputSink(nullptr);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(Contents(Web, true), c.WebAfter);
        EXPECT_TRUE(Contents(QuarantineRoot).empty());
        EXPECT_EQ(NewRecords(before),
                  Expand({{"{W}/a.htm", "2", "-1",
                           "隔離檔案失敗: {Q}/a.htm.{S}; 還原失敗: The entry was replaced or removed meanwhile"}}));
        {
            std::lock_guard<TCriticalSection> g(Item->CS());
            ASSERT_EQ(Item->State()->Deferred[0].size(), 1u);
            EXPECT_EQ(Item->State()->Deferred[0].front().Name, "a.htm");
            EXPECT_EQ(Item->State()->Deferred[0].front().LastError, ESTALE);
        }

        // The retry: what stands there now is undone as any change is.
        Item->State()->CSReleaseDue(true);
        RunPass(false, plReverse);
        EXPECT_EQ(Contents(Web, true), c.WebAfterRetry);
        EXPECT_EQ(Contents(QuarantineRoot), c.QuarantineAfterRetry);
        std::lock_guard<TCriticalSection> g(Item->CS());
        Item->State()->Deferred[0].clear();
    }
}

namespace {

// A chain of Depth folders, each named by Width bytes, below Root: beyond PATH_MAX as a whole.
std::string DeepName(int Depth, int Width)
{
    std::string rel;
    for (int k = 0; k < Depth; ++k) {
        std::string name = "d" + std::to_string(k) + "_";
        name += std::string(static_cast<size_t>(Width) - name.size(), 'x');
        rel += name + "/";
    }
    return rel;
}

// Writes Content at Root/Rel, making the folders on the way, one component at a time.
void PutDeep(const std::string& Root, const std::string& Rel, const std::string& Content)
{
    int dir = open(Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    size_t start = 0;
    for (size_t slash = Rel.find('/'); slash != std::string::npos; slash = Rel.find('/', start)) {
        const std::string name = Rel.substr(start, slash - start);
        mkdirat(dir, name.c_str(), 0755);
        const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
        start = slash + 1;
    }
    const int fd = openat(dir, Rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
    close(fd);
}

std::string ReadDeep(const std::string& Root, const std::string& Rel)
{
    platform::TFd fd(platform::OpenRegularForRead({Root, Rel}));
    if (fd.Get() < 0) return "(" + platform::FsErrorText(-fd.Get()) + ")";
    std::string out(4096, '\0');
    const ssize_t n = read(fd.Get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

TEST_F(PassTest, APathBeyondTheOneCallResolutionIsStillRestored)
{
    Config->SetErrorRetry(3);
    int pauses = 0;
    SetRetrySleeper([&](int) { ++pauses; });
    const std::string rel = DeepName(60, 80) + "index.html";
    ASSERT_GT(rel.size(), 4096u);
    PutDeep(Web, rel, "defaced");
    PutDeep(BackupRoot, rel, "home");
    AddLine(false, rel, faMODIFIED);
    RunPass(false, plReverse);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(ReadDeep(Web, rel), "home");
    EXPECT_EQ(ReadDeep(QuarantineRoot, rel + "." + cStamp), "defaced");
    EXPECT_EQ(NewRecords(0), Expand({{"{W}/" + rel, "2", "1", "隔離檔名: {Q}/" + rel + ".{S}"}}));
}

// A restore that something undoes at once, with no notification of it (nothing watches here):
// each pass ends by comparing what it restored with the backup and queues the path again, as a
// change of its own, for as long as it differs; once the undoing stops, the path stays restored.
TEST_F(PassTest, APathUndoneAfterItsRestoreIsLookedAtAgainUntilItStaysRestored)
{
    MakeDirs(BackupRoot + "/docs");
    const std::string docs = Web + "/docs";
    int undone = 0;
    SetAfterRestoreHook([&](const std::string& Full, int) {
        if (Full == docs && undone < 5) {
            ::rmdir(docs.c_str());
            ++undone;
        }
    });
    AddLine(true, "docs", faREMOVED);
    int passes = 0;
    while (Item->CSGetDirLogCount() > 0 && passes < 20) {
        RunPass(true, plReverse);
        ++passes;
    }
    SetAfterRestoreHook({});
    EXPECT_EQ(passes, 6);
    EXPECT_TRUE(testsupport::Exists(docs));
    EXPECT_EQ(Log->Count(), 6);
    EXPECT_FALSE(HasUserLineContaining("(err)"));
}
