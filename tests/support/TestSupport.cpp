/*
 * Provides file, process and environment helpers for the tests. TempDir, UmaskGuard and EnvGuard
 * undo their change when destroyed; RemoveTree deletes trees that tests made unreadable or
 * read-only. The fork-based helpers run a function in a child as another user or expecting SIGKILL
 * and report only its exit status. WaitUntil polls a condition while serving the main thread's
 * queue when called on it.
 */
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/MainThread.h"

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the X's in place and makes the folder with
    // mode 0700.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnhold-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TempDir::~TempDir()
{
    RemoveTree(FPath);
}

XdgRuntimeDir::XdgRuntimeDir()
{
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    // Set only when missing or empty, and never restored.
    if (!set || !*set) ::setenv("XDG_RUNTIME_DIR", FDir.Path().c_str(), 1);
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
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates each prefix ending before a slash, then the whole path: "/a/b" tries "/a" and "/a/b",
// skipping the empty prefix. EEXIST is not an error, so existing parts are passed over.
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

namespace {

// Empties the directory open as dirfd and closes it. Names are taken relative to their folder,
// so a tree deeper than PATH_MAX goes too; links are removed, never followed.
void RemoveInside(int dirfd)
{
    // fdopendir takes over dirfd, and closedir later closes it; only on failure is it closed by
    // hand.
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return;
    }
    // The names are gathered before anything is removed, so removals cannot disturb readdir.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dirfd, name.c_str(), 0);
            continue;
        }
        // A folder a test made unreadable or read-only is opened up first.
        ::fchmodat(dirfd, name.c_str(), st.st_mode | S_IRWXU, 0);
        // O_NOFOLLOW makes the open fail if the name was swapped for a symbolic link meanwhile, so
        // nothing outside the tree is emptied.
        const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) RemoveInside(sub);
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(d);
}

}  // namespace

void RemoveTree(const std::string& path)
{
    // Refuses the empty path and "/"; a non-folder is simply unlinked.
    if (path.empty() || path == "/") return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    ::chmod(path.c_str(), st.st_mode | S_IRWXU);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) RemoveInside(fd);
    ::rmdir(path.c_str());
}

void Rename(const std::string& from, const std::string& to)
{
    // ASSERT_EQ only returns from Rename on failure, so the calling test keeps running after the
    // fatal failure is recorded.
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << std::strerror(errno);
}

int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    // Counts the entries of /proc/self/fd not starting with a dot, less the descriptor opendir
    // holds.
    return n - 1;  // the listing's own
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot read the mode of " << path << ": " << std::strerror(errno);
        return static_cast<mode_t>(~0u);
    }
    // Permission bits including setuid, setgid and sticky; all ones when lstat fails, after
    // recording a test failure.
    return st.st_mode & 07777;
}

// umask returns the previous mask, which the destructor puts back.
UmaskGuard::UmaskGuard(mode_t mask) : FBefore(::umask(mask)) {}

UmaskGuard::~UmaskGuard()
{
    ::umask(FBefore);
}

FrozenDir::FrozenDir(std::string path) : FPath(std::move(path))
{
    Set(true);
}

void FrozenDir::Set(bool frozen)
{
    // Permission bits hold off a normal user but not root, so as root the immutable attribute is
    // toggled instead, which needs a file system that supports it.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(FPath.c_str(), frozen ? 0555 : 0755), 0) << FPath;
        return;
    }
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << FPath;
    int flags = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << FPath;
    flags = frozen ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << FPath;
    ::close(fd);
}

void EnvGuard::Restore()
{
    for (const auto& [name, value] : FSaved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    FSaved.clear();
}

void EnvGuard::Keep(const std::string& name)
{
    // Only the first value is saved, so Restore returns the value from before the first change;
    // nullopt stands for unset.
    for (const auto& saved : FSaved)
        if (saved.first == name) return;
    const char* value = std::getenv(name.c_str());
    FSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void EnvGuard::Set(const std::string& name, const std::string& value)
{
    Keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::Unset(const std::string& name)
{
    Keep(name);
    ::unsetenv(name.c_str());
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // On the main thread, queued synchronized calls run before each check, and serving
        // replaces the sleep, so conditions that need the main thread can come true. The condition
        // is checked before the deadline, so a zero timeout still checks once.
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
    return U32(static_cast<uint32_t>(v));
}

std::string U32(uint32_t v)
{
    // Little-endian: 0x01020304 gives the bytes 04 03 02 01.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string LStr(const std::string& s)
{
    // A four-byte little-endian length, then the bytes: "ab" gives 02 00 00 00 followed by a and
    // b.
    return I32(static_cast<int32_t>(s.size())) + s;
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

int RunAsUser(unsigned User, unsigned Group, const std::function<int()>& Fn)
{
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Supplementary groups and the group go before the user, since after setuid the others
        // could no longer be changed. Exit code 255 marks a failed switch, so an Fn returning 255
        // also gives -1.
        if (::setgroups(0, nullptr) != 0 || ::setgid(Group) != 0 || ::setuid(User) != 0) ::_exit(255);
        ::_exit(Fn() & 0xff);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

bool RunKilled(const std::function<void()>& Fn)
{
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        Fn();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    // True only for a child ended by SIGKILL; an Fn that returns leads to exit 0 and false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<bool> ReadableByNobody(const std::vector<std::string>& Paths)
{
    // One bit a path, in the child's exit code.
    if (Paths.size() > 7) throw std::invalid_argument("at most 7 paths");
    const int bits = RunAsUser(cNobody, cNobody, [&Paths] {
        int readable = 0;
        for (size_t i = 0; i < Paths.size(); ++i) {
            // Opening for reading is what the permissions decide (for a folder: listing its names).
            const int fd = ::open(Paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            ::close(fd);
            readable |= 1 << i;
        }
        return readable;
    });
    if (bits < 0) throw std::runtime_error("cannot run as nobody");
    std::vector<bool> out;
    for (size_t i = 0; i < Paths.size(); ++i) out.push_back((bits >> i) & 1);
    return out;
}

// Walks up the ancestors of path and returns the first that cannot be stat'ed or lacks execute for
// others. For "/a/b/c" it checks "/a/b", "/a" and "/", keeping "/" when the slash is first. The
// result is "" when all pass or the path has no slash.
std::string FolderClosedToOthers(const std::string& path)
{
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) return "";
        dir.erase(slash == 0 ? 1 : slash);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return dir;
        if (dir == "/") return "";
    }
}

}  // namespace testsupport
