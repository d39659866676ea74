// The protected-directory page, the protection question with its first backup, and the change-log
// page in the running window (offscreen): the widgets forward to the page logic and show it.

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QProxyStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "console/gui/LogPageView.h"
#include "console/gui/Main.h"
#include "console/gui/MonitorGridPageView.h"
#include "console/gui/ProtectQueryFlowView.h"
#include "console/gui/QtServices.h"
#include "console/support/ConsoleFakes.h"
#include "console/support/ModalSteps.h"
#include "console/support/WindowFixture.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "foundation/MainThread.h"
#include "foundation/SysUtils.h"

namespace {

// Reaches the overview and log pages by type, opens a row's path editor with the focus in it, and
// reads grid cells as text.
class PagesWindowTest : public WindowFixture {
protected:
    // findChild by type returns the first match; both accessors dereference it, so they assume the
    // window holds one page of each kind.
    TOverviewPage& Overview() { return *Window->findChild<TOverviewPage*>(); }
    TLogPageWidget& LogPage() { return *Window->findChild<TLogPageWidget*>(); }

    // The path editor of a row opened as a double click opens it, with the keyboard focus in it.
    QLineEdit* OpenPathEditor(int Row)
    {
        // An inactive window gets no keyboard focus, so the window is activated and awaited before
        // the editor is opened.
        TOverviewPage& p = Overview();
        const QModelIndex at = p.tvMonitorGrid->model()->index(Row, gcPathSelect);
        Window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(Window.get()));
        p.tvMonitorGrid->setCurrentIndex(at);
        // setCurrentIndex then edit opens the delegate's editor in the gcPathSelect column, as a
        // double click would.
        p.tvMonitorGrid->edit(at);
        auto* editor = qobject_cast<QLineEdit*>(p.tvMonitorGrid->indexWidget(at));
        // Null when no QLineEdit was opened at that index.
        if (!editor) return nullptr;
        editor->setFocus();
        // Focus arrives through events, so the test waits up to 2000 ms for it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, 2000));
        return editor;
    }
    // Reads the display text of a grid cell as std::string.
    std::string Cell(int Row, int Column)
    {
        QAbstractItemModel* m = Overview().tvMonitorGrid->model();
        return m->data(m->index(Row, Column)).toString().toStdString();
    }
};

// Stands in for folder opening: each requested folder is recorded, in order.
class TRecordingOpener : public IFolderOpener {
public:
    void OpenFolder(const std::string& Folder) override { Opened.push_back(Folder); }
    std::vector<std::string> Opened;
};

}  // namespace

// Both pages' widgets exist under the window at once, then the grid shows the stored list, marks
// itself unsaved on an edit and writes MonitorData.dat on save.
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
    // One row per protected directory added above.
    ASSERT_EQ(m->rowCount(), 2);
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), QString::fromUtf8("選擇路徑"));
    EXPECT_EQ(m->data(m->index(0, 2)).toString().toStdString(), Dir.Data("web/site"));
    // Column 4 shows a check state but its flags lack ItemIsUserCheckable, so the user cannot
    // toggle it; site was added with the defaults, blog with false, false, which leaves its column
    // 0 unchecked.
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
    // The file is read back apart from the grid, so the check covers what was really written.
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 2);
    // Item 1 is blog, now watching after the check.
    EXPECT_TRUE(back.Item(1)->IsWatching());

    // A new row takes its path from the folder chooser.
    p.btnMonitorItemNew->click();
    ASSERT_EQ(m->rowCount(), 3);
    const std::string chosen = Dir.Data("web/new");
    testsupport::MakeDirs(chosen);
    // The fake chooser answers its next call with chosen.
    Fakes.Dialogs.Answers = {chosen};
    p.tvMonitorGrid->setCurrentIndex(m->index(2, 1));
    p.tvMonitorGrid->edit(m->index(2, 1));
    auto* editor = qobject_cast<QLineEdit*>(p.tvMonitorGrid->indexWidget(m->index(2, 1)));
    ASSERT_NE(editor, nullptr);
    // actBrowse is the editor's action that opens the folder chooser.
    editor->findChild<QAction*>("actBrowse")->trigger();
    // The editor's text is committed to the model before the cells are read.
    p.tvMonitorGrid->CommitEdit();
    EXPECT_EQ(m->data(m->index(2, 1)).toString().toStdString(), chosen);
    // Choosing a folder fills both the chooser column and the path column.
    EXPECT_EQ(m->data(m->index(2, 2)).toString().toStdString(), chosen);
    p.btnMonitorItemSave->click();
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Item(2)->WatchPath(), chosen);
    // The third row got a generated name ending in 2.
    EXPECT_EQ(back.Item(2)->WatchName(), "防護目錄2");
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

// While monitoring, check changes and editing are refused; New and Save each give one message, in
// click order, and no row is added.
TEST_F(PagesWindowTest, EditsAreRefusedWhileMonitoring)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    w.btnMonitor->click();
    ASSERT_EQ(g_ProtectLevel.load(), plLog);
    TOverviewPage& p = Overview();
    QAbstractItemModel* m = p.tvMonitorGrid->model();
    EXPECT_FALSE(m->setData(m->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    // edit with the DoubleClicked trigger returns false when no editor opens.
    EXPECT_FALSE(p.tvMonitorGrid->edit(m->index(0, 3), QAbstractItemView::DoubleClicked, nullptr));
    p.btnMonitorItemNew->click();
    p.btnMonitorItemSave->click();
    EXPECT_EQ(Fakes.Boxes.Texts(), (std::vector<std::string>{"請先停止監控與防護", "請先停止監控與防護，才能進行儲存"}));
    EXPECT_EQ(m->rowCount(), 1);
    w.btnStop->click();
}

// The protection dialog runs its own loop; OK there switches to plReverse, copies the protected
// files into the backup folder and saves the grid with the backed-up flag.
TEST_F(PagesWindowTest, ProtectRunsTheFirstBackupThroughTheDialog)
{
    Dir.WriteConfig();
    // The third argument false leaves the directory without the backup flag that the first backup
    // must set.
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
    // The click blocks in the dialog's modal loop; the zero-delay single shot fires inside that
    // loop, so the dialog can be checked and answered before the click returns.
    w.btnProtect->click();
    ASSERT_TRUE(seen);
    EXPECT_EQ(g_ProtectLevel.load(), plReverse) << BoxTexts();
    // The first backup copied the file under backup/site.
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
    // Cancel in the dialog leaves the level at plNone.
    w.btnProtect->click();
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
}

// The log page stays empty until its first visit, then shows 100 rows per page, marks a failed
// restore in red and keeps its page across later visits.
TEST_F(PagesWindowTest, LogPageFillsAtFirstVisitAndPages)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    const std::string img = Dir.Data("web/site/img");
    testsupport::MakeDirs(img);
    // 250 logs; only the last has restore status -1, and it appears as row 0 of the first page.
    for (int i = 1; i <= 250; ++i)
        g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", img + "/f" + std::to_string(i), "0", "2", "2",
                                i == 250 ? "-1" : "1", "", "");
    TLogPageWidget& p = LogPage();
    // Nothing is loaded before the page is visited.
    EXPECT_EQ(p.tvLogGrid->model()->rowCount(), 0);
    w.nbLogClick();
    EXPECT_EQ(w.ActivePage(), TConsolePage::tsLog);
    QAbstractItemModel* m = p.tvLogGrid->model();
    ASSERT_EQ(m->rowCount(), 100);
    // The label reads first-last / total.
    EXPECT_EQ(p.lblRecInfo->text(), "1-100 / 250");
    EXPECT_EQ(m->headerData(6, Qt::Horizontal).toString(), QString::fromUtf8("還原狀態"));
    EXPECT_EQ(m->data(m->index(0, 6)).toString(), QString::fromUtf8("還原失敗"));
    // Every one of the nine columns of the failed row has a red background; a normal row has no
    // background at all.
    for (int c = 0; c < 9; ++c) EXPECT_EQ(m->data(m->index(0, c), Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 0, 0));
    EXPECT_FALSE(m->data(m->index(1, 0), Qt::BackgroundRole).isValid());
    p.btnNextLog->click();
    p.btnNextLog->click();
    // The third page's label is 201-300 although only 50 rows remain: the end of the range comes
    // from the page size, not from the row count.
    EXPECT_EQ(p.lblRecInfo->text(), "201-300 / 250");
    EXPECT_EQ(m->rowCount(), 50);
    p.btnNextLog->click();
    // Next past the last page gives the message and leaves the page as it is.
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已經扺達最後監控紀錄"});
    // A later visit keeps the page as it was left.
    w.nbOverviewClick();
    w.nbLogClick();
    // The revisit does not reload, so the third page is still shown.
    EXPECT_EQ(p.lblRecInfo->text(), "201-300 / 250");

    TRecordingOpener opener;
    // The recording opener replaces real folder opening.
    p.SetFolderOpener(&opener);
    p.tvLogGrid->setCurrentIndex(m->index(3, 0));
    p.miOpenAlterDir->trigger();
    // The opener receives the folder of the row's file with a trailing slash.
    EXPECT_EQ(opener.Opened, std::vector<std::string>{img + "/"});
    p.miOpenQuarantineDir->trigger();
    // These logs were written with an empty description, and the quarantine item answers with a
    // message instead of opening anything.
    EXPECT_EQ(Fakes.Boxes.Texts().back(), "無說明項目");

    // The answer has no extension; the export writes export.csv.
    Fakes.Dialogs.Answers = {Dir.Data("export")};
    p.btnExportExcel->click();
    EXPECT_EQ(Fakes.Boxes.Texts().back(), "匯出CSV檔完成");
    EXPECT_TRUE(testsupport::Exists(Dir.Data("export.csv")));
}

// The engine undoes what lands in a watched tree: the real save dialog starts outside every
// protected directory, and while monitoring or protecting a name inside one is refused.
TEST_F(PagesWindowTest, TheExportStaysOutOfTheProtectedDirectoriesWhileTheyAreWatched)
{
    // Real Qt file dialogs replace the fakes here, so where the save dialog starts can be checked.
    FileDialogs = std::make_unique<TQtFileDialogs>();
    Dir.MakeInstallation({"site"});
    const std::string site = Dir.Data("web/site");
    const std::string link = Dir.Data("site-link");
    // A symlink to the protected folder shows that a name reached through the link is refused as
    // well.
    ASSERT_EQ(::symlink(site.c_str(), link.c_str()), 0);
    const std::string outside = Dir.Data("exports");
    testsupport::MakeDirs(outside);
    TfrmTRHMain& w = Open();
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", site + "/index.html", "0", "2", "2", "1", "", "");
    TLogPageWidget& p = LogPage();
    w.nbLogClick();

    // A folder chooser last used in the protected folder (Qt's dialogs share where they were).
    WithModalSteps({[&](QWidget* Top) {
                       // Each step gets the top modal widget and returns false when it is not a
                       // file dialog, so other modal widgets are left alone.
                       auto* dlg = qobject_cast<QFileDialog*>(Top);
                       if (!dlg) return false;
                       dlg->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(site));
                       // QueuedClick posts the click so it runs inside the dialog's own loop.
                       QueuedClick(dlg->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open));
                       return true;
                   }},
                   [&] { EXPECT_EQ(FileDialogs->ChooseDirectory("選擇路徑", site), site); });

    // Where the dialog starts, and the name typed into it.
    const auto exportTo = [&](const std::string& StartsIn, const std::string& Name) {
        // Checks the start directory, types Name and saves, all inside the modal save dialog the
        // export button opens.
        WithModalSteps({[&](QWidget* Top) {
                           auto* dlg = qobject_cast<QFileDialog*>(Top);
                           if (!dlg) return false;
                           EXPECT_EQ(dlg->directory().absolutePath().toStdString(), StartsIn);
                           dlg->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(Name));
                           QueuedClick(dlg->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Save));
                           return true;
                       }},
                       [&] { p.btnExportExcel->click(); });
    };
    // QDir::absolutePath has no trailing separator, so the expected start drops the one Dir.Path()
    // carries.
    const std::string programDir = ExcludeTrailingPathDelimiter(Dir.Path());
    const struct {
        QPushButton* Start;
        TProtectLevel Level;
        std::string Name;
    } refused[] = {
        {w.btnMonitor, plLog, site + "/report"},
        {w.btnProtect, plReverse, link + "/report"},
    };
    // Each case starts a mode, exports into the protected tree, expects the refusal and no file,
    // then stops again.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        c.Start->click();
        ASSERT_EQ(g_ProtectLevel.load(), c.Level) << BoxTexts();
        Fakes.Boxes.Clear();
        exportTo(programDir, c.Name);
        // In the link case the message still names site, not the link: the name is resolved before
        // it is compared.
        EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"監控或防護中，匯出檔不能存放在防護目錄內\r\n" + site});
        EXPECT_FALSE(testsupport::Exists(site + "/report.csv"));
        w.btnStop->click();
    }

    // Stopped, the protected folder takes an export; the next dialog still starts outside it.
    Fakes.Boxes.Clear();
    // Stopped, the export into site is written, though the next dialog still starts in the program
    // directory.
    exportTo(programDir, site + "/report");
    EXPECT_TRUE(testsupport::Exists(site + "/report.csv"));
    // A folder outside every protected directory is where the next export starts.
    exportTo(programDir, outside + "/report");
    // The previous export went to outside, so this dialog starts there.
    exportTo(outside, outside + "/again");
    EXPECT_TRUE(testsupport::Exists(outside + "/again.csv"));
    // Three completions: the boxes were cleared after the refused cases, and each of the three
    // exports succeeded.
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>(3, "匯出CSV檔完成"));
}

// With no records the label reads 0-0 / 0 and the buttons stay usable; the popup's items follow
// whether the page has a row.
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
    // Next gives the last-record message; Last at zero records gives none, so exactly one text is
    // shown.
    p.btnNextLog->click();
    p.btnLastLog->click();
    EXPECT_EQ(p.lblRecInfo->text(), "0-0 / 0");
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已經扺達最後監控紀錄"});
    // No row: the popup's items are greyed out rather than silently doing nothing.
    emit p.pmLog->aboutToShow();
    // The signal is emitted directly, as the menu does before showing, so the page sets the items'
    // enabled state from the rows.
    EXPECT_FALSE(p.miOpenAlterDir->isEnabled());
    EXPECT_FALSE(p.miOpenQuarantineDir->isEnabled());

    g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", Dir.Data("web/site/a"), "0", "2", "2", "1", "", "");
    p.btnFirstLog->click();
    // The range end is page-sized, so one record still reads 1-100 / 1.
    EXPECT_EQ(p.lblRecInfo->text(), "1-100 / 1");
    emit p.pmLog->aboutToShow();
    EXPECT_TRUE(p.miOpenAlterDir->isEnabled());
    EXPECT_TRUE(p.miOpenQuarantineDir->isEnabled());
}

// A row whose path is empty keeps the focus: moving away is refused with one message until a path
// is set.
TEST_F(PagesWindowTest, RowWithoutPathKeepsTheFocus)
{
    Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Open();
    (void)w;
    TOverviewPage& p = Overview();
    QAbstractItemModel* m = p.tvMonitorGrid->model();
    p.tvMonitorGrid->setCurrentIndex(m->index(0, 3));
    // A path of only a space counts as empty, so the move to row 1 is turned back to row 0.
    p.Grid().SetText(0, gcPathSelect, " ");
    p.tvMonitorGrid->setCurrentIndex(m->index(1, 3));
    EXPECT_EQ(p.tvMonitorGrid->currentIndex().row(), 0);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"請選擇防護的目錄"});
    // With a path set, the move goes through and the grid's own focused row follows.
    p.Grid().SetText(0, gcPathSelect, Dir.Data("web/site"));
    p.tvMonitorGrid->setCurrentIndex(m->index(1, 3));
    EXPECT_EQ(p.tvMonitorGrid->currentIndex().row(), 1);
    EXPECT_EQ(p.Grid().FocusedRow(), 1);
}

// A real chooser is modal: it takes the focus, and the view commits and deletes the editor that
// opened it before the folder comes back.
TEST_F(PagesWindowTest, AFolderChosenFromThePathEditorGoesIntoTheRow)
{
    Dir.WriteConfig();
    Dir.AddProtectedDir("site");
    Open();
    TOverviewPage& p = Overview();
    p.btnMonitorItemNew->click();
    const std::string chosen = Dir.Data("web/new");
    testsupport::MakeDirs(chosen);
    QLineEdit* editor = OpenPathEditor(1);
    ASSERT_NE(editor, nullptr);
    // TakesFocus makes the fake chooser take the focus as a modal dialog does, so the editor loses
    // it and is committed and deleted before the folder comes back.
    Fakes.Dialogs.TakesFocus = true;
    Fakes.Dialogs.Answers = {chosen};
    editor->findChild<QAction*>("actBrowse")->trigger();
    // Lets deferred deletion and the model update run before the cells are read.
    QApplication::processEvents();
    EXPECT_EQ(Cell(1, gcPathSelect), chosen);
    EXPECT_EQ(Cell(1, gcPath), chosen);
    p.btnMonitorItemSave->click();
    TMonitorItems back;
    back.LoadFromFile(Dir.File("MonitorData.dat"));
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Item(1)->WatchPath(), chosen);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

// The path cell takes a typed or pasted folder when the chooser could have given it.
TEST_F(PagesWindowTest, ThePathCellTakesATypedFolderAsTheChooserWouldGiveIt)
{
    Dir.WriteConfig();
    const std::string site = Dir.AddProtectedDir("site");
    const std::string typed = Dir.Data("web/typed");
    testsupport::MakeDirs(typed);
    testsupport::WriteFile(Dir.Data("web/page.html"), "x");
    // Text is typed into the cell, Kept is what both cells should hold afterwards, and Refused
    // says whether the message is expected; surrounding spaces are trimmed, while a relative name,
    // a missing folder and a file are refused and the cell keeps site.
    const struct {
        std::string Text;
        std::string Kept;  // the cell afterwards
        bool Refused;
    } cases[] = {
        {"  " + typed + " ", typed, false},
        {"web/typed", site, true},
        {Dir.Data("web/missing"), site, true},
        {Dir.Data("web/page.html"), site, true},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        QLineEdit* editor = OpenPathEditor(0);
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        // selectAll makes the typed text replace the current path.
        QTest::keyClicks(editor, QString::fromStdString(c.Text));
        // Return commits the editor.
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(Cell(0, gcPathSelect), c.Kept);
        EXPECT_EQ(Cell(0, gcPath), c.Kept);
        // The message quotes the trimmed text.
        const std::vector<std::string> told =
            c.Refused ? std::vector<std::string>{"防護目錄必須是已存在目錄的完整路徑\r\n" + Trim(c.Text)}
                      : std::vector<std::string>{};
        EXPECT_EQ(Fakes.Boxes.Texts(), told);
        // Both cells are put back, so each case starts from site.
        Overview().Grid().SetText(0, gcPathSelect, site);
        Overview().Grid().SetText(0, gcPath, site);
        Fakes.Boxes.Clear();
    }
}

// The other folder choosers open from a page's own button: the folder lands in the page's line.
TEST_F(PagesWindowTest, TheSettingsAndRuleChoosersKeepTheChosenFolderThoughTheyLoseTheFocus)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    Fakes.Dialogs.TakesFocus = true;
    const struct {
        // A pointer to the visit method, so each row opens its page before using its widgets.
        void (TfrmTRHMain::*Visit)();
        const char* Line;
        const char* Browse;
    } choosers[] = {
        {&TfrmTRHMain::nbSysConfigClick, "edtBackupPath", "btnBrowseBackupPath"},
        {&TfrmTRHMain::nbSysConfigClick, "edtQuarantinePath", "btnBrowseQuarantinePath"},
        {&TfrmTRHMain::nbFilterClick, "edtIgnoreDir", "btnBrowseIgnoreDir"},
    };
    for (const auto& c : choosers) {
        SCOPED_TRACE(c.Line);
        (w.*c.Visit)();
        auto* line = w.findChild<QLineEdit*>(c.Line);
        auto* browse = w.findChild<QAbstractButton*>(c.Browse);
        ASSERT_TRUE(line && browse);
        // The line has the focus first, so the fake chooser taking focus takes it away from this
        // line.
        line->setFocus();
        const std::string chosen = Dir.Data(std::string("chosen/") + c.Line);
        testsupport::MakeDirs(chosen);
        Fakes.Dialogs.Answers = {chosen};
        browse->click();
        QApplication::processEvents();
        EXPECT_EQ(line->text().toStdString(), chosen);
    }
    // No message box was shown for any of the three.
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

namespace {

// Records how each cell of a view is handed to the style for drawing.
class TCellRecordingStyle : public QProxyStyle {
public:
    // For each item-view cell of row 0, keeps a copy of the option as drawn, a later draw of the
    // same column replacing the earlier one, and then hands drawing to the base style unchanged.
    void drawControl(ControlElement Element, const QStyleOption* Option, QPainter* Painter,
                     const QWidget* Widget) const override
    {
        if (Element == CE_ItemViewItem)
            if (const auto* o = qstyleoption_cast<const QStyleOptionViewItem*>(Option))
                if (o->index.row() == 0) Cells[o->index.column()] = *o;
        QProxyStyle::drawControl(Element, Option, Painter, Widget);
    }
    // mutable because drawControl is const.
    mutable std::map<int, QStyleOptionViewItem> Cells;
};

}  // namespace

// At the columns' own widths a long path must still show its file name: the two long columns
// are cut in the middle, the others at their end; the tooltip holds the whole text.
TEST_F(PagesWindowTest, TheChangeLogCutsLongPathsInTheMiddle)
{
    Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Open();
    const std::string item = Dir.Data("web/site/news/2026/december/archive/photos/important-notice.html");
    const std::string desc = "隔離檔名: " + Dir.Data("quarantine/site/news/2026/december/archive/photos/important-notice.html");
    g_MonitorLog->InsertLog(0, "site", "2026-12-16 10:00:00", item, "0", "2", "2", "1", desc, "");
    w.nbLogClick();
    TLogPageWidget& p = LogPage();
    TCellRecordingStyle style;
    // The style is a local, so it is detached at the end before it goes out of scope.
    p.tvLogGrid->setStyle(&style);
    // grab renders the viewport, which makes the view draw every visible cell through the
    // recording style.
    p.tvLogGrid->viewport()->grab();
    const struct {
        int Column;
        int Width;
        std::string Text;
        Qt::TextElideMode Mode;
    } columns[] = {{2, 194, item, Qt::ElideMiddle}, {7, 316, desc, Qt::ElideMiddle}, {0, 142, "site", Qt::ElideRight}};
    // Columns 2 and 7 hold the long texts and elide in the middle, column 0 at its end; each is
    // checked at its default width.
    for (const auto& c : columns) {
        SCOPED_TRACE(c.Column);
        EXPECT_EQ(p.tvLogGrid->columnWidth(c.Column), c.Width);
        ASSERT_TRUE(style.Cells.count(c.Column));
        const QStyleOptionViewItem& o = style.Cells[c.Column];
        EXPECT_EQ(o.textElideMode, c.Mode);
        if (c.Mode == Qt::ElideMiddle) {
            // The shown text is rebuilt from the recorded font and rect, 8 px narrower as a margin
            // allowance, and must still end with the file name.
            const QString shown = QFontMetrics(o.font).elidedText(o.text, o.textElideMode, o.rect.width() - 8);
            EXPECT_TRUE(shown.endsWith("notice.html")) << shown.toStdString();
        }
        QAbstractItemModel* m = p.tvLogGrid->model();
        // The tooltip carries the whole text.
        EXPECT_EQ(m->data(m->index(0, c.Column), Qt::ToolTipRole).toString().toStdString(), c.Text);
    }
    p.tvLogGrid->setStyle(nullptr);
}

// At start the restore question, and the protection confirmation that Yes leads to, stand over the
// shown main window.
TEST_F(PagesWindowTest, TheQuestionsOfTheStartStandOverTheMainWindow)
{
    // The stored level is plReverse, so start asks whether to restore it.
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
    Dir.AddProtectedDir("site");
    // Real message boxes parented to the window, so whether they stand over it can be checked.
    TQtMessageBoxes boxes;
    TConsoleServices services = Fakes.Services();
    services.MessageBoxes = &boxes;
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    // The window is built directly rather than through Open, so FormCreate runs while the poll is
    // active.
    Window = std::make_unique<TfrmTRHMain>(o, services, &Fakes.Tray);
    boxes.SetParent(Window.get());
    std::vector<std::string> seen;
    QTimer poll;
    // Every 10 ms the active modal widget is recorded, with whether the window is visible and is
    // its parent; a box is answered Yes and the protect query Cancel, the timer firing inside
    // their modal loops.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* top = QApplication::activeModalWidget();
        if (!top) return;
        const bool over = Window->isVisible() && top->parentWidget() == Window.get();
        if (auto* box = qobject_cast<QMessageBox*>(top)) {
            seen.push_back(std::string(over ? "over: " : "alone: ") + box->text().toStdString());
            box->button(QMessageBox::Yes)->click();
        } else if (auto* query = qobject_cast<TfrmProtectQuery*>(top)) {
            seen.push_back(std::string(over ? "over: " : "alone: ") + "protect query");
            query->btnCancel->click();
        }
    });
    poll.start(10);
    Window->FormCreate();
    poll.stop();
    // Yes to the restore question leads to the protect query, and both stood over the shown
    // window.
    EXPECT_EQ(seen, (std::vector<std::string>{"over: Tarnhold 之前為防護狀態，是否回復該狀態?", "over: protect query"}));
    // Continues the start after the questions were answered.
    Window->ShowAndCheck();
}
