#pragma once
// What the benchmarks share around the engine: the clock, a run's own folder, whole-file reads and
// writes, a program run and timed (cp -a as the yardstick), and a tree compared with its backup.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point From, Clock::time_point To)
{
    return std::chrono::duration<double>(To - From).count();
}

inline double SecondsSince(Clock::time_point Start)
{
    return Seconds(Start, Clock::now());
}

// A run's own new folder, made from Template (ending in "XXXXXX") and removed with everything in
// it when the run ends; Path() is empty when it could not be made.
class TRunDir {
public:
    explicit TRunDir(std::string Template) : FPath(std::move(Template))
    {
        if (!::mkdtemp(FPath.data())) FPath.clear();
    }
    ~TRunDir()
    {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TRunDir(const TRunDir&) = delete;
    TRunDir& operator=(const TRunDir&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

inline void WriteWhole(const std::string& Path, const std::string& Content)
{
    std::ofstream f(Path, std::ios::binary | std::ios::trunc);
    f << Content;
}

inline std::string ReadWhole(const std::string& Path)
{
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One write over the old bytes, as a defacement of the same length: one notification a file.
inline bool Overwrite(const std::string& Path, std::string_view Content)
{
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, Content.data(), Content.size()) == static_cast<ssize_t>(Content.size());
    ::close(fd);
    return ok;
}

// Runs the program (looked up on PATH) to its end: its time in seconds, -1 when it could not be
// started or did not exit with 0.
inline double TimeProgram(const std::vector<std::string>& Args)
{
    std::vector<char*> argv;
    for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = SecondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Same entries, same kinds, same modes, same bytes; the names that differ in Diff (" +name" only
// in A, " -name" only in B, " ~name" in both but not alike).
inline bool SameTree(const std::string& A, const std::string& B, std::string& Diff)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> left, right;
    for (auto it = fs::recursive_directory_iterator(A, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        left.push_back(fs::relative(it->path(), A).string());
    for (auto it = fs::recursive_directory_iterator(B, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        right.push_back(fs::relative(it->path(), B).string());
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    Diff.clear();
    for (const auto& n : left)
        if (!std::binary_search(right.begin(), right.end(), n)) Diff += " +" + n;
    for (const auto& n : right)
        if (!std::binary_search(left.begin(), left.end(), n)) Diff += " -" + n;
    for (const auto& n : left) {
        if (!std::binary_search(right.begin(), right.end(), n)) continue;
        const auto st = fs::symlink_status(fs::path(A) / n), ot = fs::symlink_status(fs::path(B) / n);
        if (st.type() != ot.type() || (!fs::is_symlink(st) && st.permissions() != ot.permissions()) ||
            (fs::is_regular_file(st) && ReadWhole((fs::path(A) / n).string()) != ReadWhole((fs::path(B) / n).string())))
            Diff += " ~" + n;
    }
    return Diff.empty();
}

}  // namespace bench
