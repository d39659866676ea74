#pragma once
// File operations that stay beneath a root directory and never follow a symbolic link.
//
// The engine may run as root inside trees that other users can write to. A root is a configured
// directory (its own path is trusted and may pass links); the relative name below it is resolved
// one component at a time without following any link (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk with O_NOFOLLOW), and the operation
// then acts on the last component relative to its parent directory. A link on the way makes the
// operation fail; a link as the last component is an entry like any other: it can be removed or
// renamed, never opened.
//
// Every function reports 0 for done or an errno value; none raises.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// A folder as the file system knows it, whatever its name: its device and inode.
struct TRootId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool Known() const { return Dev != 0 || Ino != 0; }
    bool operator==(const TRootId&) const = default;
};
TRootId IdOf(const struct stat& st);

// How a TBeneathDirs holds its root. By default the root is a configured path, opened as such.
struct TRootRule {
    // The root's own last name is never followed (a link put there is refused, its parents are
    // the configured path), and at every Revalidate its path must still lead to the folder first
    // opened there, else every operation fails with ErrMoved until it does again.
    bool Strict = false;
    // Every change below the root checks, right before its last system call, that the folders on
    // its way still lead to it from the root's path (ErrMoved when one was moved or swapped).
    bool CheckEachChange = false;
    // A missing root may be made (one level below its parent, which is made plainly).
    bool MayMakeRoot = false;
    // The folder the root must be; when unknown, the first one opened there.
    TRootId Pin;
};

// The directories of one root, opened once and kept for a run of operations (a restore pass):
// each step is then an *at() call on a descriptor it already holds. A kept directory is checked
// again (its name still leads to the same directory, not to a link) once per Revalidate(), so a
// directory swapped or moved meanwhile is opened afresh, and nothing is done in its old place.
// One thread at a time.
// What a kept directory was found to be at its last check, and this process's owner and group
// when the directories were first opened (a pass does not change them).
struct TDirFacts {
    dev_t Dev = 0;
    uid_t Uid = 0;
    mode_t Mode = 0;
    uid_t OurUid = 0;
    gid_t OurGid = 0;
};

class TBeneathDirs {
public:
    explicit TBeneathDirs(std::string root, TRootRule rule = {});
    ~TBeneathDirs();
    TBeneathDirs(const TBeneathDirs&) = delete;
    TBeneathDirs& operator=(const TBeneathDirs&) = delete;

    const std::string& Root() const { return FRoot; }
    const TRootRule& Rule() const { return FRule; }
    bool Opened() const { return FTop != nullptr; }
    // The folder the root is held to: the pin, or what was opened first (unknown before).
    TRootId RootId() const { return FRule.Pin; }
    // Opens the root now (with Make, or the rule's MayMakeRoot, a missing one is made first, with
    // the mode when 0 or more, and becomes the pin). Made (when given) tells whether it was made
    // here. 0, ErrMoved when it is not the pinned folder, or an errno.
    int OpenRoot(bool Make = false, int mode = -1, bool* Made = nullptr);
    // Whether comps[0..count) still leads from the root's path to the kept directory fd: 0 or
    // ErrMoved (an errno when a status cannot be read).
    int Verify(const std::vector<std::string>& comps, size_t count, int fd);
    // The next use of every kept directory checks it first (call it between steps, never while
    // a descriptor from Dir() is in use: beyond a bound the kept ones are let go here).
    void Revalidate();
    // Only the bound of Revalidate, for a tree nobody else changes between its checks.
    void Bound();
    // An entry below the root was changed by us: the same check, nothing let go.
    void MarkChanged() { ++FEpoch; }
    // The directory comps[0..count) below the root (creating missing ones, with the mode when 0
    // or more): a descriptor that stays owned by this object until the next call. 0 or an errno.
    // Facts (when given) receives the directory's device, owner and mode.
    int Dir(const std::vector<std::string>& comps, size_t count, bool create, int mode, int& fd,
            TDirFacts* facts = nullptr);

private:
    struct TNode;
    int CheckRootPath();
    // Whether the root's path, its last name not followed, still leads to the folder opened.
    bool RootPathLeadsToTop() const;
    std::string FRoot;
    std::string FRootPath;  // FRoot without a trailing '/', which would follow a link at its end
    TRootRule FRule;
    uint64_t FRootChecked = 0;
    bool FRootOk = true;
    std::unique_ptr<TNode> FTop;
    uid_t FOurUid = 0;
    gid_t FOurGid = 0;
    uint64_t FEpoch = 1;
    size_t FNodes = 0;
};

// A name beneath a root. Rel is '/'-separated; empty components and "." are skipped, ".." is
// refused (ErrOutsideRoot); an empty Rel names the root itself. With Dirs (whose root is Root),
// the operations work from its kept descriptors.
struct TBeneathPath {
    std::string Root;
    std::string Rel;
    TBeneathDirs* Dirs = nullptr;

    TBeneathPath() = default;
    TBeneathPath(std::string root, std::string rel, TBeneathDirs* dirs = nullptr)
        : Root(std::move(root)), Rel(std::move(rel)), Dirs(dirs)
    {
    }
    // Root + "/" + Rel, for messages.
    std::string FullPath() const;
};

enum class TEntryKind {
    Missing,      // no such entry, or a component on the way is missing or not a directory
    File,         // a regular file
    Directory,
    Other,        // a symbolic link, FIFO, socket or device node
    Unreachable,  // the way there passes a link or cannot be searched, or the name leaves the root
};

// What the last component is, without following it. error (when given) receives the errno of an
// Unreachable answer, 0 otherwise.
TEntryKind EntryKind(const TBeneathPath& path, int* error = nullptr);
// The same answer from what StatBeneath gave (its error, else the status it read).
TEntryKind KindOfStatus(int error, const struct stat& st);

// The status of the entry itself (a link is not followed): 0 or an errno.
int StatBeneath(const TBeneathPath& path, struct stat& st);
// Opens the entry with flags | O_NOFOLLOW | O_CLOEXEC (never O_CREAT): a descriptor, or -errno.
int OpenBeneath(const TBeneathPath& path, int flags);
// Opens a regular file for reading (O_NONBLOCK, so a FIFO cannot hang the caller, then checked
// with fstat): a descriptor, or -errno (ErrNotRegular for anything but a regular file).
int OpenRegularForRead(const TBeneathPath& path);
// Opens a regular file for writing from its first byte: an existing regular file is truncated
// (it keeps its inode and mode), a link or special file of that name is removed and a new file
// created in its place, a missing one is created (mode 0666 less umask). The parent directory
// must exist. A descriptor, or -errno; a directory gives -EISDIR.
// With a mode (0 or more), a new file gets exactly that mode and an existing one is set to it.
int OpenRegularForWrite(const TBeneathPath& path, int mode = -1);

// Creates the root (plainly, with its missing parents) and every missing directory below it.
// With a mode (0 or more), every directory it creates gets exactly that mode; existing ones keep theirs.
int MakeDirs(const TBeneathPath& path, int mode = -1);
// Creates one directory; its parent must exist (EEXIST when the name is taken). With a mode (0 or
// more), the new directory gets exactly that mode.
int MakeDir(const TBeneathPath& path, int mode = -1);
// Removes one entry that is not a directory (a link itself, not its target).
int RemoveFile(const TBeneathPath& path);
// Removes a directory with everything below it; links inside are removed, never followed.
// The first error is reported, after as much as possible was removed.
int RemoveTree(const TBeneathPath& path);
// Renames or moves an entry; fails with EEXIST when the new name is taken.
int RenameEntry(const TBeneathPath& oldPath, const TBeneathPath& newPath);

// Copies the content of a regular file into Dest (see OpenRegularForWrite); Dest's directory
// must exist. The source is opened before Dest is touched. Stop (when given) is asked between
// chunks of a few megabytes: a long copy can be abandoned (csStopped; Dest is then partial).
struct TCopyResult {
    enum TStage { csDone, csOpenSource, csCreateDest, csRead, csWrite, csStopped };
    TStage Stage = csDone;
    int Error = 0;
    bool Ok() const { return Stage == csDone; }
};
TCopyResult CopyFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, int mode = -1,
                            const std::function<bool()>& Stop = {});

// The mode (permission, set-id and sticky bits), owner and group a copy is to have.
struct TOwnerAndMode {
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};
TOwnerAndMode OwnerAndModeOf(const struct stat& st);
// What the quarantine's copies get: 0600, and this process's owner and group.
TOwnerAndMode PrivateOwnerAndMode();

// The one rule by which every copy the system makes (backup, restore and quarantine copies, and
// restored folders) takes its mode, owner and group: owner and group where this process may give
// them; where the owner cannot be given the set-user-id bit is dropped; where the group cannot,
// the set-group-id bit, and the group keeps only what everyone else may. So a copy is never open
// to more users, nor runs as anyone, than Want allows.
// Gives the entry Fd (a file or folder; an O_PATH descriptor will do) Want by that rule: the owner
// first (a change of owner clears the set-id bits), then the mode. 0 or an errno. After (when
// given) receives the status it was left with, but for its change time, which is the earlier one.
int GiveOwnerAndMode(int fd, const TOwnerAndMode& Want, struct stat* After = nullptr);
// The mode the rule gives an entry that ended up with the owner Uid and the group Gid.
mode_t ModeGiven(const TOwnerAndMode& Want, uid_t Uid, gid_t Gid);
// Whether an entry with the status St is what this process's copy of Want would be: owner and
// group are asked of root only, the mode is the one the rule gives the owner and group it has.
bool AsGiven(const struct stat& St, const TOwnerAndMode& Want);

// CopyFileBeneath that gives Dest the source's mode, owner and group by the rule above (so a copy
// made as root is the source's own). Dest is written while it is private (0600), then takes the
// owner and only then the mode: it is never open to more users than the source is.
TCopyResult CopyFileAsSource(const TBeneathPath& source, const TBeneathPath& dest,
                             const std::function<bool()>& Stop = {});
// The same with Want in place of the source's mode, owner and group.
TCopyResult CopyFileGiving(const TBeneathPath& source, const TBeneathPath& dest, const TOwnerAndMode& Want,
                           const std::function<bool()>& Stop = {});

// Puts a copy of the regular file Source in Dest's place as the source is: its bytes, its mode,
// owner and group by the rule above. The copy is written as a new file
// and given Dest's name once it is whole (linked where the name is free, else renamed over it),
// so no other name of the old file sees the write and no reader sees half a file. Dest's directory must exist; a directory at Dest fails (EISDIR).
struct TReplaceOptions {
    // A directory of our own on Dest's file system, where the new file is written unseen by the
    // watcher of Dest's tree. Where it is on another one (or absent), the file is written beside
    // Dest under a name of ours, of which BeforeTemp is told first (and whether a file is replaced).
    const TBeneathPath* Stage = nullptr;
    std::function<void(const TBeneathPath& temp, bool replacing)> BeforeTemp;
    // Told of the new file once it is whole, just before it gets Dest's name: its own status.
    std::function<void(const struct stat& made)> BeforeName;
};
TCopyResult ReplaceFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, const TReplaceOptions& options = {});

// Moves the regular file Source to Dest (its directory must exist, the name must be free) and
// makes it private: mode 0600 where this process may, its owner and group kept. EXDEV when the
// two lie on different file systems; ErrHasLinks when the file has another name, which a move
// would leave pointing at it; ErrNotRegular for anything but a regular file. Nothing is changed then.
int MoveFilePrivate(const TBeneathPath& source, const TBeneathPath& dest);

// Moves the folder Source, with everything in it, to Dest (its directory must exist, the name must
// be free) in one rename, only while it is the folder Seen (device and inode): that is looked at
// right before the rename, which is the last call in Source's tree. In its new place its top is
// made private (0700); what it holds keeps its owners and modes. 0, or an errno with nothing
// changed: EXDEV where the two lie on different file systems, ESTALE where another entry (or none)
// stands at Source now, ErrMoved where a folder on Source's way was moved, EEXIST where Dest is taken.
int MoveFolderPrivate(const TBeneathPath& source, const TBeneathPath& dest, const TRootId& Seen);

// Puts a copy of the regular file Source in Dest's place and moves the file that stood there to
// Aside, in one exchange of the two names: the copy is written at Aside (its directory must exist
// on Dest's file system, the name must be free) as ReplaceFileBeneath makes it, the names are
// swapped, and the old file is made private as MoveFilePrivate makes it. Dest is never missing,
// and Dest's folder sees its name leave, then come back. BeforeSwap (when given) is told just
// before the swap, with the copy's own status. 0, or an errno with nothing changed: the errors of
// MoveFilePrivate for Dest, EEXIST when Aside is taken, EINVAL where the file system cannot swap,
// or the copy's error. DestKnown: Dest's status as the caller has just read it (not following a
// link), not read again at the start.
// Only that very file goes aside. Once the copy is written, Dest is looked at again: where another
// entry (a folder, a link, another file) or none stands there now, the copy is thrown away and
// ESTALE returned, Dest left as it stands. Where Dest is replaced between that look and the swap,
// what went aside is not the file checked: the two are swapped back at once, and ESTALE again.
// ESTALE thus says that Dest changed under the step; it is to be looked at anew. ErrMoved: Dest's
// folder was moved out of the tree meanwhile (swapped back the same way).
int ExchangeFileBeneath(const TBeneathPath& source, const TBeneathPath& dest, const TBeneathPath& aside,
                        const std::function<void(const struct stat& made)>& BeforeSwap = {},
                        const struct stat* DestKnown = nullptr);

// Makes a new empty file (mode 0666 less the umask) or folder (0777 less the umask) at Path, never
// in the place of anything that stands there (EEXIST), and holds it open in Held, so that no other
// entry can take its device and inode while it is held. St receives its status. 0 or an errno.
int MakeHeldEntry(const TBeneathPath& path, bool dir, TFd& held, struct stat& st);
// Removes the entry at Path only while it is the one open at Held (a folder only when empty):
// 0, ESTALE when another entry stands there, or an errno.
int RemoveIfHeld(const TBeneathPath& path, int held);

struct TDirEntry {
    std::string Name;
    TEntryKind Kind;  // File, Directory or Other
};
// The entries of a directory (without "." and ".."), in the order the file system gives them.
int ListDir(const TBeneathPath& dir, std::vector<TDirEntry>& entries);
// The same with each entry's own status (a link is not followed), read through the one descriptor
// of the directory that lists it: Each is called for every entry whose status could be read. For a
// walk of a whole tree, where resolving every entry's path again would cost more than its status.
int ListDirStatus(const TBeneathPath& dir, const std::function<void(const char* name, const struct stat& st)>& Each);

// The folder a walk is in, holding one descriptor however deep it goes: Down opens a folder in it
// (with a mode of 0 or more, making it first where it is missing), Up goes back to the folder it
// came from by "..", which must still be that folder (device and inode). Never follows a link.
class TDirCursor {
public:
    // Top: a folder opened for reading (O_RDONLY | O_DIRECTORY); a negative one is no folder.
    explicit TDirCursor(TFd Top);
    int Fd() const { return FCur.Get(); }
    size_t Depth() const { return FWay.size(); }
    // 0, or an errno: ENOENT, ENOTDIR or ELOOP where no folder stands at Name.
    int Down(const std::string& Name, int MakeMode = -1);
    // 0, or ErrMoved where the folder above is no longer the one it came from (EINVAL at the top).
    int Up();

private:
    TFd FCur;
    TRootId FCurId;
    std::vector<TRootId> FWay;  // the folders above, the nearest last
};

// A walk of the tree below a folder, without recursion or a bound on its depth, in time linear in
// its entries: a folder comes before its entries and is left after them, the entries of a folder
// come in name order. One folder is open at a time (see TDirCursor). A link or special file is an
// entry like any other, never followed.
class TTreeWalk {
public:
    enum class TStep {
        Entry,  // an entry that is not a folder, in the folder Fd()
        Enter,  // a folder entered: Fd() is that folder now
        Leave,  // a folder whose entries are done: Fd() is its parent again
        End,
    };
    explicit TTreeWalk(TFd Top);
    TStep Next();
    // The entry, or the folder entered or left: its name, its kind (File or Other for an entry) and
    // its name below the top.
    const std::string& Name() const { return FName; }
    TEntryKind Kind() const { return FKind; }
    std::string Path() const;
    int Fd() const { return FCursor.Fd(); }
    // The first error met: a folder that could not be opened or read (its entries are left out),
    // or ErrMoved where the way back up no longer led where it came from (the walk ended there).
    int Error() const { return FError; }

private:
    struct TFrame {
        std::vector<TDirEntry> Entries;
        size_t Next = 0;
        std::string Name;
        size_t RelSize = 0;  // of FRel in the folder above
    };
    void Note(int Error)
    {
        if (Error && !FError) FError = Error;
    }
    TDirCursor FCursor;
    std::vector<TFrame> FFrames;
    std::string FRel;  // of the folder the walk is in
    std::string FName;
    TEntryKind FKind = TEntryKind::Missing;
    TStep FLast = TStep::End;
    int FError = 0;
    bool FEnded = false;
};

// Errors of our own, beside the errno values: an entry that is not a regular file where one is
// needed, and a name with "..".
constexpr int ErrNotRegular = 0x10001;
constexpr int ErrOutsideRoot = 0x10002;
constexpr int ErrHasLinks = 0x10003;
// A folder on the way is no longer where the tree has it (moved, swapped, or the root replaced).
constexpr int ErrMoved = 0x10004;
// The text of an error of this layer.
std::string FsErrorText(int error);
// What a failed copy says: "Cannot open file "<source>". <error>", "Cannot create file "<dest>".
// <error>", "Stream read error", "Stream write error" or "Copy stopped"; "" for a copy that is done.
std::string CopyErrorText(const TCopyResult& r, const std::string& source, const std::string& dest);
// An error that trying again cannot cure: the shape of the path (a link or a file in the way, a
// name too long, another file system), not the state of a file (busy, locked, missing, taken).
bool IsPermanentFsError(int error);

// Tests: resolve by the component walk even where openat2 is available.
void SetBeneathWalkOnly(bool walkOnly);
bool BeneathUsesOpenat2();

}  // namespace platform
