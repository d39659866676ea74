#include "platform/PrivateCopy.h"

namespace platform {
namespace {

constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

}  // namespace

int MakePrivateDirs(const TBeneathPath& path)
{
    return MakeDirs(path, kDirMode);
}

TCopyResult CopyFilePrivate(const TBeneathPath& source, const TBeneathPath& dest)
{
    return CopyFileBeneath(source, dest, kFileMode);
}

}  // namespace platform
