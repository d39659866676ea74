#pragma once
// The process and service routines of the updater. Nothing here runs through a shell: programs
// are started by absolute path with an argument list.

#include <memory>
#include <string>
#include <vector>

#include "foundation/Classes.h"

// Starts programs. Tests put a recorder here, so no real service is touched.
class IProcessRunner {
public:
    virtual ~IProcessRunner() = default;
    // Runs Program (an absolute path) with Args and waits until it ends: its exit code, or
    // 128 + the signal that ended it. Raises EOSError when it cannot be started.
    virtual int RunAndWait(const std::string& Program, const std::vector<std::string>& Args) = 0;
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
// the entry checks allow: not empty, only ASCII letters, digits, '_', '-' and '.', short enough.
bool IsValidServiceName(const std::string& ServiceName);
// The service of a program file: the name without its extension, followed by "1".
std::string ServiceNameOfFile(const std::string& FileName);

// Ends every process whose executable is Path (exactly; also one whose file was replaced or
// deleted since it started): SIGTERM, then SIGKILL for those still running after GraceMs.
// True when at least one process matched and every one that matched has ended.
bool KillProcessByPath(const std::string& Path, int GraceMs = 3000);
// The executable of a process, "" when it cannot be read.
std::string GetProcessFileName(int ProcessID);

// "systemctl stop -- UNIT" through Runner; true when it reported success (the unit is stopped).
// MachineName must be "" (the local computer); another machine gives false.
bool StopService(IProcessRunner& Runner, const std::string& MachineName, const std::string& ServiceName);
// "systemctl start -- UNIT" through Runner: systemctl's exit code.
int StartService(IProcessRunner& Runner, const std::string& ServiceName);

// Runs Exe with Params as its one argument (none when Params is empty) and waits; ExitCode (when
// given) receives its exit code. Raises EOSError "Failed to execute program.  Error Code %d: %s"
// when it cannot be started; true otherwise.
bool ExecAndWait(IProcessRunner& Runner, const std::string& Exe, const std::string& Params, int* ExitCode = nullptr);
// The same after trimming blanks and control characters around Exe and Params.
bool ExecAndWaitTrim(IProcessRunner& Runner, const std::string& Exe, const std::string& Params, int* ExitCode = nullptr);

std::string GetSysErrorMessage(int Code);
// List := the fields of Text between Delimiter characters (blanks stay in the fields); a
// delimiter at the end adds an empty last field; an empty Text gives an empty list.
void SplitToList(TStringList& List, const std::string& Text, char Delimiter);

// Starts the main program again after an update, detached; a failure goes to the debug log only.
void StartMainProgram(IProcessRunner& Runner, const std::string& Path);
