#include "platform/PrivateCopy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr int kDirMode = 0700;

// The folder that holds the last component of path (never through a link), and that component.
int OpenParent(const TBeneathPath& path, TFd& dir, std::string& leaf)
{
    std::string rel = path.Rel;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.find_last_of('/');
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
    dir.Reset(OpenBeneath({path.Root, slash == std::string::npos ? "" : rel.substr(0, slash)}, O_RDONLY | O_DIRECTORY));
    return dir.Get() < 0 ? -dir.Get() : 0;
}

constexpr mode_t kFileMode = 0600;
constexpr size_t kNameMax = 255;

// Name with a number where a copy already took it, cut to fit one name.
std::string Numbered(const std::string& Name, int N)
{
    if (N == 0) return Name;
    const std::string tail = "." + std::to_string(N);
    return Name.substr(0, std::min(Name.size(), kNameMax - tail.size())) + tail;
}

bool SameState(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Src's bytes from its start into Dst from its start; the status Src had at the end. 0 or an errno.
int CopyAll(int Src, int Dst, struct stat& After)
{
    if (::lseek(Src, 0, SEEK_SET) < 0 || ::lseek(Dst, 0, SEEK_SET) < 0 || ::ftruncate(Dst, 0) != 0) return errno;
    static thread_local std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(Src, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t m = ::write(Dst, buf.data() + done, static_cast<size_t>(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return m < 0 ? errno : EIO;
            done += m;
        }
    }
    return ::fstat(Src, &After) == 0 ? 0 : errno;
}

// A whole copy of Src (its status at the end in After) in a new private file in Mirror, at the
// first free one of Name and Name with a number (Used). 0 or an errno; a copy that failed goes.
int CopyInto(int Src, int Mirror, const std::string& Name, struct stat& After, std::string& Used)
{
    for (int n = 0; n < 1000; ++n) {
        Used = Numbered(Name, n);
        TFd dst(::openat(Mirror, Used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (dst.Get() < 0 && errno == EEXIST) continue;
        if (dst.Get() < 0) return errno;
        int err = ::fchmod(dst.Get(), kFileMode) == 0 ? CopyAll(Src, dst.Get(), After) : errno;
        if (::close(dst.Release()) != 0 && !err) err = errno;
        if (err) ::unlinkat(Mirror, Used.c_str(), 0);
        return err;
    }
    return EEXIST;
}

// Src copied again: the copy at Used stands until a whole new one takes its name.
int CopyAgain(int Src, int Mirror, const std::string& Used, struct stat& After)
{
    std::string fresh;
    if (int err = CopyInto(Src, Mirror, Used, After, fresh)) return err;
    return ::renameat(Mirror, fresh.c_str(), Mirror, Used.c_str()) == 0 ? 0 : errno;
}

// Copies the file Name in Dir into Mirror, then removes it from Dir while it is the very file
// copied. What was written while it was copied, or through an open descriptor before the name
// went, is copied again. Where Room refuses the copy, or the copy fills the disk, the file goes
// without one (LeftOut). 0 or an errno (the file is not removed then, unless its last copy failed).
int CopyOutFile(int Dir, const std::string& Name, int Mirror, const std::function<void()>& BeforeRemove,
                const TRoomFor& Room, bool& LeftOut)
{
    const auto removeAsItIs = [&] {
        BeforeRemove();
        return ::unlinkat(Dir, Name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    };
    // O_NONBLOCK: a FIFO put in its place meanwhile must not hang the walk.
    TFd src(::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.Get() < 0 && (errno == ELOOP || errno == ENXIO)) return removeAsItIs();
    if (src.Get() < 0) return errno == ENOENT ? 0 : errno;
    struct stat was {}, after {};
    if (::fstat(src.Get(), &was) != 0) return errno;
    if (!S_ISREG(was.st_mode)) return removeAsItIs();
    const auto leaveOut = [&] {
        LeftOut = true;
        struct stat at {};
        if (::fstatat(Dir, Name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        return IdOf(at) == IdOf(was) ? removeAsItIs() : 0;
    };
    if (Room && !Room(Mirror, static_cast<uint64_t>(was.st_size))) return leaveOut();
    std::string used;
    int err = CopyInto(src.Get(), Mirror, Name, after, used);
    for (int pass = 1; !err && pass <= 3 && !SameState(after, was); ++pass) {
        was = after;
        err = CopyAgain(src.Get(), Mirror, used, after);
    }
    if (Room && (err == ENOSPC || err == EDQUOT || (!err && !Room(Mirror, 0)))) {
        // Only the copy just made goes, to give its room back.
        ::unlinkat(Mirror, used.c_str(), 0);
        return leaveOut();
    }
    if (err) return err;
    // Only the file copied goes, never one put at its name since.
    struct stat at {};
    if (::fstatat(Dir, Name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (IdOf(at) != IdOf(after)) return 0;
    BeforeRemove();
    if (::unlinkat(Dir, Name.c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
    struct stat gone {};
    if (::fstat(src.Get(), &gone) == 0 && !SameState(gone, after)) return CopyAgain(src.Get(), Mirror, used, gone);
    return 0;
}

// One walk of the tree at Top, copying into Mirror and removing what it copied. False once a copy
// failed (Result says why).
bool CopyRound(int Top, int Mirror, const std::function<void(const TTreeWalk&)>& BeforeRemove, const TRoomFor& Room,
               TTreeCopyResult& Result)
{
    TTreeWalk walk(TFd(::fcntl(Top, F_DUPFD_CLOEXEC, 0)));
    TDirCursor mirror(TFd(::fcntl(Mirror, F_DUPFD_CLOEXEC, 0)));
    const auto failed = [&](int err) {
        Result.Error = err;
        Result.Kept = false;
        return false;
    };
    for (TTreeWalk::TStep step; (step = walk.Next()) != TTreeWalk::TStep::End;) {
        if (step == TTreeWalk::TStep::Enter) {
            int err = ENOTDIR;
            // A name a copied file took in an earlier walk: the folder gets a number.
            for (int n = 0; (err == ENOTDIR || err == ELOOP) && n < 1000; ++n)
                err = mirror.Down(Numbered(walk.Name(), n), kDirMode);
            if (err) return failed(err);
        } else if (step == TTreeWalk::TStep::Leave) {
            BeforeRemove(walk);
            // Not empty: something came in meanwhile, for the next walk.
            ::unlinkat(walk.Fd(), walk.Name().c_str(), AT_REMOVEDIR);
            if (int err = mirror.Up()) return failed(err);
        } else if (walk.Kind() != TEntryKind::File) {
            // A link or special file holds nothing of its own to keep, and is never opened.
            BeforeRemove(walk);
            ::unlinkat(walk.Fd(), walk.Name().c_str(), 0);
        } else if (int err = CopyOutFile(walk.Fd(), walk.Name(), mirror.Fd(), [&] { BeforeRemove(walk); }, Room,
                                         Result.LeftOut)) {
            return failed(err);
        }
    }
    if (walk.Error()) Result.Error = walk.Error();
    return true;
}

}  // namespace

TTreeCopyResult CopyTreePrivateAndRemove(const TBeneathPath& Source, const TRootId& Seen, const TBeneathPath& Dest,
                                         int Rounds, const std::function<void(const TTreeWalk& At)>& BeforeRemove,
                                         const TRoomFor& Room)
{
    TTreeCopyResult res;
    TFd top(OpenBeneath(Source, O_RDONLY | O_DIRECTORY));
    struct stat st {};
    if (top.Get() < 0 || ::fstat(top.Get(), &st) != 0 || IdOf(st) != Seen) {
        res.Error = ESTALE;
        return res;
    }
    if (int err = MakeDir(Dest, kDirMode)) {
        res.Error = err;
        res.Kept = err == EEXIST;
        return res;
    }
    TFd mirror(OpenBeneath(Dest, O_RDONLY | O_DIRECTORY));
    if (mirror.Get() < 0) {
        res.Error = -mirror.Get();
        res.Kept = false;
        return res;
    }
    for (int round = 0; round < Rounds; ++round) {
        res.Error = 0;
        if (!CopyRound(top.Get(), mirror.Get(), BeforeRemove, Room, res)) return res;
        // Only the folder opened, and only when empty; its own name was told by the caller.
        const int err = RemoveIfHeld(Source, top.Get());
        if (err == 0) return res;
        if (err != ENOTEMPTY && err != EEXIST) {
            res.Error = err;
            return res;
        }
    }
    if (!res.Error) res.Error = ENOTEMPTY;
    return res;
}

int MakePrivateDirs(const TBeneathPath& path)
{
    return MakeDirs(path, kDirMode);
}

int MakePrivateDirsBelow(const TBeneathPath& path)
{
    std::string root = path.Root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) return EINVAL;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        const size_t slash = root.find_last_of('/');
        if (slash != std::string::npos && slash > 0)
            if (int err = MakeDirs({root.substr(0, slash), ""})) return err;
        if (::mkdir(root.c_str(), kDirMode) == 0) {
            // mkdir's mode passed the umask: the exact one.
            if (::chmod(root.c_str(), kDirMode) != 0) return errno;
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    return MakeDirs(path, kDirMode);
}

TCopyResult CopyFilePrivate(const TBeneathPath& source, const TBeneathPath& dest)
{
    return CopyFileGiving(source, dest, PrivateOwnerAndMode());
}

int PutInPlace(const TBeneathPath& Built, const TBeneathPath& Dest, bool* Exchanged)
{
    if (Exchanged) *Exchanged = false;
    TFd from, to;
    std::string fromLeaf, toLeaf;
    if (int err = OpenParent(Built, from, fromLeaf)) return err;
    if (int err = OpenParent(Dest, to, toLeaf)) return err;
    // Something may come or go at Dest meanwhile: each step fails rather than replace or lose it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(from.Get(), fromLeaf.c_str(), to.Get(), toLeaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return errno;
        if (::renameat2(from.Get(), fromLeaf.c_str(), to.Get(), toLeaf.c_str(), RENAME_EXCHANGE) == 0) {
            if (Exchanged) *Exchanged = true;
            return 0;
        }
        if (errno != ENOENT) return errno;
    }
    return EAGAIN;
}

}  // namespace platform
