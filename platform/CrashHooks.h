#pragma once
// Hooks in front of the process's fatal signals and its terminate handler.

#include <cstdint>

namespace platform {

struct TFaultSignal {
    int Signal = 0;                  // SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT
    int Code = 0;                    // si_code
    uintptr_t Address = 0;           // si_addr: the faulting data address (the instruction for FPE/ILL)
    uintptr_t InstructionAddress = 0;  // program counter when the signal came, 0 when unknown
};

// Runs inside the signal handler: it may use async-signal-safe calls only.
using TFaultHook = void (*)(const TFaultSignal&);
// Runs inside the terminate handler, before the previous one.
using TTerminateHook = void (*)();

// Installs faultHook for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (on an alternate stack for the
// calling thread) and terminateHook in front of the current terminate handler. After a hook has
// run, the handling that was there before follows, so the process ends as it would have.
void InstallCrashHooks(TFaultHook faultHook, TTerminateHook terminateHook);
// Puts the previous handlers back (only where ours are still in place).
void RestoreCrashHooks();
bool CrashHooksInstalled();

}  // namespace platform
