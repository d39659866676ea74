// Service mode against a fake protection service: the three requests on the service pipe, the
// console pipe in both modes, the change-log lock, and the state commands when the service is
// absent, silent or answers badly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/LogPage.h"
#include "console/gui/LogPageView.h"
#include "console/gui/Main.h"
#include "console/ServiceRequests.h"
#include "console/support/CoreFixture.h"
#include "console/support/FakeService.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/MainThread.h"

namespace {

using Clock = std::chrono::steady_clock;
// Short names for the two answers that the fake boxes are given.
constexpr TModalResult Yes = TModalResult::mrYes;
constexpr TModalResult No = TModalResult::mrNo;

int ElapsedMs(Clock::time_point Since)
{
    // Whole milliseconds since Since, truncated; the timing checks below compare against bounds.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Since).count());
}

using testsupport::U32;

// The wire layout written out here, so that expected bytes never come from the codec under test.
std::string Field(const std::string& s)
{
    // A field is U32 of the byte length followed by the bytes, e.g. "ab" becomes U32(2) + "ab".
    return U32(static_cast<uint32_t>(s.size())) + s;
}
// For {{"Command","SetStatus"}} the body is Field("") + U32(1) + Field("Command") +
// Field("SetStatus"), and the frame is U32 of that body's length followed by the body.
std::string Frame(const std::vector<std::pair<std::string, std::string>>& Values)
{
    std::string body = Field("") + U32(static_cast<uint32_t>(Values.size()));
    for (const auto& [n, v] : Values) body += Field(n) + Field(v);
    return U32(static_cast<uint32_t>(body.size())) + body;
}

class ServiceModeTest : public CoreFixture {
protected:
    // The initializer saves the global endpoint before the body replaces it. The body points it at
    // the fake's directory with a 500 ms request bound and a 300 ms lock wait, so failure cases
    // end quickly.
    ServiceModeTest() : FSaved(ServiceEndpoint())
    {
        TServiceEndpoint ep;
        ep.Dir = Service.Dir();
        ep.TimeoutMs = 500;
        ep.LogLockWaitMs = 300;
        SetServiceEndpoint(ep);
    }
    ~ServiceModeTest() override
    {
        // The core goes before the endpoint is swapped back, so nothing it does while shutting
        // down sees the restored endpoint.
        Core.reset();
        SetServiceEndpoint(FSaved);
    }

    void SetLockWait(int Ms)
    {
        // Reads the current endpoint and changes only the lock wait, keeping the directory and the
        // request bound.
        TServiceEndpoint ep = ServiceEndpoint();
        ep.LogLockWaitMs = Ms;
        SetServiceEndpoint(ep);
    }

    // "Command" or "Command=ProtectLevel" of every request the fake received.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const auto& r : Service.Requests()) {
            std::string c = r.Message.ReadString("Command");
            // A SetStatus request with level 1 becomes "SetStatus=1"; a request without
            // ProtectLevel stays its bare command.
            if (r.Message.Exists("ProtectLevel")) c += "=" + r.Message.ReadString("ProtectLevel");
            out.push_back(c);
        }
        return out;
    }

    bool HasSysMsgEnding(const std::string& Tail) const
    {
        for (const std::string& l : Core->SysMsgLines())
            if (l.size() >= Tail.size() && l.compare(l.size() - Tail.size(), Tail.size(), Tail) == 0) return true;
        return false;
    }

    // A change log of N records in the program directory, as the service would write it.
    void WriteLog(int N)
    {
        TMonitorLog log;
        // Each record's time string ends in the digit i, so the records differ and the newest one
        // is the last written; callers pass at most 5.
        for (int i = 0; i < N; ++i)
            log.InsertLog(0, "site", "2026-12-16 10:00:0" + std::to_string(i), Dir.Data("web/site/index.html"), "0",
                          "2", "2", "1", "", "127.0.0.1");
        // The file is rewritten, so a later WriteLog replaces the earlier records instead of
        // adding to them.
        log.SaveToFile(Dir.File("Monitor.log"));
    }

    // A console in service mode on a program directory of its own, saved in the state From with one
    // protected tree, started; BeforeStart (when given) runs on the core first.
    struct TOwnConsole {
        TProgramDir Dir;
        TFakeServices Fakes;
        // Core is declared last, so it is destroyed first, before the fakes and the directory it
        // was built on.
        std::unique_ptr<TConsoleCore> Core;
    };
    static std::unique_ptr<TOwnConsole> StartOwnConsole(TProtectLevel From,
                                                        const std::function<void(TConsoleCore&)>& BeforeStart = {})
    {
        // The console lives on the heap and is never moved after the core is built from its
        // members.
        auto c = std::make_unique<TOwnConsole>();
        c->Dir.WriteConfig([&](TTarnholdConfig& Config) { Config.SetProtectLevel(From); });
        c->Dir.AddProtectedDir("site");
        TConsoleOptions o;
        o.ProgramDir = c->Dir.Path();
        o.ServiceMode = true;
        c->Core = std::make_unique<TConsoleCore>(o, c->Fakes.Services());
        // BeforeStart runs before FormCreate, so hooks it sets are in place when the console
        // starts.
        if (BeforeStart) BeforeStart(*c->Core);
        c->Core->RunGuarded([&] { c->Core->FormCreate(); });
        return c;
    }

    TFakeService Service;

private:
    TServiceEndpoint FSaved;
};

}  // namespace

TEST_F(ServiceModeTest, EachRequestOnAConnectionOfItsOwnWithItsBytes)
{
    Dir.MakeInstallation();
    Service.Listen();
    // Create(true) builds the fixture's core in service mode against the listening fake.
    Create(true);
    Core->Hooks.ProtectQuery = [] { return 1; };
    EXPECT_TRUE(Service.Requests().empty()) << "nothing is sent at start";

    // In service mode Monitor changes the shown and saved level, but none of the console's timers
    // or the first item's file monitor start.
    Core->RunGuarded([&] { Core->btnMonitorClick(); });
    EXPECT_EQ(Core->ShownLevel(), plLog);
    EXPECT_EQ(Dir.SavedLevel(), plLog);
    EXPECT_FALSE(Core->tmrReact.isActive() || Core->tmrSaveLog.isActive() || Core->tmrEmail.isActive());
    EXPECT_FALSE(g_MonitorItems->Item(0)->FileMonitor().Active());

    Core->RunGuarded([&] { Core->btnProtectClick(); });
    EXPECT_EQ(Core->ShownLevel(), plReverse);
    EXPECT_FALSE(Core->tmrReact.isActive() || Core->tmrSaveLog.isActive() || Core->tmrEmail.isActive());
    Core->RunGuarded([&] { Core->btnStopClick(); });
    EXPECT_EQ(Core->ShownLevel(), plNone);
    Core->RunGuarded([&] { Core->SaveMonitorItemsFile(); });
    Core->RunGuarded([&] { Core->SaveConfigFile(true); });  // no notification asked
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();

    // Monitor sends two requests, Protect three with the list load first, Stop two, the list save
    // one, and the config save with true none: eight in all.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"SetStatus=1", "LoadTarnholdConfigFile", "LoadMonitorDirDataFile",
                                                    "SetStatus=2", "LoadTarnholdConfigFile", "SetStatus=0",
                                                    "LoadTarnholdConfigFile", "LoadMonitorDirDataFile"}));
    // The connection count equals the request count, so each request uses a connection of its own.
    EXPECT_EQ(Service.Connections(), 8u);
    const auto requests = Service.Requests();
    ASSERT_EQ(requests.size(), 8u);
    // Frames are compared with bytes built by Frame, so the codec's layout is checked
    // independently of the codec.
    EXPECT_EQ(requests[0].Frame, Frame({{"Command", "SetStatus"}, {"ProtectLevel", "1"}}));
    EXPECT_EQ(requests[1].Frame, Frame({{"Command", "LoadTarnholdConfigFile"}}));
    EXPECT_EQ(requests[2].Frame, Frame({{"Command", "LoadMonitorDirDataFile"}}));
    EXPECT_EQ(requests[5].Frame, Frame({{"Command", "SetStatus"}, {"ProtectLevel", "0"}}));
}

TEST_F(ServiceModeTest, NoServiceLeavesTheStateAndSavesTheFileFirst)
{
    Dir.MakeInstallation();
    // Listen is never called here, so no service socket exists.
    Create(true);
    Core->Hooks.ProtectQuery = [] { return 1; };
    // A snapshot of the config; the failing commands must leave the file byte for byte as it was.
    const std::string config = ReadProgramFile("Tarnhold.cfg");

    for (auto command : {&TConsoleCore::btnMonitorClick, &TConsoleCore::btnProtectClick}) {
        Fakes.Boxes.Clear();
        const auto t0 = Clock::now();
        Core->RunGuarded([&] { (Core.get()->*command)(); });
        // The bound is 500 ms, yet a missing socket must fail well before repeated waits could add
        // up.
        EXPECT_LT(ElapsedMs(t0), 1000) << "a missing pipe fails at once";
        EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"無法連接防護控制器"});
        EXPECT_EQ(Core->ShownLevel(), plNone);
        EXPECT_EQ(g_ProtectLevel.load(), plNone);
        EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), config);
    }

    // The list is written, then the box tells that the service did not hear of it.
    ASSERT_EQ(::unlink(Dir.File("MonitorData.dat").c_str()), 0);
    Core->SetMonitorItemsModified();
    Fakes.Boxes.Clear();
    Core->RunGuarded([&] { Core->SaveMonitorItemsFile(); });
    EXPECT_TRUE(testsupport::Exists(Dir.File("MonitorData.dat")));
    // The modified flag clears even though the service was never told.
    EXPECT_FALSE(Core->FIsNeedSaveMonitorItems);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"無法連接防護控制器"});
}

TEST_F(ServiceModeTest, StopWithoutTheServiceAsks)
{
    for (TModalResult answer : {Yes, No}) {
        SCOPED_TRACE(answer == Yes ? "Yes" : "No");
        // Each answer gets a console of its own, because the Yes pass changes the saved level.
        const auto own = StartOwnConsole(plLog);
        TConsoleCore& core = *own->Core;
        TFakeServices& fakes = own->Fakes;
        ASSERT_EQ(core.ShownLevel(), plLog);
        // Ignore-all is turned off first, so the last check shows it comes back on only with Yes.
        core.SetIgnoreAllEnabled(false);
        fakes.Boxes.Answers = {answer};
        core.RunGuarded([&] { core.btnStopClick(); });
        EXPECT_EQ(fakes.Boxes.Texts(), std::vector<std::string>{"連接防護控制器失敗，是否停止監控/防護？"});
        const TProtectLevel expected = answer == Yes ? plNone : plLog;
        EXPECT_EQ(core.ShownLevel(), expected);
        EXPECT_EQ(g_ProtectLevel.load(), expected);
        EXPECT_EQ(own->Dir.SavedLevel(), expected);
        EXPECT_EQ(core.IgnoreAllEnabled(), answer == Yes);
    }
}

TEST_F(ServiceModeTest, PipeErrorsAreLoggedAndTheCommandGoesOn)
{
    struct TCase {
        TFakeService::TMode Mode;
        int Error;
    };
    const TCase cases[] = {
        {TFakeService::TMode::Silent, ETIMEDOUT},
        {TFakeService::TMode::CloseEarly, ECONNRESET},
        {TFakeService::TMode::Oversized, EPROTO},
        {TFakeService::TMode::Malformed, EPROTO},
    };
    Dir.MakeInstallation();
    Service.Listen();
    Create(true);
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Error);
        Service.SetMode(tc.Mode);
        // Every failure mode must end the log line with its errno value, e.g. ETIMEDOUT for the
        // silent service.
        const std::string code = " fail ! Error: Code " + std::to_string(tc.Error);
        const auto t0 = Clock::now();
        EXPECT_FALSE(SendProtectLevelChange(plReverse));
        // 2000 ms leaves room over the 500 ms bound while still catching a request that waits
        // without end.
        EXPECT_LT(ElapsedMs(t0), 2000);
        EXPECT_TRUE(HasSysMsgEnding("(err) SendProtectLevelChange" + code));
        Core->RunGuarded([&] { Core->SaveMonitorItemsFile(); });
        EXPECT_TRUE(HasSysMsgEnding("(err) SendLoadMonitorDirDataFile" + code));
        // Oversized and Malformed both expect EPROTO, so each case's lines are cleared before the
        // next one; otherwise a kept line could pass its check.
        Core->btnClearClick();
    }

    // A silent service: the state command still reaches its state, and the page says why.
    Service.SetMode(TFakeService::TMode::Silent);
    const auto t0 = Clock::now();
    // The silent service never answers, yet Monitor still sets and saves plLog with no box; only
    // the log lines show the two timeouts.
    Core->RunGuarded([&] { Core->btnMonitorClick(); });
    EXPECT_LT(ElapsedMs(t0), 3000);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    EXPECT_EQ(Core->ShownLevel(), plLog);
    EXPECT_EQ(Dir.SavedLevel(), plLog);
    const std::string timedOut = " fail ! Error: Code " + std::to_string(ETIMEDOUT);
    EXPECT_TRUE(HasSysMsgEnding("(err) SendProtectLevelChange" + timedOut));
    EXPECT_TRUE(HasSysMsgEnding("(err) SendLoadTarnholdConfig" + timedOut));
}

TEST_F(ServiceModeTest, ConsolePipeShowsTheServiceLinesInBothModes)
{
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service mode" : "local mode");
        // The old core goes first, so only one console pipe server exists when the next one is
        // created.
        Core.reset();
        Create(service);
        ASSERT_TRUE(Core->PipeServerActive());
        auto shown = [&](const std::string& Line) {
            // The check reads the first line, where the newest one is shown, and waits up to 3000
            // ms for it.
            return testsupport::WaitUntil([&] { return !Core->SysMsgLines().empty() && Core->SysMsgLines()[0] == Line; },
                                          3000);
        };
        EXPECT_TRUE(TFakeService::SendToConsole("SysMsg", "(act)Start monitor/protect - site"));
        EXPECT_TRUE(shown("(act)Start monitor/protect - site")) << "shown as sent, without a time";
        // The command name matches regardless of letter case.
        EXPECT_TRUE(TFakeService::SendToConsole("sysmsg", "(act)small letters"));
        EXPECT_TRUE(shown("(act)small letters"));
        // Counted before the two other commands, so the last check shows that only the engine's
        // line was added.
        const size_t before = Core->SysMsgLines().size();
        // Other commands are answered and change nothing; the engine's own sender comes last.
        EXPECT_TRUE(TFakeService::SendToConsole("Other", "not shown"));
        EXPECT_TRUE(TFakeService::SendToConsole("", "not shown either"));
        SendSysMsgToConsole("(act)by the engine's sender");
        EXPECT_TRUE(shown("(act)by the engine's sender"));
        EXPECT_EQ(Core->SysMsgLines().size(), before + 1);
    }
    // The server ends with the window.
    Core->FormDestroy();
    EXPECT_FALSE(Core->PipeServerActive());
    EXPECT_FALSE(TFakeService::SendToConsole("SysMsg", "too late"));
}

namespace {

// In a child that has become uid 65534: Fn, whose result is the exit code.
template <class F>
int AsStranger(F Fn)
{
    // The child must change its group before its user, since after setuid it could no longer call
    // setgid; exit code 3 means the switch failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(Fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal yields -1. The exit code of Fn is cut to its low 8 bits by _exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un Address(const std::string& Path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the terminating NUL of Path.
    std::memcpy(addr.sun_path, Path.c_str(), Path.size() + 1);
    return addr;
}

}  // namespace

TEST_F(ServiceModeTest, PeersOfAnotherUserAreRefusedOnBothPipes)
{
    // Only root can fork a child that becomes uid 65534.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    Dir.MakeInstallation();
    Create(true);

    // The console pipe: a stranger's "SysMsg" is never shown, even where he can reach the socket.
    const std::string run = platform::RuntimeDir();
    const std::string parent = run.substr(0, run.rfind('/'));
    if (const std::string closed = testsupport::FolderClosedToOthers(parent); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    // The run directory and its parent are opened to 0755, so any refusal must come from the
    // console and not from file permissions.
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
    const std::string frame = Frame({{"Command", "SysMsg"}, {"Msg", "(act)from a stranger"}});
    const sockaddr_un console = Address(run + "/" + cConsolePipeName);
    // The stranger's result is 2 if it cannot connect, 1 if no 4-byte reply comes within 3000 ms,
    // and 0 if it was answered.
    const int talked = AsStranger([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&console), sizeof console) != 0) return 2;
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char b[4];
        return ::poll(&p, 1, 3000) == 1 && ::recv(fd, b, 4, MSG_WAITALL) == 4 ? 0 : 1;
    });
    ::chmod(run.c_str(), 0700);
    ::chmod(parent.c_str(), 0700);
    EXPECT_NE(talked, 0) << "the stranger was answered";
    // The root message is sent after the stranger's; once it is shown, none of the shown lines may
    // come from the stranger.
    EXPECT_TRUE(TFakeService::SendToConsole("SysMsg", "(act)from root"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Core->SysMsgLines().empty(); }, 3000));
    for (const std::string& l : Core->SysMsgLines()) EXPECT_EQ(l.find("stranger"), std::string::npos) << l;

    // The service pipe: a service of a stranger's is not a service; it hears nothing.
    testsupport::TempDir open;
    const std::string dir = open / "service";
    // A temporary directory that the stranger can enter holds a world-writable service directory.
    // There the stranger, not root, owns the service socket.
    ASSERT_EQ(::chmod(open.Path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    TServiceEndpoint ep = ServiceEndpoint();
    ep.Dir = dir;
    SetServiceEndpoint(ep);
    const sockaddr_un service = Address(dir + "/" + cServicePipeName);
    int ready[2];
    // The child writes one byte to this pipe after listen, so the console's request comes only
    // once the socket exists.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::umask(0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0 || ::listen(fd, 4) != 0)
            ::_exit(4);
        (void)!::write(ready[1], "x", 1);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) ::_exit(5);
        const int c = ::accept(fd, nullptr, nullptr);
        pollfd q{c, POLLIN, 0};
        char b;
        // 0: the console sent something; 6: it closed without a word.
        ::_exit(::poll(&q, 1, 5000) == 1 && ::recv(c, &b, 1, 0) == 1 ? 0 : 6);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    Fakes.Boxes.Clear();
    // With false the failed send shows the box; the stranger must have received nothing.
    Core->RunGuarded([&] { Core->SaveConfigFile(false); });
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"無法連接防護控制器"});
    int status = 0;
    ::waitpid(stranger, &status, 0);
    // Status 6 shows that the console connected, refused the peer and sent nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << "status " << status;
}

TEST_F(ServiceModeTest, LogLoadWaitsForTheServiceToReleaseTheLock)
{
    Dir.MakeInstallation();
    Create(true);
    ASSERT_EQ(g_MonitorLog->Count(), 0);
    // A 5000 ms wait leaves the lock time to go; the holder lets go after 300 ms.
    SetLockWait(5000);
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "holder killed" : "holder releases");
        // The counts differ between passes, 3 then 2, so each load shows it read the file written
        // in its own pass.
        const int records = kill ? 2 : 3;
        WriteLog(records);
        pid_t child = -1;
        if (kill) {
            // In the kill pass the lock is held by a child process; the load must proceed once
            // that child is killed.
            child = Service.HoldLogLockInChild();
            ASSERT_GT(child, 0);
        } else {
            ASSERT_TRUE(Service.HoldLogLock());
        }
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (kill)
                ::kill(child, SIGKILL);
            else
                Service.ReleaseLogLock();
        });
        const auto t0 = Clock::now();
        Core->RunGuarded([&] { Core->LoadMonitorLogFile(); });
        const int waited = ElapsedMs(t0);
        release.join();
        if (kill) ::waitpid(child, nullptr, 0);
        // The release comes after 300 ms; at least 250 shows the load waited, and under 4000 shows
        // it did not run to its 5000 ms bound.
        EXPECT_GE(waited, 250);
        EXPECT_LT(waited, 4000);
        EXPECT_EQ(g_MonitorLog->Count(), records);
    }
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(ServiceModeTest, LogLockHeldPastTheBoundLoadsNothingAndSaysSo)
{
    Dir.MakeInstallation();
    WriteLog(2);
    Create(true);
    // The start loaded both records while the lock was free.
    ASSERT_EQ(g_MonitorLog->Count(), 2);  // loaded under the lock at start
    WriteLog(5);
    ASSERT_TRUE(Service.HoldLogLock());
    const auto t0 = Clock::now();
    // The constructor's 300 ms lock wait applies, so the load gives up, keeps the old 2 records
    // and logs that bound.
    Core->RunGuarded([&] { Core->LoadMonitorLogFile(); });
    EXPECT_LT(ElapsedMs(t0), 2000);
    EXPECT_EQ(g_MonitorLog->Count(), 2);
    EXPECT_TRUE(HasSysMsgEnding("(err)" + Dir.File("Monitor.log") +
                                " was not loaded: the protection service kept the change-log lock for more than 300 ms"));
    // Released, the next load takes the file; the console released the lock it took.
    Service.ReleaseLogLock();
    Core->RunGuarded([&] { Core->LoadMonitorLogFile(); });
    EXPECT_EQ(g_MonitorLog->Count(), 5);
    // Taking the lock again succeeds only because the console released the lock it took.
    EXPECT_TRUE(Service.HoldLogLock());
    Service.ReleaseLogLock();
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(ServiceModeTest, ALockInADirectoryOthersMayWriteIsNotUsed)
{
    // A service directory that everyone may write to makes the lock refused with EPERM, so nothing
    // loads at start although 2 records exist.
    ASSERT_EQ(::chmod(Service.Dir().c_str(), 0777), 0);
    Dir.MakeInstallation();
    WriteLog(2);
    Create(true);
    EXPECT_EQ(g_MonitorLog->Count(), 0);
    EXPECT_TRUE(HasSysMsgEnding("(err)" + Dir.File("Monitor.log") + " was not loaded: the change-log lock " +
                                Service.Dir() + "/" + cLogLockName + " cannot be opened: " + SysErrorMessage(EPERM)));
    // The console does not create the lock file in that directory.
    EXPECT_FALSE(testsupport::Exists(Service.Dir() + "/" + cLogLockName));
}

TEST_F(ServiceModeTest, TheConsoleNeverWritesTheServicesLog)
{
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SetProtectLevel(plReverse); });
    Dir.AddProtectedDir("site");
    WriteLog(1);
    const std::string written = ReadProgramFile("Monitor.log");
    Service.Listen();
    Create(true);
    // A record added only in memory; the stop and the shutdown must still leave the file's bytes
    // as written.
    g_MonitorLog->InsertLog(0, "site", "2026-12-16 11:00:00", Dir.Data("web/site/a.htm"), "0", "0", "2", "1", "", "");
    Core->RunGuarded([&] { Core->btnStopClick(); });
    Core->FormDestroy();
    EXPECT_EQ(ReadProgramFile("Monitor.log"), written);
}

namespace {

// The change-log page's host as the window is: its refresh goes to the core.
class TCoreLogHost : public ILogPageHost {
public:
    // A host in which only ProgramDir, ProtectLevel and BeforeLogRefresh do anything; the others
    // do nothing, and ChooseExportFile always declines.
    explicit TCoreLogHost(TConsoleCore& Core) : FCore(Core) {}
    void ShowInfo(const std::string&) override {}
    void ShowError(const std::string&) override {}
    bool ChooseExportFile(const std::string&, std::string&) override { return false; }
    std::string ProgramDir() const override { return FCore.ProgramDir(); }
    TProtectLevel ProtectLevel() const override { return g_ProtectLevel; }
    std::vector<TLogProtectedDir> ProtectedDirs() const override { return {}; }
    void OpenFolder(const std::string&) override {}
    void BeforeLogRefresh() override { FCore.BeforeLogRefresh(); }

private:
    TConsoleCore& FCore;
};

}  // namespace

TEST_F(ServiceModeTest, LogPageRefreshReloadsTheServicesLogUnderItsLock)
{
    Dir.MakeInstallation();
    for (bool service : {true, false}) {
        SCOPED_TRACE(service ? "service mode" : "local mode");
        Core.reset();
        WriteLog(2);
        // The log file holds 2 records before the core is created, so the first page shows them.
        Create(service);
        TCoreLogHost host(*Core);
        TLogPage page(*g_MonitorLog, host);
        page.nbLogClick();
        ASSERT_EQ(page.Records().size(), 2u);
        // The newest record comes first: with 2 records that is the one written with i = 1.
        EXPECT_EQ(page.Records()[0].Time, "2026-12-16 10:00:01");
        WriteLog(5);
        SetLockWait(5000);
        // The lock is held in both modes; only service mode waits for it, up to the 200 ms
        // release.
        ASSERT_TRUE(Service.HoldLogLock());
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Service.ReleaseLogLock();
        });
        const auto t0 = Clock::now();
        page.btnLogRefreshClick();
        const int waited = ElapsedMs(t0);
        release.join();
        // The page keeps its indexes (the first hundred): every record of the reloaded file.
        ASSERT_EQ(page.Records().size(), service ? 5u : 2u);
        EXPECT_EQ(page.Records()[0].Time, service ? "2026-12-16 10:00:04" : "2026-12-16 10:00:01");
        EXPECT_EQ(g_MonitorLog->Count(), service ? 5 : 2);
        if (service) {
            // At least 150 of the 200 ms shows the reload waited for the lock instead of reading
            // under it.
            EXPECT_GE(waited, 150) << "loaded while the service held the lock";
        }
    }
}

TEST_F(ServiceModeTest, TheWindowsRefreshButtonReloads)
{
    Dir.MakeInstallation();
    WriteLog(2);
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    o.ServiceMode = true;
    // The real window, not the core alone, so the check covers the button's own wiring.
    auto window = std::make_unique<TfrmTRHMain>(o, Fakes.Services(), &Fakes.Tray);
    window->FormCreate();
    window->nbLogClick();
    TLogPageWidget& page = *window->findChild<TLogPageWidget*>();
    ASSERT_EQ(page.tvLogGrid->model()->rowCount(), 2);
    WriteLog(4);
    // The refresh button must reload the file rewritten with 4 records.
    page.btnLogRefresh->click();
    EXPECT_EQ(page.tvLogGrid->model()->rowCount(), 4);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
}

TEST_F(ServiceModeTest, AStateChangeTheServiceTookIsShownWhenTheReloadAfterItFails)
{
    // The service answers the requests up to the state change, then goes away before the reload.
    struct TCase {
        const char* Name;
        TProtectLevel From;
        void (TConsoleCore::*Command)();
        size_t Replies;
        TProtectLevel To;
        std::vector<std::string> Sent;
    };
    // Replies is how many requests the fake answers before it vanishes; Sent lists what it
    // received, the state change last.
    const TCase cases[] = {
        {"Monitor", plNone, &TConsoleCore::btnMonitorClick, 1, plLog, {"SetStatus=1"}},
        {"Protect", plNone, &TConsoleCore::btnProtectClick, 2, plReverse, {"LoadMonitorDirDataFile", "SetStatus=2"}},
        {"Stop", plLog, &TConsoleCore::btnStopClick, 1, plNone, {"SetStatus=0"}},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        Core.reset();
        TFakeService service;
        // A fresh fake for each case; the endpoint points at it before the console starts, and
        // Listen comes after VanishAfter.
        TServiceEndpoint ep = ServiceEndpoint();
        ep.Dir = service.Dir();
        SetServiceEndpoint(ep);
        const auto own = StartOwnConsole(tc.From, [](TConsoleCore& c) { c.Hooks.ProtectQuery = [] { return 1; }; });
        TConsoleCore& core = *own->Core;
        TFakeServices& fakes = own->Fakes;
        ASSERT_EQ(core.ShownLevel(), tc.From);
        service.VanishAfter(tc.Replies);
        service.Listen();

        core.RunGuarded([&] { (core.*tc.Command)(); });
        std::vector<std::string> sent;
        for (const auto& r : service.Requests())
            sent.push_back(r.Message.ReadString("Command") +
                           (r.Message.Exists("ProtectLevel") ? "=" + r.Message.ReadString("ProtectLevel") : ""));
        EXPECT_EQ(sent, tc.Sent);
        EXPECT_EQ(fakes.Boxes.Texts(), std::vector<std::string>{"無法連接防護控制器"}) << "the reload did not reach it";
        EXPECT_EQ(g_ProtectLevel.load(), tc.To);
        EXPECT_EQ(own->Dir.SavedLevel(), tc.To);
        EXPECT_EQ(core.ShownLevel(), tc.To) << "the lamps and tray marks show the state the console holds";
        // Ignore-all is disabled only at plReverse, the Protect case.
        EXPECT_EQ(core.IgnoreAllEnabled(), tc.To != plReverse);
    }
}

TEST_F(ServiceModeTest, OneCommandWaitsForALateServiceAtMostTheBoundInAll)
{
    // The whole command shares one 1000 ms bound, while the fake answers only after 3000 ms.
    constexpr int cBoundMs = 1000;
    TServiceEndpoint ep = ServiceEndpoint();
    ep.TimeoutMs = cBoundMs;
    SetServiceEndpoint(ep);
    const std::string timedOut = " fail ! Error: Code " + std::to_string(ETIMEDOUT);
    struct TCase {
        const char* Name;
        TProtectLevel From;
        void (TConsoleCore::*Command)();
        TProtectLevel To;
        std::vector<std::string> Requests;  // each one told as not answered
    };
    const TCase cases[] = {
        {"Monitor", plNone, &TConsoleCore::btnMonitorClick, plLog, {"SendProtectLevelChange", "SendLoadTarnholdConfig"}},
        {"Protect", plNone, &TConsoleCore::btnProtectClick, plReverse,
         {"SendLoadMonitorDirDataFile", "SendProtectLevelChange", "SendLoadTarnholdConfig"}},
        {"Stop", plReverse, &TConsoleCore::btnStopClick, plNone, {"SendProtectLevelChange", "SendLoadTarnholdConfig"}},
    };
    Dir.AddProtectedDir("site");
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        TFakeService service;
        service.SetMode(TFakeService::TMode::Late);
        service.SetDelayMs(3 * cBoundMs);
        ep.Dir = service.Dir();
        SetServiceEndpoint(ep);
        Dir.WriteConfig([&](TTarnholdConfig& c) { c.SetProtectLevel(tc.From); });
        Create(true);
        Core->Hooks.ProtectQuery = [] { return 1; };
        service.Listen();

        const auto t0 = Clock::now();
        Core->RunGuarded([&] { (Core.get()->*tc.Command)(); });
        const int waited = ElapsedMs(t0);
        EXPECT_GE(waited, cBoundMs - 50);
        // Two or three requests each waiting the full bound would go past 2000 ms; the sum must
        // stay under the bound plus 600.
        EXPECT_LT(waited, cBoundMs + 600) << "the connects and replies of one command share one bound";
        EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
        EXPECT_EQ(Core->ShownLevel(), tc.To);
        for (const std::string& r : tc.Requests) EXPECT_TRUE(HasSysMsgEnding("(err) " + r + timedOut)) << r;
        // The fake is local to the loop body, so the core is destroyed explicitly while that fake
        // still exists.
        Core.reset();  // before the service
    }
}

// A command run while another one's box is up (from that box's own loop) is an operation of its
// own: it gets the whole bound, not what the first one left, and the first one's time goes on.
TEST_F(ServiceModeTest, ACommandRunFromAnotherOnesBoxHasABoundOfItsOwn)
{
    constexpr int cBoundMs = 800;
    TFakeService service;
    service.SetMode(TFakeService::TMode::Late);
    service.SetDelayMs(3 * cBoundMs);
    TServiceEndpoint ep = ServiceEndpoint();
    ep.TimeoutMs = cBoundMs;
    ep.Dir = service.Dir();
    SetServiceEndpoint(ep);
    Dir.AddProtectedDir("site");
    Dir.WriteConfig([&](TTarnholdConfig& c) { c.SetProtectLevel(plNone); });
    Create(true);
    service.Listen();
    int inner = -1, outer = -1;
    Core->RunGuarded([&] {
        Core->btnMonitorClick();  // uses up its bound
        const auto t0 = Clock::now();
        // The nested command must wait its own full 800 ms bound, although the outer one's bound
        // has already run out.
        Core->RunGuarded([&] { Core->btnStopClick(); });
        inner = ElapsedMs(t0);
        const auto t1 = Clock::now();
        // Called in the outer command's context after the nested one returns, this request finds
        // the outer bound spent and must return within 400 ms.
        SendLoadTarnholdConfig();  // the first command's time is still used up
        outer = ElapsedMs(t1);
    });
    EXPECT_GE(inner, cBoundMs - 50);
    EXPECT_LT(outer, cBoundMs / 2);
    // The fake is a local of the test body and is destroyed before the fixture, so the core must
    // go first.
    Core.reset();  // before the service
}
