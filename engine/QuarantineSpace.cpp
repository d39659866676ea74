#include "engine/QuarantineSpace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>

#include "engine/SysMsg.h"
#include "platform/UniqueFd.h"

using platform::TBeneathPath;
using platform::TCopyResult;

namespace {

constexpr uint64_t cFloorMin = 1ull << 30;
constexpr uint64_t cFloorPercent = 5;
constexpr uint64_t cMiB = 1ull << 20;

std::atomic<int64_t> g_testFloor{-1};  // -1: the rule

struct TSpace {
    bool Known = false;
    uint64_t Free = 0, Floor = 0;
};

// What the file system of the folder open at DirFd has free, as a user without root's reserve
// would find it, and its floor.
TSpace SpaceOf(int DirFd)
{
    struct statvfs v {};
    if (::fstatvfs(DirFd, &v) != 0) return {};
    const uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    const int64_t set = g_testFloor.load(std::memory_order_relaxed);
    return {true, static_cast<uint64_t>(v.f_bavail) * unit,
            set >= 0 ? static_cast<uint64_t>(set) : QuarantineFloor(static_cast<uint64_t>(v.f_blocks) * unit)};
}

// Unknown space does not stop a copy: it fails, or not, as it would without the floor.
bool Room(const TSpace& Space, uint64_t Bytes)
{
    return !Space.Known || (Space.Free >= Space.Floor && Space.Free - Space.Floor >= Bytes);
}

TBeneathPath FolderOf(const TBeneathPath& Path)
{
    const size_t slash = Path.Rel.find_last_of('/');
    return {Path.Root, slash == std::string::npos ? std::string() : Path.Rel.substr(0, slash), Path.Dirs};
}

}  // namespace

uint64_t QuarantineFloor(uint64_t TotalBytes)
{
    return std::max(TotalBytes / 100 * cFloorPercent, cFloorMin);
}

void SetQuarantineFloor(std::optional<uint64_t> Bytes)
{
    g_testFloor.store(Bytes ? static_cast<int64_t>(*Bytes) : -1);
}

TQuarantineSpace::TKey TQuarantineSpace::KeyOf(const struct stat& St)
{
    return {St.st_dev, St.st_ino, St.st_size, St.st_mtim.tv_sec, St.st_mtim.tv_nsec};
}

std::string TQuarantineSpace::CopyOf(const TBeneathPath& Source) const
{
    struct stat st {};
    if (FCopies.empty() || platform::StatBeneath(Source, st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto it = FCopies.find(KeyOf(st));
    return it == FCopies.end() ? std::string() : it->second;
}

TQuarantineCopy TQuarantineSpace::Copy(const TBeneathPath& Source, const TBeneathPath& Dest, const std::string& DestFull)
{
    struct stat was {};
    platform::TFd dir(platform::OpenBeneath(FolderOf(Dest), O_RDONLY | O_DIRECTORY));
    if (platform::StatBeneath(Source, was) != 0 || !S_ISREG(was.st_mode) || dir.Get() < 0)
        return {TQuarantineCopy::Failed, DestFull};
    const TSpace before = SpaceOf(dir.Get());
    if (!Room(before, static_cast<uint64_t>(was.st_size))) return LeftOut(Dest, DestFull, before.Floor);
    // A file that grows while it is copied is stopped at the floor.
    const TCopyResult r = platform::CopyFileGiving(Source, Dest, platform::PrivateOwnerAndMode(),
                                                   [&] { return !Room(SpaceOf(dir.Get()), 0); });
    const TSpace after = SpaceOf(dir.Get());
    const bool begun = r.Stage != TCopyResult::csOpenSource && r.Stage != TCopyResult::csCreateDest;
    const bool full = r.Stage == TCopyResult::csStopped || r.Error == ENOSPC || r.Error == EDQUOT || !Room(after, 0);
    if (begun && full) {
        // Only the copy just made goes, whole or in part: nothing kept before is touched.
        platform::RemoveFile(Dest);
        return LeftOut(Dest, DestFull, after.Floor);
    }
    if (!r.Ok()) return {TQuarantineCopy::Failed, DestFull};
    // Another name of this very file, unchanged, is pointed to this copy.
    struct stat now {};
    if (platform::StatBeneath(Source, now) == 0 && KeyOf(now) == KeyOf(was)) FCopies[KeyOf(was)] = DestFull;
    return {TQuarantineCopy::Made, DestFull};
}

bool TQuarantineSpace::Allows(int DirFd, uint64_t Bytes, const std::string& Root)
{
    const TSpace space = SpaceOf(DirFd);
    if (Room(space, Bytes)) return true;
    TellLeftOut(Root, space.Floor);
    return false;
}

TQuarantineCopy TQuarantineSpace::LeftOut(const TBeneathPath& Dest, const std::string& DestFull, uint64_t Floor)
{
    TellLeftOut(Dest.Root, Floor);
    return {TQuarantineCopy::NoRoom, DestFull};
}

void TQuarantineSpace::TellLeftOut(const std::string& Root, uint64_t Floor)
{
    if (FTold) return;
    FTold = true;
    WriteSysMsg("(err)The quarantine " + Root + " keeps no more copies: less than " +
                    std::to_string((Floor + cMiB - 1) / cMiB) +
                    " MiB is free on its file system; changed files are still restored",
                cLogUser);
}
