/*
 * Builds an entry's identity from a path, or from a status that has already been read.
 */
#include "engine/EchoIdentity.h"

#include <sys/stat.h>

TEntryIdentity EntryIdentityOf(const platform::TBeneathPath& Path, bool ForDirectory)
{
    struct stat st {};
    // A status that cannot be read gives an absent identity, just as a missing entry does.
    if (platform::StatBeneath(Path, st) != 0) return {};
    return EntryIdentityOfStatus(st, ForDirectory);
}

TEntryIdentity EntryIdentityOfStatus(const struct stat& st, bool ForDirectory)
{
    TEntryIdentity id;
    if (S_ISDIR(st.st_mode) != ForDirectory) return id;
    id.Present = true;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    id.Mode = st.st_mode & S_IFMT;
    // A directory keeps only its kind bits, with no owner, size or times.
    if (ForDirectory) return id;
    id.Mode = st.st_mode;
    id.Owner = st.st_uid;
    id.Group = st.st_gid;
    id.Size = st.st_size;
    // For example, 2 s and 5 ns give 2000000005.
    id.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}
