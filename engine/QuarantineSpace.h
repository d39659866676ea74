#pragma once
// What a pass writes into the quarantine. A copy there is the engine's own file, which no quota
// of the intruder's limits, so copies are made only while the quarantine's file system keeps a
// floor of free space (the larger of 5% of it and 1 GiB): below it the page is still put back,
// only its copy is left out. A file reached through several names is copied once a pass.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>

#include "platform/BeneathFs.h"

// The free space a quarantine copy must leave on a file system of TotalBytes.
uint64_t QuarantineFloor(uint64_t TotalBytes);

// Tests: the floor in bytes in place of the rule, so that a small file system reaches it; empty
// goes back to the rule.
void SetQuarantineFloor(std::optional<uint64_t> Bytes);

struct TQuarantineCopy {
    enum TResult : uint8_t { Failed, Made, NoRoom };
    TResult Result = Failed;
    // Where the content is kept (the copy asked for, or the one made earlier in the pass of the
    // same file); for the other results, where it would have been.
    std::string Full;
};

// One pass's copies. One thread at a time.
class TQuarantineSpace {
public:
    // The copy this pass made of the file that stands at Source, unchanged since: its full path,
    // or empty.
    std::string CopyOf(const platform::TBeneathPath& Source) const;
    // Copies the regular file Source to Dest (full path DestFull, its folder made, the name free),
    // private and ours, where the floor leaves room for it. A copy that would end below the floor
    // (the file grew meanwhile, or the disk filled) is taken away again. The first copy a pass
    // leaves out is told in one "(err)" line.
    TQuarantineCopy Copy(const platform::TBeneathPath& Source, const platform::TBeneathPath& Dest,
                         const std::string& DestFull);
    // Whether a copy of Bytes more into the folder open at DirFd, below the quarantine Root, leaves
    // the floor free; a refusal is told as Copy tells it.
    bool Allows(int DirFd, uint64_t Bytes, const std::string& Root);

private:
    // Device, inode, size and modification time: the same file with the same content.
    using TKey = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    static TKey KeyOf(const struct stat& St);
    TQuarantineCopy LeftOut(const platform::TBeneathPath& Dest, const std::string& DestFull, uint64_t Floor);
    void TellLeftOut(const std::string& Root, uint64_t Floor);
    std::map<TKey, std::string> FCopies;
    bool FTold = false;
};
