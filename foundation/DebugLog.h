#pragma once
// The lowest layer of logging: the debugger output, the file "debug.log" and the crash reports.
//
// InitDebugLog (once, at program start) sets the log's place beside the executable and installs the
// crash hooks; DoneDebugLog (once, at program end) puts the previous handlers back, then closes the
// file. DebugOutput works without either: it then writes "debug.log" in the working directory.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace platform {
struct TVersionNote;
}

// File logging switch; off at start. When on, DebugOutput lines and crash reports also go to the file.
extern std::atomic<bool> g_DebugLogEnabled;

void InitDebugLog();
void DoneDebugLog();

// The path of the log: "debug.log" until InitDebugLog sets it to the program directory + "debug.log".
std::string GetDebugLogFileName();
void SetDebugLogFileName(const std::string& fileName);

// The caption of the program's main window; the header carries "Programm Name : " only when it is set.
void SetDebugLogMainWindowCaption(const std::string& caption);

// The debugger output: one line on stderr, but only when stderr is a terminal or
// TARNHOLD_DEBUG_OUTPUT=1 is set (a pipe or the journal of a desktop session or a unit gets
// nothing). Tests put their own sink here; an empty function goes back to stderr. The sink is
// called outside the log's lock, from any thread.
using TDebugOutputSink = std::function<void(const std::string&)>;
void SetDebugOutputSink(TDebugOutputSink sink);

// Whether a line of the debugger output goes anywhere at all: file logging is on, a sink is set,
// or stderr takes it (a terminal, or TARNHOLD_DEBUG_OUTPUT=1, and not /dev/null). Callers build
// a line only then. Where stderr goes is looked at again within a fraction of a second.
bool DebugOutputWanted();

// Appends Text to the file when file logging is on, then sends it to the debugger output (to stderr
// only when stderr takes it, see above). Never raises.
void DebugOutput(const std::string& Text);
// Appends one entry ("<date> <time> " + Text + CR LF, the header before the first entry after the
// file was opened) when file logging is on. Never raises.
void WriteDebugLog(const std::string& Text);
void CloseDebugLog();

std::string GetDebugLogHeader();
// 1234567 with "," gives "1,234,567"; the sign stays in front of the digits.
std::string FormatThousands(int64_t Value, const std::string& Separator);

// An operating-system exception, as built from a signal: the code is the signal number, the flags
// the signal's si_code, the address the instruction that met it; a fault on memory carries the
// faulting data address as its one parameter.
struct TExceptionRecord {
    static constexpr uint32_t MaxParameters = 15;
    uint32_t ExceptionCode = 0;
    uint32_t ExceptionFlags = 0;
    uintptr_t ExceptionAddress = 0;
    uint32_t NumberParameters = 0;
    uintptr_t ExceptionInformation[MaxParameters] = {};
    const TExceptionRecord* ExceptionRecord = nullptr;  // a nested record, or null
};
std::string FormatExceptionRecord(const TExceptionRecord& Record);

// "--- Modules ---", every file mapped into the process with its version lines, "--- Heap List ---".
std::string GetModuleListText();
// The first translation of a version block as language + code page in hex ("040404B0"), or "".
std::string GetVersionTranslation(const platform::TVersionNote& Block);
// The string SubKey ("FileVersion", ...) of the block's first translation, or "".
std::string GetVersionString(const platform::TVersionNote& Block, const std::string& SubKey);

// The crash hooks. InitDebugLog installs them: DebugErrorProc for SIGABRT (run-time errors),
// DebugExceptClsProc for SIGSEGV, SIGBUS, SIGFPE and SIGILL, DebugExceptProc as the terminate
// handler (unhandled exceptions). Each writes its report when file logging is on; the previous
// handling follows in the installed handler. The first two are async-signal-safe.
void DebugErrorProc(int ErrorCode, uintptr_t ErrorAddr);
void DebugExceptClsProc(const TExceptionRecord& Record);
void DebugExceptProc(const std::exception_ptr& ExceptObject, uintptr_t ExceptAddr);
