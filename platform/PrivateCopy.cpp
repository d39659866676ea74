#include "platform/PrivateCopy.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd()
    {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Reset(int fd)
    {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

int SplitRel(const std::string& rel, std::vector<std::string>& comps)
{
    comps.clear();
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string c = rel.substr(i, j - i);
        if (c == "..") return ErrOutsideRoot;
        if (!c.empty() && c != ".") comps.push_back(std::move(c));
        i = j + 1;
    }
    return 0;
}

// mkdir's mode passes the umask; the folder is set to exactly 0700 before anything goes in.
int MakePrivateDirAt(int parentFd, const char* name)
{
    if (::mkdirat(parentFd, name, kDirMode) != 0) return errno;
    TFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) return errno;
    return ::fchmod(fd.Get(), kDirMode) == 0 ? 0 : errno;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int MakePrivateDirs(const TBeneathPath& path)
{
    if (path.Root.empty()) return EINVAL;
    for (size_t i = 1; i <= path.Root.size(); ++i) {
        if (i == path.Root.size() || path.Root[i] == '/') {
            const std::string prefix = path.Root.substr(0, i);
            struct stat st {};
            if (::stat(prefix.c_str(), &st) == 0) continue;
            if (errno != ENOENT) return errno;
            if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
            ::chmod(prefix.c_str(), kDirMode);
        }
    }
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return err;
    TFd cur(::open(path.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.Get() < 0) return errno;
    for (const std::string& c : comps) {
        int fd = ::openat(cur.Get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            const int err = MakePrivateDirAt(cur.Get(), c.c_str());
            if (err && err != EEXIST) return err;
            fd = ::openat(cur.Get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return errno;
        cur.Reset(fd);
    }
    return 0;
}

TCopyResult CopyFilePrivate(const TBeneathPath& source, const TBeneathPath& dest)
{
    TCopyResult res;
    TFd src(OpenRegularForRead(source));
    if (src.Get() < 0) {
        res.Stage = TCopyResult::csOpenSource;
        res.Error = -src.Get();
        return res;
    }
    auto fail = [&res](TCopyResult::TStage stage, int error) {
        res.Stage = stage;
        res.Error = error;
        return res;
    };

    std::string rel = dest.Rel;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const TBeneathPath parentPath{dest.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash)};
    if (leaf.empty() || leaf == "." || leaf == "..") return fail(TCopyResult::csCreateDest, EINVAL);
    TFd parent(OpenBeneath(parentPath, O_PATH | O_DIRECTORY));
    if (parent.Get() < 0) return fail(TCopyResult::csCreateDest, -parent.Get());

    struct stat st {};
    if (::fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return fail(TCopyResult::csCreateDest, EISDIR);
        if (::unlinkat(parent.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
            return fail(TCopyResult::csCreateDest, errno);
    }
    // O_NONBLOCK: a FIFO swapped in after the check must not make the open wait for a reader.
    TFd out(::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (out.Get() < 0) return fail(TCopyResult::csCreateDest, errno);
    if (::fstat(out.Get(), &st) != 0) return fail(TCopyResult::csCreateDest, errno);
    if (!S_ISREG(st.st_mode)) return fail(TCopyResult::csCreateDest, ErrNotRegular);
    if (::fchmod(out.Get(), kFileMode) != 0 || ::ftruncate(out.Get(), 0) != 0)
        return fail(TCopyResult::csCreateDest, errno);
    const int fl = ::fcntl(out.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(out.Get(), F_SETFL, fl & ~O_NONBLOCK);

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(src.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(TCopyResult::csRead, errno);
        }
        if (n == 0) break;
        if (!WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n))) return fail(TCopyResult::csWrite, errno);
    }
    return res;
}

}  // namespace platform
