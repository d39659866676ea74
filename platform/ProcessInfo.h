#pragma once
// What the process knows of itself and its system: kernel, memory, executable, mapped files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// uname(2): "<sysname> <release> (<version>)", e.g. "Linux 6.1.0-18-amd64 (#1 SMP Debian ...)".
std::string SystemVersionText();
// sysinfo(2): total usable main memory in bytes (0 when unknown).
uint64_t TotalPhysicalMemory();
// The full path of the running executable ("" when unknown).
std::string ExecutablePath();
// The folder of the running executable, with a trailing '/' ("" when unknown).
std::string ExecutableDir();

// One file mapped into the process: lowest start and highest end over all its mappings.
struct TMappedModule {
    uintptr_t Start = 0;
    uintptr_t End = 0;
    const char* Path = nullptr;  // inside the caller's arena, NUL-ended
};

// Reads /proc/self/maps into out (at most max modules, in the order of their lowest address) with
// the paths copied into arena. Returns the number of modules, or -1 when the map cannot be read.
// Async-signal-safe: no allocation, no locks.
int ReadMappedModules(TMappedModule* out, size_t max, char* arena, size_t arenaSize);

struct TModuleInfo {
    uintptr_t Start = 0;
    uintptr_t End = 0;
    std::string Path;
};
// The same for ordinary code; empty when the map cannot be read.
std::vector<TModuleInfo> MappedModules();

}  // namespace platform
