#pragma once
// Copies kept away from other users: what a pass takes out of a protected tree (a defaced page, an
// uploaded script) may hold anything, so its folders are created with mode 0700 and its files with
// 0600. The same rules as platform/BeneathFs.h hold: below the root nothing follows a link.

#include "platform/BeneathFs.h"

namespace platform {

// Creates every missing directory of the root (plainly, it is a configured path) and below it,
// each with mode 0700; existing ones keep their mode. 0 or an errno value.
int MakePrivateDirs(const TBeneathPath& path);

// The same below the root; of the root's own path only the root itself is made private, when it
// is created here: missing folders above it are created as any folder is (0777 less the umask),
// and an existing root keeps its mode. 0 or an errno value.
int MakePrivateDirsBelow(const TBeneathPath& path);

// Copies the regular file Source into Dest, which gets PrivateOwnerAndMode (0600, ours) by the
// copy rule of platform/BeneathFs.h; Dest's directory must exist. A file already at Dest is
// truncated, a link or special file there is replaced.
TCopyResult CopyFilePrivate(const TBeneathPath& source, const TBeneathPath& dest);

// Copies the folder Source (while it is the folder Seen: device and inode) into Dest, a new private
// folder (its directory must exist), and removes it entry by entry as it goes: the entries of a
// folder before the folder, a file only once its copy is whole. Entries that come meanwhile are
// found by walking it again, at most Rounds walks. Copies are private (files 0600, folders 0700,
// ours); links and special files are removed, not copied; a name taken in Dest gets a number.
// BeforeRemove is told of each entry (the walk stands at it) right before it goes. Room, where
// given, tells whether a copy of so many more bytes may go into the copy's folder (open at the
// descriptor): a file it refuses, or whose copy fills the disk, goes without a copy. Any depth
// and any number of entries, in time linear in them.
using TRoomFor = std::function<bool(int MirrorFd, uint64_t Bytes)>;
struct TTreeCopyResult {
    // 0: copied and gone; EEXIST: Dest was taken (nothing done); ENOTEMPTY: entries were still
    // coming after the last walk; ESTALE: another entry stands at Source; else why it stopped.
    int Error = 0;
    // Every file met was copied; false once one could not be (nothing was removed after that).
    bool Kept = true;
    // A file went without a copy, for want of room.
    bool LeftOut = false;
};
TTreeCopyResult CopyTreePrivateAndRemove(const TBeneathPath& Source, const TRootId& Seen, const TBeneathPath& Dest,
                                         int Rounds, const std::function<void(const TTreeWalk& At)>& BeforeRemove,
                                         const TRoomFor& Room = {});

// Puts Built (a folder or file made aside) in Dest's place, both on one file system: where anything
// stands at Dest, the two names are exchanged in one step, so Dest never stands empty and what stood
// there is then at Built's name (to be removed, or swapped back); else Built is renamed to Dest.
// Exchanged (when given) tells which. 0 or an errno, nothing changed then: EINVAL where the file
// system cannot exchange names.
int PutInPlace(const TBeneathPath& Built, const TBeneathPath& Dest, bool* Exchanged = nullptr);

}  // namespace platform
