#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/MainThread.h"

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnhold-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TempDir::~TempDir()
{
    RemoveTree(FPath);
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + cur + ": " + std::strerror(errno));
        i = j + 1;
    }
}

void RemoveTree(const std::string& path)
{
    if (path.empty() || path == "/") return;
    ::nftw(
        path.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) -> int {
            if (type == FTW_DP) {
                ::rmdir(p);
            } else {
                if (type == FTW_D || type == FTW_DNR) ::chmod(p, st->st_mode | S_IRWXU);
                ::unlink(p);
            }
            return 0;
        },
        32, FTW_DEPTH | FTW_PHYS);
    ::rmdir(path.c_str());
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (MainThread::IsMainThread()) MainThread::CheckSynchronize();
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (MainThread::IsMainThread())
            MainThread::ServeUntil([] { return false; }, 5);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string I32(int32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

std::string LStr(const std::string& s)
{
    return I32(static_cast<int32_t>(s.size())) + s;
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace testsupport
