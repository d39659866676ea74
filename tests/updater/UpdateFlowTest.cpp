/*
 * Drives the updater flow end to end against a local HTTPS server, together with two standalone
 * checks on switch parsing and the shortened download name. UpdateFlowTest builds each TUpdateFlow
 * with an environment whose clock, sleep, kill hook and process runner are fakes held by the
 * fixture, plus a TFakeWindow that records refreshes, questions, errors and closing. Start
 * activates the flow, moves the fake clock 5000 ms past the countdown, ticks the timer and waits
 * for the background check to finish. Publish serves offered files and a signed description.
 * FileRequests reads the server's log so tests can assert what was fetched and in which order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "UpdateTestSupport.h"
#include "support/HttpsServer.h"
#include "updater/DownloadThread.h"
#include "updater/UpdateFlow.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCerts;
using testsupport::THttpsServer;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using updater::TUpdatePage;
using updater::TUpdateSwitches;

namespace {

// Server prefix for the description, the welcome page and every file; request paths are compared
// against it character for character.
const std::string kPath = "/update/trh/free/release/";

// One recorded process start; Detached tells a StartDetached call from a RunWithin call.
struct TRun {
    std::string Program;
    std::vector<std::string> Args;
    bool Detached;
};

// Records every start instead of launching anything; RunWithin ignores its limit and returns a
// default result. The fixture holds it through a shared_ptr so it can read Runs after handing the
// runner to each environment.
class TRecordingRunner : public IProcessRunner {
public:
    TRunResult RunWithin(const std::string& Program, const std::vector<std::string>& Args, const TRunLimit&) override
    {
        Runs.push_back({Program, Args, false});
        return {};
    }
    void StartDetached(const std::string& Program, const std::vector<std::string>& Args) override
    {
        Runs.push_back({Program, Args, true});
    }
    std::vector<TRun> Runs;
};

class TFakeWindow : public updater::IUpdateWindow {
public:
    // Pushes the flow's Progress text at every refresh, but only once Flow is set, giving tests a
    // history of the progress label to search afterwards.
    void Refresh() override
    {
        ++Refreshes;
        if (Flow) Progresses.push_back(Flow->State().Progress);
    }
    // Answers come from the queue front to back; an empty queue answers no, so a test that queues
    // nothing declines any update. Questions counts every call, including the ones the empty queue
    // answers.
    bool AskUpdate() override
    {
        ++Questions;
        if (Answers.empty()) return false;
        const bool a = Answers.front();
        Answers.pop_front();
        return a;
    }
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }
    // Marks the window closed, then calls Flow->Closing as a real window close would, so a close
    // requested by the flow and one made by the test follow the same path.
    void CloseWindow() override
    {
        Closed = true;
        if (Flow) Flow->Closing();
    }

    // Not owned; Window = TFakeWindow{} resets it to null, so it must be set again for each new
    // flow.
    updater::TUpdateFlow* Flow = nullptr;
    std::deque<bool> Answers;
    int Questions = 0;
    int Refreshes = 0;
    std::vector<std::string> Progresses;  // lblProgress at every refresh
    std::vector<std::string> Errors;
    bool Closed = false;
};

// One offered file: where it lies on the server and below the program directory.
struct TOffer {
    // Local is the folder below the program directory and may use a backslash ("web\\" ends up
    // under web/); Server is the folder below kPath. The file is served at kPath + Server + Name +
    // "file", and Content is both what is served and what is hashed.
    std::string Name, Version, Local, Server, Content;
    // First field of the entry's line in the description.
    std::string Type = "File";
};

class UpdateFlowTest : public ::testing::Test {
protected:
    // Stops early if the test certificates could not be made or the server is not listening, then
    // writes Key's public half as update.pub in the program directory and serves a welcome page
    // for every test.
    void SetUp() override
    {
        ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        WriteFile(Dir / "update.pub", Key.PublicPem());
        Server.Body(kPath + "update_welcome.php", "<h1>Tarnhold</h1><img src=\"file:///etc/hostname\">");
    }

    void TearDown() override
    {
        // Flow is declared after Window, Server and Dir, so it would be destroyed before them
        // anyway; resetting it here ends it explicitly while the fixture is still intact.
        Flow.reset();
    }

    // Program directory with a trailing slash; ExeDir and every expected path, such as the main
    // program's, are built from it.
    std::string Base() const { return Dir.Path() + "/"; }

    // Serves the files and their signed description.
    void Publish(const std::vector<TOffer>& offers, const updatertest::TSigningKey* signer = nullptr,
                 const std::string& extraLines = "")
    {
        // Each entry becomes Type#Name#Version#Local#Server##hash, with an empty field before the
        // hash. For kThree[1] that is "File#beta.html#2.0#web\\#pages/##<sha>", and its content is
        // served at kPath + "pages/beta.htmlfile".
        std::string body = "<FILE_LIST>\r\n";
        for (const auto& o : offers) {
            body += o.Type + "#" + o.Name + "#" + o.Version + "#" + o.Local + "#" + o.Server + "##" +
                    updatertest::Sha256Of(o.Content) + "\r\n";
            Server.Body(kPath + o.Server + o.Name + "file", o.Content);
        }
        // extraLines goes in verbatim before the closing tag, for entries that TOffer's fields
        // cannot express, such as the traversal lines.
        body += extraLines + "</FILE_LIST>\r\n";
        // Signed with the fixture's Key unless another signer is passed; a foreign signer is how
        // rejection is tested.
        Server.Body(kPath + "update_info.txt", (signer ? *signer : Key).Sign(body));
    }

    // TextTimeoutMs is read when Env runs, so a test must set it before calling Env or Start.
    // TickCount returns the fixture's Now, so the countdown only advances when a test moves Now.
    updater::TUpdateEnvironment Env(const THttpsServer& server, const std::string& ca = TestCerts().CA)
    {
        updater::TUpdateEnvironment e;
        e.ExeDir = Base();
        e.Https.Host = "127.0.0.1";
        e.Https.Port = server.Port();
        e.Https.CAFile = ca;
        e.Https.ConnectTimeoutMs = 5000;
        e.Https.LowSpeedTimeSec = 5;
        e.Https.TextTimeoutMs = TextTimeoutMs;
        e.TickCount = [this] { return Now; };
        // Sleep only adds to Slept, so the flow never actually waits; the install test expects 500
        // in total.
        e.Sleep = [this](int ms) { Slept += ms; };
        // Records the path and how many non-welcome requests existed at that moment, and reports
        // success. A count of 1 means only the description had been fetched when the main program
        // was ended.
        e.KillMainProgram = [this](const std::string& path) {
            Killed.push_back(path);
            FilesRequestedAtKill = FileRequests().size();
            return true;
        };
        e.Runner = Runner;
        return e;
    }

    // Creates the flow, activates it and lets the countdown run out: the check runs.
    void Start(const std::vector<std::string>& args, const THttpsServer* server = nullptr,
               const std::string& ca = TestCerts().CA)
    {
        // argv[0] is the program path inside the temp directory; the switch test shows the program
        // path is searched for "silence" too.
        std::vector<std::string> argv = {Base() + "TRHUpdate"};
        argv.insert(argv.end(), args.begin(), args.end());
        Flow = std::make_unique<updater::TUpdateFlow>(TUpdateSwitches::Parse(argv), Env(server ? *server : Server, ca),
                                                      Window);
        // Set before FormActivate so that refreshes during activation already record progress.
        Window.Flow = Flow.get();
        Flow->FormActivate();
        // The countdown test shows the check starts once 5000 ms have elapsed since activation.
        Now += 5000;
        Flow->TimerTick();
        // The description comes beside the window; the check goes on once it is there.
        if (!WaitUntil([&] { return !Flow->Checking(); }, 15000)) ADD_FAILURE() << "the check did not end";
    }

    // Polls because the download advances on another thread.
    bool WaitForPage(TUpdatePage page, int ms = 10000)
    {
        return WaitUntil([&] { return Flow->State().Page == page; }, ms);
    }
    bool WaitForFailure(int ms = 10000)
    {
        // rfind(prefix, 0) == 0 is a starts-with test: true once Progress begins with the
        // download-failure prefix.
        return WaitUntil([&] { return Flow->State().Progress.rfind("下載失敗", 0) == 0; }, ms);
    }

    // Requests other than the welcome page, in order.
    std::vector<std::string> FileRequests(const THttpsServer* server = nullptr) const
    {
        // The welcome page is fetched beside the countdown at no fixed moment, so it is dropped to
        // keep the order of the remaining requests stable.
        std::vector<std::string> out;
        for (const auto& p : (server ? *server : Server).RequestedPaths())
            if (p != kPath + "update_welcome.php") out.push_back(p);
        return out;
    }

    TempDir Dir;
    updatertest::TSigningKey Key;
    THttpsServer Server;
    std::shared_ptr<TRecordingRunner> Runner = std::make_shared<TRecordingRunner>();
    TFakeWindow Window;
    std::unique_ptr<updater::TUpdateFlow> Flow;
    uint64_t Now = 1000000;
    long TextTimeoutMs = 60000;
    int Slept = 0;
    std::vector<std::string> Killed;
    size_t FilesRequestedAtKill = 0;
};

// alpha is 13 bytes with an embedded NUL and CRLF; the explicit length keeps the NUL. beta's Local
// uses a backslash, and gamma's 200000 bytes become the expected final ProgressMax.
const std::vector<TOffer> kThree = {
    {"alpha.bin", "2.0", "", "", std::string("alpha\0bytes\r\n", 13)},
    {"beta.html", "2.0", "web\\", "pages/", "<p>beta</p>"},
    {"gamma.so", "3.1", "lib/x86/", "lib/", std::string(200000, 'g')},
};

}  // namespace

// /AutoCheck and /UserCheck count only as the first argument after the program, in any letter case
// ("x" before "/UserCheck" gives nothing). "silence" counts anywhere, as part of any argument,
// even "a/Silencer" or the program's own path.
TEST(UpdateSwitches, FirstArgumentAndAnywhereRules)
{
    struct TCase {
        std::vector<std::string> args;
        bool autoCheck, userCheck, silence;
    };
    const TCase cases[] = {
        {{"/opt/t/TRHUpdate"}, false, false, false},
        {{"/opt/t/TRHUpdate", "/AutoCheck"}, true, false, false},
        {{"/opt/t/TRHUpdate", "/usercheck"}, false, true, false},
        {{"/opt/t/TRHUpdate", "x", "/UserCheck"}, false, false, false},
        {{"/opt/t/TRHUpdate", "/AutoCheck", "more", "/SILENCE"}, true, false, true},
        {{"/opt/t/TRHUpdate", "a/Silencer"}, false, false, true},
        // The program's own path counts too.
        {{"/opt/silence/TRHUpdate"}, false, false, true},
    };
    for (const auto& c : cases) {
        const TUpdateSwitches s = TUpdateSwitches::Parse(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(s.AutoCheck, c.autoCheck);
        EXPECT_EQ(s.UserCheck, c.userCheck);
        EXPECT_EQ(s.Silence, c.silence);
    }
}

// Only the name after the last slash is kept, cut to 128 bytes: 200 'n' become 128. A three-byte
// character is never split, so 43 of them (129 bytes) shrink to 42 (126 bytes).
TEST(DownloadingName, BareNameInTheCodePageCutAtACharacter)
{
    EXPECT_EQ(DownloadingNameOf("/opt/t/Tmp/lib/x/gamma.so"), "gamma.so");
    const std::string longName(200, 'n');
    EXPECT_EQ(DownloadingNameOf("/opt/t/Tmp/" + longName), std::string(128, 'n'));
    // 43 characters of three bytes are 129 bytes: 42 fit.
    std::string wide;
    for (int i = 0; i < 43; ++i) wide += "檔";
    std::string cut;
    for (int i = 0; i < 42; ++i) cut += "檔";
    EXPECT_EQ(DownloadingNameOf("/opt/t/Tmp/" + wide), cut);
}

// The label rounds the remaining time up to whole seconds: 1001 ms elapsed leaves 3999 ms, shown
// as 4; 4999 ms elapsed leaves 1 ms, shown as 1.
TEST_F(UpdateFlowTest, CountdownShowsWholeSecondsAndChecksOnlyOnce)
{
    Publish({});
    Flow = std::make_unique<updater::TUpdateFlow>(TUpdateSwitches::Parse({Base() + "TRHUpdate"}), Env(Server), Window);
    Window.Flow = Flow.get();
    Flow->FormActivate();
    EXPECT_TRUE(Flow->State().TimerEnabled);
    const updater::TUpdateFlow* flow = Flow.get();
    // Kept so the test can show that a second FormActivate keeps the same updater instead of
    // creating a new one.
    TBrevikUpdater2* updater = flow->Updater();
    struct TTick {
        uint64_t elapsed;
        std::string desc;
    };
    const TTick ticks[] = {{0, "5 秒後開始進行更新程序 ..."}, {1000, "4 秒後開始進行更新程序 ..."},
                           {1001, "4 秒後開始進行更新程序 ..."}, {3999, "2 秒後開始進行更新程序 ..."},
                           {4999, "1 秒後開始進行更新程序 ..."}};
    const uint64_t beg = Now;
    for (const auto& t : ticks) {
        Now = beg + t.elapsed;
        Flow->TimerTick();
        EXPECT_EQ(Flow->State().Desc, t.desc);
    }
    // No request is made while the countdown runs.
    EXPECT_TRUE(FileRequests().empty());
    Flow->FormActivate();  // back from a dialog: nothing starts again
    EXPECT_EQ(Flow->Updater(), updater);
    Now = beg + 5000;
    Flow->TimerTick();
    // Once 5000 ms have passed the timer is off and exactly one description request is made; a
    // later tick 5000 ms on fetches nothing more.
    EXPECT_FALSE(Flow->State().TimerEnabled);
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Checking(); }));
    EXPECT_EQ(Flow->State().Desc, "");
    EXPECT_FALSE(Flow->State().BottomVisible);
    EXPECT_EQ(FileRequests(), std::vector<std::string>{kPath + "update_info.txt"});
    Now += 5000;
    Flow->TimerTick();
    EXPECT_EQ(FileRequests().size(), 1u);
    // The welcome page arrives beside the countdown.
    EXPECT_TRUE(WaitUntil([&] { return Flow->State().WelcomeHtml.find("<h1>Tarnhold</h1>") != std::string::npos; }));
}

// Nothing differs: the result page, or the end, by switch.
TEST_F(UpdateFlowTest, NothingNewShowsTheResultPageOrEnds)
{
    // The local file and update.ini already carry the offered version, so nothing differs.
    Publish({{"alpha.bin", "2.0", "", "", "a"}});
    WriteFile(Dir / "alpha.bin", "a");
    WriteFile(Dir / "update.ini", "alpha.bin#2.0\r\n");
    struct TCase {
        std::vector<std::string> args;
        bool ends;
        bool boxVisible;
    };
    const TCase cases[] = {
        {{}, false, true}, {{"/UserCheck"}, false, false}, {{"/AutoCheck"}, true, false}, {{"/Silence"}, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no switch" : c.args[0]);
        // A fresh window per case; Start links it to the new flow.
        Window = TFakeWindow{};
        Start(c.args);
        EXPECT_EQ(Window.Questions, 0);
        EXPECT_EQ(Window.Closed, c.ends);
        if (c.ends) {
            EXPECT_EQ(Flow->State().Page, TUpdatePage::tsAdvertise);
        } else {
            EXPECT_EQ(Flow->State().Page, TUpdatePage::tsReadyToUpdate);
            EXPECT_EQ(Flow->State().Complete, "您已更新到最新版本 !");
            EXPECT_EQ(Flow->State().ConfirmCaption, "離開");
            EXPECT_EQ(Flow->State().StartMainCaption, "啟動 Tarnhold");
            EXPECT_FALSE(Flow->State().StartMainChecked);
            EXPECT_EQ(Flow->State().StartMainVisible, c.boxVisible);
            // On the result page, confirming only closes: nothing is started.
            Flow->ConfirmClicked();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Replacing(); }));
            EXPECT_TRUE(Window.Closed);
            EXPECT_TRUE(Runner->Runs.empty());
        }
        Flow.reset();
    }
    // With nothing to update, the main program is never ended and no Tmp folder is made.
    EXPECT_TRUE(Killed.empty());
    EXPECT_FALSE(Exists(Dir / "Tmp"));
}

TEST_F(UpdateFlowTest, ThreeFilesAreStagedThenInstalledOnConfirm)
{
    Publish(kThree);
    Window.Answers = {true};
    Start({"/UserCheck"});
    EXPECT_EQ(Window.Questions, 1);
    EXPECT_TRUE(Flow->HasUpdate());
    EXPECT_EQ(Flow->TolCount(), 3);
    // Downloading runs after the question is answered yes, so the ready page is awaited separately
    // from the check.
    ASSERT_TRUE(WaitForPage(TUpdatePage::tsReadyToUpdate)) << Flow->State().Progress;

    // The main program was ended before the first file was asked for.
    EXPECT_EQ(Killed, std::vector<std::string>{Base() + "Tarnhold"});
    // Only the description had been requested when the main program was ended, before any file.
    EXPECT_EQ(FilesRequestedAtKill, 1u);
    EXPECT_EQ(FileRequests(), (std::vector<std::string>{kPath + "update_info.txt", kPath + "alpha.binfile",
                                                        kPath + "pages/beta.htmlfile", kPath + "lib/gamma.sofile"}));
    for (const auto& r : Server.Requests()) {
        SCOPED_TRACE(r.Path);
        EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(Server.Port()));
        EXPECT_EQ(r.Header("Keep-Alive"), "115");
        EXPECT_EQ(r.Header("Pragma"), "no-cache");
    }
    // Files are staged under Tmp following Local; beta's "web\\" becomes the web/ folder.
    EXPECT_EQ(ReadFile(Dir / "Tmp/alpha.bin"), kThree[0].Content);
    EXPECT_EQ(ReadFile(Dir / "Tmp/web/beta.html"), kThree[1].Content);
    EXPECT_EQ(ReadFile(Dir / "Tmp/lib/x86/gamma.so"), kThree[2].Content);

    const auto& s = Flow->State();
    // After the last file the counters and the bar describe gamma: file 3 of 3, with position and
    // maximum both at its 200000 bytes.
    EXPECT_EQ(Flow->NowCount(), 3);
    EXPECT_EQ(s.TolStatus, "共更新 3 個檔案, 正在下載第 3 個檔案");
    EXPECT_EQ(s.Downloading, "正在下載... gamma.so");
    EXPECT_EQ(s.Progress, "完成中...");
    EXPECT_EQ(s.ProgressMax, 200000);
    EXPECT_EQ(s.ProgressPosition, 200000);
    EXPECT_EQ(s.Complete, "更新檔案已下載完成，但尚未生效，請點按 [立即更新] \r\n\r\n按鍵套用設定。");
    EXPECT_EQ(s.ConfirmCaption, "立即更新");
    EXPECT_EQ(s.StartMainCaption, "更新完成後，啟動Tarnhold");
    EXPECT_TRUE(s.StartMainChecked);
    EXPECT_TRUE(s.StartMainVisible);
    // Nothing is installed before the confirmation.
    EXPECT_FALSE(Exists(Dir / "alpha.bin"));
    EXPECT_FALSE(Exists(Dir / "update.ini"));

    Flow->ConfirmClicked();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Replacing(); }));
    EXPECT_TRUE(Window.Errors.empty()) << Window.Errors.front();
    EXPECT_EQ(ReadFile(Dir / "alpha.bin"), kThree[0].Content);
    EXPECT_EQ(ReadFile(Dir / "web/beta.html"), kThree[1].Content);
    EXPECT_EQ(ReadFile(Dir / "lib/x86/gamma.so"), kThree[2].Content);
    // update.ini gets one Name#Version line per installed file, ending in CRLF, in offer order.
    EXPECT_EQ(ReadFile(Dir / "update.ini"), "alpha.bin#2.0\r\nbeta.html#2.0\r\ngamma.so#3.1\r\n");
    // Slept totals every Sleep call; the main program is started afterwards, detached and without
    // arguments.
    EXPECT_EQ(Slept, 500);
    ASSERT_EQ(Runner->Runs.size(), 1u);
    EXPECT_EQ(Runner->Runs[0].Program, Base() + "Tarnhold");
    EXPECT_TRUE(Runner->Runs[0].Args.empty());
    EXPECT_TRUE(Runner->Runs[0].Detached);
    EXPECT_TRUE(Window.Closed);
}

// A failed installation is reported and can be tried again; an unticked box starts nothing.
TEST_F(UpdateFlowTest, AFailedConfirmationCanBeRepeated)
{
    Publish(kThree);
    Window.Answers = {true};
    Start({});
    ASSERT_TRUE(WaitForPage(TUpdatePage::tsReadyToUpdate)) << Flow->State().Progress;
    // A regular file where the web folder must go makes creating beta's folder fail.
    WriteFile(Dir / "web", "a file where the folder goes");
    Flow->ConfirmClicked();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Replacing(); }));
    ASSERT_EQ(Window.Errors.size(), 1u);
    // The step and the path in Traditional Chinese, the system's reason in parentheses.
    EXPECT_EQ(Window.Errors[0].rfind("無法建立 " + Base() + "web/beta.html 所在的資料夾 (", 0), 0u) << Window.Errors[0];
    EXPECT_EQ(Window.Errors[0].back(), ')') << Window.Errors[0];
    // After the failure the window stays on the ready page, update.ini is not written and nothing
    // is started.
    EXPECT_FALSE(Window.Closed);
    EXPECT_EQ(Flow->State().Page, TUpdatePage::tsReadyToUpdate);
    EXPECT_FALSE(Exists(Dir / "update.ini"));
    EXPECT_TRUE(Runner->Runs.empty());

    testsupport::RemoveTree(Dir / "web");
    // Unticking the box before the second confirmation means that a successful install starts
    // nothing.
    Flow->StartMainClicked(false);
    Flow->ConfirmClicked();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Replacing(); }));
    EXPECT_EQ(Window.Errors.size(), 1u);
    EXPECT_EQ(ReadFile(Dir / "web/beta.html"), kThree[1].Content);
    EXPECT_TRUE(Exists(Dir / "update.ini"));
    EXPECT_TRUE(Runner->Runs.empty());
    EXPECT_TRUE(Window.Closed);
}

// An offered updater is fetched and installed alone; the rest waits for the new updater's run.
TEST_F(UpdateFlowTest, TheUpdaterUpdatesItselfAlone)
{
    WriteFile(Dir / "TRHUpdate", "old updater");
    WriteFile(Dir / "alpha.bin", "old alpha");
    // update.ini records both files at 1.0 and both are offered at 2.0, yet only the updater is
    // counted and fetched.
    WriteFile(Dir / "update.ini", "TRHUpdate#1.0\r\nalpha.bin#1.0\r\n");
    Publish({{"alpha.bin", "2.0", "", "", "new alpha"}, {"TRHUpdate", "2.0", "", "bin/", "new updater"}});
    Window.Answers = {true};
    Start({"/AutoCheck"});
    EXPECT_EQ(Flow->TolCount(), 1);
    ASSERT_TRUE(WaitForPage(TUpdatePage::tsReadyToUpdate)) << Flow->State().Progress;
    // Only the updater's file is requested; alpha is left for the run of the new updater.
    EXPECT_EQ(FileRequests(), (std::vector<std::string>{kPath + "update_info.txt", kPath + "bin/TRHUpdatefile"}));
    Flow->ConfirmClicked();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Replacing(); }));
    EXPECT_TRUE(Window.Errors.empty()) << Window.Errors.front();
    EXPECT_EQ(ReadFile(Dir / "TRHUpdate"), "new updater");
    // The replaced updater is kept beside the new one as TRHUpdate.old.
    EXPECT_EQ(ReadFile(Dir / "TRHUpdate.old"), "old updater");
    EXPECT_EQ(ReadFile(Dir / "alpha.bin"), "old alpha");
    // Only the updater's line changes; alpha keeps its old line and its old content.
    EXPECT_EQ(ReadFile(Dir / "update.ini"), "TRHUpdate#2.0\r\nalpha.bin#1.0\r\n");
    // The main program is still started once after the updater's own install.
    ASSERT_EQ(Runner->Runs.size(), 1u);
    EXPECT_EQ(Runner->Runs[0].Program, Base() + "Tarnhold");
}

// A file that fails ends the download there: nothing later is fetched, nothing installed. The page
// names the file and its server path, and its bar started again from empty.
TEST_F(UpdateFlowTest, AFailedFileEndsTheDownloadAndInstallsNothing)
{
    const std::string beta = kPath + "pages/beta.htmlfile";
    struct TCase {
        const char* what;
        std::function<void(THttpsServer&)> spoil;
        // When partOnly is set, the reason only has to appear somewhere after the named prefix,
        // because the rest of the text is not fixed.
        std::string reason;      // the whole reason, or a part of it when partOnly
        bool partOnly;
        // For status failures the bar ends at 0 of 100; for the hash case the 11 bytes of
        // "<p>evil</p>" arrive in full, so it ends at 11 of 11 before the refusal.
        int64_t position, max;   // the bar at the end
    };
    const std::vector<TCase> cases = {
        {"404 on the second file", [&](THttpsServer& s) { s.Remove(beta); }, "伺服器回應 404", false, 0, 100},
        {"403 on the second file", [&](THttpsServer& s) { s.Body(beta, "forbidden", 403); }, "伺服器回應 403", false, 0,
         100},
        {"301 on the second file",
         [&](THttpsServer& s) {
             // A 301 pointing at another offered file is not followed, and the reason names the
             // code.
             s.Redirect(beta, "https://127.0.0.1:" + std::to_string(s.Port()) + kPath + "lib/gamma.sofile", 301);
         },
         "伺服器回應 301 (重新導向，不予跟隨)", false, 0, 100},
        {"redirect on the second file",
         [&](THttpsServer& s) {
             s.Redirect(beta, "https://127.0.0.1:" + std::to_string(s.Port()) + kPath + "lib/gamma.sofile");
         },
         "不予跟隨", true, 0, 100},
        {"second file differs from its hash", [&](THttpsServer& s) { s.Body(beta, "<p>evil</p>"); }, "SHA-256", true,
         11, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Window = TFakeWindow{};
        Window.Answers = {true};
        TempDir before;
        Publish(kThree);
        c.spoil(Server);
        // Requests from earlier cases stay in the server's log, so only the requests made after
        // this point are compared.
        const size_t already = FileRequests().size();
        Start({});
        ASSERT_TRUE(WaitForFailure()) << Flow->State().Progress;
        const std::string& shown = Flow->State().Progress;
        // The failure names Local plus Name with the backslash shown as a slash, then the server
        // path, then the reason.
        const std::string named = "下載失敗: web/beta.html (伺服器路徑 " + beta + "): ";
        EXPECT_EQ(shown.rfind(named, 0), 0u) << shown;
        if (c.partOnly) {
            EXPECT_NE(shown.find(c.reason, named.size()), std::string::npos) << shown;
        } else {
            EXPECT_EQ(shown, named + c.reason);
        }
        EXPECT_EQ(Flow->State().Downloading, "正在下載... beta.html");
        EXPECT_EQ(Flow->State().ProgressPosition, c.position);
        EXPECT_EQ(Flow->State().ProgressMax, c.max);
        EXPECT_EQ(Flow->State().Page, TUpdatePage::tsDownload);
        const auto got = FileRequests();
        // The description, alpha and beta are requested; gamma never is.
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(already), got.end()),
                  (std::vector<std::string>{kPath + "update_info.txt", kPath + "alpha.binfile", beta}));
        // The file staged before the failure stays in Tmp; nothing after it is staged.
        EXPECT_EQ(ReadFile(Dir / "Tmp/alpha.bin"), kThree[0].Content);
        EXPECT_FALSE(Exists(Dir / "Tmp/lib/x86/gamma.so"));
        EXPECT_EQ(Flow->State().TolStatus, "共更新 3 個檔案, 正在下載第 2 個檔案");
        // Cancelling closes the window and marks the update cancelled; the program directory stays
        // untouched and nothing is started.
        Flow->CancelClicked();
        EXPECT_TRUE(Window.Closed);
        EXPECT_TRUE(Flow->CancelUpdating());
        EXPECT_FALSE(Exists(Dir / "alpha.bin"));
        EXPECT_FALSE(Exists(Dir / "web"));
        EXPECT_FALSE(Exists(Dir / "update.ini"));
        EXPECT_TRUE(Runner->Runs.empty());
        Flow.reset();
        // Removing the staged files gives the next case the same starting point.
        testsupport::RemoveTree(Dir / "Tmp");
    }
}

// An answer without a length shows the bytes received alone: no "/ 0 bytes" for a size nobody gave.
TEST_F(UpdateFlowTest, AFileWithoutALengthShowsItsBytesAlone)
{
    const std::string content(300000, 'x');
    Publish({{"big.bin", "2.0", "", "", content}});
    Server.Size(kPath + "big.binfile", static_cast<long long>(content.size()), false);
    Window.Answers = {true};
    Start({});
    ASSERT_TRUE(WaitForPage(TUpdatePage::tsReadyToUpdate)) << Flow->State().Progress;
    // The progress history must contain the plain byte count and never a "bytes /" form with a
    // total.
    EXPECT_NE(std::find(Window.Progresses.begin(), Window.Progresses.end(), "300000 bytes"), Window.Progresses.end());
    for (const std::string& p : Window.Progresses) EXPECT_EQ(p.find("bytes /"), std::string::npos) << p;
    EXPECT_EQ(ReadFile(Dir / "Tmp/big.bin"), content);
}

// A server that compresses regardless: the description, the welcome page and every file are
// refused with the encoding named, never taken for a description without a signature or shown
// as a page of compressed bytes.
TEST_F(UpdateFlowTest, AnAnswerInAnEncodingItDidNotAskForIsRefusedWithItsOwnReason)
{
    const std::string refused = "伺服器回應的內容以 gzip 編碼 (Content-Encoding: gzip)，更新程式只接受未編碼的內容";

    // The description.
    Publish(kThree);
    // The encoded body is a correctly signed, empty list, so only its encoding can explain the
    // refusal.
    Server.Encoded(kPath + "update_info.txt", Key.Sign("<FILE_LIST>\r\n</FILE_LIST>\r\n"), "gzip");
    Start({"/UserCheck"});
    EXPECT_EQ(Window.Questions, 0);
    // A refused description shows the result page with the reason and asks nothing.
    EXPECT_EQ(Flow->State().Page, TUpdatePage::tsReadyToUpdate);
    EXPECT_EQ(Flow->State().Complete, std::string("無法取得更新資訊: ") + refused);
    Flow.reset();

    // The welcome page: not shown, its reason in the debug log.
    updatertest::ClearDebugLines();
    Window = TFakeWindow{};
    Publish({});
    Server.Encoded(kPath + "update_welcome.php", "<h1>Tarnhold</h1>", "gzip");
    Start({"/UserCheck"});
    EXPECT_TRUE(WaitUntil([&] { return updatertest::DebugLinesContain("(err)Welcome page"); }));
    EXPECT_TRUE(updatertest::DebugLinesContain(refused));
    // The encoded welcome page is logged as an error and never shown.
    EXPECT_EQ(Flow->State().WelcomeHtml, "");
    Flow.reset();

    // A file.
    Window = TFakeWindow{};
    Window.Answers = {true};
    Publish(kThree);
    Server.Encoded(kPath + "alpha.binfile", kThree[0].Content, "gzip");
    Start({});
    ASSERT_TRUE(WaitForFailure()) << Flow->State().Progress;
    EXPECT_EQ(Flow->State().Progress, "下載失敗: alpha.bin (伺服器路徑 " + kPath + "alpha.binfile): " + refused);
    // The file is refused with the bar still at 0, and it is the last request made.
    EXPECT_EQ(Flow->State().ProgressPosition, 0);
    EXPECT_EQ(FileRequests().back(), kPath + "alpha.binfile");
}

// A server that cannot be trusted yields no description: the result page with the reason, or the end.
TEST_F(UpdateFlowTest, AnUntrustedServerOffersNothing)
{
    // Three servers each fail for a different TLS reason; the fourth case fails only on the
    // description's signature.
    THttpsServer wrongHost(THttpsServer::TTls::Modern, TestCerts().WrongHostCert, TestCerts().WrongHostKey);
    THttpsServer tls11(THttpsServer::TTls::Tls11Only);
    updatertest::TSigningKey otherKey;
    Publish(kThree);
    struct TCase {
        const char* what;
        THttpsServer* server;
        std::string ca;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<TCase> cases = {
        {"certificate for another host", &wrongHost, TestCerts().CA, [] {}, "無法取得更新資訊"},
        {"unknown CA", &Server, TestCerts().OtherCA, [] {}, "無法取得更新資訊"},
        {"server limited to TLS 1.1", &tls11, TestCerts().CA, [] {}, "無法取得更新資訊"},
        {"signature of another key", &Server, TestCerts().CA, [&] { Publish(kThree, &otherKey); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        for (const bool userCheck : {true, false}) {
            Window = TFakeWindow{};
            Window.Answers = {true};
            // Each case runs with and without /UserCheck: the first must show the result page with
            // the updater's last message, the second must close.
            Start(userCheck ? std::vector<std::string>{"/UserCheck"} : std::vector<std::string>{}, c.server, c.ca);
            EXPECT_EQ(Window.Questions, 0);
            EXPECT_EQ(Window.Closed, !userCheck);
            if (userCheck) {
                EXPECT_EQ(Flow->State().Page, TUpdatePage::tsReadyToUpdate);
                EXPECT_NE(Flow->State().Complete, "");
                EXPECT_EQ(Flow->State().Complete, Flow->Updater()->GetLastMessage());
                if (!c.message.empty()) {
                    EXPECT_EQ(Flow->State().Complete.rfind(c.message, 0), 0u) << Flow->State().Complete;
                }
                EXPECT_FALSE(Flow->State().StartMainVisible);
            }
            Flow.reset();
        }
    }
    // Across all cases the main server only ever sees description requests.
    for (const auto& p : FileRequests()) EXPECT_EQ(p, kPath + "update_info.txt");
    // Neither failing server records a request.
    EXPECT_TRUE(wrongHost.Requests().empty());
    EXPECT_TRUE(tls11.Requests().empty());
    EXPECT_FALSE(Exists(Dir / "Tmp"));
    EXPECT_TRUE(Killed.empty());
}

TEST_F(UpdateFlowTest, TraversalEntriesAreNeverRequested)
{
    const std::string h = updatertest::Sha256Of("x");
    // The five extra entries put "../" or an absolute path into Name, Local or Server: evil uses
    // Name, evil2 and evil4 use Local, evil3 and evil5 use Server.
    Publish({{"alpha.bin", "2.0", "", "", "a"}}, nullptr,
            "File#../evil#1####" + h + "\r\nFile#evil2#1#../../etc/###" + h + "\r\nFile#evil3#1##../x/##" + h +
                "\r\nFile#evil4#1#/etc/###" + h + "\r\nFile#evil5#1##/abs/##" + h + "\r\n");
    Window.Answers = {true};
    Start({});
    ASSERT_TRUE(WaitForPage(TUpdatePage::tsReadyToUpdate)) << Flow->State().Progress;
    // Every such entry is dropped: only alpha is counted and fetched, and nothing appears outside
    // the program directory.
    EXPECT_EQ(Flow->TolCount(), 1);
    EXPECT_EQ(FileRequests(), (std::vector<std::string>{kPath + "update_info.txt", kPath + "alpha.binfile"}));
    EXPECT_FALSE(Exists(Dir / "evil2"));
    EXPECT_FALSE(Exists(Dir / "etc"));
}

TEST_F(UpdateFlowTest, CancelDuringASlowFileStopsInTime)
{
    Publish(kThree);
    // beta is served slowly, so cancelling happens while its bytes are still arriving.
    Server.Drip(kPath + "pages/beta.htmlfile", 100000, 10, 0.05);
    Window.Answers = {true};
    Start({});
    // The cancel waits until beta has started and has some bytes, so it interrupts a transfer that
    // is already running.
    ASSERT_TRUE(WaitUntil([&] {
        return Flow->State().Downloading == "正在下載... beta.html" && Flow->State().ProgressPosition > 0;
    }));
    const auto start = std::chrono::steady_clock::now();
    Flow->CancelClicked();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // CancelClicked must return within 2 s even though the transfer is still running.
    EXPECT_LT(ms, 2000);
    EXPECT_TRUE(Window.Closed);
    EXPECT_TRUE(Flow->CancelUpdating());
    EXPECT_EQ(Flow->State().Page, TUpdatePage::tsDownload);
    // beta is left partly written under Tmp; after the flow is destroyed nothing is installed.
    EXPECT_LT(ReadFile(Dir / "Tmp/web/beta.html").size(), 100000u);
    EXPECT_EQ(FileRequests().back(), kPath + "pages/beta.htmlfile");
    Flow.reset();
    EXPECT_FALSE(Exists(Dir / "alpha.bin"));
}

// "/Silence" never asks or downloads; a "no" to the question downloads nothing either.
TEST_F(UpdateFlowTest, SilenceAndANoDownloadNothing)
{
    Publish(kThree);
    struct TCase {
        std::vector<std::string> args;
        int questions;
    };
    // The questions count tells whether the flow asked: never with /Silence, once without it.
    const TCase cases[] = {{{"/Silence"}, 0}, {{"/AutoCheck", "/Silence"}, 0}, {{"/AutoCheck"}, 1}, {{}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no switch" : c.args.back());
        Window = TFakeWindow{};
        Window.Answers = {false};
        Start(c.args);
        EXPECT_EQ(Window.Questions, c.questions);
        EXPECT_TRUE(Window.Closed);
        EXPECT_FALSE(Flow->HasUpdate());
        // The window is hidden exactly when no question was asked.
        EXPECT_EQ(Flow->State().Hidden, c.questions == 0);
        Flow.reset();
    }
    // A no, or silence, leads to no file request, no kill and no Tmp folder.
    for (const auto& p : FileRequests()) EXPECT_EQ(p, kPath + "update_info.txt");
    EXPECT_TRUE(Killed.empty());
    EXPECT_FALSE(Exists(Dir / "Tmp"));
}

// The description is fetched beside the window's thread: the window is free at once, a close
// ends the fetch at any moment, and a server that drips is cut off at the overall bound.
TEST_F(UpdateFlowTest, TheDescriptionIsFetchedBesideTheWindowWithinABound)
{
    Server.Drip(kPath + "update_info.txt", 100000, 10, 0.05);
    // A 1000 ms bound against a description that drips in far more slowly forces the bound to end
    // the fetch.
    TextTimeoutMs = 1000;
    struct TCase {
        std::vector<std::string> args;
        bool closeDuringFetch;
        bool resultPage;
    };
    const TCase cases[] = {
        {{"/UserCheck"}, false, true},
        {{"/Silence"}, false, false},
        {{}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "closed while fetching" : c.args[0]);
        Window = TFakeWindow{};
        std::vector<std::string> argv = {Base() + "TRHUpdate"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Flow = std::make_unique<updater::TUpdateFlow>(TUpdateSwitches::Parse(argv), Env(Server), Window);
        Window.Flow = Flow.get();
        Flow->FormActivate();
        Now += 5000;
        const auto start = std::chrono::steady_clock::now();
        Flow->TimerTick();
        // TimerTick must return quickly because the fetch runs beside the window's thread.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(Flow->Checking());
        EXPECT_EQ(Flow->State().Desc, "開始檢查更新 ...");
        if (c.closeDuringFetch) {
            ASSERT_TRUE(WaitUntil([&] { return !FileRequests().empty(); }));
            const auto closing = std::chrono::steady_clock::now();
            // Closing mid-fetch must return within 500 ms and leave the flow ended.
            Window.CloseWindow();
            EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(500));
            EXPECT_TRUE(Flow->Ended());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !Flow->Checking(); }, 5000));
            // Otherwise the check ends no sooner than about the 1 s bound, and the message names
            // that bound.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
            EXPECT_EQ(Window.Closed, !c.resultPage);
            if (c.resultPage) {
                EXPECT_EQ(Flow->State().Page, TUpdatePage::tsReadyToUpdate);
                EXPECT_NE(Flow->State().Complete.find("超過 1 秒仍未收完"), std::string::npos) << Flow->State().Complete;
            } else {
                // In silent mode the timeout becomes ExitCheckFailed with the same reason in Err.
                EXPECT_EQ(Flow->SilentResult().Code, updater::ExitCheckFailed);
                EXPECT_NE(Flow->SilentResult().Err.find("超過 1 秒仍未收完"), std::string::npos)
                    << Flow->SilentResult().Err;
            }
        }
        EXPECT_EQ(Window.Questions, 0);
        Flow.reset();
    }
}

// "/Silence" tells what it found: a failure (exit 1, its reason on one line), an update that
// waits (exit 2, one line naming the files) or nothing new (exit 0, no line).
TEST_F(UpdateFlowTest, ASilentCheckReportsWhatItFound)
{
    updatertest::TSigningKey otherKey;
    // The server inside the block is destroyed at its end, leaving a port whose server is gone,
    // used for the unreachable case.
    int closedPort = 0;
    {
        THttpsServer gone;
        closedPort = gone.Port();
    }
    struct TCase {
        const char* what;
        std::function<void()> prepare;
        int code;
        std::string out, err;
        // False for the case whose signature fails; the stale-file check below depends on it.
        bool described = true;  // a signed description was read
    };
    const std::vector<TCase> cases = {
        {"an update waits", [&] { Publish(kThree); }, updater::ExitUpdateAvailable,
         "TRHUpdate: 有可用的更新: alpha.bin 2.0, beta.html 2.0, gamma.so 3.1", ""},
        {"nothing new",
         [&] {
             Publish({{"alpha.bin", "2.0", "", "", "a"}});
             WriteFile(Dir / "alpha.bin", "a");
             WriteFile(Dir / "update.ini", "alpha.bin#2.0\r\n");
         },
         updater::ExitNothingNew, "", ""},
        {"a signature of another key", [&] { Publish(kThree, &otherKey); }, updater::ExitCheckFailed, "",
         "TRHUpdate: 更新資訊的簽章驗證失敗", false},
        {"an unreadable update.ini",
         [&] {
             Publish(kThree);
             // A folder named update.ini makes the local record unreadable; only the "TRHUpdate: "
             // prefix of the reason is fixed.
             testsupport::MakeDirs(Dir / "update.ini");
         },
         updater::ExitCheckFailed, "", "TRHUpdate: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes whatever update.ini the previous case left, file or folder, before the next case
        // prepares its own.
        testsupport::RemoveTree(Dir / "update.ini");
        c.prepare();
        // A leftover from a killed install; it must be removed exactly when a signed description
        // was read.
        WriteFile(Dir / ".alpha.bin.new-0a1b2c3d", "left by a killed installation");
        Window = TFakeWindow{};
        Start({"/AutoCheck", "/Silence"});
        EXPECT_TRUE(Window.Closed);
        EXPECT_EQ(Window.Questions, 0);
        const updater::TSilentResult& r = Flow->SilentResult();
        EXPECT_EQ(r.Code, c.code);
        EXPECT_EQ(r.Out, c.out);
        // Err starts with the expected text, is empty exactly when no text is expected, and is
        // always a single line.
        EXPECT_EQ(r.Err.rfind(c.err, 0), 0u) << r.Err;
        EXPECT_EQ(r.Err.empty(), c.err.empty()) << r.Err;
        EXPECT_EQ(r.Err.find('\n'), std::string::npos);
        // A run that read a description cleans up after a killed installation.
        EXPECT_EQ(Exists(Dir / ".alpha.bin.new-0a1b2c3d"), !c.described);
        Flow.reset();
    }
    // A server that cannot be reached.
    Window = TFakeWindow{};
    std::vector<std::string> argv = {Base() + "TRHUpdate", "/Silence"};
    updater::TUpdateEnvironment e = Env(Server);
    // Pointing at the closed port makes the connection itself fail.
    e.Https.Port = closedPort;
    Flow = std::make_unique<updater::TUpdateFlow>(TUpdateSwitches::Parse(argv), e, Window);
    Window.Flow = Flow.get();
    Flow->FormActivate();
    Now += 5000;
    Flow->TimerTick();
    ASSERT_TRUE(WaitUntil([&] { return !Flow->Checking(); }));
    EXPECT_EQ(Flow->SilentResult().Code, updater::ExitCheckFailed);
    // An unreachable server gives ExitCheckFailed with a connection-failure reason, and no staging
    // and no kill.
    EXPECT_EQ(Flow->SilentResult().Err.rfind("TRHUpdate: 無法取得更新資訊: 無法連線到更新伺服器", 0), 0u)
        << Flow->SilentResult().Err;
    EXPECT_FALSE(Exists(Dir / "Tmp"));
    EXPECT_TRUE(Killed.empty());
}
