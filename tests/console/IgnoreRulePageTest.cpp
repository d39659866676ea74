// The ignore-rule page over the working copy: adding, finding, deleting rules and patterns, the
// unsaved mark, and the save that replaces the live rules; then the page's widgets.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "console/IgnoreRulePage.h"
#include "console/gui/Main.h"
#include "console/support/CoreFixture.h"
#include "console/support/WindowFixture.h"
#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/TarnholdConfig.h"

namespace {

class IgnoreRulePageTest : public CoreFixture {
protected:
    TIgnoreRulePage& Page()
    {
        if (!FPage) FPage = std::make_unique<TIgnoreRulePage>(*Core);
        return *FPage;
    }
    // The installation with two rules: "/srv/up" (IgnoreAll, patterns *.jpg, *.png) and "/srv/tmp".
    void TwoRules()
    {
        Dir.MakeInstallation();
        Dir.WriteConfig([](TTarnholdConfig& c) {
            TIgnoreSettingItem* a = c.IgnoreSettings().Add();
            a->SetDirName("/srv/up");
            a->SetIgnoreAll(true);
            a->IgnoreFiles().Add("*.jpg");
            a->IgnoreFiles().Add("*.png");
            TIgnoreSettingItem* b = c.IgnoreSettings().Add();
            b->SetDirName("/srv/tmp");
            b->SetAutoProtectNewFile(true);
            b->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
        });
        Create();
    }
    std::vector<std::string> WorkingNames()
    {
        std::vector<std::string> out;
        for (int i = 0; i < Core->TmpIgnoreSettings().Count(); ++i) out.push_back(Core->TmpIgnoreSettings().Items(i)->DirName());
        return out;
    }
    std::unique_ptr<TIgnoreRulePage> FPage;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(IgnoreRulePageTest, FirstVisitShowsTheFirstRuleAndMarksNothing)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    const TIgnoreRuleView& v = p.View;
    EXPECT_EQ(v.Dirs.Lines, (Lines{"/srv/up", "/srv/tmp"}));
    EXPECT_EQ(v.Dirs.Current, 0);
    EXPECT_EQ(v.IgnoreDir, "/srv/up");
    EXPECT_TRUE(v.IgnoreAll);
    EXPECT_EQ(v.Files.Lines, (Lines{"*.jpg", "*.png"}));
    EXPECT_EQ(v.IgnoreFile, "*.jpg");
    EXPECT_FALSE(v.AutoProtectTimeEnabled);
    EXPECT_FALSE(Core->NeedSaveIgnoreSettings);
    EXPECT_TRUE(Core->FIsShowedFilterData);
    // A later visit keeps the page as it was left.
    p.View.Dirs.Current = 1;
    p.lbIgnoreDirClick();
    p.nbFilterFill();
    EXPECT_EQ(p.View.IgnoreDir, "/srv/tmp");
    EXPECT_TRUE(p.View.AutoProtectTimeEnabled);
    EXPECT_FALSE(Core->NeedSaveIgnoreSettings);
}

TEST_F(IgnoreRulePageTest, TypedNamesFindRulesOrDescribeANewOne)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    p.edtIgnoreDirChange(" /srv/tmp ");
    EXPECT_EQ(p.View.Dirs.Current, 1);
    EXPECT_TRUE(p.View.Dirs.IsSelected(1));
    EXPECT_TRUE(p.View.AutoProtectNewFile);
    // Paths are exact in case: another spelling is another directory.
    p.edtIgnoreDirChange("/srv/TMP");
    EXPECT_EQ(p.CurrentRule(), nullptr);
    EXPECT_FALSE(p.View.Dirs.IsSelected(1));
    EXPECT_FALSE(p.View.AutoProtectNewFile);
    EXPECT_FALSE(p.View.AutoProtectTimeEnabled);
    EXPECT_TRUE(p.View.Files.Lines.empty());
    // Ticking a box now changes no existing rule; the new rule gets it.
    p.FlagPressed();
    p.FlagClick(TIgnoreFlag::IgnoreAll, true);
    EXPECT_FALSE(Core->TmpIgnoreSettings().Items(1)->IgnoreAll());
    p.btnAddExcludePatternClick();
    EXPECT_EQ(WorkingNames(), (Lines{"/srv/up", "/srv/tmp", "/srv/TMP"}));
    EXPECT_TRUE(Core->TmpIgnoreSettings().Items(2)->IgnoreAll());
    EXPECT_EQ(p.View.Dirs.Current, 2);
    EXPECT_TRUE(p.View.Dirs.IsSelected(2));
    EXPECT_TRUE(Core->NeedSaveIgnoreSettings);
    // The same name again is refused.
    p.edtIgnoreDirChange("/srv/up");
    p.btnAddExcludePatternClick();
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"已經存在此目錄設定"});
    EXPECT_EQ(Core->TmpIgnoreSettings().Count(), 3);
    // An empty name does nothing.
    p.edtIgnoreDirChange("  ");
    p.btnAddExcludePatternClick();
    EXPECT_EQ(Core->TmpIgnoreSettings().Count(), 3);
}

TEST_F(IgnoreRulePageTest, PatternsAreAddedOnceIgnoringCaseAndDeletedBySelection)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    const struct {
        const char* Pattern;
        const char* Box;
    } adds[] = {{"  ", "請輸入不防護檔案類型設定"}, {"*.JPG", "已經存在此檔案設定"}, {" *.gif ", ""}};
    for (const auto& a : adds) {
        Fakes.Boxes.Clear();
        p.View.IgnoreFile = a.Pattern;
        p.btnAddIgnoreFileClick();
        EXPECT_EQ(Fakes.Boxes.Texts(), *a.Box ? Lines{a.Box} : Lines{}) << a.Pattern;
    }
    EXPECT_EQ(Core->TmpIgnoreSettings().Items(0)->IgnoreFiles().Items(), (Lines{"*.jpg", "*.png", "*.gif"}));
    EXPECT_EQ(p.View.Files.Lines, (Lines{"*.jpg", "*.png", "*.gif"}));
    p.View.Files.Select(0, true);
    p.View.Files.Select(2, true);
    p.btnDelIgnoreFileClick();
    EXPECT_EQ(Core->TmpIgnoreSettings().Items(0)->IgnoreFiles().Items(), Lines{"*.png"});
    EXPECT_EQ(p.View.Files.Lines, Lines{"*.png"});
    // The live rules are untouched until the save.
    EXPECT_EQ(g_Config->IgnoreSettings().Items(0)->IgnoreFiles().Count(), 2);

    // No rule current: no pattern is added; an empty pattern list cannot be deleted from.
    Fakes.Boxes.Clear();
    p.edtIgnoreDirChange("/srv/new");
    p.View.IgnoreFile = "*.txt";
    p.btnAddIgnoreFileClick();
    p.btnDelIgnoreFileClick();
    EXPECT_EQ(Fakes.Boxes.Texts(), (Lines{"請先選擇設定目錄", "請先選擇不防護檔案類型"}));
}

TEST_F(IgnoreRulePageTest, DeletingWhileProtectingKeepsRulesThatIgnoreAll)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    g_ProtectLevel = plReverse;
    p.View.Dirs.Select(0, true);
    p.View.Dirs.Select(1, true);
    p.View.Dirs.Current = 1;
    p.btnDelExcludePatternClick();
    g_ProtectLevel = plNone;
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"防護模式下無法刪除含有 [不防護此目錄] 之目錄設定資料\r\n/srv/up"});
    EXPECT_EQ(WorkingNames(), Lines{"/srv/up"});
    EXPECT_EQ(p.View.Dirs.Lines, Lines{"/srv/up"});
    EXPECT_EQ(p.View.Dirs.Current, 0);
    EXPECT_TRUE(Core->NeedSaveIgnoreSettings);
    // Stopped, the last rule goes too; the boxes keep their last state.
    p.View.Dirs.Select(0, true);
    p.btnDelExcludePatternClick();
    EXPECT_TRUE(WorkingNames().empty());
    EXPECT_EQ(p.View.Dirs.Current, -1);
    EXPECT_TRUE(p.View.Files.Lines.empty());
    EXPECT_TRUE(p.View.IgnoreFile.empty());
    EXPECT_TRUE(p.View.IgnoreAll);
}

TEST_F(IgnoreRulePageTest, FlagsAndTimeEditTheCurrentRuleAndPressesMarkThePage)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    p.edtIgnoreDirChange("/srv/tmp");
    // A click alone does not mark; a press does, whatever follows.
    p.FlagClick(TIgnoreFlag::AllowNewFile, true);
    EXPECT_FALSE(Core->NeedSaveIgnoreSettings);
    EXPECT_TRUE(Core->TmpIgnoreSettings().Items(1)->IgnoreFileNotExistInBackup());
    p.FlagPressed();
    EXPECT_TRUE(Core->NeedSaveIgnoreSettings);
    p.FlagClick(TIgnoreFlag::AutoProtectNewFile, false);
    EXPECT_FALSE(p.View.AutoProtectTimeEnabled);
    p.FlagClick(TIgnoreFlag::AutoProtectNewFile, true);
    EXPECT_TRUE(p.View.AutoProtectTimeEnabled);
    p.edtAutoProtectTimeChange(EncodeTime(3, 30, 0, 0));
    EXPECT_DOUBLE_EQ(Core->TmpIgnoreSettings().Items(1)->AutoProtectTime(), EncodeTime(3, 30, 0, 0));
    // Without a current rule the picker keeps its state and nothing is copied.
    p.edtIgnoreDirChange("/srv/other");
    p.FlagClick(TIgnoreFlag::AutoProtectNewFile, true);
    EXPECT_FALSE(p.View.AutoProtectTimeEnabled);
    p.FlagClick(TIgnoreFlag::IncludeSubDir, true);
    EXPECT_FALSE(Core->TmpIgnoreSettings().Items(0)->IncludeSubDir());
    EXPECT_FALSE(Core->TmpIgnoreSettings().Items(1)->IncludeSubDir());
}

TEST_F(IgnoreRulePageTest, SaveReplacesTheLiveRulesUnderTheLockAndTheFileReadsBack)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    // The live rule has run today; its replacement starts afresh.
    g_Config->IgnoreSettings().Items(1)->SetAutoProtectExecuteDttm(Now());
    const TIgnoreSettingItem* oldLive = g_Config->IgnoreSettings().Items(0);
    // A change ignored by the new rules is still judged by the old live ones before the save.
    p.edtIgnoreDirChange("/srv/www/cache");
    p.btnAddExcludePatternClick();
    EXPECT_EQ(g_Config->IgnoreSettings().Count(), 2);
    EXPECT_EQ(g_Config->IgnoreSettings().FindItemOfNearestDirSettings("/srv/www/cache/x"), nullptr);
    p.btnSaveFilterClick();
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"檔案過濾設定資料已儲存 !"});
    EXPECT_FALSE(Core->NeedSaveIgnoreSettings);
    ASSERT_EQ(g_Config->IgnoreSettings().Count(), 3);
    EXPECT_NE(g_Config->IgnoreSettings().Items(0), Core->TmpIgnoreSettings().Items(0));  // copies
    EXPECT_DOUBLE_EQ(g_Config->IgnoreSettings().Items(1)->AutoProtectExecuteDttm(), 0);
    (void)oldLive;
    EXPECT_NE(g_Config->IgnoreSettings().FindItemOfNearestDirSettings("/srv/www/cache/x"), nullptr);
    // The configuration lock is free again.
    EXPECT_TRUE(Core->CSTarnholdConfig().TryEnter());
    Core->CSTarnholdConfig().Leave();

    TTarnholdConfig c;
    c.LoadFromFile(Dir.File("Tarnhold.cfg"));
    ASSERT_EQ(c.IgnoreSettings().Count(), 3);
    EXPECT_EQ(c.IgnoreSettings().Items(2)->DirName(), "/srv/www/cache");
    EXPECT_EQ(c.IgnoreSettings().Items(0)->IgnoreFiles().Items(), (Lines{"*.jpg", "*.png"}));
}

TEST_F(IgnoreRulePageTest, AFailedSaveKeepsTheMarkAndFreesTheLock)
{
    TwoRules();
    TIgnoreRulePage& p = Page();
    p.nbFilterFill();
    p.SetIgnoreSettingsModified();
    // A folder that is not there cannot be written, by root either.
    const std::string file = g_ConfigFile;
    g_ConfigFile = Dir.File("gone/Tarnhold.cfg");
    EXPECT_ANY_THROW(p.btnSaveFilterClick());
    g_ConfigFile = file;
    EXPECT_EQ(g_Config->IgnoreSettings().Count(), 2);  // already replaced
    EXPECT_TRUE(Core->NeedSaveIgnoreSettings);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty());
    EXPECT_TRUE(Core->CSTarnholdConfig().TryEnter());
    Core->CSTarnholdConfig().Leave();
}

// ---- the widgets ----

namespace {

class IgnoreRuleWidgetsTest : public WindowFixture {
protected:
    template <typename T>
    T* W(const char* Name)
    {
        T* w = Window->findChild<T*>(Name);
        EXPECT_NE(w, nullptr) << Name;
        return w;
    }
};

}  // namespace

TEST_F(IgnoreRuleWidgetsTest, ShowingThePageMarksNothingAndTypingAddsWithTheTickedFlags)
{
    Dir.MakeInstallation();
    Dir.WriteConfig([](TTarnholdConfig& c) {
        TIgnoreSettingItem* a = c.IgnoreSettings().Add();
        a->SetDirName("/srv/up");
        a->SetAutoProtectNewFile(true);
        a->SetAutoProtectTime(EncodeTime(2, 15, 0, 0));
        a->IgnoreFiles().Add("*.jpg");
    });
    TfrmTRHMain& w = Open();
    w.nbFilterClick();
    EXPECT_EQ(w.ActivePage(), TConsolePage::tsFilter);
    auto* tip = W<QLabel>("lblIgnoreSettingsSaveTip");
    EXPECT_TRUE(tip->text().isEmpty());
    EXPECT_FALSE(w.Core().NeedSaveIgnoreSettings);
    EXPECT_EQ(W<QLineEdit>("edtIgnoreDir")->text(), "/srv/up");
    EXPECT_EQ(W<QTimeEdit>("edtAutoProtectTime")->time(), QTime(2, 15));
    EXPECT_TRUE(W<QTimeEdit>("edtAutoProtectTime")->isEnabled());
    EXPECT_EQ(W<QListWidget>("lbIgnoreFile")->count(), 1);
    // The example labels of the pattern forms.
    EXPECT_EQ(W<QLabel>("lblExampleDesc2")->text(), QString::fromUtf8("*.jpg : 有副檔名且為jpg的檔案"));

    // Typing a new name, ticking a box with the mouse and pressing Enter adds the rule.
    auto* edit = W<QLineEdit>("edtIgnoreDir");
    edit->clear();
    QTest::keyClicks(edit, "/srv/new");
    EXPECT_FALSE(W<QCheckBox>("cbAutoProtectNewFile")->isChecked());
    auto* box = W<QCheckBox>("cbAllowNewDir");
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));  // on its indicator
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(tip->text(), QString::fromUtf8("未儲存"));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_EQ(w.Core().TmpIgnoreSettings().Count(), 2);
    EXPECT_TRUE(w.Core().TmpIgnoreSettings().Items(1)->IgnoreDirNotExistInBackup());
    auto* list = W<QListWidget>("lbIgnoreDir");
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_TRUE(list->item(1)->isSelected());

    // Away and back: the edits and the mark stay.
    w.nbMailClick();
    w.nbFilterClick();
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(tip->text(), QString::fromUtf8("未儲存"));
    W<QPushButton>("btnSaveFilter")->click();
    EXPECT_TRUE(tip->text().isEmpty());
    EXPECT_EQ(g_Config->IgnoreSettings().Count(), 2);

    // Protecting disables cbIgnoreAll (the state commands' doing).
    w.Core().SetIgnoreAllEnabled(false);
    EXPECT_FALSE(W<QCheckBox>("cbIgnoreAll")->isEnabled());
    w.Core().SetIgnoreAllEnabled(true);
}
