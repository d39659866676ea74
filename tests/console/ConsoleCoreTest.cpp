// The console core: start-up, the three state commands with their checks and questions, the
// close question, and the end of the window while the engine works.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <QMetaObject>

#include "console/ConsoleJobs.h"
#include "console/support/CoreFixture.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/Classes.h"
#include "foundation/MainThread.h"
#include "foundation/Threads.h"

namespace {

using testsupport::Exists;
using testsupport::ModeOf;
using testsupport::WriteFile;

constexpr TModalResult Yes = TModalResult::mrYes;
constexpr TModalResult No = TModalResult::mrNo;
constexpr TModalResult OK = TModalResult::mrOK;
constexpr TModalResult Cancel = TModalResult::mrCancel;

// Tests use the fixture's Dir, Fakes, Core and Create(). Tests that need several fresh
// installations build their own TProgramDir and TFakeServices inside a loop.
class ConsoleCoreTest : public CoreFixture {};

}  // namespace

// A program folder with no configuration: the start opens the system-settings page instead of the
// overview, shows no box and still launches the updater. The defaults are written only when the
// one-second timer fires.
TEST_F(ConsoleCoreTest, FirstStartWithoutFiles)
{
    bool sysPage = false, overview = false;
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    Core = std::make_unique<TConsoleCore>(o, Fakes.Services());
    Core->Hooks.OpenSysConfigPage = [&] { sysPage = true; };
    Core->Hooks.OpenOverviewPage = [&] { overview = true; };
    Core->FormCreate();
    EXPECT_TRUE(sysPage);
    EXPECT_FALSE(overview);
    // Dir.Path() is joined straight to names below (Path() + "Backup"), so it already ends with
    // the separator.
    EXPECT_EQ(g_ExePath, Dir.Path());
    EXPECT_EQ(g_ConfigFile, Dir.File("Tarnhold.cfg"));
    EXPECT_EQ(Core->ShownLevel(), plNone);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    // The updater is started in every case.
    ASSERT_EQ(Fakes.Launcher.Started.size(), 1u);
    EXPECT_EQ(Fakes.Launcher.Started[0].Program, Dir.File("TRHUpdate"));
    EXPECT_EQ(Fakes.Launcher.Started[0].Args, std::vector<std::string>{"/AutoCheck"});

    // The first show reports the empty quarantine path.
    Core->FormShow();
    // The quarantine path is empty before any configuration exists, so the message has two spaces
    // where the path would stand; compare the quarantine case of RefusedCommands.
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"隔離目錄  不存在"});

    // One second later the defaults are saved.
    EXPECT_TRUE(Core->tmrNoConfigFile.isActive());
    EXPECT_EQ(Core->tmrNoConfigFile.interval(), 1000);
    // The file is still absent before the tick, which shows the save of the defaults is deferred.
    EXPECT_FALSE(Exists(Dir.File("Tarnhold.cfg")));
    // The slot is called directly instead of waiting a second. It must also stop its own timer, so
    // that the defaults are written only once.
    Core->tmrNoConfigFileTimer();
    EXPECT_FALSE(Core->tmrNoConfigFile.isActive());
    EXPECT_TRUE(Fakes.Boxes.WasShown("此為系統預設防護設定值，您也可以依您的實際需要修改儲存。"));
    TTarnholdConfig c;
    c.LoadFromFile(Dir.File("Tarnhold.cfg"));
    EXPECT_EQ(c.BackupPath(), Dir.Path() + "Backup");
    EXPECT_EQ(c.QuarantinePath(), Dir.Path() + "Quarantine");
    EXPECT_EQ(c.ReactTime(), 3000);
    EXPECT_EQ(c.ErrorRetry(), 3);
    // The system ID must be a braced GUID in uppercase: the lambda uppercases a copy, and the two
    // must be equal.
    EXPECT_TRUE(IsBracedGuid(c.SystemID())) << c.SystemID();
    EXPECT_EQ(c.SystemID(), [&] {
        std::string u = c.SystemID();
        for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return u;
    }());
    // Mode 0600: the configuration holds the mail password, as the leftovers test below states.
    EXPECT_EQ(ModeOf(Dir.File("Tarnhold.cfg")), 0600u);
}

// A configuration that appears before the one-second tick is left byte for byte, and no box is
// shown, so the tick never writes over a file someone else put there.
TEST_F(ConsoleCoreTest, FirstStartTickDoesNothingWhenTheFileAppeared)
{
    Create();
    Dir.WriteConfig();
    const std::string before = ReadProgramFile("Tarnhold.cfg");
    Core->tmrNoConfigFileTimer();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), before);
}

// Each refused command: what is shown, and nothing changes (state, saved state, watchers).
TEST_F(ConsoleCoreTest, RefusedCommands)
{
    // Each case gets its own folder and fakes so nothing carries over between cases. The boxes of
    // the start are cleared, so only the command's box is compared.
    enum TCommand { Monitor, Protect };
    struct TCase {
        const char* Name;
        std::function<void(TProgramDir&)> Setup;
        TCommand Command;
        std::function<std::string(TProgramDir&)> Expected;  // the one box shown
    };
    const std::vector<TCase> cases = {
        {"no configuration, monitor", [](TProgramDir& d) { d.AddProtectedDir("site"); }, Monitor,
         [](TProgramDir&) { return std::string("請先設定系統資訊"); }},
        {"no configuration, protect", [](TProgramDir& d) { d.AddProtectedDir("site"); }, Protect,
         [](TProgramDir&) { return std::string("請先設定系統資訊"); }},
        {"nothing checked, monitor",
         [](TProgramDir& d) {
             d.WriteConfig();
             d.AddProtectedDir("site", false);
         },
         Monitor, [](TProgramDir&) { return std::string("請先設定或勾選監控防護目錄"); }},
        {"empty list, protect", [](TProgramDir& d) { d.WriteConfig(); }, Protect,
         [](TProgramDir&) { return std::string("請先設定或勾選監控防護目錄"); }},
        {"checked directory missing, monitor",
         [](TProgramDir& d) {
             d.WriteConfig();
             d.AddProtectedDir("site");
             d.AddProtectedDir("gone");
             // The directory is listed and checked, then removed, so only the check made by the
             // command finds it missing.
             testsupport::RemoveTree(d.Data("web/gone"));
         },
         Monitor, [](TProgramDir& d) { return "監控防護目錄不存在: " + d.Data("web/gone"); }},
        {"unchecked missing directory is not looked at, quarantine missing, protect",
         [](TProgramDir& d) {
             // Only checked directories are looked at: the unchecked missing "gone" passes, and
             // the next check, the quarantine folder, is the one that refuses.
             d.WriteConfig([&](TTarnholdConfig& c) { c.SetQuarantinePath(d.Data("no-quarantine")); });
             d.AddProtectedDir("site");
             d.AddProtectedDir("gone", false);
             testsupport::RemoveTree(d.Data("web/gone"));
         },
         Protect, [](TProgramDir& d) { return "隔離目錄 " + d.Data("no-quarantine") + " 不存在"; }},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        TProgramDir dir;
        TFakeServices fakes;
        tc.Setup(dir);
        TConsoleOptions o;
        o.ProgramDir = dir.Path();
        TConsoleCore core(o, fakes.Services());
        core.RunGuarded([&] { core.FormCreate(); });
        fakes.Boxes.Clear();
        bool asked = false;
        // The protect question must never be reached after a refusal. It answers 1, so reaching it
        // would also change the state and fail the expectations below.
        core.Hooks.ProtectQuery = [&] {
            asked = true;
            return 1;
        };
        core.RunGuarded([&] { tc.Command == Monitor ? core.btnMonitorClick() : core.btnProtectClick(); });
        EXPECT_EQ(fakes.Boxes.Texts(), std::vector<std::string>{tc.Expected(dir)});
        EXPECT_FALSE(asked);
        EXPECT_EQ(g_ProtectLevel.load(), plNone);
        EXPECT_EQ(core.ShownLevel(), plNone);
        EXPECT_FALSE(core.tmrReact.isActive());
        // Cases without a configuration write no file, so the saved level is compared only where
        // the file exists.
        if (Exists(dir.File("Tarnhold.cfg"))) {
            EXPECT_EQ(dir.SavedLevel(), plNone);
        }
    }
}

// A pending edit of the directory grid or of the filter rules must be saved before a state command
// may run, and the OK/Cancel answer decides whether it is.
TEST_F(ConsoleCoreTest, UnsavedEditsAskFirst)
{
    Dir.MakeInstallation();
    Create();
    int gridSaves = 0, ruleSaves = 0;
    Core->Hooks.MonitorItemSaveClick = [&] { ++gridSaves; };
    Core->Hooks.SaveIgnoreSettingsClick = [&] { ++ruleSaves; };
    Core->Hooks.ProtectQuery = [] { return 1; };

    // Cancel leaves everything as it was.
    Core->SetMonitorItemsModified();
    Fakes.Boxes.Answers = {Cancel};
    Core->btnMonitorClick();
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"Tarnhold 需先儲存您的防護目錄設定，是否繼續 ?"});
    EXPECT_EQ(Fakes.Boxes.Shown[0].Buttons, TMsgDlgButtons::mbOKCancel);
    EXPECT_EQ(gridSaves, 0);
    EXPECT_EQ(g_ProtectLevel.load(), plNone);

    // With filter rules pending, the question names the filter settings instead of the
    // directories.
    Core->SetNeedSaveIgnoreSettings(true);
    Fakes.Boxes.Clear();
    Fakes.Boxes.Answers = {Cancel};
    Core->btnProtectClick();
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"Tarnhold 需先儲存您的檔案過濾設定，是否繼續 ?"});
    EXPECT_EQ(ruleSaves, 0);
    EXPECT_EQ(g_ProtectLevel.load(), plNone);

    // A save whose check fails ends the command silently.
    Fakes.Boxes.Clear();
    // Both questions are answered OK; the grid's save hook throws EAbort, which must end the
    // command with no further box and no change of state.
    Fakes.Boxes.Answers = {OK, OK};
    Core->Hooks.MonitorItemSaveClick = [&] {
        ++gridSaves;
        throw EAbort();
    };
    // The hook throws, so the command runs under RunGuarded to keep the EAbort inside the test.
    Core->RunGuarded([&] { Core->btnProtectClick(); });
    EXPECT_EQ(ruleSaves, 1);
    EXPECT_EQ(gridSaves, 1);
    EXPECT_EQ(Fakes.Boxes.Shown.size(), 2u) << BoxTexts();
    EXPECT_EQ(g_ProtectLevel.load(), plNone);

    // OK saves, then the command goes on.
    Core->Hooks.MonitorItemSaveClick = [&] {
        ++gridSaves;
        Core->SaveMonitorItemsFile();
    };
    Fakes.Boxes.Clear();
    Fakes.Boxes.Answers = {OK};
    Core->btnMonitorClick();
    EXPECT_EQ(gridSaves, 2);
    EXPECT_FALSE(Core->FIsNeedSaveMonitorItems);
    EXPECT_EQ(g_ProtectLevel.load(), plLog);
    EXPECT_EQ(Dir.SavedLevel(), plLog);
}

// Walks the states none, log, reverse, log and none again, plus each command given in the state it
// would lead to.
TEST_F(ConsoleCoreTest, StateTable)
{
    Dir.MakeInstallation({"site", "shop"});
    Create();
    int queries = 0, gridFills = 0, gridSaves = 0;
    Core->Hooks.ProtectQuery = [&] {
        ++queries;
        return 1;
    };
    Core->Hooks.ShowMonitorItems = [&] { ++gridFills; };
    Core->Hooks.SaveMonitorGrid = [&] {
        ++gridSaves;
        Core->SaveMonitorItemsFile();
    };
    // The start may already have filled the grid; fills are counted from here.
    const int fillsAtStart = gridFills;

    // Stopped -> monitoring: watchers and the three timers run, the state is saved.
    Core->btnMonitorClick();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    EXPECT_EQ(g_ProtectLevel.load(), plLog);
    EXPECT_EQ(Core->ShownLevel(), plLog);
    EXPECT_EQ(Dir.SavedLevel(), plLog);
    // The watchers of both listed directories run.
    EXPECT_TRUE(g_MonitorItems->Item(0)->FileMonitor().Active());
    EXPECT_TRUE(g_MonitorItems->Item(1)->DirMonitor().Active());
    EXPECT_TRUE(Core->tmrReact.isActive());
    // The react timer ticks every second; the log-save and mail timers tick every minute.
    EXPECT_EQ(Core->tmrReact.interval(), 1000);
    EXPECT_TRUE(Core->tmrSaveLog.isActive());
    EXPECT_EQ(Core->tmrSaveLog.interval(), 60000);
    EXPECT_TRUE(Core->tmrEmail.isActive());
    EXPECT_EQ(Core->tmrEmail.interval(), 60000);

    // Monitor while monitoring: nothing, no file written.
    testsupport::RemoveTree(Dir.File("Tarnhold.cfg"));
    Core->btnMonitorClick();
    EXPECT_FALSE(Exists(Dir.File("Tarnhold.cfg")));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    // Writes the configuration back so the steps below can read the saved level again.
    Core->SaveConfigFile(false);

    // Monitoring -> protecting: the dialog, the grid refilled and saved, cbIgnoreAll disabled.
    Core->btnProtectClick();
    // Protecting asks once, refills the grid once and saves it once.
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(gridFills, fillsAtStart + 1);
    EXPECT_EQ(gridSaves, 1);
    EXPECT_EQ(g_ProtectLevel.load(), plReverse);
    EXPECT_EQ(Core->ShownLevel(), plReverse);
    EXPECT_EQ(Dir.SavedLevel(), plReverse);
    EXPECT_FALSE(Core->IgnoreAllEnabled());
    EXPECT_TRUE(g_MonitorItems->Item(0)->FileMonitor().Active());

    // Protect while protecting: nothing.
    Core->btnProtectClick();
    EXPECT_EQ(queries, 1);

    // Protecting -> monitoring: at once, no dialog; cbIgnoreAll stays disabled.
    Core->btnMonitorClick();
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(g_ProtectLevel.load(), plLog);
    EXPECT_EQ(Dir.SavedLevel(), plLog);
    EXPECT_FALSE(Core->IgnoreAllEnabled());

    // Stop: timers and watchers off, the state saved, cbIgnoreAll enabled again.
    Core->btnStopClick();
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
    EXPECT_EQ(Core->ShownLevel(), plNone);
    EXPECT_EQ(Dir.SavedLevel(), plNone);
    EXPECT_TRUE(Core->IgnoreAllEnabled());
    EXPECT_FALSE(Core->tmrReact.isActive());
    EXPECT_FALSE(Core->tmrSaveLog.isActive());
    EXPECT_FALSE(Core->tmrEmail.isActive());
    EXPECT_FALSE(g_MonitorItems->Item(0)->FileMonitor().Active());
    EXPECT_FALSE(g_MonitorItems->Item(1)->DirMonitor().Active());

    // Stop while stopped writes "Tarnhold.cfg" again, without a message.
    testsupport::RemoveTree(Dir.File("Tarnhold.cfg"));
    Core->btnStopClick();
    EXPECT_TRUE(Exists(Dir.File("Tarnhold.cfg")));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    // The dialog answered with anything but 1: nothing changes.
    Core->Hooks.ProtectQuery = [] { return 2; };
    // Only an answer of 1 moves on; here the state and the saved level stay none.
    Core->btnProtectClick();
    EXPECT_EQ(g_ProtectLevel.load(), plNone);
    EXPECT_EQ(Dir.SavedLevel(), plNone);
}

// A saved level other than none makes the start ask whether to restore it. Yes restores it after
// the same directory check a command makes; No leaves the state stopped and saves none.
TEST_F(ConsoleCoreTest, RestoreQuestionAtStart)
{
    struct TCase {
        TProtectLevel Saved;
        TModalResult Answer;
        bool RemoveDir;
        TProtectLevel State, SavedAfter;
        std::vector<std::string> Boxes;  // after the question
    };
    const std::vector<TCase> cases = {
        {plLog, Yes, false, plLog, plLog, {}},
        {plReverse, Yes, false, plReverse, plReverse, {}},
        {plReverse, No, false, plNone, plNone, {}},
        {plLog, No, false, plNone, plNone, {}},
        // The directory went away meanwhile: the state stays stopped, the next start asks again.
        {plLog, Yes, true, plNone, plLog, {"監控防護目錄不存在: "}},
    };
    for (const TCase& tc : cases) {
        // Each case is traced by its saved level and the numeric value of its answer.
        SCOPED_TRACE(std::to_string(tc.Saved) + "/" + std::to_string(static_cast<int>(tc.Answer)));
        TProgramDir dir;
        TFakeServices fakes;
        dir.WriteConfig([&](TTarnholdConfig& c) { c.SetProtectLevel(tc.Saved); });
        dir.AddProtectedDir("site");
        if (tc.RemoveDir) testsupport::RemoveTree(dir.Data("web/site"));
        fakes.Boxes.Answers = {tc.Answer};
        TConsoleOptions o;
        o.ProgramDir = dir.Path();
        TConsoleCore core(o, fakes.Services());
        core.Hooks.ProtectQuery = [] { return 1; };
        core.FormCreate();
        ASSERT_GE(fakes.Boxes.Shown.size(), 1u);
        // ProtectLevelToText gives the level's name; for plReverse it is 防護, as the check after
        // the loop shows.
        EXPECT_EQ(fakes.Boxes.Shown[0].Text, "Tarnhold 之前為" + ProtectLevelToText(tc.Saved) + "狀態，是否回復該狀態?");
        EXPECT_EQ(fakes.Boxes.Shown[0].Buttons, TMsgDlgButtons::mbYesNo);
        std::vector<std::string> rest;
        for (size_t i = 1; i < fakes.Boxes.Shown.size(); ++i) rest.push_back(fakes.Boxes.Shown[i].Text);
        std::vector<std::string> expected = tc.Boxes;
        // The expected box carries the full path, which exists only once the folder is made, so it
        // is built here instead of in the table.
        if (tc.RemoveDir) expected = {"監控防護目錄不存在: " + dir.Data("web/site")};
        EXPECT_EQ(rest, expected);
        EXPECT_EQ(g_ProtectLevel.load(), tc.State);
        EXPECT_EQ(core.ShownLevel(), tc.State);
        EXPECT_EQ(dir.SavedLevel(), tc.SavedAfter);
    }
    // The text as it reads after protecting.
    EXPECT_EQ("Tarnhold 之前為" + ProtectLevelToText(plReverse) + "狀態，是否回復該狀態?",
              "Tarnhold 之前為防護狀態，是否回復該狀態?");
}

// In service mode the start shows the saved level with no question, and starts no timer and no
// watcher; cbIgnoreAll stays enabled.
TEST_F(ConsoleCoreTest, ServiceModeShowsTheSavedStateWithoutAsking)
{
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
    Dir.AddProtectedDir("site");
    Create(true);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    EXPECT_EQ(Core->ShownLevel(), plReverse);
    EXPECT_EQ(g_ProtectLevel.load(), plReverse);
    EXPECT_TRUE(Core->IgnoreAllEnabled());
    EXPECT_FALSE(Core->tmrReact.isActive());
    EXPECT_FALSE(g_MonitorItems->Item(0)->FileMonitor().Active());
}

// The close query runs on a core that was never started; the question's text depends only on the
// mode.
TEST_F(ConsoleCoreTest, CloseQuestion)
{
    for (bool service : {false, true}) {
        TProgramDir dir;
        TFakeServices fakes;
        TConsoleOptions o;
        o.ProgramDir = dir.Path();
        o.ServiceMode = service;
        TConsoleCore core(o, fakes.Services());
        // Answers are used in order: No keeps the window, then Yes lets it close.
        fakes.Boxes.Answers = {No, Yes};
        EXPECT_FALSE(core.FormCloseQuery());
        EXPECT_TRUE(core.FormCloseQuery());
        const std::string q = service ? "關閉 Tarnhold 設定視窗?" : "關閉 Tarnhold 將不再監控與防護，是否確定關閉?";
        EXPECT_EQ(fakes.Boxes.Texts(), (std::vector<std::string>{q, q}));
    }
}

// Every show checks the checked directories again. With both gone, only the first missing one is
// reported, in a single box.
TEST_F(ConsoleCoreTest, ShowChecksDirectoriesAtEveryShow)
{
    Dir.MakeInstallation({"site", "shop"});
    Create();
    Core->FormShow();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    testsupport::RemoveTree(Dir.Data("web/site"));
    testsupport::RemoveTree(Dir.Data("web/shop"));
    Core->FormShow();
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"監控防護目錄不存在: " + Dir.Data("web/site")});
}

// The clock is fixed so the stamp can be compared: 2026-03-05 14:07:09 is written as "2026-03-05
// 14:07:09 " before the text. Debug-level lines do not reach the page, lines inserted from the
// service keep their text unchanged, and the newest line comes first.
TEST_F(ConsoleCoreTest, SystemMessagesNewestFirstWithTheirTime)
{
    Create();
    SetClock({[] { return EncodeDateTime(2026, 3, 5, 14, 7, 9, 0); }, nullptr});
    WriteSysMsg("(act)send alert mail", cLogUser);
    WriteSysMsg("a debugging line", cLogDebug);
    Core->InsertSysMsgLine("(act)from the service");
    ASSERT_EQ(Core->SysMsgLines().size(), 2u);
    EXPECT_EQ(Core->SysMsgLines()[0], "(act)from the service");
    EXPECT_EQ(Core->SysMsgLines()[1], "2026-03-05 14:07:09 (act)send alert mail");
    Core->btnClearClick();
    EXPECT_TRUE(Core->SysMsgLines().empty());
    // After Clear, new messages reach the page again.
    WriteSysMsg("next", cLogUser);
    EXPECT_EQ(Core->SysMsgLines().size(), 1u);
}

namespace {

// A directory pass that is still in the middle of a long file operation when the console ends:
// it notices the stop only after 2.5 s (past the waits of the stop), then writes its record.
class TSlowPass : public TThread {
public:
    TSlowPass(const TPassSettings& S, std::atomic<bool>& Ended) : FSettings(S), FEnded(Ended) {}

protected:
    void Execute() override
    {
        // The loop never looks at a stop request, so only the 2.5 seconds end it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The console clears g_MonitorLog before it frees the log.
        if (g_MonitorLog != FSettings.MonitorLog) return;
        FSettings.MonitorLog->InsertLog(0, "site", "2026-03-05 13:00:00", "/late", "1", "0", "2", "1", "", "");
        FEnded = true;
    }

private:
    // Held by value; only its MonitorLog pointer is compared with the global.
    TPassSettings FSettings;
    std::atomic<bool>& FEnded;
};

}  // namespace

// Destroying the core while a pass runs must wait for it. The pass outlasts the stop's waits, the
// core writes a debug line that the pass is still ending, and the log is freed only after the pass
// has written into it.
TEST_F(ConsoleCoreTest, TheWindowEndsWhileAPassRuns)
{
    Dir.MakeInstallation();
    Create();
    Core->Hooks.ProtectQuery = [] { return 1; };
    Core->btnProtectClick();
    ASSERT_EQ(g_ProtectLevel.load(), plReverse);
    std::atomic<bool> ended{false};
    std::atomic<int> passes{0};
    // Every pass the react tick starts from here on is a TSlowPass, which is slow to end.
    SetPassFactory([&](const TPassSettings& s) -> std::shared_ptr<TThread> {
        ++passes;
        return std::make_shared<TSlowPass>(s, ended);
    });
    // A pending change record on the first item gives the react tick work to start a pass for.
    g_MonitorItems->Item(0)->CSAddTempDirLog({0, "2026-03-05 13:00:00", Dir.Data("web/site"), "new", 0, "", true});
    Core->tmrReactTimer();
    ASSERT_EQ(passes.load(), 1);
    EXPECT_FALSE(ended.load());
    // Resetting the core ends the window while the pass is still sleeping.
    Core.reset();
    // Later tests must get real passes again.
    SetPassFactory(nullptr);
    EXPECT_TRUE(HasDebugLine("is still ending"));
    // The pass ended before the log it writes into was freed, and the saved state stays.
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(g_MonitorLog, nullptr);
    EXPECT_EQ(g_MonitorItems, nullptr);
    EXPECT_EQ(g_Config, nullptr);
    // Ending the window does not save the state as stopped, so the next start can offer to restore
    // protection.
    EXPECT_EQ(Dir.SavedLevel(), plReverse);
}

// A folder named Monitor.log cannot be loaded. The start renames it aside with the clock's stamp,
// reports that in an error box and on the message page, and carries on.
TEST_F(ConsoleCoreTest, AnUnreadableChangeLogIsKeptAsideAndTheStartGoesOn)
{
    Dir.MakeInstallation();
    // A folder in the place of the log cannot be read as one.
    testsupport::MakeDirs(Dir.File("Monitor.log"));
    WriteFile(Dir.File("Monitor.log/what"), "kept");
    SetClock({[] { return EncodeDateTime(2026, 3, 5, 14, 7, 9, 0); }, nullptr});
    bool overview = false;
    Create(false, [&](TConsoleCore& c) { c.Hooks.OpenOverviewPage = [&] { overview = true; }; });

    // The suffix is the fixed clock, 2026-03-05 14:07:09, written as 20260305140709.
    const std::string aside = Dir.File("Monitor.log.20260305140709");
    EXPECT_EQ(ReadProgramFile("Monitor.log.20260305140709/what"), "kept");
    EXPECT_FALSE(Exists(Dir.File("Monitor.log")));
    ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u) << BoxTexts();
    EXPECT_EQ(Fakes.Boxes.Shown[0].Type, TMsgDlgType::mtError);
    EXPECT_NE(Fakes.Boxes.Shown[0].Text.find("無法讀取的監控紀錄檔已改名保存為 " + aside), std::string::npos)
        << Fakes.Boxes.Shown[0].Text;
    ASSERT_FALSE(Core->SysMsgLines().empty());
    EXPECT_NE(Core->SysMsgLines()[0].find("(err)" + Dir.File("Monitor.log") + " cannot be read"), std::string::npos);
    EXPECT_NE(Core->SysMsgLines()[0].find("kept as " + aside), std::string::npos);
    // The start went on.
    EXPECT_TRUE(overview);
    EXPECT_EQ(Fakes.Launcher.Started.size(), 1u);
    // New records go into a new log; the kept one is left alone.
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:08:00", "/web/a", "0", "2", "1", "0", "", "");
    Core->tmrSaveLogTimer();
    EXPECT_NE(ReadProgramFile("Monitor.log").find("/web/a"), std::string::npos);
    EXPECT_EQ(ReadProgramFile("Monitor.log.20260305140709/what"), "kept");
}

// A configuration that cannot be read stops the start: one error box, no overview page, no
// updater, and the file is left as it was.
TEST_F(ConsoleCoreTest, AnUnreadableConfigurationStopsTheStartWithItsMessage)
{
    Dir.MakeInstallation();
    WriteFile(Dir.File("Tarnhold.cfg"), "not a settings file");
    bool overview = false;
    Create(false, [&](TConsoleCore& c) { c.Hooks.OpenOverviewPage = [&] { overview = true; }; });
    ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u);
    EXPECT_EQ(Fakes.Boxes.Shown[0].Type, TMsgDlgType::mtError);
    EXPECT_FALSE(overview);
    EXPECT_TRUE(Fakes.Launcher.Started.empty());
    EXPECT_EQ(Core->ShownLevel(), plNone);
    EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), "not a settings file");
}

// The settings in memory after a failed load are defaults, not the administrator's: no save may
// put them in the place of the file. Whatever stood there, and every file the start did not get
// to, is kept under its name and the time before the first save writes anew.
TEST_F(ConsoleCoreTest, AFileThatCannotBeReadAtStartIsNeverSavedOver)
{
    // The fixed clock gives the suffix of every file kept aside, as the stamp below shows.
    SetClock({[] { return EncodeDateTime(2026, 3, 5, 14, 7, 9, 0); }, nullptr});
    const std::string stamp = ".20260305140709";
    // Each breaks the file and gives what must be kept of it (a folder: the content of its file).
    const auto garbage = [](const std::string& p) {
        WriteFile(p, "not a settings file");
        return std::string("not a settings file");
    };
    // A folder cannot replace an existing file, so the file is unlinked first.
    const auto folder = [](const std::string& p) {
        ::unlink(p.c_str());
        testsupport::MakeDirs(p);
        WriteFile(p + "/what", "kept");
        return std::string("kept");
    };
    const auto unreadable = [](const std::string& p) {
        // The content is read before the mode drops to 000, because a user other than root cannot
        // read it afterwards.
        const std::string bytes = testsupport::ReadFile(p);
        ::chmod(p.c_str(), 0);
        return bytes;
    };
    struct TCase {
        const char* Name;
        const char* Broken;                    // the file made unreadable
        std::function<std::string(const std::string&)> Break;
        const char* Reason;                    // in the error box
        std::vector<std::string> NotLoaded;    // it and the files the start did not get to
        bool AsRoot;                           // root reads a file of mode 000
    };
    const std::vector<TCase> cases = {
        {"garbage configuration", "Tarnhold.cfg", garbage, "Error read from stream",
         {"Tarnhold.cfg", "MonitorData.dat", "Monitor.log"}, true},
        {"configuration is a folder", "Tarnhold.cfg", folder, "Is a directory",
         {"Tarnhold.cfg", "MonitorData.dat", "Monitor.log"}, true},
        {"configuration of mode 000", "Tarnhold.cfg", unreadable, "Permission denied",
         {"Tarnhold.cfg", "MonitorData.dat", "Monitor.log"}, false},
        {"garbage directory list", "MonitorData.dat", garbage, "Error read from stream",
         {"MonitorData.dat", "Monitor.log"}, true},
        {"directory list is a folder", "MonitorData.dat", folder, "Is a directory", {"MonitorData.dat", "Monitor.log"},
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Root reads a mode-000 file, so for root that case would load and cannot be tested.
        if (!c.AsRoot && ::geteuid() == 0) continue;
        TProgramDir d;
        d.MakeInstallation();
        {
            TMonitorLog log;
            log.InsertLog(0, "site", "2026-03-05 14:00:00", "/web/old", "0", "2", "1", "0", "", "");
            log.SaveToFile(d.File("Monitor.log"));
        }
        const std::string broken = d.File(c.Broken);
        std::map<std::string, std::string> before;
        // All three files are read before breaking; the broken file's entry is then replaced by
        // what its breaker says must survive.
        for (const char* f : {"Tarnhold.cfg", "MonitorData.dat", "Monitor.log"})
            before[f] = testsupport::ReadFile(d.File(f));
        before[c.Broken] = c.Break(broken);

        Fakes.Boxes.Clear();
        TConsoleOptions o;
        o.ProgramDir = d.Path();
        TConsoleCore core(o, Fakes.Services());
        core.RunGuarded([&] { core.FormCreate(); });
        // Exactly one error box, holding the reason the system gave and the promise that the file
        // is kept before the next save.
        ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u) << BoxTexts();
        const std::string& box = Fakes.Boxes.Shown[0].Text;
        EXPECT_EQ(Fakes.Boxes.Shown[0].Type, TMsgDlgType::mtError);
        EXPECT_NE(box.find(c.Reason), std::string::npos) << box;
        EXPECT_NE(box.find("無法讀取 " + broken + "。此檔不會被覆寫，儲存時會先將它改名保存。"), std::string::npos) << box;
        EXPECT_TRUE(HasDebugLine("(err)" + broken + " cannot be read: ")) << c.Name;

        // Every save the console makes: Stop writes the configuration, the grid the directory
        // list, the tick the change log.
        core.RunGuarded([&] { core.btnStopClick(); });
        core.RunGuarded([&] { core.SaveMonitorItemsFile(); });
        g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:08:00", "/web/new", "0", "2", "1", "0", "", "");
        core.RunGuarded([&] { core.tmrSaveLogTimer(); });
        // None of these three saves adds a box.
        EXPECT_EQ(Fakes.Boxes.Shown.size(), 1u) << BoxTexts();
        for (const char* f : {"Tarnhold.cfg", "MonitorData.dat", "Monitor.log"}) {
            const std::string aside = d.File(f) + stamp;
            // A file the start loaded is saved over in place; one it never got to is first renamed
            // to its name plus the stamp, e.g. Monitor.log.20260305140709.
            const bool notLoaded = std::find(c.NotLoaded.begin(), c.NotLoaded.end(), f) != c.NotLoaded.end();
            EXPECT_EQ(Exists(aside), notLoaded) << f;
            if (!notLoaded || !Exists(aside)) continue;
            // A broken folder is renamed whole, so its content is compared through the file inside
            // it. A kept mode-000 copy is made readable first so it can be compared.
            if (f == std::string(c.Broken) && Exists(aside + "/what"))
                EXPECT_EQ(testsupport::ReadFile(aside + "/what"), before[f]) << f;
            else {
                ::chmod(aside.c_str(), 0600);
                EXPECT_EQ(testsupport::ReadFile(aside), before[f]) << f;
            }
            EXPECT_TRUE(HasDebugLine("(act)" + d.File(f) + " was not loaded at start; it is kept as " + aside))
                << f;
        }
        // What was saved anew reads back.
        TTarnholdConfig cfg;
        EXPECT_NO_THROW(cfg.LoadFromFile(d.File("Tarnhold.cfg")));
        TMonitorItems items;
        EXPECT_NO_THROW(items.LoadFromFile(d.File("MonitorData.dat")));
        EXPECT_NE(testsupport::ReadFile(d.File("Monitor.log")).find("/web/new"), std::string::npos);
        // Each case's core is ended before the loop goes on to the next folder.
        core.FormDestroy();
    }
}

// When no free name is left to keep the unread file under, the save is refused with an error box
// and a debug line, and the unread file stays.
TEST_F(ConsoleCoreTest, ASaveThatCannotKeepTheUnreadFileAsideIsRefused)
{
    Dir.MakeInstallation();
    WriteFile(Dir.File("Tarnhold.cfg"), "not a settings file");
    SetClock({[] { return EncodeDateTime(2026, 3, 5, 14, 7, 9, 0); }, nullptr});
    // Every name it could be kept under is taken.
    WriteFile(Dir.File("Tarnhold.cfg.20260305140709"), "taken");
    // The stamp itself and the stamp with -1 through -99 are all taken: 100 names.
    for (int n = 1; n < 100; ++n) WriteFile(Dir.File("Tarnhold.cfg.20260305140709-" + std::to_string(n)), "taken");
    Create();
    Fakes.Boxes.Clear();
    Core->RunGuarded([&] { Core->btnStopClick(); });
    ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u) << BoxTexts();
    EXPECT_EQ(Fakes.Boxes.Shown[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(Fakes.Boxes.Shown[0].Text.rfind("無法將 " + Dir.File("Tarnhold.cfg") + " 改名保存，未儲存: ", 0), 0u)
        << BoxTexts();
    EXPECT_TRUE(HasDebugLine("(err)" + Dir.File("Tarnhold.cfg") + " was not saved: it was not loaded at start and "
                             "keeping it aside failed: "));
    EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), "not a settings file");
}

// What a save killed half-way leaves of the three files goes at the next start and before each
// save, each removal on the system-message page; rewrites keep the modes an administrator set.
TEST_F(ConsoleCoreTest, LeftoversOfKilledSavesGoAndRewritesKeepTheFilesModes)
{
    Dir.MakeInstallation();
    const std::vector<std::string> leftovers = {".Tarnhold.cfg.tarnhold-save-a1B2c3", ".MonitorData.dat.tarnhold-save-Zz9Yy8",
                                                ".Monitor.log.tarnhold-save-000aaa"};
    for (const std::string& l : leftovers) WriteFile(Dir.File(l), "half a save");
    WriteFile(Dir.File(".Monitor.log.notOurs"), "kept");
    Create();
    for (const std::string& l : leftovers) {
        EXPECT_FALSE(Exists(Dir.File(l))) << l;
        // Each removal appears as an (act) line on the message page.
        EXPECT_TRUE(std::any_of(Core->SysMsgLines().begin(), Core->SysMsgLines().end(), [&](const std::string& m) {
            return m.find("(act)" + Dir.File(l) + " removed") != std::string::npos;
        })) << l;
    }
    EXPECT_TRUE(Exists(Dir.File(".Monitor.log.notOurs")));

    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:08:00", "/web/a", "0", "2", "1", "0", "", "");
    Core->tmrSaveLogTimer();
    // One left while running goes before that file's next save.
    WriteFile(Dir.File(".Monitor.log.tarnhold-save-bbb111"), "half a save");
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:08:01", "/web/b", "0", "2", "1", "0", "", "");
    // Modes set by hand before the rewrites. The log and the directory list must keep 0600 and
    // 0640, but the configuration's 0644 comes back as 0600.
    ASSERT_EQ(::chmod(Dir.File("Monitor.log").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(Dir.File("MonitorData.dat").c_str(), 0640), 0);
    ASSERT_EQ(::chmod(Dir.File("Tarnhold.cfg").c_str(), 0644), 0);
    Core->tmrSaveLogTimer();
    EXPECT_FALSE(Exists(Dir.File(".Monitor.log.tarnhold-save-bbb111")));
    EXPECT_NE(ReadProgramFile("Monitor.log").find("/web/b"), std::string::npos);
    Core->SaveMonitorItemsFile();
    Core->SaveConfigFile(true);
    EXPECT_EQ(ModeOf(Dir.File("Monitor.log")), 0600u);
    EXPECT_EQ(ModeOf(Dir.File("MonitorData.dat")), 0640u);
    // It holds the mail password: never wider than its owner's.
    EXPECT_EQ(ModeOf(Dir.File("Tarnhold.cfg")), 0600u);
}

// The sweep at start takes only what the writer names its temporary files: a copy an
// administrator keeps beside the file stays, whatever its name looks like.
TEST_F(ConsoleCoreTest, TheStartRemovesAKilledSavesTemporaryFileAndNothingAnAdministratorKeeps)
{
    Dir.MakeInstallation();
    const std::string config = ReadProgramFile("Tarnhold.cfg");
    const std::vector<std::string> kept = {".Tarnhold.cfg.backup", ".Tarnhold.cfg.orig12", "Tarnhold.cfg.backup"};
    for (const std::string& k : kept) WriteFile(Dir.File(k), config);
    const auto names = [&] {
        std::set<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(Dir.Path())) n.insert(e.path().string());
        return n;
    };
    const std::set<std::string> before = names();
    // The writer is killed with SIGKILL after writing, leaving its temporary file as a real crash
    // would, whatever name the writer gave it.
    ASSERT_TRUE(testsupport::RunKilled([&] {
        TAtomicFileWriter out(Dir.File("Tarnhold.cfg"), 0600);
        out.Write("half a save");
        ::raise(SIGKILL);
    }));
    std::vector<std::string> temporary;
    // The temporary file is found as the one name the folder gained.
    for (const std::string& n : names())
        if (!before.count(n)) temporary.push_back(n);
    ASSERT_EQ(temporary.size(), 1u) << "the killed save left its temporary file";

    Create();
    EXPECT_FALSE(Exists(temporary[0]));
    for (const std::string& k : kept) {
        ASSERT_TRUE(Exists(Dir.File(k))) << k << " was removed";
        EXPECT_EQ(ReadProgramFile(k), config) << k;
    }
    EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), config);
}

// A disk that stays full: every minute's failure on the system-message page, naming the file and the
// reason, but one box until a save succeeds again.
TEST_F(ConsoleCoreTest, AFailingLogSaveIsShownOnceUntilASaveSucceeds)
{
    Dir.MakeInstallation();
    Create();
    Fakes.Boxes.Clear();
    // Put back also when an assertion ends the test early: later saves need a real fsync.
    struct TRealSync {
        ~TRealSync() { g_AtomicWriterSync = ::fsync; }
    } realSync;
    // Every fsync fails with ENOSPC, as on a full disk.
    g_AtomicWriterSync = [](int) {
        errno = ENOSPC;
        return -1;
    };
    const auto errLines = [&] {
        return std::count_if(Core->SysMsgLines().begin(), Core->SysMsgLines().end(), [&](const std::string& m) {
            return m.find("(err)Cannot write file \"" + Dir.File("Monitor.log") + "\". No space left on device") !=
                   std::string::npos;
        });
    };
    // Three ticks, each with a new record so that there is something to save.
    for (int minute = 0; minute < 3; ++minute) {
        g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:08:00", "/web/a", "0", "2", "1", "0", "", "");
        Core->RunGuarded([&] { Core->tmrSaveLogTimer(); });
    }
    EXPECT_EQ(errLines(), 3);
    ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u) << BoxTexts();
    EXPECT_EQ(Fakes.Boxes.Shown[0].Type, TMsgDlgType::mtError);
    EXPECT_NE(Fakes.Boxes.Shown[0].Text.find(Dir.File("Monitor.log")), std::string::npos) << BoxTexts();

    // One save that succeeds clears the once-only rule: the next failure shows a second box.
    g_AtomicWriterSync = ::fsync;
    Core->RunGuarded([&] { Core->tmrSaveLogTimer(); });
    EXPECT_NE(ReadProgramFile("Monitor.log").find("/web/a"), std::string::npos);
    g_AtomicWriterSync = [](int) {
        errno = ENOSPC;
        return -1;
    };
    g_MonitorLog->InsertLog(0, "site", "2026-03-05 14:09:00", "/web/b", "0", "2", "1", "0", "", "");
    Core->RunGuarded([&] { Core->tmrSaveLogTimer(); });
    g_AtomicWriterSync = ::fsync;
    EXPECT_EQ(Fakes.Boxes.Shown.size(), 2u) << BoxTexts();

    // Only the folder cannot be flushed: the files are in place, so the saves have saved, and the
    // page says what may be lost in a crash.
    static int calls;
    // A static counter lets the lambda stay without captures.
    calls = 0;
    g_AtomicWriterSync = [](int fd) {
        // Taking one sync for the file and one for its folder per save, every even call is the
        // folder's: the file reaches its place, and only the folder flush fails.
        if (++calls % 2 == 0) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    Fakes.Boxes.Clear();
    Core->SetMonitorItemsModified();
    Core->RunGuarded([&] { Core->SaveMonitorItemsFile(); });
    Core->RunGuarded([&] { Core->tmrSaveLogTimer(); });
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    EXPECT_FALSE(Core->FIsNeedSaveMonitorItems);
    EXPECT_FALSE(g_MonitorLog->IsEdit());
    // Two saves, the grid's and the log's, give two such lines.
    EXPECT_EQ(std::count_if(Core->SysMsgLines().begin(), Core->SysMsgLines().end(),
                            [](const std::string& m) { return m.find("is saved, but its folder could not be flushed") !=
                                                              std::string::npos; }),
              2);
}

// The minute timer sweeps while protecting: a page written through a shared mapping, which no
// watcher is told of, is put back and recorded by the passes after the timer's tick.
TEST_F(ConsoleCoreTest, TheMinuteTimerFindsAPageWrittenUnseen)
{
    Dir.MakeInstallation();
    Create();
    Core->Hooks.ProtectQuery = [] { return 1; };
    Core->btnProtectClick();
    ASSERT_EQ(g_ProtectLevel.load(), plReverse);
    const std::string page = Dir.Data("web/site/index.html");
    const std::string was = testsupport::ReadFile(page), defaced = "<h1>0wnd</h1>\n";
    // Same size, so the mapping rewrites the page's bytes without changing its length.
    ASSERT_EQ(was.size(), defaced.size());
    {
        const int fd = ::open(page.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // msync writes the mapped bytes to the file before the mapping goes.
        void* map = ::mmap(nullptr, defaced.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        std::memcpy(map, defaced.data(), defaced.size());
        ::msync(map, defaced.size(), MS_SYNC);
        ::munmap(map, defaced.size());
        ::close(fd);
    }
    // Emits the minute timer's timeout signal as the event loop would, so its connected slot runs
    // now.
    ASSERT_TRUE(QMetaObject::invokeMethod(&Core->tmrSaveLog, "timeout"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The main thread is served in 50 ms steps so work posted by the sweep runs, and each react
    // tick starts the passes; the loop ends when the page reads as before or after 20 seconds.
    while (testsupport::ReadFile(page) != was && std::chrono::steady_clock::now() < deadline) {
        MainThread::ServeUntil([] { return false; }, 50);
        Core->tmrReactTimer();
    }
    EXPECT_EQ(testsupport::ReadFile(page), was);
    ASSERT_GE(g_MonitorLog->Count(), 1);
    // The first copied record names the page that was put back.
    EXPECT_EQ(g_MonitorLog->CopyRecords(0, 0)[0].AlterResource, page);
    // Stopping turns the timers and watchers off before the fixture ends.
    Core->btnStopClick();
}
