#include "platform/BeneathFs.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace platform {
namespace {


std::atomic<bool> g_walkOnly{false};

bool KernelHasOpenat2()
{
    static const bool has = [] {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        // Old kernels say ENOSYS; seccomp filters that do not know the call may say EPERM.
        return errno != ENOSYS && errno != EPERM && errno != E2BIG;
    }();
    return has;
}

bool UseOpenat2()
{
    return !g_walkOnly.load() && KernelHasOpenat2();
}

// Splits Rel into its components; ".." could lead out of the root and is refused.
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

int OpenRoot(const std::string& root, TFd& out)
{
    if (root.empty()) return EINVAL;
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.Reset(fd);
    return 0;
}

// A component that would not open as a directory: a link there means "refused", not "missing".
int ClassifyNotDir(int dirFd, const std::string& name, int err)
{
    if (err != ENOTDIR && err != ELOOP) return err;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

// Opens the directory named by comps[0..count) below rootFd (O_PATH), creating missing ones when
// asked. Never follows a link.
// mkdir's mode passes the umask; a folder made with an exact mode is set to it before use.
int MakeDirAt(int parentFd, const char* name, int mode)
{
    if (::mkdirat(parentFd, name, mode < 0 ? 0777 : static_cast<mode_t>(mode)) != 0) return errno;
    if (mode < 0) return 0;
    TFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) return errno;
    return ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int OpenDirChain(int rootFd, const std::vector<std::string>& comps, size_t count, bool create, TFd& out,
                 int mode = -1)
{
    if (count == 0) {
        const int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno;
        out.Reset(fd);
        return 0;
    }
    if (UseOpenat2()) {
        std::string joined;
        for (size_t k = 0; k < count; ++k) {
            if (k) joined += '/';
            joined += comps[k];
        }
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        for (int tries = 0; tries < 8; ++tries) {
            const long fd = ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
            if (fd >= 0) {
                out.Reset(static_cast<int>(fd));
                return 0;
            }
            if (errno == EAGAIN || errno == EINTR) continue;
            // A path longer than PATH_MAX is beyond the one-call resolution, not beyond the walk.
            if (errno == ENAMETOOLONG) break;
            // ENOTDIR may be a plain file on the way; ELOOP is a link, which stays refused.
            if (errno != ENOENT || !create) return errno;
            break;
        }
        // The walk below is just as strict: it creates missing directories and takes over where
        // openat2 gave up (a rename race that kept failing, a path too long for one call).
    }
    TFd cur;
    {
        const int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno;
        cur.Reset(fd);
    }
    for (size_t k = 0; k < count; ++k) {
        const char* name = comps[k].c_str();
        int fd = ::openat(cur.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            const int err = MakeDirAt(cur.Get(), name, mode);
            if (err && err != EEXIST) return err;
            fd = ::openat(cur.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return ClassifyNotDir(cur.Get(), comps[k], errno);
        cur.Reset(fd);
    }
    out = std::move(cur);
    return 0;
}

// The parent directory of the last component, and that component's name. The descriptor is
// either owned here or kept by the path's TBeneathDirs.
struct TResolved {
    TFd Owned;
    int ParentFd = -1;
    std::string Leaf;
    TDirFacts Facts;  // the directory's, when a kept descriptor gave them
    bool HasFacts = false;
    // The way from the root, when the path's kept directories gave it (Deep: walked from their
    // root, too deep to be kept).
    TBeneathDirs* Dirs = nullptr;
    bool Deep = false;
    std::vector<std::string> Comps;
    size_t Count = 0;
    int Get() const { return ParentFd; }
    // The directory's device, owner and mode, and who we are: known for a kept one, asked for
    // otherwise.
    int Known(TDirFacts& facts) const
    {
        if (HasFacts) {
            facts = Facts;
            return 0;
        }
        struct stat st {};
        if (::fstat(ParentFd, &st) != 0) return errno;
        facts = {st.st_dev, st.st_uid, st.st_mode, ::geteuid(), ::getegid()};
        return 0;
    }
    int Device(dev_t& dev) const
    {
        TDirFacts f;
        const int err = Known(f);
        dev = f.Dev;
        return err;
    }
};

// Kept descriptors serve chains of ordinary depth; a deeper one is walked with two at a time.
constexpr size_t kMaxKeptDepth = 128;

bool UsesDirs(const TBeneathPath& path, size_t depth)
{
    return path.Dirs && path.Dirs->Root() == path.Root && depth <= kMaxKeptDepth;
}

bool OfDirs(const TBeneathPath& path)
{
    return path.Dirs && path.Dirs->Root() == path.Root;
}

// The root of path: its kept descriptor where it has one (held to its rule), else opened by its
// configured path into owned.
int RootOf(const TBeneathPath& path, TFd& owned, int& fd)
{
    if (OfDirs(path)) return path.Dirs->Dir({}, 0, false, -1, fd);
    if (int err = OpenRoot(path.Root, owned)) return err;
    fd = owned.Get();
    return 0;
}

int OpenDirOf(const TBeneathPath& path, const std::vector<std::string>& comps, size_t count, bool create,
              int mode, TResolved& out)
{
    if (OfDirs(path)) {
        out.Dirs = path.Dirs;
        out.Comps = comps;
        out.Count = count;
    }
    if (UsesDirs(path, count)) {
        const int err = path.Dirs->Dir(comps, count, create, mode, out.ParentFd, &out.Facts);
        out.HasFacts = err == 0;
        return err;
    }
    TFd root;
    int rootFd = -1;
    if (int err = RootOf(path, root, rootFd)) return err;
    out.Deep = out.Dirs != nullptr;
    if (int err = OpenDirChain(rootFd, comps, count, create, out.Owned, mode)) return err;
    out.ParentFd = out.Owned.Get();
    return 0;
}

// Right before the last system call of a change: the directory it works in is still where the
// tree has it, where the path's kept directories ask for that. 0 or ErrMoved.
int StillThere(const TResolved& r)
{
    if (!r.Dirs || !r.Dirs->Rule().CheckEachChange) return 0;
    if (!r.Deep) return r.Dirs->Verify(r.Comps, r.Count, r.ParentFd);
    int top = -1;
    if (r.Dirs->Dir({}, 0, false, -1, top) != 0 || r.Dirs->Verify({}, 0, top) != 0) return ErrMoved;
    TFd again;
    struct stat a {}, b {};
    if (OpenDirChain(top, r.Comps, r.Count, false, again) != 0 || ::fstat(again.Get(), &a) != 0 ||
        ::fstat(r.ParentFd, &b) != 0 || IdOf(a) != IdOf(b))
        return ErrMoved;
    return 0;
}

int ResolveParent(const TBeneathPath& path, bool createParents, TResolved& out)
{
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return err;
    if (comps.empty()) return EINVAL;
    if (int err = OpenDirOf(path, comps, comps.size() - 1, createParents, -1, out)) return err;
    out.Leaf = comps.back();
    return 0;
}

// A directory entry changed by us: kept descriptors are checked again before their next use.
// Only an entry that may be a directory counts: a kept descriptor is never a file's.
void Changed(const TBeneathPath& path)
{
    if (path.Dirs) path.Dirs->MarkChanged();
}

bool IsMissingError(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

// Reads the entries of an open directory (the descriptor stays open), without following links.
int ReadEntries(int dirFd, std::vector<TDirEntry>& entries)
{
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        const TEntryKind kind =
            type == DT_REG ? TEntryKind::File : type == DT_DIR ? TEntryKind::Directory : TEntryKind::Other;
        entries.push_back({e->d_name, kind});
    }
    ::closedir(d);
    return 0;
}

// The folder name in parentFd with everything below it, however deep: a walk by descriptor that
// removes each entry as it passes it, and a folder once its entries are done.
int RemoveTreeAt(int parentFd, const std::string& name)
{
    TFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        const int err = errno;
        // Swapped for a link or a file meanwhile: that entry is removed itself.
        if (err == ELOOP || err == ENOTDIR) return ::unlinkat(parentFd, name.c_str(), 0) == 0 ? 0 : errno;
        return err;
    }
    int first = 0;
    const auto remove = [&first](int At, const std::string& Entry, int Flags) {
        // Gone meanwhile: that is what we wanted.
        if (::unlinkat(At, Entry.c_str(), Flags) != 0 && errno != ENOENT && !first) first = errno;
    };
    TTreeWalk walk(std::move(dir));
    for (TTreeWalk::TStep step; (step = walk.Next()) != TTreeWalk::TStep::End;) {
        if (step == TTreeWalk::TStep::Entry) remove(walk.Fd(), walk.Name(), 0);
        if (step == TTreeWalk::TStep::Leave) remove(walk.Fd(), walk.Name(), AT_REMOVEDIR);
    }
    // A folder that could not be read says why the ones above it stay.
    if (walk.Error()) first = walk.Error();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
    return first;
}

int CreateFresh(int parentFd, const std::string& leaf, int mode)
{
    const int fd = ::openat(parentFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode < 0 ? 0666 : mode);
    if (fd < 0) return -errno;
    // The umask must not loosen nor tighten an exact mode.
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Copies the rest of src into dst: in the kernel while the file system allows it; a source that
// reports its end there is read once more in user space, since some special file systems copy
// nothing in the kernel. The user-space buffer is allocated once per copy, never zeroed. Stop
// (when given) is asked between chunks of 4 MiB. Size (when 0 or more) is what the source held
// when it was opened: once that much was copied in the kernel, the copy is done.
bool CopyBytes(int src, int dst, TCopyResult& res, const std::function<bool()>& Stop = {}, off_t Size = -1)
{
    bool inKernel = true;
    std::unique_ptr<char[]> buf;
    constexpr size_t kChunk = 4u << 20;
    constexpr size_t kBuf = 256u << 10;
    off_t copied = 0;
    for (;;) {
        if (Stop && Stop()) {
            res.Stage = TCopyResult::csStopped;
            return false;
        }
        if (inKernel) {
            const size_t want = Size > copied ? std::min(kChunk, static_cast<size_t>(Size - copied)) : kChunk;
            const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, want, 0);
            if (n > 0) {
                copied += n;
                if (Size > 0 && copied >= Size) return true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EPERM && errno != ETXTBSY && errno != EBADF) {
                res.Stage = errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? TCopyResult::csWrite : TCopyResult::csRead;
                res.Error = errno;
                return false;
            }
            inKernel = false;
        }
        if (!buf) buf.reset(new char[kBuf]);
        for (unsigned k = 0; k < 16; ++k) {
            const ssize_t n = ::read(src, buf.get(), kBuf);
            if (n < 0) {
                if (errno == EINTR) continue;
                res.Stage = TCopyResult::csRead;
                res.Error = errno;
                return false;
            }
            if (n == 0) return true;
            ssize_t written = 0;
            while (written < n) {
                const ssize_t w = ::write(dst, buf.get() + written, static_cast<size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    res.Stage = TCopyResult::csWrite;
                    res.Error = w == 0 ? ENOSPC : errno;
                    return false;
                }
                written += w;
            }
        }
    }
}

// ".trh~" and 16 random hex digits: short whatever the file's own name, so it always fits.
std::string TempName()
{
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        static std::atomic<uint64_t> counter{0};
        r = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^ static_cast<uint64_t>(::time(nullptr));
    }
    char name[32];
    std::snprintf(name, sizeof name, ".trh~%016llx", static_cast<unsigned long long>(r));
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct TBeneathDirs::TNode {
    TFd Fd;
    dev_t Dev = 0;
    ino_t Ino = 0;
    uid_t Uid = 0;
    mode_t Mode = 0;
    uint64_t Checked = 0;
    std::map<std::string, std::unique_ptr<TNode>> Kids;

    size_t Count() const
    {
        size_t n = 1;
        for (const auto& [name, kid] : Kids) n += kid->Count();
        return n;
    }
};

namespace {
// Kept directories of one root; beyond this they are all let go at the next Revalidate().
constexpr size_t kMaxKeptDirs = 128;
}  // namespace

TRootId IdOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

TBeneathDirs::TBeneathDirs(std::string root, TRootRule rule) : FRoot(std::move(root)), FRootPath(FRoot), FRule(rule)
{
    while (FRootPath.size() > 1 && FRootPath.back() == '/') FRootPath.pop_back();
}
TBeneathDirs::~TBeneathDirs() = default;

int TBeneathDirs::OpenRoot(bool Make, int mode, bool* Made)
{
    if (Made) *Made = false;
    if (FTop) return FRule.Strict ? CheckRootPath() : 0;
    TFd root;
    bool made = false;
    if (!FRule.Strict) {
        // A configured path, opened as such.
        if (int err = platform::OpenRoot(FRoot, root)) return err;
    } else {
        // Its parents are the configured path; its own name is never followed.
        const size_t slash = FRootPath.find_last_of('/');
        if (FRootPath.empty() || FRootPath == "/" || slash == std::string::npos) return EINVAL;
        const std::string parent = slash == 0 ? std::string("/") : FRootPath.substr(0, slash);
        const std::string leaf = FRootPath.substr(slash + 1);
        const bool make = Make || FRule.MayMakeRoot;
        TFd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.Get() < 0 && errno == ENOENT && make) {
            if (int err = MakeDirs({parent, ""}, mode)) return err;
            up.Reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (up.Get() < 0) return errno;
        int fd = ::openat(up.Get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && make) {
            const int err = MakeDirAt(up.Get(), leaf.c_str(), mode);
            if (err && err != EEXIST) return err;
            made = err == 0;
            fd = ::openat(up.Get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return ClassifyNotDir(up.Get(), leaf, errno);
        root.Reset(fd);
    }
    struct stat st {};
    if (::fstat(root.Get(), &st) != 0) return errno;
    // A folder put in the root's place is not the tree, whatever it holds; one made here in place
    // of a removed root is.
    if (FRule.Strict && FRule.Pin.Known() && IdOf(st) != FRule.Pin && !made) return ErrMoved;
    FRule.Pin = IdOf(st);
    FTop = std::make_unique<TNode>();
    FOurUid = ::geteuid();
    FOurGid = ::getegid();
    FTop->Fd = std::move(root);
    FTop->Dev = st.st_dev;
    FTop->Uid = st.st_uid;
    FTop->Mode = st.st_mode;
    FTop->Ino = st.st_ino;
    FNodes = 1;
    FRootChecked = FEpoch;
    FRootOk = true;
    if (Made) *Made = made;
    return 0;
}

bool TBeneathDirs::RootPathLeadsToTop() const
{
    struct stat st {};
    return ::fstatat(AT_FDCWD, FRootPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == FTop->Dev && st.st_ino == FTop->Ino;
}

int TBeneathDirs::CheckRootPath()
{
    if (FRootChecked != FEpoch) {
        FRootOk = RootPathLeadsToTop();
        FRootChecked = FEpoch;
    }
    return FRootOk ? 0 : ErrMoved;
}

int TBeneathDirs::Verify(const std::vector<std::string>& comps, size_t count, int fd)
{
    if (!FTop) return ErrMoved;
    if (FRule.Strict && !RootPathLeadsToTop()) return ErrMoved;
    struct stat st {};
    TNode* cur = FTop.get();
    for (size_t k = 0; k < count; ++k) {
        const auto it = cur->Kids.find(comps[k]);
        if (it == cur->Kids.end()) return ErrMoved;
        if (::fstatat(cur->Fd.Get(), comps[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_dev != it->second->Dev || st.st_ino != it->second->Ino)
            return ErrMoved;
        cur = it->second.get();
    }
    return cur->Fd.Get() == fd ? 0 : ErrMoved;
}

void TBeneathDirs::Revalidate()
{
    ++FEpoch;
    Bound();
}

void TBeneathDirs::Bound()
{
    if (FNodes > kMaxKeptDirs && FTop) {
        FTop->Kids.clear();
        FNodes = 1;
    }
}

int TBeneathDirs::Dir(const std::vector<std::string>& comps, size_t count, bool create, int mode, int& fd,
                      TDirFacts* facts)
{
    if (int err = OpenRoot()) return err;
    TNode* cur = FTop.get();
    for (size_t k = 0; k < count; ++k) {
        const char* name = comps[k].c_str();
        auto it = cur->Kids.find(comps[k]);
        if (it != cur->Kids.end() && it->second->Checked != FEpoch) {
            struct stat st {};
            if (::fstatat(cur->Fd.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == it->second->Dev && st.st_ino == it->second->Ino) {
                it->second->Checked = FEpoch;
                it->second->Uid = st.st_uid;
                it->second->Mode = st.st_mode;
            } else {
                // Swapped, moved or removed since it was opened: what lies there now is opened afresh.
                FNodes -= it->second->Count();
                cur->Kids.erase(it);
                it = cur->Kids.end();
            }
        }
        if (it == cur->Kids.end()) {
            int dfd = ::openat(cur->Fd.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd < 0 && errno == ENOENT && create) {
                if (FRule.CheckEachChange)
                    if (const int err = Verify(comps, k, cur->Fd.Get())) return err;
                const int err = MakeDirAt(cur->Fd.Get(), name, mode);
                if (err && err != EEXIST) return err;
                dfd = ::openat(cur->Fd.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (dfd < 0) return ClassifyNotDir(cur->Fd.Get(), comps[k], errno);
            auto node = std::make_unique<TNode>();
            node->Fd.Reset(dfd);
            struct stat st {};
            if (::fstat(dfd, &st) != 0) return errno;
            node->Dev = st.st_dev;
            node->Ino = st.st_ino;
            node->Uid = st.st_uid;
            node->Mode = st.st_mode;
            node->Checked = FEpoch;
            it = cur->Kids.emplace(comps[k], std::move(node)).first;
            ++FNodes;
        }
        cur = it->second.get();
    }
    fd = cur->Fd.Get();
    if (facts) *facts = {cur->Dev, cur->Uid, cur->Mode, FOurUid, FOurGid};
    return 0;
}

std::string TBeneathPath::FullPath() const
{
    if (Rel.empty()) return Root;
    if (!Root.empty() && Root.back() == '/') return Root + Rel;
    return Root + "/" + Rel;
}

TEntryKind EntryKind(const TBeneathPath& path, int* error)
{
    if (error) *error = 0;
    auto unreachable = [&](int err) {
        if (error) *error = err;
        return TEntryKind::Unreachable;
    };
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return unreachable(err);
    if (comps.empty()) {
        TFd root;
        int fd = -1;
        const int err = RootOf(path, root, fd);
        if (err == 0) return TEntryKind::Directory;
        return IsMissingError(err) ? TEntryKind::Missing : unreachable(err);
    }
    struct stat st {};
    const int err = StatBeneath(path, st);
    if (err && !IsMissingError(err)) return unreachable(err);
    return KindOfStatus(err, st);
}

TEntryKind KindOfStatus(int error, const struct stat& st)
{
    if (error) return IsMissingError(error) ? TEntryKind::Missing : TEntryKind::Unreachable;
    if (S_ISREG(st.st_mode)) return TEntryKind::File;
    if (S_ISDIR(st.st_mode)) return TEntryKind::Directory;
    return TEntryKind::Other;
}

int StatBeneath(const TBeneathPath& path, struct stat& st)
{
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return err;
    if (comps.empty()) {
        TFd root;
        int fd = -1;
        if (int err = RootOf(path, root, fd)) return err;
        return ::fstat(fd, &st) == 0 ? 0 : errno;
    }
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    return ::fstatat(r.Get(), r.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int OpenBeneath(const TBeneathPath& path, int flags)
{
    flags &= ~(O_CREAT | O_TMPFILE);
    flags |= O_NOFOLLOW | O_CLOEXEC;
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return -err;
    if (comps.empty()) {
        TFd root;
        int rootFd = -1;
        if (int err = RootOf(path, root, rootFd)) return -err;
        const int fd = ::openat(rootFd, ".", flags);
        return fd >= 0 ? fd : -errno;
    }
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return -err;
    const int fd = ::openat(r.Get(), r.Leaf.c_str(), flags);
    return fd >= 0 ? fd : -errno;
}

namespace {

// OpenRegularForRead with the file's status. O_NONBLOCK stays set: it only kept a FIFO from
// hanging the open, and reads of a regular file never heed it.
// NoAtime: the read leaves the file's access time alone (where this process may ask that), so
// reading a backup does not write to it.
int OpenRegularWithStat(const TBeneathPath& path, struct stat& st, bool NoAtime = false)
{
    TFd fd(OpenBeneath(path, O_RDONLY | O_NONBLOCK | (NoAtime ? O_NOATIME : 0)));
    if (NoAtime && fd.Get() == -EPERM) fd.Reset(OpenBeneath(path, O_RDONLY | O_NONBLOCK));
    if (fd.Get() < 0) return fd.Release();
    if (::fstat(fd.Get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -ErrNotRegular;
    return fd.Release();
}

}  // namespace

int OpenRegularForRead(const TBeneathPath& path)
{
    struct stat st {};
    TFd fd(OpenRegularWithStat(path, st));
    if (fd.Get() < 0) return fd.Release();
    const int fl = ::fcntl(fd.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd.Release();
}

int OpenRegularForWrite(const TBeneathPath& path, int mode)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return -err;
    const int parent = r.Get();
    const char* leaf = r.Leaf.c_str();
    if (int err = StillThere(r)) return -err;
    struct stat st {};
    if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return -errno;
        return CreateFresh(parent, r.Leaf, mode);
    }
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // A link, a special file or a second name of some other file (a hard link planted in the
        // tree) stands where the file belongs: replace the entry itself, never write through it.
        if (::unlinkat(parent, leaf, 0) != 0 && errno != ENOENT) return -errno;
        return CreateFresh(parent, r.Leaf, mode);
    }
    // O_NONBLOCK: should a FIFO be swapped in after the check, the open must not wait for a reader.
    TFd fd(::openat(parent, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return -errno;
    if (::fstat(fd.Get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return -ErrNotRegular;
    if (mode >= 0 && ::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) return -errno;
    if (::ftruncate(fd.Get(), 0) != 0) return -errno;
    const int fl = ::fcntl(fd.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd.Release();
}

int MakeDirs(const TBeneathPath& path, int mode)
{
    if (path.Root.empty()) return EINVAL;
    // A root held to its rule is made (or not) by that rule.
    const bool ruled = OfDirs(path) && path.Dirs->Rule().Strict;
    if (ruled)
        if (int err = path.Dirs->OpenRoot(false, mode)) return err;
    // Otherwise the root is a configured path: it is created plainly (once it is kept open, it stands).
    const bool rootOpen = ruled || (OfDirs(path) && path.Dirs->Opened());
    for (size_t i = 1; !rootOpen && i <= path.Root.size(); ++i) {
        if (i == path.Root.size() || path.Root[i] == '/') {
            const std::string prefix = path.Root.substr(0, i);
            struct stat st {};
            if (::stat(prefix.c_str(), &st) == 0) continue;
            if (errno != ENOENT) return errno;
            if (::mkdir(prefix.c_str(), mode < 0 ? 0777 : static_cast<mode_t>(mode)) != 0) {
                if (errno != EEXIST) return errno;
            } else if (mode >= 0) {
                ::chmod(prefix.c_str(), static_cast<mode_t>(mode));
            }
        }
    }
    std::vector<std::string> comps;
    if (int err = SplitRel(path.Rel, comps)) return err;
    TResolved dir;
    return OpenDirOf(path, comps, comps.size(), true, mode, dir);
}

int MakeDir(const TBeneathPath& path, int mode)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    if (int err = StillThere(r)) return err;
    return MakeDirAt(r.Get(), r.Leaf.c_str(), mode);
}

int RemoveFile(const TBeneathPath& path)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    if (int err = StillThere(r)) return err;
    return ::unlinkat(r.Get(), r.Leaf.c_str(), 0) == 0 ? 0 : errno;
}

int RemoveTree(const TBeneathPath& path)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    struct stat st {};
    if (::fstatat(r.Get(), r.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (int err = StillThere(r)) return err;
    Changed(path);
    return RemoveTreeAt(r.Get(), r.Leaf);
}

int RenameEntry(const TBeneathPath& oldPath, const TBeneathPath& newPath)
{
    TResolved from;
    if (int err = ResolveParent(oldPath, false, from)) return err;
    TResolved to;
    if (int err = ResolveParent(newPath, false, to)) return err;
    if (int err = StillThere(from)) return err;
    if (int err = StillThere(to)) return err;
    Changed(oldPath);
    Changed(newPath);
    if (::renameat2(from.Get(), from.Leaf.c_str(), to.Get(), to.Leaf.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL) return errno;
    // A file system without RENAME_NOREPLACE: check, then rename.
    struct stat st {};
    if (::fstatat(to.Get(), to.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from.Get(), from.Leaf.c_str(), to.Get(), to.Leaf.c_str()) == 0 ? 0 : errno;
}

TCopyResult CopyFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, int mode,
                            const std::function<bool()>& Stop)
{
    TCopyResult res;
    TFd src(OpenRegularForRead(source));
    if (src.Get() < 0) {
        res.Stage = TCopyResult::csOpenSource;
        res.Error = -src.Get();
        return res;
    }
    TFd dst(OpenRegularForWrite(dest, mode));
    if (dst.Get() < 0) {
        res.Stage = TCopyResult::csCreateDest;
        res.Error = -dst.Get();
        return res;
    }
    if (!CopyBytes(src.Get(), dst.Get(), res, Stop)) return res;
    if (::close(dst.Release()) != 0) {
        res.Stage = TCopyResult::csWrite;
        res.Error = errno;
    }
    return res;
}

TOwnerAndMode OwnerAndModeOf(const struct stat& st)
{
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

namespace {
constexpr mode_t kPrivateFileMode = 0600;
}  // namespace

TOwnerAndMode PrivateOwnerAndMode()
{
    return {kPrivateFileMode, ::geteuid(), ::getegid()};
}

mode_t ModeGiven(const TOwnerAndMode& Want, uid_t Uid, gid_t Gid)
{
    mode_t mode = Want.Mode & 07777;
    if (Uid != Want.Uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (Gid != Want.Gid) {
        const mode_t others = mode & S_IRWXO;
        mode = (mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & (others << 3));
    }
    return mode;
}

bool AsGiven(const struct stat& St, const TOwnerAndMode& Want)
{
    if (::geteuid() == 0 && (St.st_uid != Want.Uid || St.st_gid != Want.Gid)) return false;
    return (St.st_mode & 07777) == ModeGiven(Want, St.st_uid, St.st_gid);
}

namespace {

// fchmod, also on an O_PATH descriptor (which fchmod refuses): through its name in /proc.
int ChmodFd(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return errno;
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode) == 0 ? 0 : errno;
}

// Gives Want to the entry Leaf of DirFd (Leaf "": the one open at DirFd), whose status Now was
// just read. A named entry must be one nobody else can change meanwhile (in a folder of ours).
// After (when given) receives the status it was left with, but for its change time: the one read
// before the mode was given, never later than the real one.
int GiveOwnerAndModeAt(int DirFd, const char* Leaf, struct stat Now, const TOwnerAndMode& Want,
                       struct stat* After = nullptr)
{
    const bool self = *Leaf == '\0';
    const int flags = self ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    // A link opened itself (O_PATH | O_NOFOLLOW): its mode is nothing, and a change through /proc
    // would reach what it points at.
    if (S_ISLNK(Now.st_mode)) return ELOOP;
    if (Now.st_uid != Want.Uid || Now.st_gid != Want.Gid) {
        const bool given = ::fchownat(DirFd, Leaf, Want.Uid, Want.Gid, flags) == 0;
        if (!given) {
            if (errno != EPERM) return errno;
            // Not ours to give: a group of our own may still be.
            if (Now.st_gid != Want.Gid) ::fchownat(DirFd, Leaf, static_cast<uid_t>(-1), Want.Gid, flags);
        }
        if (given && S_ISREG(Now.st_mode) && (Now.st_mode & (S_ISUID | S_ISGID)) == 0) {
            // Given whole to a file without set-id bits: nothing else of its status changed.
            Now.st_uid = Want.Uid;
            Now.st_gid = Want.Gid;
        } else if ((self ? ::fstat(DirFd, &Now) : ::fstatat(DirFd, Leaf, &Now, AT_SYMLINK_NOFOLLOW)) != 0) {
            return errno;
        }
    }
    const mode_t mode = ModeGiven(Want, Now.st_uid, Now.st_gid);
    if (After) {
        *After = Now;
        After->st_mode = (Now.st_mode & S_IFMT) | mode;
    }
    if ((Now.st_mode & 07777) == mode) return 0;
    if (self) return ChmodFd(DirFd, mode);
    // Never through a link put at the name meanwhile (the C library refuses a link itself).
    if (::fchmodat(DirFd, Leaf, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    return errno == EOPNOTSUPP ? ELOOP : errno;
}

}  // namespace

int GiveOwnerAndMode(int fd, const TOwnerAndMode& Want, struct stat* After)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    return GiveOwnerAndModeAt(fd, "", now, Want, After);
}

namespace {

// Copies Source into Dest (private while written), which then takes Want, or the source's own.
TCopyResult CopyGiving(const TBeneathPath& source, const TBeneathPath& dest, const TOwnerAndMode* Want,
                       const std::function<bool()>& Stop)
{
    TCopyResult res;
    struct stat from {};
    TFd src(OpenRegularWithStat(source, from, true));
    if (src.Get() < 0) {
        res.Stage = TCopyResult::csOpenSource;
        res.Error = -src.Get();
        return res;
    }
    TFd dst(OpenRegularForWrite(dest, 0600));
    if (dst.Get() < 0) {
        res.Stage = TCopyResult::csCreateDest;
        res.Error = -dst.Get();
        return res;
    }
    if (!CopyBytes(src.Get(), dst.Get(), res, Stop)) return res;
    if (const int err = GiveOwnerAndMode(dst.Get(), Want ? *Want : OwnerAndModeOf(from))) {
        res.Stage = TCopyResult::csWrite;
        res.Error = err;
        return res;
    }
    if (::close(dst.Release()) != 0) {
        res.Stage = TCopyResult::csWrite;
        res.Error = errno;
    }
    return res;
}

}  // namespace

TCopyResult CopyFileAsSource(const TBeneathPath& source, const TBeneathPath& dest, const std::function<bool()>& Stop)
{
    return CopyGiving(source, dest, nullptr, Stop);
}

TCopyResult CopyFileGiving(const TBeneathPath& source, const TBeneathPath& dest, const TOwnerAndMode& Want,
                           const std::function<bool()>& Stop)
{
    return CopyGiving(source, dest, &Want, Stop);
}

namespace {

// The source's bytes, owner and mode, written into a new file of ours. Made (when given) receives
// the new file's status as GiveOwnerAndModeAt leaves it: the file is only ours until it is named.
bool FillCopy(int src, const struct stat& from, int dst, bool rewind, TCopyResult& res, struct stat* Made = nullptr)
{
    if (rewind && ::lseek(src, 0, SEEK_SET) != 0) {
        res.Stage = TCopyResult::csRead;
        res.Error = errno;
        return false;
    }
    if (!CopyBytes(src, dst, res, {}, from.st_size)) return false;
    res.Error = GiveOwnerAndMode(dst, OwnerAndModeOf(from), Made);
    if (res.Error) res.Stage = TCopyResult::csWrite;
    return res.Error == 0;
}

// Whether a file without a name (O_TMPFILE) can be given one here; false once that failed where
// a named file then worked.
std::atomic<bool> g_unnamedLinks{true};
// Whether linkat may name the descriptor itself (it needs CAP_DAC_READ_SEARCH on most kernels);
// else the descriptor's name in /proc is linked.
std::atomic<bool> g_linkByFd{true};

// Gives the unnamed file fd the name name in dirFd: 0 or an errno (EEXIST when it is taken).
int LinkUnnamed(int fd, int dirFd, const char* name)
{
    if (g_linkByFd.load()) {
        if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
    }
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dirFd, name, AT_SYMLINK_FOLLOW) != 0) return errno;
    g_linkByFd.store(false);
    return 0;
}

}  // namespace

TCopyResult ReplaceFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, const TReplaceOptions& options)
{
    TCopyResult res;
    auto fail = [&res](TCopyResult::TStage stage, int error) {
        res.Stage = stage;
        res.Error = error;
        return res;
    };
    struct stat from {};
    TFd src(OpenRegularWithStat(source, from, true));
    if (src.Get() < 0) return fail(TCopyResult::csOpenSource, -src.Get());

    TResolved r;
    if (int err = ResolveParent(dest, false, r)) return fail(TCopyResult::csCreateDest, err);
    const char* leaf = r.Leaf.c_str();

    // Where the new file is written: the stage when it shares Dest's file system, else beside Dest.
    TResolved stage;
    int tempDir = r.Get();
    if (options.Stage) {
        std::vector<std::string> comps;
        dev_t a = 0, b = 0;
        if (SplitRel(options.Stage->Rel, comps) == 0 &&
            OpenDirOf(*options.Stage, comps, comps.size(), false, -1, stage) == 0 && stage.Device(a) == 0 &&
            r.Device(b) == 0 && a == b)
            tempDir = stage.Get();
    }
    bool rewind = false;

    // Staged, the new file is written without a name and given Dest's name once it is whole: one
    // new entry in Dest's folder where Dest is free (it was just moved out), none in the stage.
    // Where the name is taken, it gets a name of ours in the stage first and is renamed over.
    if (tempDir != r.Get() && g_unnamedLinks.load()) {
        // Nobody can open a file without a name: it may have the source's permissions at once.
        TFd dst(::openat(tempDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, from.st_mode & 0777));
        if (dst.Get() >= 0) {
            struct stat made {};
            if (!FillCopy(src.Get(), from, dst.Get(), false, res, &made)) return res;
            rewind = true;
            if (options.BeforeName) options.BeforeName(made);
            if (int moved = StillThere(r)) return fail(TCopyResult::csCreateDest, moved);
            int err = LinkUnnamed(dst.Get(), r.Get(), leaf);
            if (err == EEXIST) {
                struct stat st {};
                if (::fstatat(r.Get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    return fail(TCopyResult::csCreateDest, EISDIR);
                std::string tempLeaf;
                for (int tries = 0; tries < 16 && err == EEXIST; ++tries) {
                    tempLeaf = TempName();
                    err = LinkUnnamed(dst.Get(), tempDir, tempLeaf.c_str());
                }
                if (err == 0) {
                    if (::close(dst.Release()) != 0) {
                        err = errno;
                        ::unlinkat(tempDir, tempLeaf.c_str(), 0);
                        return fail(TCopyResult::csWrite, err);
                    }
                    if (int moved = StillThere(r)) {
                        ::unlinkat(tempDir, tempLeaf.c_str(), 0);
                        return fail(TCopyResult::csCreateDest, moved);
                    }
                    if (::renameat(tempDir, tempLeaf.c_str(), r.Get(), leaf) == 0) return res;
                    err = errno;
                    ::unlinkat(tempDir, tempLeaf.c_str(), 0);
                    if (err != EXDEV) return fail(TCopyResult::csCreateDest, err);
                }
            } else if (err == 0) {
                // Named already: a late write error is reported, the file stays (the name was free).
                if (::close(dst.Release()) != 0) return fail(TCopyResult::csWrite, errno);
                return res;
            }
            // One file system, but not one mount (a bind mount): written again beside Dest. Any
            // other failure to name it is tried once more the old way, which reports what fails.
            if (err == EXDEV) tempDir = r.Get();
            if (err != EXDEV && err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EINVAL)
                return fail(TCopyResult::csCreateDest, err);
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return fail(TCopyResult::csCreateDest, errno);
        }
    }

    struct stat st {};
    const bool replacing = ::fstatat(r.Get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && S_ISDIR(st.st_mode)) return fail(TCopyResult::csCreateDest, EISDIR);
    const size_t slash = dest.Rel.find_last_of('/');
    const std::string relDir = slash == std::string::npos ? std::string() : dest.Rel.substr(0, slash + 1);
    const bool triedUnnamed = rewind;

    for (int round = 0; round < 2; ++round) {
        const bool staged = tempDir != r.Get();
        // A name of our own; one that someone planted is never opened, another is drawn.
        std::string tempLeaf;
        TFd dst;
        for (int tries = 0; tries < 16 && dst.Get() < 0; ++tries) {
            tempLeaf = TempName();
            if (!staged && options.BeforeTemp) options.BeforeTemp(TBeneathPath(dest.Root, relDir + tempLeaf, dest.Dirs), replacing);
            const int fd = ::openat(tempDir, tempLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                dst.Reset(fd);
            else if (errno != EEXIST)
                return fail(TCopyResult::csCreateDest, errno);
        }
        if (dst.Get() < 0) return fail(TCopyResult::csCreateDest, EEXIST);
        auto discard = [&](TCopyResult::TStage stage, int error) {
            dst.Reset();
            ::unlinkat(tempDir, tempLeaf.c_str(), 0);
            return fail(stage, error);
        };
        struct stat made {};
        if (!FillCopy(src.Get(), from, dst.Get(), rewind, res, &made)) return discard(res.Stage, res.Error);
        rewind = true;
        if (::close(dst.Release()) != 0) return discard(TCopyResult::csWrite, errno);
        if (options.BeforeName) options.BeforeName(made);
        if (int moved = StillThere(r)) return discard(TCopyResult::csCreateDest, moved);
        // A file takes the place of a file (a directory there fails the rename): no kept
        // directory changes.
        if (::renameat(tempDir, tempLeaf.c_str(), r.Get(), leaf) == 0) {
            // Naming a file without a name failed where a named one worked: named from now on.
            if (triedUnnamed && staged) g_unnamedLinks.store(false);
            return res;
        }
        const int err = errno;
        ::unlinkat(tempDir, tempLeaf.c_str(), 0);
        // One file system, but not one mount (a bind mount): written again beside Dest.
        if (err != EXDEV || !staged) return fail(TCopyResult::csCreateDest, err);
        tempDir = r.Get();
    }
    return fail(TCopyResult::csCreateDest, EXDEV);
}

namespace {
// What may leave the tree for the quarantine: a regular file with no other name, so that no other
// name of it loses its content. 0 or why not.
int CheckSoleFile(const TResolved& r, struct stat& st, const struct stat* Known = nullptr)
{
    if (Known)
        st = *Known;
    else if (::fstatat(r.Get(), r.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(st.st_mode)) return ErrNotRegular;
    if (st.st_nlink > 1) return ErrHasLinks;
    return 0;
}

// The sole file checked (as Checked) is still the one at the name: ESTALE where another entry, or
// none, took its place meanwhile.
int StillTheSoleFile(const TResolved& r, const struct stat& Checked)
{
    struct stat now {};
    const int err = CheckSoleFile(r, now);
    if (err == ENOENT || err == ErrNotRegular) return ESTALE;
    if (err && err != ErrHasLinks) return err;
    return IdOf(now) == IdOf(Checked) ? err : ESTALE;
}

// A file just moved into our own 0700 folder becomes private (0600) but stays its owner's and its
// group's: its bytes, and whatever is written into it later through a descriptor held open,
// still count against their quota. The name was checked before the move, but something else may
// have been put there since (a link to a file outside, a second name of another file): only the
// very file that was checked is touched. In a folder of ours that nobody else may write, nobody
// can change the entry after this look, and it is changed by its name; elsewhere through a
// descriptor of that file.
void MakeAsidePrivate(const TResolved& Dir, const char* Leaf, const struct stat& Checked)
{
    TDirFacts dir;
    if (Dir.Known(dir) != 0) return;
    const bool ours = dir.Uid == dir.OurUid && (dir.Mode & (S_IWGRP | S_IWOTH)) == 0;
    TFd fd(ours ? -1 : ::openat(Dir.Get(), Leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    const int got = ours ? ::fstatat(Dir.Get(), Leaf, &st, AT_SYMLINK_NOFOLLOW) : fd.Get() < 0 ? -1 : ::fstat(fd.Get(), &st);
    if (got != 0 || !S_ISREG(st.st_mode) || st.st_dev != Checked.st_dev || st.st_ino != Checked.st_ino) return;
    const TOwnerAndMode want{kPrivateFileMode, st.st_uid, st.st_gid};
    // Not ours to change (a move by an engine that is not root): it stays as it came.
    if (ours)
        GiveOwnerAndModeAt(Dir.Get(), Leaf, st, want);
    else
        GiveOwnerAndModeAt(fd.Get(), "", st, want);
}
}  // namespace

int MoveFilePrivate(const TBeneathPath& source, const TBeneathPath& dest)
{
    TResolved from;
    if (int err = ResolveParent(source, false, from)) return err;
    TResolved to;
    if (int err = ResolveParent(dest, false, to)) return err;
    struct stat st {};
    if (int err = CheckSoleFile(from, st)) return err;
    if (int err = StillThere(from)) return err;
    // A file moves, so no kept directory does (one swapped in since the check is found moved by
    // the next Revalidate, before any later step goes through it).
    if (::renameat2(from.Get(), from.Leaf.c_str(), to.Get(), to.Leaf.c_str(), RENAME_NOREPLACE) != 0) return errno;
    MakeAsidePrivate(to, to.Leaf.c_str(), st);
    return 0;
}

namespace {
// False once a file system said it cannot swap two names: the callers move and copy instead.
std::atomic<bool> g_exchanges{true};
}  // namespace

int ExchangeFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, const TBeneathPath& aside,
                        const std::function<void(const struct stat& made)>& BeforeSwap, const struct stat* DestKnown)
{
    if (!g_exchanges.load()) return EINVAL;
    TResolved r;
    if (int err = ResolveParent(dest, false, r)) return err;
    TResolved q;
    if (int err = ResolveParent(aside, false, q)) return err;
    struct stat st {};
    if (int err = CheckSoleFile(r, st, DestKnown)) return err;
    dev_t a = 0, b = 0;
    if (int err = r.Device(a)) return err;
    if (int err = q.Device(b)) return err;
    if (a != b) return EXDEV;

    struct stat from {};
    TFd src(OpenRegularWithStat(source, from, true));
    if (src.Get() < 0) return -src.Get();
    const char* asideLeaf = q.Leaf.c_str();
    // In a folder of ours that nobody else may enter, the copy may have the source's permissions
    // (not its set-id bits) from the start: nobody can open it there, and no change of mode
    // follows where they need none.
    TDirFacts facts;
    const bool closed = q.Known(facts) == 0 && facts.Uid == facts.OurUid && (facts.Mode & 077) == 0;
    TFd dst(::openat(q.Get(), asideLeaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     closed ? from.st_mode & 0777 : 0600));
    if (dst.Get() < 0) return errno;
    TCopyResult res;
    int err = 0;
    struct stat made {};
    if (!FillCopy(src.Get(), from, dst.Get(), false, res, &made))
        err = res.Error ? res.Error : EIO;
    else if (::close(dst.Release()) != 0)
        err = errno;
    if (!err) {
        if (BeforeSwap) BeforeSwap(made);
        // Anything put at Dest's name while the copy was written (a folder, a link, another file)
        // is someone's own and stays there: only the file checked may go aside.
        err = StillTheSoleFile(r, st);
        if (!err) err = StillThere(r);
        // Dest first: its folder is told of the old file leaving before the new one coming, as
        // when the two are moved one after the other.
        if (!err && ::renameat2(r.Get(), r.Leaf.c_str(), q.Get(), asideLeaf, RENAME_EXCHANGE) != 0) err = errno;
        if (err == EINVAL) g_exchanges.store(false);
        // The folder moved, or Dest was replaced, between the check and the swap: swapped back
        // at once, so that the folder, wherever it went, keeps what it had and nobody's entry
        // stays aside; only our own copy is then thrown away.
        int changed = err ? 0 : StillThere(r);
        struct stat gone {};
        if (!err && !changed &&
            (::fstatat(q.Get(), asideLeaf, &gone, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(gone) != IdOf(st)))
            changed = ESTALE;
        if (changed) {
            struct stat back {};
            if (::renameat2(r.Get(), r.Leaf.c_str(), q.Get(), asideLeaf, RENAME_EXCHANGE) == 0 &&
                ::fstatat(q.Get(), asideLeaf, &back, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(back) == IdOf(made))
                ::unlinkat(q.Get(), asideLeaf, 0);
            return changed;
        }
    }
    if (err) {
        dst.Reset();
        ::unlinkat(q.Get(), asideLeaf, 0);
        return err;
    }
    MakeAsidePrivate(q, asideLeaf, st);
    return 0;
}

int MakeHeldEntry(const TBeneathPath& path, bool dir, TFd& held, struct stat& st)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    if (int err = StillThere(r)) return err;
    const char* leaf = r.Leaf.c_str();
    int fd = -1;
    if (dir) {
        if (::mkdirat(r.Get(), leaf, 0777) != 0) return errno;
        Changed(path);
        fd = ::openat(r.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        fd = ::openat(r.Get(), leaf, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return errno;
    held.Reset(fd);
    return ::fstat(fd, &st) == 0 ? 0 : errno;
}

int RemoveIfHeld(const TBeneathPath& path, int held)
{
    TResolved r;
    if (int err = ResolveParent(path, false, r)) return err;
    struct stat at {}, ours {};
    if (::fstat(held, &ours) != 0) return errno;
    if (::fstatat(r.Get(), r.Leaf.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (IdOf(at) != IdOf(ours)) return ESTALE;
    if (int err = StillThere(r)) return err;
    const bool dir = S_ISDIR(at.st_mode);
    if (dir) Changed(path);
    return ::unlinkat(r.Get(), r.Leaf.c_str(), dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int ListDir(const TBeneathPath& dir, std::vector<TDirEntry>& entries)
{
    TFd fd(OpenBeneath(dir, O_RDONLY | O_DIRECTORY));
    if (fd.Get() < 0) return -fd.Get();
    return ReadEntries(fd.Get(), entries);
}

int ListDirStatus(const TBeneathPath& dir, const std::function<void(const char* name, const struct stat& st)>& Each)
{
    TFd fd(OpenBeneath(dir, O_RDONLY | O_DIRECTORY));
    if (fd.Get() < 0) return -fd.Get();
    const int listFd = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return errno;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        const int err = errno;
        ::close(listFd);
        return err;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(fd.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) Each(e->d_name, st);
    }
    ::closedir(d);
    return 0;
}

int MoveFolderPrivate(const TBeneathPath& source, const TBeneathPath& dest, const TRootId& Seen)
{
    TResolved from;
    if (int err = ResolveParent(source, false, from)) return err;
    TResolved to;
    if (int err = ResolveParent(dest, false, to)) return err;
    dev_t there = 0;
    if (int err = to.Device(there)) return err;
    if (there != Seen.Dev) return EXDEV;
    if (int err = StillThere(from)) return err;
    if (int err = StillThere(to)) return err;
    // A kept directory may lie in the folder that moves: each is checked again before its next use.
    Changed(source);
    Changed(dest);
    struct stat st {};
    if (::fstatat(from.Get(), from.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ESTALE : errno;
    if (!S_ISDIR(st.st_mode) || IdOf(st) != Seen) return ESTALE;
    if (::renameat2(from.Get(), from.Leaf.c_str(), to.Get(), to.Leaf.c_str(), RENAME_NOREPLACE) != 0) return errno;
    // Below our own private folder now: only its top is made ours to open, whatever it held.
    TFd moved(::openat(to.Get(), to.Leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (moved.Get() >= 0 && ::fstat(moved.Get(), &now) == 0 && IdOf(now) == Seen) ::fchmod(moved.Get(), 0700);
    return 0;
}

TDirCursor::TDirCursor(TFd Top) : FCur(std::move(Top))
{
    struct stat st {};
    if (FCur.Get() >= 0 && ::fstat(FCur.Get(), &st) == 0) FCurId = IdOf(st);
}

int TDirCursor::Down(const std::string& Name, int MakeMode)
{
    if (FCur.Get() < 0) return EBADF;
    int fd = ::openat(FCur.Get(), Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && MakeMode >= 0) {
        const int err = MakeDirAt(FCur.Get(), Name.c_str(), MakeMode);
        if (err && err != EEXIST) return err;
        fd = ::openat(FCur.Get(), Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return ClassifyNotDir(FCur.Get(), Name, errno);
    TFd sub(fd);
    struct stat st {};
    if (::fstat(sub.Get(), &st) != 0) return errno;
    FWay.push_back(FCurId);
    FCurId = IdOf(st);
    FCur = std::move(sub);
    return 0;
}

int TDirCursor::Up()
{
    if (FWay.empty()) return EINVAL;
    // ".." is never a link, but it leads wherever the folder is now: only the one it came from will do.
    TFd up(::openat(FCur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (up.Get() < 0 || ::fstat(up.Get(), &st) != 0 || IdOf(st) != FWay.back()) return ErrMoved;
    FCurId = FWay.back();
    FWay.pop_back();
    FCur = std::move(up);
    return 0;
}

namespace {

int ReadSorted(int DirFd, std::vector<TDirEntry>& Entries)
{
    const int err = ReadEntries(DirFd, Entries);
    std::sort(Entries.begin(), Entries.end(), [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
    return err;
}

}  // namespace

TTreeWalk::TTreeWalk(TFd Top) : FCursor(std::move(Top))
{
    FFrames.emplace_back();
    if (FCursor.Fd() < 0) {
        FEnded = true;
        return;
    }
    Note(ReadSorted(FCursor.Fd(), FFrames.back().Entries));
}

TTreeWalk::TStep TTreeWalk::Next()
{
    while (!FEnded) {
        TFrame& f = FFrames.back();
        if (f.Next == f.Entries.size()) {
            if (FFrames.size() == 1) break;
            FName = std::move(f.Name);
            FRel.resize(f.RelSize);
            FFrames.pop_back();
            FKind = TEntryKind::Directory;
            const int err = FCursor.Up();
            if (err) {
                // Moved away meanwhile: whatever lies above it now is not ours to walk.
                Note(err);
                break;
            }
            return FLast = TStep::Leave;
        }
        const TDirEntry e = f.Entries[f.Next++];
        FName = e.Name;
        FKind = e.Kind;
        if (e.Kind != TEntryKind::Directory) return FLast = TStep::Entry;
        const int err = FCursor.Down(e.Name);
        if (err == ENOTDIR || err == ELOOP) {
            // Replaced by a file or a link since it was listed: an entry as it is now.
            struct stat st {};
            if (::fstatat(FCursor.Fd(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            FKind = KindOfStatus(0, st);
            if (FKind == TEntryKind::Directory) continue;
            return FLast = TStep::Entry;
        }
        if (err) {
            if (err != ENOENT) Note(err);
            continue;
        }
        TFrame sub;
        sub.Name = e.Name;
        sub.RelSize = FRel.size();
        if (!FRel.empty()) FRel += '/';
        FRel += e.Name;
        Note(ReadSorted(FCursor.Fd(), sub.Entries));
        FFrames.push_back(std::move(sub));
        return FLast = TStep::Enter;
    }
    FEnded = true;
    return FLast = TStep::End;
}

std::string TTreeWalk::Path() const
{
    if (FLast == TStep::Enter) return FRel;
    return FRel.empty() ? FName : FRel + "/" + FName;
}

std::string FsErrorText(int error)
{
    if (error == ErrNotRegular) return "Not a regular file";
    if (error == ErrHasLinks) return "The file has another name";
    if (error == ELOOP) return "A symbolic link is in the way (not followed)";
    if (error == ErrOutsideRoot) return "The name leads outside its tree";
    if (error == ErrMoved) return "A folder on the way was moved or replaced meanwhile";
    if (error == ESTALE) return "The entry was replaced or removed meanwhile";
    char buf[256];
    return ::strerror_r(error, buf, sizeof buf);
}

std::string CopyErrorText(const TCopyResult& r, const std::string& source, const std::string& dest)
{
    switch (r.Stage) {
    case TCopyResult::csOpenSource: return "Cannot open file \"" + source + "\". " + FsErrorText(r.Error);
    case TCopyResult::csCreateDest: return "Cannot create file \"" + dest + "\". " + FsErrorText(r.Error);
    case TCopyResult::csRead: return "Stream read error";
    case TCopyResult::csWrite: return "Stream write error";
    case TCopyResult::csStopped: return "Copy stopped";
    case TCopyResult::csDone: break;
    }
    return {};
}

bool IsPermanentFsError(int error)
{
    switch (error) {
    case ELOOP:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case EXDEV:
    case EINVAL:
    case EROFS:
    case ENODEV:
    case ENXIO:
    case EFBIG:
    case ErrNotRegular:
    case ErrOutsideRoot:
    case ErrMoved:
    case ErrHasLinks: return true;
    default: return false;
    }
}

void SetBeneathWalkOnly(bool walkOnly)
{
    g_walkOnly.store(walkOnly);
}

bool BeneathUsesOpenat2()
{
    return UseOpenat2();
}

}  // namespace platform
