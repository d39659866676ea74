#include "platform/PrivateCopy.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr int kDirMode = 0700;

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

}  // namespace platform
