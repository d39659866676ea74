/*
 * Answers questions about the running process and its system through uname, sysinfo and
 * /proc/self. ReadMappedModules parses /proc/self/maps into caller-owned arrays using only fixed
 * stack buffers, with TakeLine handling one line and merging all mappings of a path into one
 * entry; MappedModules wraps it with fixed-size vectors and copies the result into strings.
 */
#include "platform/ProcessInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

std::string SystemVersionText()
{
    struct utsname u {};
    if (::uname(&u) != 0) return std::string();
    return std::string(u.sysname) + " " + u.release + " (" + u.version + ")";
}

uint64_t TotalPhysicalMemory()
{
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 0;
    // totalram counts units of mem_unit bytes, with 0 taken as bytes: totalram 2097152 with
    // mem_unit 4096 gives 8 GiB.
    return static_cast<uint64_t>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
}

std::string ExecutablePath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir()
{
    std::string path = ExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // The slash is kept: "/usr/bin/tool" gives "/usr/bin/".
    return path.substr(0, slash + 1);
}

namespace {

bool ParseHex(const char*& p, const char* end, uintptr_t& value)
{
    const char* start = p;
    value = 0;
    while (p < end) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        value = (value << 4) | digit;
        ++p;
    }
    return p != start;
}

// One line of the map: "start-end perms offset dev inode   path".
void TakeLine(const char* line, const char* end, TMappedModule* out, size_t max, int& count, char* arena,
              size_t arenaSize, size_t& arenaUsed)
{
    const char* p = line;
    uintptr_t start = 0;
    uintptr_t stop = 0;
    if (!ParseHex(p, end, start) || p >= end || *p != '-') return;
    ++p;
    if (!ParseHex(p, end, stop)) return;
    // Skip permissions, offset, device and inode; the path is the rest of the line.
    for (int field = 0; field < 4; ++field) {
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
    }
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p != '/') return;  // anonymous, [heap], [stack], [vdso] ...
    // The path runs to the end of the line, blanks within it included.
    const size_t len = static_cast<size_t>(end - p);
    // A path seen before widens its entry to cover this mapping, e.g. 7000-7100 then 7100-7300
    // gives 7000-7300; the search is linear in the entries so far.
    for (int i = 0; i < count; ++i) {
        if (std::strlen(out[i].Path) == len && std::memcmp(out[i].Path, p, len) == 0) {
            if (start < out[i].Start) out[i].Start = start;
            if (stop > out[i].End) out[i].End = stop;
            return;
        }
    }
    // A full table or arena drops the new path without notice, and the returned count covers only
    // what fitted; the +1 is for the NUL.
    if (static_cast<size_t>(count) >= max || arenaUsed + len + 1 > arenaSize) return;
    char* dst = arena + arenaUsed;
    std::memcpy(dst, p, len);
    dst[len] = '\0';
    arenaUsed += len + 1;
    out[count].Start = start;
    out[count].End = stop;
    out[count].Path = dst;
    ++count;
}

}  // namespace

int ReadMappedModules(TMappedModule* out, size_t max, char* arena, size_t arenaSize)
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    size_t arenaUsed = 0;
    char buf[8192];
    size_t have = 0;
    bool overlong = false;  // skipping the rest of a line longer than buf
    for (;;) {
        const ssize_t r = ::read(fd, buf + have, sizeof buf - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        size_t pos = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', have - pos));
            if (!nl) break;
            // A line whose start was thrown away with a full buffer is skipped up to its newline.
            if (!overlong) TakeLine(buf + pos, nl, out, max, count, arena, arenaSize, arenaUsed);
            overlong = false;
            pos = static_cast<size_t>(nl - buf) + 1;
        }
        // A full buffer with no newline holds only part of a line longer than 8192 bytes; that
        // part is dropped and the rest of the line is skipped until its newline.
        if (pos == 0 && have == sizeof buf) {
            overlong = true;
            have = 0;
            continue;
        }
        // The unfinished tail moves to the front so that the next read completes it.
        std::memmove(buf, buf + pos, have - pos);
        have -= pos;
    }
    // A last line without a newline is still taken.
    if (have > 0 && !overlong) TakeLine(buf, buf + have, out, max, count, arena, arenaSize, arenaUsed);
    ::close(fd);
    return count;
}

std::vector<TModuleInfo> MappedModules()
{
    // At most 4096 modules and 1 MiB of paths are kept; a -1 from the reader leaves the result
    // empty.
    std::vector<TMappedModule> raw(4096);
    std::vector<char> arena(1 << 20);
    const int n = ReadMappedModules(raw.data(), raw.size(), arena.data(), arena.size());
    std::vector<TModuleInfo> result;
    for (int i = 0; i < n; ++i) result.push_back({raw[static_cast<size_t>(i)].Start, raw[static_cast<size_t>(i)].End, raw[static_cast<size_t>(i)].Path});
    return result;
}

}  // namespace platform
