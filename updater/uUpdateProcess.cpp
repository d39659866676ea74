/*
 * Starts, waits for and ends programs, and drives systemctl on the updater's behalf. A single
 * shared runner spawns each program in a session of its own, polls every 20 ms for its exit, a
 * cancel or a passed bound, and ends the whole group with SIGTERM and then SIGKILL before reaping
 * it. The systemctl routines derive and check unit names, run "VERB -- UNIT" through any runner,
 * and turn every failure into a TServiceCall instead of raising. KillProcessByPath finds processes
 * by their executable path, and the text helpers word run results in the updater's messages.
 */
#include "updater/uUpdateProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"
#include "platform/Process.h"

namespace {

// How often a bounded wait looks at its bound and its cancel, and how long an ended program has
// between SIGTERM and SIGKILL.
constexpr int kPollMs = 20;
constexpr int kEndGraceMs = 2000;

// Declared here because the runner below uses it; it is defined after the class.
int64_t NowMs();

// code is a positive errno; SpawnProcess and WaitChild report a failure as its negation.
[[noreturn]] void RaiseExecError(int code)
{
    throw EOSError("Failed to execute program.  Error Code " + std::to_string(code) + ": " + GetSysErrorMessage(code),
                   code);
}

class TSystemProcessRunner : public IProcessRunner {
public:
    TRunResult RunWithin(const std::string& Program, const std::vector<std::string>& Args,
                         const TRunLimit& Limit) override
    {
        // A session of its own: what it started itself is ended with it.
        const int pid = platform::SpawnProcess(Program, Args, true);
        if (pid < 0) RaiseExecError(-pid);
        platform::TProcessHandle h = platform::TProcessHandle::Open(pid);
        TRunResult result;
        // Taken after the spawn, so the bound counts from the program's start.
        const int64_t start = NowMs();
        // Without a pidfd (an old kernel) the wait below has no bound.
        while (h.Valid() && !h.WaitExited(kPollMs)) {
            // Cancel is looked at before the timeout, so when both hold in the same round the run
            // reads Cancelled.
            if (Limit.Cancelled && Limit.Cancelled()) {
                result.End = TRunResult::TEnd::Cancelled;
                break;
            }
            if (Limit.TimeoutMs >= 0 && NowMs() - start >= Limit.TimeoutMs) {
                result.End = TRunResult::TEnd::TimedOut;
                break;
            }
        }
        // The spawn made pid the leader of its own group, so pid also names the group. SIGKILL is
        // sent after the grace wait even if the leader ended, which reaches any children still
        // left in the group.
        if (!result.Exited()) {
            DebugOutput("(act)" + Program + " is ended: " +
                        (result.End == TRunResult::TEnd::TimedOut
                             ? "it ran longer than " + std::to_string(Limit.TimeoutMs) + " ms"
                             : std::string("cancelled")));
            platform::SignalProcessGroup(pid, SIGTERM);
            h.WaitExited(kEndGraceMs);
            platform::SignalProcessGroup(pid, SIGKILL);
        }
        // Reaps pid in every case. For a timed-out or cancelled run its code is dropped and Code
        // stays 0.
        const int code = platform::WaitChild(pid);
        if (code < 0) RaiseExecError(-code);
        if (result.Exited()) result.Code = code;
        return result;
    }

    void StartDetached(const std::string& Program, const std::vector<std::string>& Args) override
    {
        const int pid = platform::SpawnProcess(Program, Args, true);
        if (pid < 0) RaiseExecError(-pid);
        // Reap it whenever it ends, so that no zombie stays behind while we still run.
        std::thread([pid] { platform::WaitChild(pid); }).detach();
    }
};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsOurTarget(const std::string& exe, const std::string& path)
{
    // A process whose file was replaced since it started shows its old path with " (deleted)".
    return !exe.empty() && (exe == path || exe == path + " (deleted)");
}

}  // namespace

// A function-local static, built once on first call and shared by every caller.
std::shared_ptr<IProcessRunner> SystemProcessRunner()
{
    static const std::shared_ptr<IProcessRunner> runner = std::make_shared<TSystemProcessRunner>();
    return runner;
}

// When neither candidate is executable, the fallback makes RunWithin's spawn fail and raise with
// the system's reason.
std::string SystemctlPath()
{
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "/usr/bin/systemctl";
}

// "foo" gives "foo.service", while "foo.service" stays as it is.
std::string ServiceUnitName(const std::string& ServiceName)
{
    static const std::string suffix = ".service";
    if (ServiceName.size() >= suffix.size() &&
        ServiceName.compare(ServiceName.size() - suffix.size(), suffix.size(), suffix) == 0)
        return ServiceName;
    return ServiceName + suffix;
}

// The length counts the appended suffix: a 247-character name becomes 255 and passes, while one of
// 248 fails.
bool IsValidServiceName(const std::string& ServiceName)
{
    // systemd takes unit names of up to 255 characters, ".service" included.
    if (ServiceName.empty() || ServiceUnitName(ServiceName).size() > 255) return false;
    // A leading '-' reads as an option to systemctl, a leading '.' makes a hidden name.
    if (ServiceName[0] == '-' || ServiceName[0] == '.') return false;
    for (char c : ServiceName) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// If ExtractFileExt gives ".exe" for "Tarnhold.exe", the result is "Tarnhold1"; a name without
// extension just gains "1".
std::string ServiceNameOfFile(const std::string& FileName)
{
    const std::string ext = ExtractFileExt(FileName);
    return FileName.substr(0, FileName.size() - ext.size()) + "1";
}

// Signals every match first, then waits on all of them against one shared deadline, so GraceMs
// bounds the whole wait rather than each process. Returns false when nothing was signalled.
bool KillProcessByPath(const std::string& Path, int GraceMs)
{
    std::vector<platform::TProcessHandle> victims;
    bool allSignalled = true;
    // Excluded, so the updater never ends itself when Path is its own file.
    const int self = static_cast<int>(::getpid());
    for (int pid : platform::ListProcessIds()) {
        if (pid == self || !IsOurTarget(platform::ProcessExePath(pid), Path)) continue;
        platform::TProcessHandle h = platform::TProcessHandle::Open(pid);
        // Looked at again through the handle: the id may have gone to another process meanwhile.
        if (!h.Valid() || !IsOurTarget(platform::ProcessExePath(pid), Path)) continue;
        // Signal gives 0 or an errno. ESRCH means the process already ended: that is no failure,
        // but it is not waited on either.
        if (const int err = h.Signal(SIGTERM)) {
            if (err != ESRCH) {
                DebugOutput("(err)KillProcessByPath: SIGTERM to " + std::to_string(pid) + ": " + SysErrorMessage(err));
                allSignalled = false;
            }
            continue;
        }
        victims.push_back(std::move(h));
    }
    if (victims.empty()) return false;

    const int64_t deadline = NowMs() + GraceMs;
    bool allEnded = allSignalled;
    for (platform::TProcessHandle& h : victims) {
        const int64_t left = deadline - NowMs();
        // The remaining time is clamped at 0, so handles reached after the deadline are only
        // checked once.
        if (h.WaitExited(static_cast<int>(left > 0 ? left : 0))) continue;
        DebugOutput("(act)KillProcessByPath: " + std::to_string(h.Pid()) + " did not end on SIGTERM, sending SIGKILL");
        const int err = h.Signal(SIGKILL);
        // A SIGKILLed process gets 5 s to end, whatever GraceMs is.
        if ((err != 0 && err != ESRCH) || !h.WaitExited(5000)) allEnded = false;
    }
    return allEnded;
}

std::string GetProcessFileName(int ProcessID)
{
    return platform::ProcessExePath(ProcessID);
}

std::string BoundText(int Ms)
{
    if (Ms % 1000 == 0) return std::to_string(Ms / 1000) + " 秒";
    return std::to_string(Ms) + " 毫秒";
}

std::string RunEndText(const TRunResult& Run, int TimeoutMs)
{
    switch (Run.End) {
    // A bound of 30000 gives "超過 30 秒仍未結束，已中止".
    case TRunResult::TEnd::TimedOut: return "超過 " + BoundText(TimeoutMs) + "仍未結束，已中止";
    case TRunResult::TEnd::Cancelled: return "已中止: 更新已取消";
    case TRunResult::TEnd::Exited: break;
    }
    return "結束代碼 " + std::to_string(Run.Code);
}

std::string TServiceCall::Reason() const
{
    // A non-empty Error means systemctl never ran; otherwise Run tells how it ended.
    return Error.empty() ? "systemctl " + RunEndText(Run, TimeoutMs) : Error;
}

TServiceCall RunSystemctl(IProcessRunner& Runner, const std::string& Verb, const std::string& ServiceName,
                          const TRunLimit& Limit)
{
    TServiceCall call;
    // Kept so that Reason can name the bound.
    call.TimeoutMs = Limit.TimeoutMs;
    try {
        // "--" ends systemctl's options, so the unit name is never read as one.
        call.Run = Runner.RunWithin(SystemctlPath(), {Verb, "--", ServiceUnitName(ServiceName)}, Limit);
    } catch (const EInOutError& e) {
        // The system's own text of why it could not be started.
        call.Error = "無法執行 systemctl: " + SysErrorMessage(e.ErrorCode);
    } catch (const std::exception& e) {
        // Any other standard exception keeps its own text, so the caller still gets a
        // TServiceCall.
        call.Error = std::string("無法執行 systemctl: ") + e.what();
    }
    // UnitNotLoaded is not Succeeded, so an unknown unit is logged here as well.
    if (!call.Succeeded())
        DebugOutput("(err)systemctl " + Verb + " " + ServiceUnitName(ServiceName) + ": " + call.Reason());
    return call;
}

TRunResult ExecAndWaitTrim(IProcessRunner& Runner, const std::string& Exe, const std::string& Params,
                           const TRunLimit& Limit)
{
    std::vector<std::string> args;
    // Params goes as one whole argument and is not split at blanks: "a b" is passed as the single
    // argument "a b".
    if (!Trim(Params).empty()) args.push_back(Trim(Params));
    return Runner.RunWithin(Trim(Exe), args, Limit);
}

std::string GetSysErrorMessage(int Code)
{
    return SysErrorMessage(Code);
}

void SplitToList(TStringList& List, const std::string& Text, char Delimiter)
{
    List.Clear();
    // Empty Text yields no field at all, not one empty field; "a,,b," yields "a", "", "b", "".
    if (Text.empty()) return;
    size_t start = 0;
    for (;;) {
        const size_t d = Text.find(Delimiter, start);
        if (d == std::string::npos) {
            List.Add(Text.substr(start));
            return;
        }
        List.Add(Text.substr(start, d - start));
        start = d + 1;
    }
}

void StartMainProgram(IProcessRunner& Runner, const std::string& Path)
{
    // A start failure is swallowed, so the updater goes on to its end regardless.
    try {
        Runner.StartDetached(Path, {});
    } catch (const Exception& e) {
        DebugOutput("(err)StartMainProgram " + Path + ": " + e.Message());
    }
}
