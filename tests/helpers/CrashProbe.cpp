// A small program that the debug-log tests run as a child: it switches file logging on, writes
// one line and then ends in the way its first argument names; "off-" in front leaves logging off,
// "bare-" leaves out the first line; "segv2" faults on two threads at once.
//   CrashProbe [off-|bare-]<segv|segv2|abort|throw|exit> <log file>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"

namespace {

// Left to the hardware even in sanitizer builds, so the fault really arrives as SIGSEGV.
__attribute__((no_sanitize_undefined, noinline)) void StoreThroughNull()
{
    volatile int* volatile target = nullptr;
    *target = 42;
}

// Two threads meet, then both store through null.
void FaultOnTwoThreads()
{
    std::atomic<int> ready{0};
    auto fault = [&] {
        ++ready;
        while (ready.load() < 2) {
        }
        StoreThroughNull();
    };
    std::thread a(fault), b(fault);
    a.join();
    b.join();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    std::string mode = argv[1];
    const bool logging = mode.rfind("off-", 0) != 0;
    if (!logging) mode = mode.substr(4);
    const bool firstLine = mode.rfind("bare-", 0) != 0;
    if (!firstLine) mode = mode.substr(5);
    InitDebugLog();
    SetDebugLogFileName(argv[2]);
    SetDebugOutputSink([](const std::string&) {});
    g_DebugLogEnabled = logging;
    if (firstLine) DebugOutput("probe started");
    if (mode == "segv") {
        StoreThroughNull();
    } else if (mode == "segv2") {
        FaultOnTwoThreads();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "throw") {
        throw EInOutError("probe failure", 5);
    }
    DoneDebugLog();
    return 0;
}
