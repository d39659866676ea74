#pragma once
// Which entry stands at a path a pass entered for its echo. A file restore tells what it put there
// before the file gets its name (the new file's own status), so there is no moment in which a
// notification has nothing to be judged against; a notification of a name is the restore's echo
// only while the name still holds that very entry.

#include <cstdint>

#include "platform/BeneathFs.h"

struct TEntryIdentity {
    bool Present = false;
    uint64_t Device = 0, Inode = 0;
    uint32_t Mode = 0;
    uint32_t Owner = 0, Group = 0;
    int64_t Size = 0, ModifiedNs = 0, ChangedNs = 0;
    bool operator==(const TEntryIdentity&) const = default;
    // An entry that is no entry's: what the engine left where it does not know what it left.
    static TEntryIdentity Unknown()
    {
        TEntryIdentity id;
        id.Present = true;
        return id;
    }
    // The same entry: both absent, or the same kind, device and inode. Content, mode and owner are
    // not asked: a change of those comes with a notification of its own, which is never an echo,
    // and naming a file (a link, a rename) changes its change time.
    bool SameEntry(const TEntryIdentity& Other) const
    {
        if (Present != Other.Present) return false;
        return !Present || (Device == Other.Device && Inode == Other.Inode && ((Mode ^ Other.Mode) & 0170000) == 0);
    }
    // The same entry, not written, given another mode or owner, nor its times set since: what a
    // restore left there still stands, so its content needs no read. The change time is asked
    // too, since a modification time can be put back; a restore reads it again once the entry
    // has its name (naming a file changes it).
    bool SameState(const TEntryIdentity& Other) const
    {
        return SameEntry(Other) && Mode == Other.Mode && Owner == Other.Owner && Group == Other.Group &&
               Size == Other.Size && ModifiedNs == Other.ModifiedNs && ChangedNs == Other.ChangedNs;
    }
};

// The entry at Path, without following a link. ForDirectory: only what names the directory
// itself (its entries coming and going change its times, not what it is). An entry of the other
// watcher's kind (a directory for files, anything else for directories) is that watcher's
// business and counts as absent.
TEntryIdentity EntryIdentityOf(const platform::TBeneathPath& Path, bool ForDirectory);
// The same from a status already read (platform::StatBeneath, fstat of a new file).
TEntryIdentity EntryIdentityOfStatus(const struct stat& St, bool ForDirectory);
