/*
 * Tests process handling on Linux. It covers ending every process started from a given file, and a
 * system runner that passes arguments verbatim and reports exit codes, timeouts and cancels. It
 * also checks detached starts, systemctl calls and their failure text, service and unit naming,
 * and splitting text into a list. Real children are spawned with posix_spawn from copies of the
 * shell, so /proc shows a test-chosen executable path. A recording fake runner stands in for
 * systemctl.
 */
#include "updater/uUpdateProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UpdateTestSupport.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"
#include "support/TestSupport.h"

// Passed to posix_spawn so each child inherits the test's environment.
extern char** environ;

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// A child running Program (a copy of the shell) with Script; it waits on its stdin pipe.
struct TChild {
    // Set to -1 again once EndSignal has reaped the child, so the destructor never waits on or
    // kills a pid that may have been reused.
    pid_t Pid = -1;
    int Stdin = -1;

    // The pipe's read end becomes the child's stdin, and its write end is closed inside the child.
    // That leaves the parent as the only writer, so the script's `read x` blocks until the parent
    // closes Stdin or kills the child.
    TChild(const std::string& Program, const std::string& Script)
    {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[1]);
        const char* argv[] = {Program.c_str(), "-c", Script.c_str(), nullptr};
        EXPECT_EQ(::posix_spawn(&Pid, Program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[0]);
        Stdin = p[1];
    }
    ~TChild()
    {
        // waitpid with WNOHANG returns 0 only while the child still runs; only then is it killed
        // and reaped.
        if (Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        ::close(Stdin);
    }
    // The signal that ended it (0 when it exited or is still running after timeoutMs).
    int EndSignal(int timeoutMs = 5000)
    {
        // Polls waitpid until it returns nonzero or timeoutMs passes. On a timeout r stays 0 and
        // the result is 0; a normal exit also gives 0.
        int status = 0;
        pid_t r = 0;
        WaitUntil([&] { return (r = ::waitpid(Pid, &status, WNOHANG)) != 0; }, timeoutMs);
        if (r != Pid) return 0;
        Pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

bool IgnoresSigterm(pid_t pid)
{
    // SigIgn is a hex mask in which signal n is bit n-1, so SIGTERM (15) is bit 14. The result is
    // false when the line or the process is missing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

TEST(KillProcessByPathTest, EndsEveryProcessOfThatFileAndOnlyThose)
{
    TempDir dir;
    testsupport::MakeDirs(dir / "other");
    const std::string program = dir / "Tarnhold";
    CopyFileByStream("/usr/bin/dash", program);
    CopyFileByStream("/usr/bin/dash", dir / "other/Tarnhold");
    ::chmod(program.c_str(), 0755);
    ::chmod((dir / "other/Tarnhold").c_str(), 0755);

    // With no process of that file running, the call reports false.
    EXPECT_FALSE(KillProcessByPath(program, 300));

    TChild stubborn(program, "trap '' TERM; read x");
    TChild plain(program, "read x");
    TChild elsewhere(dir / "other/Tarnhold", "read x");
    // Waits until each child runs from its path and the stubborn one's trap is set. Killing
    // earlier could end the shell by SIGTERM before it ignores it.
    ASSERT_TRUE(WaitUntil([&] {
        return GetProcessFileName(stubborn.Pid) == program && IgnoresSigterm(stubborn.Pid) &&
               GetProcessFileName(plain.Pid) == program && GetProcessFileName(elsewhere.Pid) == dir / "other/Tarnhold";
    }));

    // With a 300 ms grace, the plain child ends on SIGTERM, the stubborn one needs SIGKILL, and
    // the copy at the other path still runs 100 ms later.
    EXPECT_TRUE(KillProcessByPath(program, 300));
    EXPECT_EQ(plain.EndSignal(), SIGTERM);
    EXPECT_EQ(stubborn.EndSignal(), SIGKILL);
    EXPECT_EQ(elsewhere.EndSignal(100), 0);
    EXPECT_TRUE(updatertest::DebugLinesContain("did not end on SIGTERM"));
    // A pid that does not exist yields an empty name.
    EXPECT_EQ(GetProcessFileName(999999999), "");
}

TEST(KillProcessByPathTest, EndsAProcessWhoseFileWasReplacedSinceItStarted)
{
    TempDir dir;
    const std::string program = dir / "Tarnhold";
    CopyFileByStream("/usr/bin/dash", program);
    ::chmod(program.c_str(), 0755);
    TChild child(program, "read x");
    ASSERT_TRUE(WaitUntil([&] { return GetProcessFileName(child.Pid) == program; }));
    WriteFile(dir / "new", "new program");
    ASSERT_EQ(::rename((dir / "new").c_str(), program.c_str()), 0);
    // After the rename, /proc shows the old path with " (deleted)" appended, and the kill must
    // still match it.
    ASSERT_EQ(GetProcessFileName(child.Pid), program + " (deleted)");
    EXPECT_TRUE(KillProcessByPath(program, 300));
    EXPECT_EQ(child.EndSignal(), SIGTERM);
}

class SystemRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::MakeDirs(Dir / "my dir");
        // The script sits in a folder with a blank and has a blank in its name. It writes each
        // argument in brackets to "$0.args" and exits 3.
        WriteFile(Script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\nexit 3\n");
        ::chmod(Script.c_str(), 0755);
    }
    TempDir Dir;
    const std::string Script = Dir / "my dir/run me";
    std::shared_ptr<IProcessRunner> Runner = SystemProcessRunner();
};

TEST_F(SystemRunnerTest, RunsTheProgramWithItsArgumentsAsTheyStand)
{
    const auto code = [&](const std::string& program, const Args& args) {
        const TRunResult r = Runner->RunWithin(program, args, {});
        EXPECT_TRUE(r.Exited());
        return r.Code;
    };
    // A blank, shell metacharacters and an empty argument all arrive exactly as given, so no shell
    // parses them.
    EXPECT_EQ(code(Script, {"a b", "$HOME;x", "", "/install"}), 3);
    EXPECT_EQ(ReadFile(Script + ".args"), "[a b][$HOME;x][][/install]");

    // Blanks, tabs and the CR LF around program and parameters are trimmed, leaving the single
    // argument "/install".
    const TRunResult trimmed = ExecAndWaitTrim(*Runner, "  " + Script + " \t", " /install\r\n", {});
    EXPECT_TRUE(trimmed.Exited());
    EXPECT_EQ(trimmed.Code, 3);
    EXPECT_EQ(ReadFile(Script + ".args"), "[/install]");

    // A path with a blank is that program, not a shorter one.
    WriteFile(Dir / "my", "#!/bin/sh\nexit 0\n");
    ::chmod((Dir / "my").c_str(), 0755);
    // "my" exits 0. Had the path been cut at its blank, that program would run, so the 3 proves
    // the whole path was used.
    EXPECT_EQ(code(Script, {}), 3);

    WriteFile(Dir / "killed", "#!/bin/sh\nkill -9 $$\n");
    ::chmod((Dir / "killed").c_str(), 0755);
    // A child killed by a signal reports Exited with code 128 plus the signal number.
    EXPECT_EQ(code(Dir / "killed", {}), 128 + SIGKILL);
}

TEST_F(SystemRunnerTest, AProgramThatCannotStartRaisesTheSystemError)
{
    try {
        ExecAndWaitTrim(*Runner, Dir / "missing", "/install", {});
        ADD_FAILURE() << "no error";
    } catch (const EOSError& e) {
        // Error code 2 is ENOENT, and the message carries the system's text for it.
        EXPECT_EQ(e.Message(), "Failed to execute program.  Error Code 2: " + GetSysErrorMessage(2));
    }
    // The restart reports a failure to the debug log only.
    updatertest::ClearDebugLines();
    // StartMainProgram does not throw on this failure.
    StartMainProgram(*Runner, Dir / "missing");
    EXPECT_TRUE(updatertest::DebugLinesContain("(err)StartMainProgram"));
}

// A program past its bound, or whose wait is cancelled, is ended and reaped; one that ends in time
// gives its exit code.
TEST_F(SystemRunnerTest, AProgramPastItsBoundOrCancelledIsEnded)
{
    const struct {
        const char* Name;
        const char* Script;
        int TimeoutMs;
        int CancelAfterMs;  // -1: never
        TRunResult::TEnd End;
        int Code;
    } cases[] = {
        {"ends in time", "exit 4", 5000, -1, TRunResult::TEnd::Exited, 4},
        {"hangs", "sleep 10", 300, -1, TRunResult::TEnd::TimedOut, 0},
        {"hangs and ignores SIGTERM", "trap '' TERM; i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done", 300, -1,
         TRunResult::TEnd::TimedOut, 0},
        {"cancelled", "sleep 10", 30000, 200, TRunResult::TEnd::Cancelled, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string program = Dir / "step";
        ::unlink((program + ".pid").c_str());
        // The script first writes its own pid to "$0.pid", so the test can check that the process
        // is gone afterwards.
        WriteFile(program, std::string("#!/bin/sh\necho $$ > \"$0.pid\"\n") + c.Script + "\n");
        ::chmod(program.c_str(), 0755);
        const auto start = std::chrono::steady_clock::now();
        TRunLimit limit;
        limit.TimeoutMs = c.TimeoutMs;
        if (c.CancelAfterMs >= 0)
            limit.Cancelled = [&] {
                return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(c.CancelAfterMs);
            };
        const TRunResult r = Runner->RunWithin(program, {}, limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.End, c.End);
        if (c.End == TRunResult::TEnd::Exited) {
            EXPECT_EQ(r.Code, c.Code);
        }
        // Ended and reaped: the SIGKILL comes two seconds after the SIGTERM at the latest.
        EXPECT_LT(took, std::chrono::milliseconds((c.CancelAfterMs >= 0 ? c.CancelAfterMs : c.TimeoutMs) + 2000 + 1500));
        ASSERT_TRUE(WaitUntil([&] { return Exists(program + ".pid") && !ReadFile(program + ".pid").empty(); }));
        const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(program + ".pid")));
        // kill(pid, 0) still succeeds on an unreaped zombie, so ESRCH shows the process was both
        // ended and reaped.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
    }
    EXPECT_THROW(Runner->RunWithin(Dir / "missing", {}, {}), EOSError);
}

TEST_F(SystemRunnerTest, StartsDetachedWithoutWaiting)
{
    WriteFile(Dir / "bg", "#!/bin/sh\necho $$ > \"$0.pid\"\n");
    ::chmod((Dir / "bg").c_str(), 0755);
    StartMainProgram(*Runner, Dir / "bg");
    EXPECT_TRUE(WaitUntil([&] { return Exists(Dir / "bg.pid") && !ReadFile(Dir / "bg.pid").empty(); }));
}

// Fake runner. With Fail set it throws an error with code 2 before recording anything; otherwise
// it records the program and arguments and reports Exited with Code.
class TArgsRecorder : public IProcessRunner {
public:
    TRunResult RunWithin(const std::string& Program, const Args& Arguments, const TRunLimit&) override
    {
        if (Fail) throw EOSError("Failed to execute program.  Error Code 2: no such file", 2);
        Calls.push_back(Arguments);
        Programs.push_back(Program);
        return {TRunResult::TEnd::Exited, Code};
    }
    void StartDetached(const std::string&, const Args&) override {}
    std::vector<Args> Calls;
    std::vector<std::string> Programs;
    int Code = 0;
    bool Fail = false;
};

TEST(ServiceTest, SystemctlIsCalledWithTheUnitAfterDoubleDash)
{
    TArgsRecorder r;
    EXPECT_TRUE(RunSystemctl(r, "stop", "TRHService1", {}).Succeeded());
    EXPECT_TRUE(RunSystemctl(r, "start", "svc.service", {}).Succeeded());
    // ".service" is appended only when missing, and "--" comes before the unit so its name is
    // never read as an option.
    EXPECT_EQ(r.Calls, (std::vector<Args>{{"stop", "--", "TRHService1.service"}, {"start", "--", "svc.service"}}));
    EXPECT_EQ(r.Programs[0].substr(r.Programs[0].rfind('/')), "/systemctl");
    // systemctl is run by an absolute path.
    EXPECT_EQ(r.Programs[0][0], '/');

    // A unit systemd does not know is told apart from a stop that failed.
    r.Code = SystemctlUnitNotLoaded;
    const TServiceCall gone = RunSystemctl(r, "stop", "gone1", {});
    EXPECT_FALSE(gone.Succeeded());
    EXPECT_TRUE(gone.UnitNotLoaded());
    r.Code = 1;
    EXPECT_FALSE(RunSystemctl(r, "stop", "svc1", {}).UnitNotLoaded());
    r.Fail = true;
    // A runner that throws counts as neither success nor an unloaded unit.
    const TServiceCall unrun = RunSystemctl(r, "stop", "x1", {});
    EXPECT_FALSE(unrun.Succeeded());
    EXPECT_FALSE(unrun.UnitNotLoaded());
}

// Why a systemctl run did not succeed, as the window shows it: its exit code, its bound, a cancel, or
// the system's text of why it could not be run.
TEST(ServiceTest, AFailedSystemctlRunSaysWhy)
{
    // Throws an exception that is not an EOSError; its text must still appear in the reason.
    struct TOtherFailure : IProcessRunner {
        TRunResult RunWithin(const std::string&, const Args&, const TRunLimit&) override
        {
            throw std::runtime_error("no runner");
        }
        void StartDetached(const std::string&, const Args&) override {}
    };
    TArgsRecorder recorder;
    TOtherFailure other;
    const struct {
        const char* Name;
        IProcessRunner& Runner;
        int Code;  // of the recorder
        bool Fail;
        TRunResult::TEnd End;  // replaces the run's own when not Exited
        int TimeoutMs;
        std::string Reason;
    } cases[] = {
        {"exit code", recorder, 1, false, TRunResult::TEnd::Exited, 30000, "systemctl 結束代碼 1"},
        {"unit not loaded", recorder, 5, false, TRunResult::TEnd::Exited, 30000, "systemctl 結束代碼 5"},
        {"whole seconds", recorder, 0, false, TRunResult::TEnd::TimedOut, 30000, "systemctl 超過 30 秒仍未結束，已中止"},
        {"part of a second", recorder, 0, false, TRunResult::TEnd::TimedOut, 1500, "systemctl 超過 1500 毫秒仍未結束，已中止"},
        {"cancelled", recorder, 0, false, TRunResult::TEnd::Cancelled, 30000, "systemctl 已中止: 更新已取消"},
        {"cannot be run", recorder, 0, true, TRunResult::TEnd::Exited, 30000,
         "無法執行 systemctl: " + GetSysErrorMessage(2)},
        {"another error", other, 0, false, TRunResult::TEnd::Exited, 30000, "無法執行 systemctl: no runner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        recorder.Code = c.Code;
        recorder.Fail = c.Fail;
        TRunLimit limit;
        limit.TimeoutMs = c.TimeoutMs;
        TServiceCall call = RunSystemctl(c.Runner, "stop", "svc1", limit);
        // The call keeps the bound it was given, which the timeout reason then states.
        EXPECT_EQ(call.TimeoutMs, c.TimeoutMs);
        // The end is overwritten after the call, producing timed-out and cancelled reasons without
        // a real hang.
        if (c.End != TRunResult::TEnd::Exited) call.Run.End = c.End;
        EXPECT_FALSE(call.Succeeded());
        EXPECT_EQ(call.Reason(), c.Reason);
    }
    // A bound that is a whole number of seconds is written in seconds, as with 120000 giving 120;
    // any other is written in milliseconds.
    EXPECT_EQ(BoundText(120000), "120 秒");
    EXPECT_EQ(BoundText(250), "250 毫秒");
}

TEST(ServiceTest, NamesOfServicesAndUnits)
{
    // Drops the last extension and appends "1", so "a.b.c" becomes "a.b1".
    EXPECT_EQ(ServiceNameOfFile("TRHService.exe"), "TRHService1");
    EXPECT_EQ(ServiceNameOfFile("svc"), "svc1");
    EXPECT_EQ(ServiceNameOfFile("a.b.c"), "a.b1");
    EXPECT_EQ(ServiceUnitName("svc1"), "svc1.service");
    EXPECT_EQ(ServiceUnitName("svc.service"), "svc.service");
    for (const char* good : {"a", "A-b_c.d1", "x-"}) EXPECT_TRUE(IsValidServiceName(good)) << good;
    // A leading '-' reads as an option, a leading '.' makes a hidden unit name.
    for (const char* bad : {"", "a b", "a;b", "a/b", "a@b", "ä", "a\\x2d", "-x", "--force1", ".1", "..1"})
        EXPECT_FALSE(IsValidServiceName(bad)) << bad;
    EXPECT_TRUE(IsValidServiceName(std::string(247, 's')));
    // 247 characters is the longest accepted name; with ".service" appended that makes 255.
    EXPECT_FALSE(IsValidServiceName(std::string(248, 's')));
}

TEST(SplitToListTest, FieldsBetweenDelimiters)
{
    const struct {
        const char* Text;
        Args Fields;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a#b#", {"a", "b", ""}},
        {"#", {"", ""}},
        {" a # b ", {" a ", " b "}},
        {"\"q\"#x", {"\"q\"", "x"}},
    };
    // The list starts with "stale" and is reused, so every call must clear it first. Empty text
    // gives no fields, a trailing delimiter gives an empty last field, and blanks and quotes are
    // kept.
    TStringList list;
    list.Add("stale");
    for (const auto& c : cases) {
        SplitToList(list, c.Text, '#');
        EXPECT_EQ(list.Items(), c.Fields) << c.Text;
    }
}

}  // namespace
