/*
 * Tests the check that grid rows must pass before saving, and then the monitor grid page itself.
 * MonitorGridError takes the rows plus the backup and quarantine roots and returns "" or one
 * message: a gridtext prefix, then the offending path or paths joined by "\r\n". The page tests
 * run TMonitorGridPage against a fake host. The page loads the host's TMonitorItems through
 * ShowMonitorItems and edits its own rows. A save runs the check, then copies the rows back into
 * the list and has the host write the data file and clear the modified mark.
 */
#include "console/MonitorGridPage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/MonitorItems.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

TMonitorGridRow Row(std::string Path, std::string Name, bool Watching = true)
{
    // Puts the one path in both path fields, so a case names each directory once; the last flag
    // stays false.
    return {Watching, Path, Path, std::move(Name), false};
}

// One row set for MonitorGridError and the exact text it must return.
struct TGridCase {
    const char* What;
    std::vector<TMonitorGridRow> Rows;
    std::string Expected;  // "" = the rows pass
};

// Paths are compared case-sensitively after trimming blanks, names case-insensitively, including
// non-ASCII letters. Nesting names the inner path first. An exact repeat counts as a duplicate,
// while "/web" against "/web/" counts as nesting. Order matters: a later row's missing path only
// shows when no earlier comparison failed, and a duplicate path wins over an unsafe name.
TEST(MonitorGridCheck, TableOfCases)
{
    using namespace gridtext;
    // Fixed roots, never created on disk; overlap checks run both ways, a row inside a root and a
    // row holding one.
    const std::string B = "/srv/tarnhold/backup";
    const std::string Q = "/srv/tarnhold/quarantine";
    const std::vector<TGridCase> cases = {
        {"siblings sharing a prefix", {Row("/web", "A"), Row("/web2", "B"), Row("/website", "C")}, ""},
        {"inner path named first", {Row("/web", "A"), Row("/web/site", "B")}, std::string(NestedPath) + "/web/site\r\n/web"},
        {"inner row first", {Row("/web/site", "A"), Row("/web", "B")}, std::string(NestedPath) + "/web/site\r\n/web"},
        {"final slash is nesting, not a duplicate", {Row("/web", "A"), Row("/web/", "B")}, std::string(NestedPath) + "/web\r\n/web/"},
        {"case differs: two directories here", {Row("/web", "A"), Row("/WEB", "B")}, ""},
        {"duplicate path", {Row("/web", "A"), Row("/web", "B")}, std::string(DuplicatePath) + "/web"},
        {"blanks around the path", {Row("  /web ", "A"), Row("/web", "B")}, std::string(DuplicatePath) + "/web"},
        {"not a prefix in the middle", {Row("/web", "A"), Row("/srv/web", "B")}, ""},
        {"names differ in case only", {Row("/a", "Site"), Row("/b", "site")}, std::string(DuplicateName) + "Site"},
        {"Unicode names fold too", {Row("/a", "ÄBC"), Row("/b", "äbc")}, std::string(DuplicateName) + "ÄBC"},
        {"no path", {Row("", "A")}, NoPath},
        {"blank path", {Row("   ", "A")}, NoPath},
        {"no name", {Row("/a", " ")}, NoName},
        {"a cleared last row fails after the comparisons", {Row("/a", "A"), Row("/a/b", "B"), Row("", "C")},
         std::string(NestedPath) + "/a/b\r\n/a"},
        {"a cleared last row alone", {Row("/a", "A"), Row("/b", "B"), Row("", "C")}, NoPath},
        {"unsafe name: slash", {Row("/a", "x/y")}, std::string(UnsafeName) + "x/y"},
        {"unsafe name: dot-dot", {Row("/a", "..")}, std::string(UnsafeName) + ".."},
        {"the backup's folder record", {Row("/a", ".tarnhold-Folders")}, std::string(UnsafeName) + ".tarnhold-Folders"},
        {"unsafe name after the page's own checks", {Row("/a", ".."), Row("/a", "B")}, std::string(DuplicatePath) + "/a"},
        {"inside the backup root", {Row(B + "/site", "A")}, std::string(OverlapsBackup) + B + "/site\r\n" + B},
        {"holds the backup root", {Row("/srv", "A")}, std::string(OverlapsBackup) + "/srv\r\n" + B},
        {"holds the quarantine root", {Row("/srv/tarnhold/quarantine", "A")},
         std::string(OverlapsQuarantine) + Q + "\r\n" + Q},
        {"beside the roots", {Row("/srv/tarnhold/backup2", "A"), Row("/srv/web", "B")}, ""},
        {"unchecked rows are checked too", {Row("/a", "A", false), Row("/a", "B", false)}, std::string(DuplicatePath) + "/a"},
        {"empty grid", {}, ""},
    };
    // Every case uses the same two roots; What labels a failure.
    for (const TGridCase& c : cases) EXPECT_EQ(MonitorGridError(c.Rows, B, Q), c.Expected) << c.What;
    // Blank roots are not configured yet.
    EXPECT_EQ(MonitorGridError({Row("/srv", "A")}, "", " "), "");
}

// The row and the root meet only through the link, so the check must resolve it. The message still
// shows the row as typed and the root as given.
TEST(MonitorGridCheck, RootReachedThroughALink)
{
    TempDir tmp;
    testsupport::MakeDirs(tmp / "real/backup");
    // symlink returns 0 on success; the assertion stops the test where links can't be made.
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "alias").c_str()), 0);
    EXPECT_EQ(MonitorGridError({Row(tmp / "alias", "A")}, tmp / "real/backup", ""),
              std::string(gridtext::OverlapsBackup) + (tmp / "alias") + "\r\n" + (tmp / "real/backup"));
}

// With both roots blank, only row-to-row comparisons run. Two spellings of one directory count as
// nesting, earlier row first, just as "/web" and "/web/" do.
TEST(MonitorGridCheck, RowsNestedThroughALinkOrAnUnusualSpelling)
{
    using gridtext::NestedPath;
    TempDir tmp;
    const std::string www = tmp / "srv/www", link = tmp / "srv/link", elsewhere = tmp / "srv/elsewhere";
    testsupport::MakeDirs(www + "/sub");
    testsupport::MakeDirs(tmp / "srv/other/sub");
    testsupport::MakeDirs(tmp / "srv/www2");
    ASSERT_EQ(::symlink(www.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "srv/other").c_str(), elsewhere.c_str()), 0);
    // Unusual spellings of the existing www/sub; nothing is created under these names.
    const std::string doubled = tmp / "srv//www/sub", dotted = tmp / "srv/./www/sub";
    const std::vector<TGridCase> cases = {
        {"inside through a link", {Row(www, "A"), Row(link + "/sub", "B")}, NestedPath + link + "/sub\r\n" + www},
        {"inside through a link, inner row first", {Row(link + "/sub", "A"), Row(www, "B")},
         NestedPath + link + "/sub\r\n" + www},
        {"the same tree under a link's name", {Row(www, "A"), Row(link, "B")}, NestedPath + www + "\r\n" + link},
        {"a double slash", {Row(www, "A"), Row(doubled, "B")}, NestedPath + doubled + "\r\n" + www},
        {"a dot component", {Row(dotted, "A"), Row(www, "B")}, NestedPath + dotted + "\r\n" + www},
        {"a link to another tree", {Row(www, "A"), Row(elsewhere + "/sub", "B")}, ""},
        {"a neighbour", {Row(www, "A"), Row(tmp / "srv/www2", "B")}, ""},
    };
    // A failing case shows its What label.
    for (const TGridCase& c : cases) EXPECT_EQ(MonitorGridError(c.Rows, "", ""), c.Expected) << c.What;
}

// The window and console around the page: messages recorded, questions answered from a queue.
class TFakeHost : public IMonitorGridHost {
public:
    // The data file SaveMonitorItemsFile writes, so a test can reload what was saved.
    explicit TFakeHost(std::string DataFile) : FDataFile(std::move(DataFile)) {}
    TProtectLevel ProtectLevel() const override { return Level; }
    void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
    // Each question is recorded; an empty queue answers No.
    bool AskYesNo(const std::string& Text) override
    {
        Questions.push_back(Text);
        const bool a = Answers.empty() ? false : Answers.front();
        if (!Answers.empty()) Answers.pop_front();
        return a;
    }
    // The backup and quarantine roots lie inside this directory, so a new default row, whose path
    // is this one, fails the overlap check.
    std::string ExePath() const override { return "/opt/tarnhold/"; }
    std::string BackupPath() const override { return "/opt/tarnhold/Backup"; }
    std::string QuarantinePath() const override { return "/opt/tarnhold/Quarantine"; }
    TMonitorItems& MonitorItems() override { return Items; }
    // Clears the mark through SetMonitorItemsModified so the label empties too, as it does after a
    // real save.
    void SaveMonitorItemsFile() override
    {
        Items.SaveToFile(FDataFile);
        ++Saves;
        SetMonitorItemsModified(false);
    }
    bool IsMonitorItemsModified() const override { return Modified; }
    // The label reads gridtext::Unsaved while the mark is set, and "" otherwise.
    void SetMonitorItemsModified(bool Value) override
    {
        Modified = Value;
        Label = Value ? gridtext::Unsaved : "";
    }

    TProtectLevel Level = plNone;
    std::vector<std::string> Infos, Questions;
    std::deque<bool> Answers;
    TMonitorItems Items;
    std::string Label;
    int Saves = 0;
    bool Modified = false;

private:
    std::string FDataFile;
};

// tmp is declared before host and host before page. Members are built in that order, so the data
// file path and the host reference both exist when used.
class MonitorGridPageTest : public ::testing::Test {
protected:
    MonitorGridPageTest() : host(tmp / "MonitorData.dat"), page(host) {}

    // Adds straight to the host's list, not to the page. A test must call ShowMonitorItems before
    // the rows show the item.
    void AddItem(const std::string& Name, const std::string& Path, bool Watching, bool Backup)
    {
        auto* item = static_cast<TMonitorItem*>(host.Items.Add());
        item->SetWatchName(Name);
        item->SetWatchPath(Path);
        item->SetIsWatching(Watching);
        item->SetIsBackup(Backup);
    }

    TempDir tmp;
    TFakeHost host;
    TMonitorGridPage page;
};

// Round trip: items become rows with a clear mark; edits set the label; a save writes the file
// that a fresh TMonitorItems reads back.
TEST_F(MonitorGridPageTest, ShowsTheListAndSavesTheRowsBack)
{
    AddItem("Site", "/srv/www/site", true, true);
    AddItem("Shop", "/srv/www/shop", false, false);
    page.ShowMonitorItems();
    ASSERT_EQ(page.RowCount(), 2);
    EXPECT_EQ(page.Rows()[0], (TMonitorGridRow{true, "/srv/www/site", "/srv/www/site", "Site", true}));
    EXPECT_EQ(page.Rows()[1], (TMonitorGridRow{false, "/srv/www/shop", "/srv/www/shop", "Shop", false}));
    EXPECT_FALSE(page.IsNeedSave());

    // Returns true only when editing is allowed, that is with the level at plNone.
    ASSERT_TRUE(page.tvMonitorGridEditing());
    page.SetText(1, gcName, "Store");
    page.SetChecked(1, gcCheck, true);
    EXPECT_EQ(host.Label, "未儲存");
    ASSERT_TRUE(page.btnMonitorItemSaveClick());
    EXPECT_EQ(host.Saves, 1);
    EXPECT_FALSE(page.IsNeedSave());
    EXPECT_EQ(host.Label, "");

    TMonitorItems back;
    back.LoadFromFile(tmp / "MonitorData.dat");
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Item(1)->WatchName(), "Store");
    EXPECT_EQ(back.Item(1)->WatchPath(), "/srv/www/shop");
    EXPECT_TRUE(back.Item(1)->IsWatching());
    EXPECT_TRUE(back.Item(0)->IsBackup());
    EXPECT_TRUE(HasWatchedItem(back));
}

// A failed check shows its message and changes nothing: no save, the mark stays, the host list
// keeps its one item and no file appears.
TEST_F(MonitorGridPageTest, FailedCheckLeavesListFileAndMark)
{
    AddItem("Site", "/srv/www/site", true, false);
    page.ShowMonitorItems();
    page.btnMonitorItemNewClick();  // a default row: the program directory, which holds the backup root
    ASSERT_EQ(page.RowCount(), 2);
    // "site" repeats "Site" up to case, which the name check folds.
    page.SetText(1, gcName, "site");
    EXPECT_FALSE(page.btnMonitorItemSaveClick());
    EXPECT_EQ(host.Infos.back(), "防護名稱重覆\r\nSite");
    EXPECT_EQ(host.Saves, 0);
    EXPECT_TRUE(page.IsNeedSave());
    EXPECT_EQ(host.Items.Count(), 1);
    EXPECT_FALSE(testsupport::Exists(tmp / "MonitorData.dat"));

    // With the name fixed, the next check reached is the default row's path, which holds the
    // backup root.
    page.SetText(1, gcName, "Other");
    EXPECT_FALSE(page.btnMonitorItemSaveClick());
    EXPECT_EQ(host.Infos.back(), "防護目錄不能與備份目錄重疊\r\n/opt/tarnhold/\r\n/opt/tarnhold/Backup");
}

// A default name numbers the row by its index when added. After a delete, a new row can repeat a
// kept row's name, and only the save check catches it.
TEST_F(MonitorGridPageTest, DefaultNamesCanRepeat)
{
    page.btnMonitorItemNewClick();
    page.btnMonitorItemNewClick();
    ASSERT_EQ(page.RowCount(), 2);
    EXPECT_EQ(page.Rows()[0].Name, "防護目錄0");
    EXPECT_EQ(page.Rows()[1].Name, "防護目錄1");
    EXPECT_EQ(page.Rows()[0].PathSelect, "/opt/tarnhold/");
    EXPECT_FALSE(page.Rows()[0].IsWatching);
    page.btnMonitorItemDelClick({0});
    page.btnMonitorItemNewClick();
    EXPECT_EQ(page.Rows()[1].Name, "防護目錄1");
    // Distinct paths, so the duplicate name is the only fault left.
    page.SetText(0, gcPathSelect, "/a");
    page.SetText(1, gcPathSelect, "/b");
    EXPECT_FALSE(page.btnMonitorItemSaveClick());
    EXPECT_EQ(host.Infos.back(), "防護名稱重覆\r\n防護目錄1");
}

// While monitoring or protecting, each edit is refused with a message and the grid stays as it
// was.
TEST_F(MonitorGridPageTest, RefusedUnlessStopped)
{
    AddItem("Site", "/srv/www/site", true, false);
    page.ShowMonitorItems();
    for (TProtectLevel level : {plLog, plReverse}) {
        host.Level = level;
        host.Infos.clear();
        page.btnMonitorItemNewClick();
        page.btnMonitorItemDelClick({0});
        page.btnMonitorItemCheckClick();
        page.btnMonitorItemUncheckClick();
        // Save returns true here though nothing is written, as Saves stays 0.
        EXPECT_TRUE(page.btnMonitorItemSaveClick());
        EXPECT_FALSE(page.tvMonitorGridEditing());
        EXPECT_EQ(host.Infos, (std::vector<std::string>{"請先停止監控與防護", "請先停止監控與防護", "請先停止監控與防護",
                                                        "請先停止監控與防護", "請先停止監控與防護，才能進行儲存"}));
        EXPECT_EQ(page.RowCount(), 1);
        EXPECT_FALSE(page.IsNeedSave());
        EXPECT_EQ(host.Saves, 0);
    }
    // Refreshing works in every state.
    host.Items.Clear();
    // The level is still plReverse, yet the refresh reloads from the now empty host list.
    page.btnMonitorItemRefreshClick();
    EXPECT_EQ(page.RowCount(), 0);
}

// An empty grid or an empty selection changes nothing and sets no mark.
TEST_F(MonitorGridPageTest, DeleteCheckAllAndTheMark)
{
    page.btnMonitorItemCheckClick();  // empty grid: nothing, no mark
    EXPECT_FALSE(page.IsNeedSave());
    page.btnMonitorItemDelClick({});
    EXPECT_EQ(host.Infos.back(), "未選擇資料，請點選您要刪除的資料");

    for (int i = 0; i < 3; ++i) page.btnMonitorItemNewClick();
    page.ClearModified();
    page.btnMonitorItemCheckClick();
    EXPECT_TRUE(page.IsNeedSave());
    for (const auto& r : page.Rows()) EXPECT_TRUE(r.IsWatching);
    page.btnMonitorItemUncheckClick();
    for (const auto& r : page.Rows()) EXPECT_FALSE(r.IsWatching);
    page.ClearModified();
    // Indexes may come in any order; both rows go, leaving the middle one.
    page.btnMonitorItemDelClick({2, 0});
    ASSERT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.Rows()[0].Name, "防護目錄1");
    EXPECT_TRUE(page.IsNeedSave());

    // An edit that changes nothing still marks the grid.
    page.ClearModified();
    ASSERT_TRUE(page.tvMonitorGridEditing());
    EXPECT_TRUE(page.IsNeedSave());
}

// The path typed in the PathSelect column reaches Path only when focus leaves that column or the
// row. The first argument of FocusedItemChanged is the column being left.
TEST_F(MonitorGridPageTest, PathCopyAndFocusGuard)
{
    page.btnMonitorItemNewClick();
    page.btnMonitorItemNewClick();
    page.SetFocusedRow(0);
    ASSERT_TRUE(page.SetChosenPath(0, "/tmp"));
    EXPECT_EQ(page.Rows()[0].Path, "/tmp");
    page.SetText(0, gcPathSelect, "/srv/b");
    page.tvMonitorGridFocusedItemChanged(gcName, gcCheck);  // another column left: no copy
    EXPECT_EQ(page.Rows()[0].Path, "/tmp");
    page.tvMonitorGridFocusedItemChanged(gcPathSelect, gcName);
    EXPECT_EQ(page.Rows()[0].Path, "/srv/b");
    page.SetText(0, gcPathSelect, "/srv/c");
    // Leaving row 0 copies its path and moves the focus to row 1.
    page.tvMonitorGridFocusedRecordChanged(0, 1);
    EXPECT_EQ(page.Rows()[0].Path, "/srv/c");
    EXPECT_EQ(page.FocusedRow(), 1);

    // A focused row without a path keeps the focus and adds no row.
    page.SetText(1, gcPathSelect, "  ");
    EXPECT_FALSE(page.tvMonitorGridCanFocusRecord(0));
    EXPECT_EQ(host.Infos.back(), "請選擇防護的目錄");
    page.btnMonitorItemNewClick();
    EXPECT_EQ(page.RowCount(), 2);
    page.SetText(1, gcPathSelect, "/srv/d");
    EXPECT_TRUE(page.tvMonitorGridCanFocusRecord(0));
}

// Three answers: No drops the edits and clears the mark. Yes with a failing check keeps the edits
// and stops the refresh. Yes with passing rows saves, then reloads what was saved.
TEST_F(MonitorGridPageTest, RefreshAsksToSave)
{
    AddItem("Site", "/srv/www/site", true, false);
    page.ShowMonitorItems();
    page.SetText(0, gcName, "Renamed");
    page.SetMonitorItemsModified();

    host.Answers = {false};  // No: the edits are dropped
    page.btnMonitorItemRefreshClick();
    EXPECT_EQ(host.Questions.back(), "防護目錄設定已修改，是否儲存 ?");
    EXPECT_EQ(page.Rows()[0].Name, "Site");
    EXPECT_FALSE(page.IsNeedSave());

    page.SetText(0, gcName, "..");
    page.SetMonitorItemsModified();
    host.Answers = {true};  // Yes, but the check fails: the refresh stops, the edits stay
    page.btnMonitorItemRefreshClick();
    EXPECT_EQ(page.Rows()[0].Name, "..");
    EXPECT_TRUE(page.IsNeedSave());
    EXPECT_EQ(host.Saves, 0);

    page.SetText(0, gcName, "Renamed");
    host.Answers = {true};
    page.btnMonitorItemRefreshClick();
    EXPECT_EQ(host.Saves, 1);
    EXPECT_EQ(page.Rows()[0].Name, "Renamed");
    EXPECT_EQ(host.Items.Item(0)->WatchName(), "Renamed");
}

// The grid was never filled from the list. Saving it replaces the host's list with no items and
// writes an empty file, in which HasWatchedItem finds nothing.
TEST_F(MonitorGridPageTest, SavingAnEmptyGridEmptiesTheList)
{
    AddItem("Site", "/srv/www/site", true, false);
    page.btnMonitorItemSaveClick();
    EXPECT_EQ(host.Items.Count(), 0);
    TMonitorItems back;
    back.LoadFromFile(tmp / "MonitorData.dat");
    EXPECT_EQ(back.Count(), 0);
    EXPECT_FALSE(HasWatchedItem(back));
}

}  // namespace
