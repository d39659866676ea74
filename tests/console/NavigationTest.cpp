// The navigation bar and its marker, folders dropped onto the window (synthetic drop events with
// file URLs), the About box, and the pages' widgets reached through the bar.

#include <QApplication>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include "console/gui/About.h"
#include "console/gui/Main.h"
#include "console/gui/NavigationView.h"
#include "console/support/WindowFixture.h"
#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/TarnholdConfig.h"
#include "platform/VersionNote.h"

namespace {

using Lines = std::vector<std::string>;

class NavigationTest : public WindowFixture {
protected:
    TfrmTRHMain& Open()
    {
        WindowFixture::Open();
        Bar = Window->findChild<TNavigationBar*>("nbFunction");
        EXPECT_NE(Bar, nullptr);
        return *Window;
    }

    // A drop of Paths as a file manager makes it, onto Target (the window when null).
    void Drop(const Lines& Paths, QWidget* Target = nullptr)
    {
        // A null Target means the page pcMain currently shows, not the window itself, so the drop
        // reaches whichever page the test visited last.
        QWidget* t = Target ? Target : Window->pcMain->currentWidget();
        QMimeData mime;
        QList<QUrl> urls;
        // Each path becomes one file URL, in the order given, so the page sees the names in drop
        // order.
        for (const std::string& p : Paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        mime.setUrls(urls);
        // The centre of the target keeps the drop inside it whatever its size.
        const QPointF at(t->width() / 2.0, t->height() / 2.0);
        // Qt delivers a drop only to a widget that accepted the drag-enter, so both acceptances
        // are checked, as a real drag would need them.
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(t, &enter);
        EXPECT_TRUE(enter.isAccepted());
        // QDropEvent takes the point as QPointF and QDragEnterEvent as QPoint, so the same centre
        // is given in both forms; both events point at the one mime object, which lives until the
        // function returns.
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(t, &drop);
        EXPECT_TRUE(drop.isAccepted());
    }

    // Stays null until Open runs, so each test calls Open before it touches Bar.
    TNavigationBar* Bar = nullptr;
};

}  // namespace

// Clicks every item except exit, in table order, and tracks which page and which marked item
// should result, so an item that leaves the page must also leave the marker where the last
// page-changing item put it.
TEST_F(NavigationTest, EveryItemShowsItsPageAndMovesTheMarkerOrLeavesIt)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    // Before any click the overview item is marked.
    EXPECT_EQ(Bar->Marker().Marked(), TNavItem::nbOverview);
    // The captions below are listed in the bar's own order, so the count must match exactly.
    ASSERT_EQ(Bar->count(), 10);
    const char* captions[] = {"防護目錄設定", "監控防護紀錄", "告警郵件設定", "進階防護設定", "Syslog 設定",
                              "系統設定",     "系統訊息",     "檢查更新",     "關於...",      "離開 Tarnhold 系統"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Bar->item(i)->text(), QString::fromUtf8(captions[i]));

    int abouts = 0;
    // The About box's modal run is swapped for a counter that returns 1 at once, so clicking the
    // About item never blocks; the real run is put back at the end of the test.
    TfrmAbout::ShowModal() = [&](TfrmAbout&) { ++abouts; return 1; };
    const struct {
        TNavItem Item;
        // An empty Page means the item changes neither page nor marker.
        const char* Page;  // "" : the page stays
    } rows[] = {
        {TNavItem::nbLog, "tsLog"},         {TNavItem::nbMail, "tsMail"},
        {TNavItem::nbFilter, "tsFilter"},   {TNavItem::nbSyslog, "tsSyslog"},
        {TNavItem::nbSysConfig, "tsSysConfig"}, {TNavItem::nbSystemMsg, "tsSystemMsg"},
        {TNavItem::nbUpdater, ""},          {TNavItem::nbAbout, ""},
        {TNavItem::nbOverview, "tsOverview"},
    };
    // These start values match the state checked before the loop.
    TNavItem marked = TNavItem::nbOverview;
    QString page = "tsOverview";
    // For example, after nbSystemMsg the updater and About rows still expect tsSystemMsg with
    // nbSystemMsg marked, and the last row brings back tsOverview.
    for (const auto& r : rows) {
        Bar->ClickItem(r.Item);
        if (*r.Page) {
            marked = r.Item;
            page = r.Page;
        }
        // The streamed item name tells which row failed.
        EXPECT_EQ(w.pcMain->currentWidget()->objectName(), page) << NavItemInfo(r.Item).Name;
        EXPECT_EQ(Bar->Marker().Marked(), marked) << NavItemInfo(r.Item).Name;
        // Every icon is checked after every click, so a click that cleared any item's icon is
        // caught, not only the clicked one.
        for (const TNavItemInfo& info : NavItems())
            EXPECT_EQ(Bar->NavItem(info.Item)->icon().isNull(), false);
    }
    // Only the About row runs the box.
    EXPECT_EQ(abouts, 1);
    // Exactly two launches: the automatic check at start, then the one from the updater item.
    ASSERT_EQ(Fakes.Launcher.Started.size(), 2u);  // the start's /AutoCheck, then the item's
    // Dir.Path() carries its trailing separator, so the program name is appended directly.
    EXPECT_EQ(Fakes.Launcher.Started[1].Program, Dir.Path() + "TRHUpdate");
    EXPECT_EQ(Fakes.Launcher.Started[1].Args, Lines{"/UserCheck"});
    // The exit item asks the close question.
    Fakes.Boxes.Answers.push_back(TModalResult::mrNo);
    // The queued No answers the close question, so the window must still be visible afterwards.
    Bar->ClickItem(TNavItem::nbExit);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(Fakes.Boxes.Shown.empty());
    // Restores the real modal run so the box behaves normally for any later test.
    TfrmAbout::ShowModal() = [](TfrmAbout& Box) { return Box.exec(); };
}

// The label must show the same file version the platform reads from the running executable, and
// the About box must leave page and marker alone.
TEST_F(NavigationTest, TheAboutBoxShowsTheVersionOfTheRunningProgram)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    // The log page is visited first, so the checks after the box show that About changes neither
    // page nor marker.
    w.nbLogClick();
    QString version, product;
    // The hook inspects the box while it exists, presses OK as a user would and returns the box's
    // result instead of running its event loop.
    TfrmAbout::ShowModal() = [&](TfrmAbout& Box) {
        version = Box.lblFileVersion->text();
        product = Box.ProductName->text();
        EXPECT_TRUE(Box.OKButton->isDefault());
        Box.OKButton->click();
        return Box.result();
    };
    Bar->ClickItem(TNavItem::nbAbout);
    TfrmAbout::ShowModal() = [](TfrmAbout& Box) { return Box.exec(); };
    // /proc/self/exe is the test binary, the program whose version the box shows.
    const std::string v = platform::FileVersionText("/proc/self/exe");
    // An empty version text would make the label comparisons below say nothing.
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(version.toStdString(), "檔案版本: " + v);
    EXPECT_EQ(product, "Product Name: Tarnhold 2026");
    EXPECT_EQ(w.lblVersion->text().toStdString(), v);
    EXPECT_EQ(w.ActivePage(), TConsolePage::tsLog);
    EXPECT_EQ(Bar->Marker().Marked(), TNavItem::nbLog);
}

// Drops onto the overview page go through AppendDroppedMonitorDir for existing folders only; files
// and missing names are gathered into one message, and monitoring refuses the whole drop.
TEST_F(NavigationTest, DropsOntoTheProtectedDirectoryPage)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    const std::string a = Dir.Data("drop/a"), b = Dir.Data("drop/b with space"), f = Dir.Data("drop/file.txt");
    testsupport::MakeDirs(a);
    testsupport::MakeDirs(b);
    testsupport::WriteFile(f, "x");
    // The real hook is kept so the second half can drop through the real grid.
    const auto gridHook = w.Core().Hooks.AppendDroppedMonitorDir;
    Lines added;
    // Records each folder handed to the hook instead of adding grid rows.
    w.Core().Hooks.AppendDroppedMonitorDir = [&](const std::string& d) { added.push_back(d); };
    // A name longer than the old platform's buffer arrives whole.
    std::string deep = Dir.Data("drop/" + std::string(200, 'd'));
    // Two nested components of 200 and 120 characters make a path longer than either alone.
    testsupport::MakeDirs(deep);
    deep += "/" + std::string(120, 'e');
    testsupport::MakeDirs(deep);
    const std::string missing = Dir.Data("drop/missing");

    w.nbOverviewClick();
    // Folders a, b and deep reach the hook in drop order; the file f and the missing name both
    // land in one message, after its heading and joined by CR LF, also in drop order.
    Drop({a, f, b, deep, missing});
    EXPECT_EQ(added, (Lines{a, b, deep}));
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"下列目錄不存在，如果是網路資源，請使用UNC路徑。\r\n" + f + "\r\n" + missing});

    // While monitoring: refused, nothing added; once stopped it works again.
    w.btnMonitor->click();
    // The rest of the test relies on monitoring being on, so a failed start stops it here.
    ASSERT_EQ(g_ProtectLevel, plLog) << BoxTexts();
    added.clear();
    Fakes.Boxes.Clear();
    // While monitoring the refusal comes first: the missing name is not reported at all, only the
    // single stop message.
    Drop({a, missing});
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"請先停止監控與防護"});
    w.btnStop->click();
    Fakes.Boxes.Clear();
    Drop({a});
    EXPECT_EQ(added, Lines{a});
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    // Back to the real hook so the drop below fills the real grid.
    w.Core().Hooks.AppendDroppedMonitorDir = gridHook;
    // Through the real grid: a new row with the folder as its path, focused, the grid unsaved.
    auto* grid = w.findChild<QAbstractItemView*>("tvMonitorGrid");
    ASSERT_NE(grid, nullptr);
    // The new row is appended after the existing ones, at index rows.
    const int rows = grid->model()->rowCount();
    Drop({a});
    ASSERT_EQ(grid->model()->rowCount(), rows + 1);
    // Columns 1 and 2 both take the dropped folder.
    EXPECT_EQ(grid->model()->index(rows, 1).data().toString().toStdString(), a);
    EXPECT_EQ(grid->model()->index(rows, 2).data().toString().toStdString(), a);
    EXPECT_EQ(grid->currentIndex().row(), rows);
    EXPECT_EQ(w.findChild<QLabel*>("lblMonitorItemSaveStatus")->text(), QString::fromUtf8("未儲存"));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

// Each page is entered by its nav method before dropping; the log page adds nothing, and the
// ignore-rule page adds rules even while protecting.
TEST_F(NavigationTest, DropsOntoTheIgnoreRulePageAndOtherPages)
{
    Dir.MakeInstallation();
    // The stored rule already names drop/a, so dropping a again is reported as a duplicate.
    Dir.WriteConfig([&](TTarnholdConfig& c) { c.IgnoreSettings().Add()->SetDirName(Dir.Data("drop/a")); });
    TfrmTRHMain& w = Open();
    const std::string a = Dir.Data("drop/a"), b = Dir.Data("drop/b"), f = Dir.Data("drop/f");
    testsupport::MakeDirs(a);
    testsupport::MakeDirs(b);
    testsupport::WriteFile(f, "x");
    Lines added;
    w.Core().Hooks.AppendDroppedMonitorDir = [&](const std::string& d) { added.push_back(d); };

    // The log page takes no folders; a file still gets the message.
    w.nbLogClick();
    // A folder dropped on the log page is ignored silently, yet a file still gets the not-existing
    // message.
    Drop({a});
    EXPECT_TRUE(Fakes.Boxes.Shown.empty());
    Drop({f});
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"下列目錄不存在，如果是網路資源，請使用UNC路徑。\r\n" + f});

    // The ignore-rule page while protecting (it has no state test): the known folder is reported,
    // the new one added, even dropped onto the line edit.
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    // The hook answers the protection question with 1, so btnProtect switches straight to
    // plReverse without a dialog.
    w.btnProtect->click();
    ASSERT_EQ(g_ProtectLevel, plReverse) << BoxTexts();
    w.nbFilterClick();
    Fakes.Boxes.Clear();
    auto* edit = w.findChild<QLineEdit*>("edtIgnoreDir");
    // A typed name with a ticked box sets up a state the dropped folder must not take over.
    edit->setText("/typed");
    w.findChild<QAbstractButton*>("cbAllowNewFile")->click();  // ticked for the typed name
    // Dropped on the edit, not the page: a is reported once as existing, b becomes a second rule.
    Drop({a, b}, edit);
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"已經存在此目錄設定"});
    TIgnoreSettings& tmp = w.Core().TmpIgnoreSettings();
    // Two rules: the stored one for a and the new one for b.
    ASSERT_EQ(tmp.Count(), 2);
    EXPECT_EQ(tmp.Items(1)->DirName(), b);
    // Put into the edit as a typed name is: a name without a rule starts with no flag ticked.
    EXPECT_FALSE(tmp.Items(1)->IgnoreFileNotExistInBackup());
    EXPECT_EQ(edit->text().toStdString(), b);  // the edit shows the added rule, not a pasted URL
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(w.findChild<QLabel*>("lblIgnoreSettingsSaveTip")->text(), QString::fromUtf8("未儲存"));
    // Leaves the engine stopped at the end of the test.
    w.btnStop->click();
}

// The stored rule has every flag set and one file mask, so any value copied from the shown rule
// into the dropped one would show in the checks below.
TEST_F(NavigationTest, AFolderDroppedOnTheIgnoreRulePageIsAddedAsIfTyped)
{
    Dir.MakeInstallation();
    Dir.WriteConfig([&](TTarnholdConfig& c) {
        TIgnoreSettingItem* r = c.IgnoreSettings().Add();
        r->SetDirName(Dir.Data("web/site/img"));
        r->SetIgnoreAll(true);
        r->SetIgnoreDirNotExistInBackup(true);
        r->SetIgnoreFileNotExistInBackup(true);
        r->SetAutoProtectNewFile(true);
        r->SetIncludeSubDir(true);
        r->IgnoreFiles().Add("*.jpg");
    });
    TfrmTRHMain& w = Open();
    const std::string dropped = Dir.Data("web/site/new");
    testsupport::MakeDirs(dropped);
    // The first visit shows the rule with every flag ticked.
    w.nbFilterClick();
    // Before the drop the page shows the stored rule with its flags.
    ASSERT_TRUE(w.findChild<QAbstractButton*>("cbIgnoreAll")->isChecked());
    Drop({dropped});
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    TIgnoreSettings& tmp = w.Core().TmpIgnoreSettings();
    ASSERT_EQ(tmp.Count(), 2);
    // The dropped folder is appended as the second rule, at index 1.
    const TIgnoreSettingItem* added = tmp.Items(1);
    EXPECT_EQ(added->DirName(), dropped);
    EXPECT_FALSE(added->IgnoreAll());
    EXPECT_FALSE(added->IgnoreDirNotExistInBackup());
    EXPECT_FALSE(added->IgnoreFileNotExistInBackup());
    EXPECT_FALSE(added->AutoProtectNewFile());
    EXPECT_FALSE(added->IncludeSubDir());
    EXPECT_EQ(added->IgnoreFiles().Count(), 0);
    // After the drop the page shows the new rule, whose flags are all cleared.
    EXPECT_FALSE(w.findChild<QAbstractButton*>("cbIgnoreAll")->isChecked());
    // The rule that was shown keeps its own.
    EXPECT_TRUE(tmp.Items(0)->IgnoreAll());
    EXPECT_TRUE(tmp.Items(0)->IncludeSubDir());
}

// Each visit reloads a page from the settings, dropping unsaved edits, and the system page's save
// is refused while monitoring.
TEST_F(NavigationTest, SettingsPagesAreFilledAfreshAtEveryVisit)
{
    Dir.MakeInstallation();
    Dir.WriteConfig([](TTarnholdConfig& c) {
        c.MailSettings().SetServerName("mail.example.org");
        c.MailSettings().SetPassword("hunter2");
        c.SyslogSettings().SetLevel(slError);
    });
    TfrmTRHMain& w = Open();
    w.nbMailClick();
    auto* host = w.findChild<QLineEdit*>("edtServerName");
    auto* password = w.findChild<QLineEdit*>("edtPassword");
    EXPECT_EQ(host->text(), "mail.example.org");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Port and sender were not written to the config, so these values come from its defaults.
    EXPECT_EQ(w.findChild<QSpinBox*>("edtPort")->value(), 25);
    EXPECT_EQ(w.findChild<QLineEdit*>("edtFromUser")->text(), "no-reply@korvane.example");
    // An unsaved edit; leaving the page and coming back must discard it.
    host->setText("unsaved");
    w.nbSyslogClick();
    EXPECT_EQ(w.findChild<QComboBox*>("comboSyslogLevel")->currentText(), "Error");
    // The protocol combo is expected disabled with these settings.
    EXPECT_FALSE(w.findChild<QComboBox*>("comboSyslogProtocol")->isEnabled());
    w.nbMailClick();
    // The second visit reloads the stored server name over the unsaved text.
    EXPECT_EQ(host->text(), "mail.example.org");

    // The system page's save through its button while monitoring is refused.
    w.btnMonitor->click();
    // The save check below needs monitoring on.
    ASSERT_EQ(g_ProtectLevel, plLog) << BoxTexts();
    w.nbSysConfigClick();
    // The backup path shows the backup folder under the data directory.
    EXPECT_EQ(w.findChild<QLineEdit*>("edtBackupPath")->text().toStdString(), Dir.Data("backup"));
    EXPECT_TRUE(w.findChild<QLineEdit*>("edtSystemID")->isReadOnly());
    Fakes.Boxes.Clear();
    w.findChild<QPushButton*>("btnSaveSystemConfig")->click();
    // The save button gives the stop-first message while monitoring.
    EXPECT_EQ(Fakes.Boxes.Texts(), Lines{"請先停止監控與防護，才能進行儲存"});
    w.btnStop->click();
}
