#pragma once
// Helpers shared by the tests: temporary trees, files, modes, the umask, the environment and
// bounded waits.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A temporary directory, removed with everything in it (links are removed, never followed).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return FPath; }
    // Path() + "/" + rel
    std::string operator/(const std::string& rel) const { return FPath + "/" + rel; }

private:
    std::string FPath;
};

// While it lives, XDG_RUNTIME_DIR (when unset) names a private folder of its own: Qt would make
// "runtime-<user>" in the temporary directory and leave it there.
class XdgRuntimeDir {
public:
    XdgRuntimeDir();

private:
    TempDir FDir;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat, so a dangling link exists
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
// std::rename that fails the test when it fails.
void Rename(const std::string& from, const std::string& to);
// How many descriptors this process has open.
int OpenDescriptors();

// The permission, set-id and sticky bits of path itself (a link is not followed). A path that
// cannot be read fails the test and gives ~0, which equals no mode.
mode_t ModeOf(const std::string& path);

// While it lives, the process's umask is mask; the one before comes back at its end, also when an
// assertion ends the test early.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask);
    ~UmaskGuard();
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t FBefore;
};

// A folder whose entries cannot change while it lives: immutable as root, read-only otherwise.
// Its files stay writable in place.
class FrozenDir {
public:
    explicit FrozenDir(std::string path);
    ~FrozenDir() { Set(false); }
    FrozenDir(const FrozenDir&) = delete;
    FrozenDir& operator=(const FrozenDir&) = delete;
    void Set(bool frozen);

private:
    std::string FPath;
};

// Environment variables set or unset through it get the values they had before back at its end,
// or at Restore.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() { Restore(); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);
    void Restore();

private:
    void Keep(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;  // unset: nullopt
};

// Polls cond every few milliseconds, serving the main-thread queue, until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

// Bytes of the settings-file layout, written here so that expected files never come from the
// code under test: a signed 32-bit little-endian integer, and a length-prefixed string.
std::string I32(int32_t v);
// An unsigned 32-bit little-endian integer: the lengths of the pipes' frames.
std::string U32(uint32_t v);
std::string LStr(const std::string& s);

// Whether the tests run as root (permission tests skip then).
bool IsRoot();

// The user and group "nobody" (65534), for what another user may do.
constexpr unsigned cNobody = 65534;
// Runs Fn in a child process that has given up root for User and Group (no other groups): its
// result (0 to 255), or -1 when the child could not become that user or did not end normally.
// Only for tests that run as root.
int RunAsUser(unsigned User, unsigned Group, const std::function<int()>& Fn);
// Runs Fn in a child process that Fn ends with raise(SIGKILL) where a program is to be killed
// half-way; true when the child ended so.
bool RunKilled(const std::function<void()>& Fn);
// Which of Paths the user nobody can open for reading (a file, or a folder to list).
std::vector<bool> ReadableByNobody(const std::vector<std::string>& Paths);
// The first folder above path that other users may not pass (a temporary directory under /root),
// or "" when a test acting as another user can reach path.
std::string FolderClosedToOthers(const std::string& path);

}  // namespace testsupport
