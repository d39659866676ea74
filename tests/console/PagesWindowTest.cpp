// The protected-directory page, the protection question with its first backup, and the change-log
// page in the running window (offscreen): the widgets forward to the page logic and show it.

#include <QAbstractItemModel>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include "console/gui/LogPageView.h"
#include "console/gui/Main.h"
#include "console/gui/OverviewPage.h"
#include "console/gui/ProtectQuery.h"
#include "console/support/ConsoleFakes.h"
#include "console/support/WindowFixture.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "foundation/MainThread.h"

namespace {

class PagesWindowTest : public WindowFixture {
protected:
    TOverviewPage& Overview() { return *Window->findChild<TOverviewPage*>(); }
    TLogPageWidget& LogPage() { return *Window->findChild<TLogPageWidget*>(); }
};

class TRecordingOpener : public IFolderOpener {
public:
    void OpenFolder(const std::string& Folder) override { Opened.push_back(Folder); }
    std::vector<std::string> Opened;
};

}  // namespace

TEST_F(PagesWindowTest, GridShowsTheListAndSavesEdits)
{
    Dir.WriteConfig();
    Dir.AddProtectedDir("site");
    Dir.AddProtectedDir("blog", false, false);
    TfrmTRHMain& w = Open();
    for (const char* name : {"tvMonitorGrid", "lblMonitorItemSaveStatus", "btnMonitorItemNew", "btnMonitorItemDel",
                             "btnMonitorItemCheck", "btnMonitorItemUncheck", "btnMonitorItemRefresh", "btnMonitorItemSave",
                             "tvLogGrid", "lblRecInfo", "btnFirstLog", "btnPreLog", "btnNextLog", "btnLastLog",
                             "btnLogRefresh", "btnExportExcel"})
        EXPECT_NE(w.findChild<QWidget*>(name), nullptr) << name;
    TOverviewPage& p = Overview();
    QAbstractItemModel* m = p.tvMonitorGrid->model();
    ASSERT_EQ(m->rowCount(), 2);
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), QString::fromUtf8("選擇路徑"));
    EXPECT_EQ(m->data(m->index(0, 2)).toString().toStdString(), Dir.Data("web/site"));
    EXPECT_EQ(m->data(m->index(0, 4), Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(m->data(m->index(1, 0), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_FALSE(m->flags(m->index(0, 4)) & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(p.lblMonitorItemSaveStatus->text().isEmpty());

    // A check box click marks the grid; the save writes the file and clears the mark.
    ASSERT_TRUE(m->setData(m->index(1, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(p.lblMonitorItemSaveStatus->text(), QString::fromUtf8("未儲存"));
    p.btnMonitorItemSave->click();
    EXPECT_TRUE(p.lblMonitorItemSaveStatus->text().isEmpty());
    TMonitorItems back;
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 2);
    EXPECT_TRUE(back.Item(1)->IsWatching());

    // A new row takes its path from the folder chooser.
    p.btnMonitorItemNew->click();
    ASSERT_EQ(m->rowCount(), 3);
    const std::string chosen = Dir.Data("web/new");
    testsupport::MakeDirs(chosen);
    Fakes.Dialogs.Answers = {chosen};
    p.tvMonitorGrid->setCurrentIndex(m->index(2, 1));
    p.tvMonitorGrid->edit(m->index(2, 1));
    auto* editor = qobject_cast<QLineEdit*>(p.tvMonitorGrid->indexWidget(m->index(2, 1)));
    ASSERT_NE(editor, nullptr);
    editor->findChild<QAction*>("actBrowse")->trigger();
    p.tvMonitorGrid->CommitEdit();
    EXPECT_EQ(m->data(m->index(2, 1)).toString().toStdString(), chosen);
    EXPECT_EQ(m->data(m->index(2, 2)).toString().toStdString(), chosen);
    p.btnMonitorItemSave->click();
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Item(2)->WatchPath(), chosen);
    EXPECT_EQ(back.Item(2)->WatchName(), "防護目錄2");
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(PagesWindowTest, EditsAreRefusedWhileMonitoring)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    w.btnMonitor->click();
    ASSERT_EQ(g_ProtectLevel.load(), plLog);
    TOverviewPage& p = Overview();
    QAbstractItemModel* m = p.tvMonitorGrid->model();
    EXPECT_FALSE(m->setData(m->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(p.tvMonitorGrid->edit(m->index(0, 3), QAbstractItemView::DoubleClicked, nullptr));
    p.btnMonitorItemNew->click();
    p.btnMonitorItemSave->click();
    EXPECT_EQ(Fakes.Boxes.Texts(), (std::vector<std::string>{"請先停止監控與防護", "請先停止監控與防護，才能進行儲存"}));
    EXPECT_EQ(m->rowCount(), 1);
    w.btnStop->click();
}

TEST_F(PagesWindowTest, ProtectRunsTheFirstBackupThroughTheDialog)
{
    Dir.WriteConfig();
    const std::string site = Dir.AddProtectedDir("site", true, false);
    testsupport::WriteFile(site + "/about.html", "about");
    TfrmTRHMain& w = Open();
    bool seen = false;
    // The modal dialog is answered from inside its own loop: OK without the own-backup tick.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<TfrmProtectQuery*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        seen = true;
        EXPECT_EQ(dlg->windowTitle(), w.windowTitle());
        EXPECT_EQ(dlg->size(), QSize(405, 200));
        dlg->btnOK->click();
    });
    w.btnProtect->click();
    ASSERT_TRUE(seen);
    EXPECT_EQ(g_ProtectLevel.load(), plReverse) << BoxTexts();
    EXPECT_EQ(testsupport::ReadFile(Dir.Data("backup/site/about.html")), "about");
    // The grid was refilled and saved with the backed-up flag.
    QAbstractItemModel* m = Overview().tvMonitorGrid->model();
    EXPECT_EQ(m->data(m->index(0, 4), Qt::CheckStateRole).toInt(), Qt::Checked);
    TMonitorItems back;
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 1);
    EXPECT_TRUE(back.Item(0)->IsBackup());
    w.btnStop->click();

    // Cancel: no switch.
    QTimer::singleShot(0, [&] { qobject_cast<TfrmProtectQuery*>(QApplication::activeModalWidget())->btnCancel->click(); });
    w.btnProtect->click();
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
}

TEST_F(PagesWindowTest, LogPageFillsAtFirstVisitAndPages)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    const std::string img = Dir.Data("web/site/img");
    testsupport::MakeDirs(img);
    for (int i = 1; i <= 250; ++i)
        g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", img + "/f" + std::to_string(i), "0", "2", "2",
                                i == 250 ? "-1" : "1", "", "");
    TLogPageWidget& p = LogPage();
    EXPECT_EQ(p.tvLogGrid->model()->rowCount(), 0);
    w.nbLogClick();
    EXPECT_EQ(w.ActivePage(), TConsolePage::tsLog);
    QAbstractItemModel* m = p.tvLogGrid->model();
    ASSERT_EQ(m->rowCount(), 100);
    EXPECT_EQ(p.lblRecInfo->text(), "1-100 / 250");
    EXPECT_EQ(m->headerData(6, Qt::Horizontal).toString(), QString::fromUtf8("還原狀態"));
    EXPECT_EQ(m->data(m->index(0, 6)).toString(), QString::fromUtf8("還原失敗"));
    for (int c = 0; c < 9; ++c) EXPECT_EQ(m->data(m->index(0, c), Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 0, 0));
    EXPECT_FALSE(m->data(m->index(1, 0), Qt::BackgroundRole).isValid());
    p.btnNextLog->click();
    p.btnNextLog->click();
    EXPECT_EQ(p.lblRecInfo->text(), "201-300 / 250");
    EXPECT_EQ(m->rowCount(), 50);
    p.btnNextLog->click();
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已經扺達最後監控紀錄"});
    // A later visit keeps the page as it was left.
    w.nbOverviewClick();
    w.nbLogClick();
    EXPECT_EQ(p.lblRecInfo->text(), "201-300 / 250");

    TRecordingOpener opener;
    p.SetFolderOpener(&opener);
    p.tvLogGrid->setCurrentIndex(m->index(3, 0));
    p.miOpenAlterDir->trigger();
    EXPECT_EQ(opener.Opened, std::vector<std::string>{img + "/"});
    p.miOpenQuarantineDir->trigger();
    EXPECT_EQ(Fakes.Boxes.Texts().back(), "無說明項目");

    Fakes.Dialogs.Answers = {Dir.Data("export")};
    p.btnExportExcel->click();
    EXPECT_EQ(Fakes.Boxes.Texts().back(), "匯出CSV檔完成");
    EXPECT_TRUE(testsupport::Exists(Dir.Data("export.csv")));
}

TEST_F(PagesWindowTest, AnEmptyLogPageSaysSoAndItsPopupHasNothingToOpen)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    w.nbLogClick();
    TLogPageWidget& p = LogPage();
    EXPECT_EQ(p.tvLogGrid->model()->rowCount(), 0);
    EXPECT_EQ(p.lblRecInfo->text(), "0-0 / 0");
    // Every button answers at 0 records: none is disabled.
    for (QToolButton* b : {p.btnFirstLog, p.btnPreLog, p.btnNextLog, p.btnLastLog, p.btnLogRefresh, p.btnExportExcel})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    p.btnNextLog->click();
    p.btnLastLog->click();
    EXPECT_EQ(p.lblRecInfo->text(), "0-0 / 0");
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已經扺達最後監控紀錄"});
    // No row: the popup's items are greyed out rather than silently doing nothing.
    emit p.pmLog->aboutToShow();
    EXPECT_FALSE(p.miOpenAlterDir->isEnabled());
    EXPECT_FALSE(p.miOpenQuarantineDir->isEnabled());

    g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", Dir.Data("web/site/a"), "0", "2", "2", "1", "", "");
    p.btnFirstLog->click();
    EXPECT_EQ(p.lblRecInfo->text(), "1-100 / 1");
    emit p.pmLog->aboutToShow();
    EXPECT_TRUE(p.miOpenAlterDir->isEnabled());
    EXPECT_TRUE(p.miOpenQuarantineDir->isEnabled());
}

TEST_F(PagesWindowTest, RowWithoutPathKeepsTheFocus)
{
    Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Open();
    (void)w;
    TOverviewPage& p = Overview();
    QAbstractItemModel* m = p.tvMonitorGrid->model();
    p.tvMonitorGrid->setCurrentIndex(m->index(0, 3));
    p.Grid().SetText(0, gcPathSelect, " ");
    p.tvMonitorGrid->setCurrentIndex(m->index(1, 3));
    EXPECT_EQ(p.tvMonitorGrid->currentIndex().row(), 0);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"請選擇防護的目錄"});
    p.Grid().SetText(0, gcPathSelect, Dir.Data("web/site"));
    p.tvMonitorGrid->setCurrentIndex(m->index(1, 3));
    EXPECT_EQ(p.tvMonitorGrid->currentIndex().row(), 1);
    EXPECT_EQ(p.Grid().FocusedRow(), 1);
}
