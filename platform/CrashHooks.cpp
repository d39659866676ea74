/*
 * Puts a hook in front of the fatal signals and the terminate handler, then passes control on to
 * whatever handling was there before. InstallCrashHooks stores the two hooks in atomics and sets
 * up an alternate stack for the calling thread. It then installs OnSignal for each signal in
 * kSignals, saving the prior actions in g_Previous by the same index, and chains OnTerminate ahead
 * of the old terminate handler. RestoreCrashHooks undoes each piece only where it is still ours.
 * Installing again first restores, so g_Previous never records OnSignal as its own predecessor.
 */
#include "platform/CrashHooks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <ucontext.h>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::atomic<TFaultHook> g_FaultHook{nullptr};
std::atomic<TTerminateHook> g_TerminateHook{nullptr};
// One saved action per entry of kSignals, at the same index; filled by InstallCrashHooks and used
// by OnSignal and RestoreCrashHooks.
struct sigaction g_Previous[kSignalCount];
std::terminate_handler g_PreviousTerminate = nullptr;
stack_t g_PreviousAltStack {};
bool g_Installed = false;

// A stack overflow leaves no stack for the handler: it runs on this one.
alignas(16) char g_AltStack[1 << 16];

// Reads the interrupted program counter out of the ucontext register set for the architecture; 0
// with no context or on an architecture not listed.
uintptr_t ProgramCounter(void* context)
{
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

int IndexOf(int sig)
{
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

void OnSignal(int sig, siginfo_t* info, void* context)
{
    // The hook may change errno; it is put back before chaining so the previous handler sees the
    // value from the moment of the signal.
    const int savedErrno = errno;
    const int index = IndexOf(sig);
    if (TFaultHook hook = g_FaultHook.load()) {
        TFaultSignal fault;
        fault.Signal = sig;
        fault.Code = info ? info->si_code : 0;
        fault.Address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        fault.InstructionAddress = ProgramCounter(context);
        hook(fault);
    }
    // A signal outside kSignals has no saved action to pass on to.
    if (index < 0) return;
    // The process is going down: the previous handling takes over for good, so a handler that
    // returns onto the same fault does not bring us back here.
    const struct sigaction previous = g_Previous[index];
    ::sigaction(sig, &previous, nullptr);
    errno = savedErrno;
    if (previous.sa_flags & SA_SIGINFO) {
        // A previous SA_SIGINFO handler gets the same info and context this handler received.
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // Pending until we return; a fault would also recur on return, a signal sent by kill not.
        ::raise(sig);
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler) {
        previous.sa_handler(sig);
    }
}

// Runs the hook, then the earlier terminate handler; abort follows in case that handler returns or
// none was set.
void OnTerminate()
{
    if (TTerminateHook hook = g_TerminateHook.load()) hook();
    if (g_PreviousTerminate) g_PreviousTerminate();
    std::abort();
}

}  // namespace

void InstallCrashHooks(TFaultHook faultHook, TTerminateHook terminateHook)
{
    // Without this, a second install would save OnSignal as the previous action, and chaining
    // would call it again instead of the real previous handler.
    if (g_Installed) RestoreCrashHooks();
    g_FaultHook.store(faultHook);
    g_TerminateHook.store(terminateHook);

    stack_t ss {};
    ss.ss_sp = g_AltStack;
    ss.ss_size = sizeof g_AltStack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, &g_PreviousAltStack);

    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = OnSignal;
        sigemptyset(&sa.sa_mask);
        // SA_ONSTACK makes the handler use g_AltStack, which only the thread that called
        // InstallCrashHooks has.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(kSignals[i], &sa, &g_Previous[i]);
    }
    g_PreviousTerminate = std::set_terminate(OnTerminate);
    g_Installed = true;
}

void RestoreCrashHooks()
{
    if (!g_Installed) return;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        ::sigaction(kSignals[i], nullptr, &current);
        // A handler installed by someone after us is left in place rather than overwritten with
        // the old action.
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSignal)
            ::sigaction(kSignals[i], &g_Previous[i], nullptr);
    }
    if (std::get_terminate() == OnTerminate) std::set_terminate(g_PreviousTerminate);
    stack_t current {};
    // The alternate stack is replaced only while it is still ours and not being run on;
    // sigaltstack refuses a change while the thread is on it.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_AltStack && !(current.ss_flags & SS_ONSTACK)) {
        stack_t previous = g_PreviousAltStack;
        // A disabled previous stack is put back as a bare SS_DISABLE with no pointer or size.
        if (previous.ss_flags & SS_DISABLE) {
            previous = {};
            previous.ss_flags = SS_DISABLE;
        }
        ::sigaltstack(&previous, nullptr);
    }
    g_FaultHook.store(nullptr);
    g_TerminateHook.store(nullptr);
    g_Installed = false;
}

bool CrashHooksInstalled()
{
    return g_Installed;
}

}  // namespace platform
