#pragma once
// The process and service routines of the updater. Nothing here runs through a shell: programs
// are started by absolute path with an argument list.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Classes.h"

// What ends the wait for a program before it ends by itself.
struct TRunLimit {
    int TimeoutMs = -1;               // -1: no bound
    std::function<bool()> Cancelled;  // looked at while waiting (any thread)
};

struct TRunResult {
    enum class TEnd { Exited, TimedOut, Cancelled };
    TEnd End = TEnd::Exited;
    int Code = 0;  // Exited: the exit code, or 128 + the signal that ended it
    bool Exited() const { return End == TEnd::Exited; }
};

// Starts programs. Tests put a recorder here, so no real service is touched.
class IProcessRunner {
public:
    virtual ~IProcessRunner() = default;
    // Runs Program (an absolute path) with Args and waits until it ends, at most within Limit: a
    // program still running when the bound passes or Cancelled turns true is ended (SIGTERM,
    // then SIGKILL) and reaped. Raises EOSError when it cannot be started.
    virtual TRunResult RunWithin(const std::string& Program, const std::vector<std::string>& Args,
                                 const TRunLimit& Limit) = 0;
    // Starts Program in a session of its own without waiting. Raises EOSError when it cannot be
    // started.
    virtual void StartDetached(const std::string& Program, const std::vector<std::string>& Args) = 0;
};

// The real one: posix_spawn, the updater's environment and working directory.
std::shared_ptr<IProcessRunner> SystemProcessRunner();

// The absolute path of systemctl on this system ("/usr/bin/systemctl" when none is found).
std::string SystemctlPath();

// The unit of a service: ServiceName with ".service" appended unless it already ends with it.
std::string ServiceUnitName(const std::string& ServiceName);
// Whether ServiceName (before ".service" is appended) is a name systemd accepts for a unit and
// the entry checks allow: not empty, only ASCII letters, digits, '_', '-' and '.', not beginning
// with '-' or '.', short enough.
bool IsValidServiceName(const std::string& ServiceName);
// The service of a program file: the name without its extension, followed by "1".
std::string ServiceNameOfFile(const std::string& FileName);

// Ends every process whose executable is Path (exactly; also one whose file was replaced or
// deleted since it started): SIGTERM, then SIGKILL for those still running after GraceMs.
// True when at least one process matched and every one that matched has ended.
bool KillProcessByPath(const std::string& Path, int GraceMs = 3000);
// The executable of a process, "" when it cannot be read.
std::string GetProcessFileName(int ProcessID);

// systemctl's exit code for a unit it does not know ("Unit ... not loaded.").
constexpr int SystemctlUnitNotLoaded = 5;

// One "systemctl VERB -- UNIT" run.
struct TServiceCall {
    TRunResult Run;
    int TimeoutMs = -1;  // the bound it ran within
    std::string Error;   // why systemctl could not be started, "無法執行 systemctl: ..." ("" when it ran)
    bool Succeeded() const { return Error.empty() && Run.Exited() && Run.Code == 0; }
    bool UnitNotLoaded() const { return Error.empty() && Run.Exited() && Run.Code == SystemctlUnitNotLoaded; }
    // Why it did not succeed, as the window shows it: "systemctl " + RunEndText, or Error.
    std::string Reason() const;
};
// "systemctl VERB -- UNIT" through Runner within Limit; never raises.
TServiceCall RunSystemctl(IProcessRunner& Runner, const std::string& Verb, const std::string& ServiceName,
                          const TRunLimit& Limit);

// Runs Exe, trimmed of blanks and control characters around it, with Params trimmed as its one
// argument (none when that is empty), within Limit. Raises EOSError
// "Failed to execute program.  Error Code %d: %s" when it cannot be started.
TRunResult ExecAndWaitTrim(IProcessRunner& Runner, const std::string& Exe, const std::string& Params,
                           const TRunLimit& Limit);
// A bound as the updater's messages show it: "30 秒", or "250 毫秒" for a part of a second.
std::string BoundText(int Ms);
// How a run within a bound of TimeoutMs ended, as the updater's messages word it: "結束代碼 N",
// "超過 30 秒仍未結束，已中止" or "已中止: 更新已取消".
std::string RunEndText(const TRunResult& Run, int TimeoutMs);

std::string GetSysErrorMessage(int Code);
// List := the fields of Text between Delimiter characters (blanks stay in the fields); a
// delimiter at the end adds an empty last field; an empty Text gives an empty list.
void SplitToList(TStringList& List, const std::string& Text, char Delimiter);

// Starts the main program again after an update, detached; a failure goes to the debug log only.
void StartMainProgram(IProcessRunner& Runner, const std::string& Path);
