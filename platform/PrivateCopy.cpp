#include "platform/PrivateCopy.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace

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
