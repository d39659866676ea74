// The console's real message boxes and file dialogs, as a fresh machine shows them: the locale
// unset, Qt's own texts in Traditional Chinese, the save dialog asking before it replaces a file.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>

#include "console/gui/Main.h"
#include "console/gui/QtServices.h"
#include "console/support/ModalSteps.h"
#include "platform/qt/QtTexts.h"
#include "support/TestSupport.h"

namespace {

// The locale of a fresh server, a cron job or a systemd unit: none.
class QtDialogsTest : public ::testing::Test {
protected:
    // SetUp unsets LANG, LC_ALL and LANGUAGE, then has the C library re-read its locale from the
    // emptied environment. The Qt translation must then install, because every text check in these
    // tests compares against its Traditional Chinese strings; the assert stops the test at once
    // when it is missing.
    void SetUp() override
    {
        for (const char* name : {"LANG", "LC_ALL", "LANGUAGE"}) FEnv.Unset(name);
        std::setlocale(LC_ALL, "");
        ASSERT_TRUE(InstallQtTranslation()) << "qtbase_zh_TW is not installed (scripts/deps.sh)";
    }
    void TearDown() override
    {
        // The saved variables go back before the locale is re-read, so the following test starts
        // from the machine's own locale and not the emptied one.
        FEnv.Restore();
        std::setlocale(LC_ALL, "");
    }

    // The Qt-backed services under test, built fresh for each test; Boxes shows message boxes and
    // Dialogs shows file dialogs.
    TQtMessageBoxes Boxes;
    TQtFileDialogs Dialogs;

private:
    // Holds the variables SetUp unset so that TearDown can restore them.
    testsupport::EnvGuard FEnv;
};

std::string Text(QAbstractButton* B)
{
    // A box without the asked button yields "(none)" rather than a null dereference, so a missing
    // button fails an EXPECT_EQ with a readable value.
    return B ? B->text().toStdString() : "(none)";
}

}  // namespace

TEST_F(QtDialogsTest, MessageBoxButtonsReadChineseAndTheBoxFitsItsCaption)
{
    // Each case gives a button set and, in order, the Qt buttons it must produce with the expected
    // start of each button's text.
    const struct {
        TMsgDlgButtons Buttons;
        std::vector<std::pair<QMessageBox::StandardButton, std::string>> Texts;
    } cases[] = {
        {TMsgDlgButtons::mbYesNo, {{QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}}},
        {TMsgDlgButtons::mbOKCancel, {{QMessageBox::Ok, "確定"}, {QMessageBox::Cancel, "取消"}}},
        {TMsgDlgButtons::mbOK, {{QMessageBox::Ok, "確定"}}},
    };
    for (const auto& c : cases) {
        // The step returns false for any top widget that is not a QMessageBox; the second lambda
        // opens the box.
        WithModalSteps({[&](QWidget* Top) {
                           auto* box = qobject_cast<QMessageBox*>(Top);
                           if (!box) return false;
                           // Only the first text.size() bytes of the button text are compared, and
                           // that size is the UTF-8 length: 3 for a single character such as the
                           // Yes text.
                           for (const auto& [which, text] : c.Texts)
                               EXPECT_EQ(Text(box->button(which)).substr(0, text.size()), text);
                           // The caption is measured in a bold copy of the application font, and
                           // the box must be at least that width plus 120 pixels.
                           QFont bold = QApplication::font();
                           bold.setBold(true);
                           EXPECT_GE(box->width(),
                                     QFontMetrics(bold).horizontalAdvance(QString::fromUtf8(cApplicationTitle)) + 120)
                               << "the caption is cut";
                           // Clicking the last listed button (No for mbYesNo, Cancel for
                           // mbOKCancel) closes the box, so MessageDlg returns and the next case
                           // can run.
                           box->button(c.Texts.back().first)->click();
                           return true;
                       }},
                       [&] { Boxes.MessageDlg("匯出CSV檔完成", TMsgDlgType::mtConfirmation, c.Buttons); });
    }
}

// "report" where report.csv stands: the dialog adds the suffix and asks; only Yes gives the name.
TEST_F(QtDialogsTest, TheSaveDialogAddsTheSuffixAndAsksBeforeReplacing)
{
    testsupport::TempDir tmp;
    const std::string existing = tmp / "report.csv";
    // The existing file holds "keep"; the last check shows that neither answer lets the dialog
    // write to it.
    testsupport::WriteFile(existing, "keep");
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        // The sentinel tells a call that never assigned apart from one that returned an empty
        // name.
        std::string chosen = "(not returned)";
        std::vector<std::function<bool(QWidget*)>> steps = {
            [&](QWidget* Top) {
                 auto* dlg = qobject_cast<QFileDialog*>(Top);
                 if (!dlg) return false;
                 EXPECT_EQ(dlg->findChild<QLabel*>("lookInLabel")->text().toStdString(), "尋找於：");
                 EXPECT_EQ(dlg->findChild<QLabel*>("fileNameLabel")->text().toStdString(), "檔名(&N)：");
                 // The name is typed without its suffix; the "csv" default suffix given to
                 // ChooseSaveFile makes it report.csv, which exists, so the replace question must
                 // follow.
                 dlg->findChild<QLineEdit*>("fileNameEdit")->setText("report");
                 QPushButton* save = dlg->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Save);
                 EXPECT_EQ(Text(save), "儲存(&S)");
                 // A direct click() would run the dialog's accept, and with it the replace
                 // question's own modal loop, before this step returns; the click is queued
                 // instead.
                 QueuedClick(save);
                 return true;
             },
             [&](QWidget* Top) {
                 auto* box = qobject_cast<QMessageBox*>(Top);
                 if (!box) return false;
                 // The question must name the file with the suffix the dialog added.
                 EXPECT_NE(box->text().toStdString().find("report.csv"), std::string::npos) << box->text().toStdString();
                 EXPECT_EQ(Text(box->button(QMessageBox::No)).substr(0, 3), "否");
                 box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
                 return true;
             },
             [&](QWidget* Top) {
                 // No: the dialog stays for another name; it is cancelled here.
                 auto* dlg = qobject_cast<QFileDialog*>(Top);
                 if (!dlg) return false;
                 dlg->reject();
                 return true;
             }};
        // Only the No path leaves the file dialog open, so the step that cancels it is dropped for
        // Yes.
        if (replace) steps.pop_back();  // Yes: the dialog is gone
        WithModalSteps(steps,
            [&] { chosen = Dialogs.ChooseSaveFile("匯出CSV檔", tmp.Path() + "/", "*.csv (*.csv)", "csv"); });
        // Yes gives the full path of the existing file; No followed by the cancel gives an empty
        // string.
        EXPECT_EQ(chosen, replace ? existing : "");
        EXPECT_EQ(testsupport::ReadFile(existing), "keep");
    }
}

TEST_F(QtDialogsTest, TheFolderDialogReadsChineseAndGivesTheFolder)
{
    testsupport::TempDir tmp;
    // A non-ASCII folder name checks that the path survives the UTF-8 round trip between
    // std::string and QString.
    const std::string folder = tmp / "網站";
    testsupport::MakeDirs(folder);
    std::string chosen;
    WithModalSteps({[&](QWidget* Top) {
                       auto* dlg = qobject_cast<QFileDialog*>(Top);
                       if (!dlg) return false;
                       EXPECT_EQ(dlg->findChild<QLabel*>("lookInLabel")->text().toStdString(), "尋找於：");
                       EXPECT_EQ(dlg->findChild<QLabel*>("fileNameLabel")->text().toStdString(), "目錄：");
                       dlg->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(folder));
                       QPushButton* choose =
                           dlg->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open);
                       EXPECT_EQ(Text(choose), "選擇(&C)");
                       QueuedClick(choose);
                       return true;
                   }},
                   [&] { chosen = Dialogs.ChooseDirectory("選擇路徑", tmp.Path()); });
    // The returned path must equal the created folder exactly, with nothing added such as a
    // trailing slash.
    EXPECT_EQ(chosen, folder);
}
