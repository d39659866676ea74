#pragma once
// What a restored entry looked like when the restore was done with it. A notification for a
// path that a pass entered for its echo is the echo only while the entry is still as the restore
// left it: a change made after the restore, even one the restore's own notifications hide among,
// finds the entry changed.

#include <cstdint>

#include "platform/BeneathFs.h"

struct TEntryIdentity {
    bool Present = false;
    uint64_t Device = 0, Inode = 0;
    uint32_t Mode = 0;
    int64_t Size = 0, ModifiedNs = 0, ChangedNs = 0;
    bool operator==(const TEntryIdentity&) const = default;
};

// The entry at Path, without following a link. ForDirectory: only what names the directory
// itself (its entries coming and going change its times, not what it is).
TEntryIdentity EntryIdentityOf(const platform::TBeneathPath& Path, bool ForDirectory);
// The same from a status already read (platform::StatBeneath) of an entry that is there.
TEntryIdentity EntryIdentityOfStatus(const struct stat& St, bool ForDirectory);
