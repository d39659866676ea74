// The main window as a person meets it: its controls, the lamps and tray marks of each state, the
// tray, and the system-message page.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "console/support/ConsoleFakes.h"
#include "console/support/FakeService.h"
#include "console/support/WindowFixture.h"
#include "console/gui/Main.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/MainThread.h"
#include "platform/VersionNote.h"

namespace {

using MainWindowTest = WindowFixture;

}  // namespace

TEST_F(MainWindowTest, ControlsAndPages)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    EXPECT_EQ(w.size(), QSize(1293, 781));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Tarnhold 網站監控防護系統"));
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    for (const char* name : {"btnMonitor", "btnProtect", "btnStop", "ledProtect", "ledMonitor", "ledStop", "pcMain",
                             "memoSysLog", "btnClear", "lblVersion", "lblVersionCaption", "nbFunction"})
        EXPECT_NE(w.findChild<QWidget*>(name), nullptr) << name;
    EXPECT_EQ(w.btnMonitor->text(), QString::fromUtf8("監控"));
    EXPECT_EQ(w.btnProtect->text(), QString::fromUtf8("防護回復"));
    EXPECT_EQ(w.btnStop->text(), QString::fromUtf8("停止"));
    const char* pages[] = {"tsOverview", "tsLog", "tsMail", "tsSyslog", "tsSysConfig", "tsFilter", "tsSystemMsg"};
    ASSERT_EQ(w.pcMain->count(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(w.pcMain->widget(i)->objectName(), pages[i]);
    // With a configuration the protected-directory page is shown at start.
    EXPECT_EQ(w.ActivePage(), TConsolePage::tsOverview);
    w.nbSystemMsgClick();
    EXPECT_EQ(w.pcMain->currentWidget()->objectName(), "tsSystemMsg");
    // The version label reads the version note of the running program.
    EXPECT_EQ(w.lblVersion->text().toStdString(), platform::FileVersionText("/proc/self/exe"));
    EXPECT_FALSE(w.lblVersion->text().isEmpty());
}

TEST_F(MainWindowTest, ExactlyOneLampAndOneTrayMarkPerState)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    struct TRow {
        int Level;
        bool Protect, Monitor, Stop;
    };
    for (const TRow& r : {TRow{plNone, false, false, true}, TRow{plLog, false, true, false},
                          TRow{plReverse, true, false, false}, TRow{7, false, false, false}}) {
        SCOPED_TRACE(r.Level);
        w.Core().ShowProtectLevel(r.Level);
        EXPECT_EQ(w.ledProtect->IsOn(), r.Protect);
        EXPECT_EQ(w.ledMonitor->IsOn(), r.Monitor);
        EXPECT_EQ(w.ledStop->IsOn(), r.Stop);
        EXPECT_EQ(w.miStartProtect->isChecked(), r.Protect);
        EXPECT_EQ(w.miStartMonitor->isChecked(), r.Monitor);
        EXPECT_EQ(w.miStop->isChecked(), r.Stop);
    }
}

TEST_F(MainWindowTest, ButtonsAndTrayItemsDriveTheStates)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    EXPECT_TRUE(w.ledStop->IsOn());
    w.btnMonitor->click();
    EXPECT_TRUE(w.ledMonitor->IsOn());
    w.miStartProtect->trigger();
    EXPECT_TRUE(w.ledProtect->IsOn());
    EXPECT_TRUE(w.miStartProtect->isChecked());
    // A click on the checked item leaves it checked (it does nothing while protecting).
    w.miStartProtect->trigger();
    EXPECT_TRUE(w.miStartProtect->isChecked());
    w.miStop->trigger();
    EXPECT_TRUE(w.ledStop->IsOn());
    EXPECT_TRUE(w.miStop->isChecked());
    EXPECT_FALSE(w.miStartProtect->isChecked());
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(MainWindowTest, MinimisingGoesToTheTrayAndBack)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    ASSERT_EQ(Fakes.Tray.Menu, w.pmTray);
    EXPECT_FALSE(Fakes.Tray.IsVisible());
    w.MinimizeToTray();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(Fakes.Tray.IsVisible());
    EXPECT_TRUE(w.InTray());
    // Back from the tray: the show's directory checks run again.
    testsupport::RemoveTree(Dir.Data("web/site"));
    Fakes.Tray.OnDoubleClick();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(Fakes.Tray.IsVisible());
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"監控防護目錄不存在: " + Dir.Data("web/site")});

    // A second start brings a window in the tray back too.
    w.MinimizeToTray();
    w.ActivateFromSecondInstance();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.InTray());
}

TEST_F(MainWindowTest, WithoutATrayMinimisingIsAPlainMinimise)
{
    Dir.MakeInstallation();
    Fakes.Tray.Available = false;
    TfrmTRHMain& w = Open();
    w.MinimizeToTray();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.InTray());
    EXPECT_FALSE(Fakes.Tray.IsVisible());
}

TEST_F(MainWindowTest, CloseAsksAndTerminationDoesNot)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    int closed = 0;
    QObject::connect(&w, &TfrmTRHMain::Closed, [&] { ++closed; });
    Fakes.Boxes.Answers = {TModalResult::mrNo};
    w.nbExitClick();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(closed, 0);
    Fakes.Boxes.Answers = {TModalResult::mrYes};
    w.N1->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed, 1);
    w.show();
    Fakes.Boxes.Clear();
    w.CloseForTermination();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(MainWindowTest, TerminationWhileTheRestoreQuestionIsUpEndsTheStart)
{
    // Whatever the box gives back once it is closed under it, nothing of the answer is done.
    Dir.MakeInstallation();
    for (const TModalResult answer : {TModalResult::mrYes, TModalResult::mrNo}) {
        Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
        Fakes.Boxes = {};
        Fakes.Launcher.Started.clear();
        int queries = 0;
        TConsoleOptions o;
        o.ProgramDir = Dir.Path();
        Window = std::make_unique<TfrmTRHMain>(o, Fakes.Services(), &Fakes.Tray);
        Window->Core().Hooks.ProtectQuery = [&] { ++queries; return 1; };
        Fakes.Boxes.Answers = {answer};
        Fakes.Boxes.WhileShown = [&](const TShownBox& b) {
            if (b.Text == "Tarnhold 之前為防護狀態，是否回復該狀態?") Window->CloseForTermination();
        };
        Window->FormCreate();
        EXPECT_TRUE(Window->Core().TerminationRequested());
        // Later boxes are not shown: the program is ending.
        Window->Core().MessageBoxes().Information("監控防護目錄不存在: /nowhere");
        EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"Tarnhold 之前為防護狀態，是否回復該狀態?"});
        EXPECT_EQ(queries, 0);
        EXPECT_EQ(g_ProtectLevel, plNone);
        EXPECT_TRUE(Fakes.Launcher.Started.empty());
        Window.reset();
        EXPECT_EQ(Dir.SavedLevel(), plReverse);
    }
}

TEST_F(MainWindowTest, TerminationWhileTheProtectionDialogIsUpClosesItAndEndsTheStart)
{
    Dir.MakeInstallation();
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    Window = std::make_unique<TfrmTRHMain>(o, Fakes.Services(), &Fakes.Tray);
    // Yes to the question: the protection dialog comes, and the signal while it waits for its answer.
    Fakes.Boxes.Answers = {TModalResult::mrYes};
    std::string shown;
    QTimer signal, rescue;
    signal.setSingleShot(true);
    QObject::connect(&signal, &QTimer::timeout, [&] {
        if (QWidget* m = QApplication::activeModalWidget()) shown = m->objectName().toStdString();
        Window->CloseForTermination();
    });
    signal.start(50);
    // Only so that the test ends when nothing closes the dialog.
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [] {
        if (QWidget* m = QApplication::activeModalWidget()) m->close();
    });
    rescue.start(5000);
    const auto t0 = std::chrono::steady_clock::now();
    Window->FormCreate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(shown, "frmProtectQuery");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(g_ProtectLevel, plNone);
    Window.reset();
    EXPECT_EQ(Dir.SavedLevel(), plReverse);
}

TEST_F(MainWindowTest, SystemMessagePage)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    SetClock({[] { return EncodeDateTime(2026, 3, 5, 14, 7, 9, 0); }, nullptr});
    WriteSysMsg("(act)first", cLogUser);
    WriteSysMsg("(act)second", cLogUser);
    // A worker's line arrives through the main-thread queue, which the window's loop drains.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        WriteSysMsg("(act)from a worker", cLogUser);
        done = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(w.memoSysLog->toPlainText().toStdString(),
              "2026-03-05 14:07:09 (act)from a worker\n2026-03-05 14:07:09 (act)second\n2026-03-05 14:07:09 (act)first");
    EXPECT_TRUE(w.memoSysLog->isReadOnly());
    EXPECT_EQ(w.memoSysLog->lineWrapMode(), QPlainTextEdit::NoWrap);
    w.btnClear->click();
    EXPECT_TRUE(w.memoSysLog->toPlainText().isEmpty());
    WriteSysMsg("(act)again", cLogUser);
    EXPECT_EQ(w.memoSysLog->toPlainText().toStdString(), "2026-03-05 14:07:09 (act)again");
}

namespace {

std::string Repeated(const std::string& Unit, size_t Bytes)
{
    std::string s;
    while (s.size() + Unit.size() <= Bytes) s += Unit;
    return s;
}

}  // namespace

TEST_F(MainWindowTest, LongSystemMessagesAreShownCutAndStayWholeInTheDebugOutput)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    const std::string mark = cSysMsgCutMark;
    for (const std::string unit : {"x", "網"}) {
        SCOPED_TRACE(unit);
        // The service's line, then the engine's own (which gets the time in front).
        const std::string text = "(act)" + Repeated(unit, 500 * 1024);
        ASSERT_TRUE(TFakeService::SendToConsole("SysMsg", text));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !w.Core().SysMsgLines().empty(); }, 3000));
        WriteSysMsg(text, cLogUser);
        ASSERT_EQ(w.Core().SysMsgLines().size(), 2u);
        EXPECT_TRUE(HasDebugLine(text)) << "the debugger output has the whole line";
        const QStringList shown = w.memoSysLog->toPlainText().split('\n');
        ASSERT_EQ(shown.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const std::string& line = w.Core().SysMsgLines()[i];
            EXPECT_LE(line.size(), cSysMsgLineMaxBytes);
            const size_t at = line.find(mark);
            ASSERT_NE(at, std::string::npos);
            EXPECT_GT(at, cSysMsgLineMaxBytes - 64);
            EXPECT_EQ(line.substr(at), mark + std::to_string(text.size() + (i == 0 ? 20 : 0)) + " bytes)");
            // Cut between characters: the page shows no broken one.
            EXPECT_EQ(shown[i].toStdString(), line);
            EXPECT_FALSE(shown[i].contains(QChar::ReplacementCharacter));
        }
        EXPECT_EQ(w.Core().SysMsgLines()[1].substr(0, 5), "(act)");
        w.btnClear->click();
    }

    // The page keeps its newest lines within its bound; the oldest go, from the page too, also
    // those with line breaks in them (an error text, a service's line).
    const std::string line = Repeated("y", cSysMsgLineMaxBytes - 32);
    const size_t count = 2 * cSysMsgPageMaxBytes / line.size();
    for (size_t i = 0; i < count; ++i)
        w.Core().InsertSysMsgLine(std::to_string(i) + (i % 3 == 0 ? " two\nblocks " : " ") + line);
    size_t bytes = 0;
    for (const std::string& l : w.Core().SysMsgLines()) bytes += l.size();
    EXPECT_LE(bytes, cSysMsgPageMaxBytes);
    EXPECT_GT(bytes, cSysMsgPageMaxBytes - 2 * cSysMsgLineMaxBytes);
    EXPECT_EQ(w.Core().SysMsgLines().front().rfind(std::to_string(count - 1) + " ", 0), 0u);
    std::string lines;
    for (const std::string& l : w.Core().SysMsgLines()) lines += (lines.empty() ? "" : "\n") + l;
    EXPECT_TRUE(w.memoSysLog->toPlainText().toStdString() == lines) << "the page shows exactly the lines kept";
}

// A service's empty line is a line like any other: the page shows exactly the lines the core
// keeps, and each time the page reaches its bound the oldest of them go, not a newer one.
TEST_F(MainWindowTest, AnEmptySystemMessageIsALineOfThePageUpToTheBound)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    w.btnClear->click();
    const auto& lines = w.Core().SysMsgLines();
    const auto shownAsKept = [&] {
        std::string kept;
        for (size_t i = 0; i < lines.size(); ++i) kept += (i ? "\n" : "") + lines[i];
        return w.memoSysLog->toPlainText().toStdString() == kept && w.memoSysLog->blockCount() == int(lines.size());
    };
    ASSERT_TRUE(TFakeService::SendToConsole("SysMsg", ""));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lines.size() == 1; }, 3000));
    const std::string body = Repeated("z", cSysMsgLineMaxBytes - 64);
    w.Core().InsertSysMsgLine("(act)0 " + body);
    EXPECT_TRUE(shownAsKept()) << "after the empty line";
    int trims = 0;
    for (int i = 1; trims < 3 && i < 1000; ++i) {
        const std::string oldest = lines.back();
        // An empty line and one with a break in it among them, as a service may send.
        w.Core().InsertSysMsgLine(i % 50 == 0 ? std::string() : "(act)" + std::to_string(i) + (i % 7 ? " " : "\n") + body);
        if (lines.back() == oldest) continue;
        ++trims;
        EXPECT_TRUE(shownAsKept()) << "after trim " << trims;
    }
    EXPECT_EQ(trims, 3);
}

TEST_F(MainWindowTest, UpdaterItemStartsTheUpdaterWithUserCheck)
{
    Dir.MakeInstallation();
    TfrmTRHMain& w = Open();
    w.nbUpdaterClick();
    ASSERT_EQ(Fakes.Launcher.Started.size(), 2u);
    EXPECT_EQ(Fakes.Launcher.Started[1].Program, Dir.File("TRHUpdate"));
    EXPECT_EQ(Fakes.Launcher.Started[1].Args, std::vector<std::string>{"/UserCheck"});
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}
