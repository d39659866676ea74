/*
 * Copies, lists, deletes and renames files and directory trees, either by full path or beneath a
 * root through the platform helpers. The full-path forms open one directory and walk from its
 * descriptor with ReadEntries, DeleteContent, ListSubDirsAt and ListFilesAt, so entries are looked
 * up relative to an open directory and symbolic links below it are not followed. File copies pass
 * through OpenRegularSource and CreateRegularDest, which admit only regular files, then
 * CopyContent. Copy, rename and move failures raise exceptions; deleting reports false, and
 * listing swallows errors and leaves the list short. The beneath-root forms first clean their
 * relative part with CleanRelativePath, which refuses "..".
 */
#include "foundation/FileUtils.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/SystemLog.h"

namespace {

std::string WithDelimiter(const std::string& path)
{
    // An empty path becomes "/", so an empty Dir walks the root.
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}

[[noreturn]] void RaiseOpen(const std::string& name, int err)
{
    throw EFOpenError("Cannot open file \"" + name + "\". " + SysErrorMessage(err), err);
}

[[noreturn]] void RaiseCreate(const std::string& name, int err)
{
    throw EFCreateError("Cannot create file \"" + name + "\". " + SysErrorMessage(err), err);
}

using platform::TFd;

// Only a regular file is read: a FIFO would block, a device could be anything.
int OpenRegularSource(const std::string& name)
{
    // O_NOFOLLOW: a link planted in a watched tree must not make us read what it points at.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) RaiseOpen(name, errno);
    // The guard closes fd if any check below raises; Release hands the open descriptor to the
    // caller.
    TFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) RaiseOpen(name, errno);
    // A directory is reported as EISDIR; any other non-regular file as EINVAL.
    if (!S_ISREG(st.st_mode)) RaiseOpen(name, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK only kept the open from hanging on a FIFO; it is cleared so later reads block
    // normally. A failing fcntl is ignored.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return guard.Release();
}

// Creates or truncates Dest as a regular file of its own: a symbolic link, FIFO, socket or device
// in its place is removed first, so the copy never goes through it.
int CreateRegularDest(const std::string& name)
{
    // Two passes: the first may meet something swapped in between lstat and open; the second
    // raises instead of retrying.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        // An existing regular file is truncated by open; a directory is left for open to fail on.
        // ENOENT from unlink means it is already gone.
        if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            if (::unlink(name.c_str()) != 0 && errno != ENOENT) RaiseCreate(name, errno);
        }
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
        if (fd < 0) {
            const int err = errno;
            // ELOOP is what O_NOFOLLOW gives when the last name is a link.
            if (err == ELOOP && attempt == 0) continue;  // a link appeared after our look
            RaiseCreate(name, err);
        }
        TFd guard(fd);
        if (::fstat(fd, &st) != 0) RaiseCreate(name, errno);
        if (!S_ISREG(st.st_mode)) {
            // Something other than a regular file was opened; the guard closes it and the next
            // pass unlinks it first.
            if (attempt == 0) continue;
            RaiseCreate(name, EINVAL);
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return guard.Release();
    }
    RaiseCreate(name, EINVAL);
}

// Copies exactly the size fstat gives at the start: growth after that is not copied, and shrinking
// makes read return 0, which raises EReadError.
void CopyContent(int src, int dst)
{
    struct stat st {};
    if (::fstat(src, &st) != 0) throw EReadError("Stream read error");
    int64_t remaining = st.st_size;
    // The buffer is the file size clamped to 1 byte .. 1 MiB: a 300-byte file gets 300 bytes, a 5
    // MiB file 1 MiB over five rounds; an empty file gets 1 byte and the loop never runs.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(remaining, 1), 1 << 20)));
    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
        size_t got = 0;
        while (got < want) {
            const ssize_t r = ::read(src, buf.data() + got, want - got);
            // An interrupted read or write is retried; a write of 0 bytes counts as failure so the
            // loop cannot spin.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw EReadError("Stream read error");  // the file shrank or failed
            got += static_cast<size_t>(r);
        }
        size_t put = 0;
        while (put < got) {
            const ssize_t w = ::write(dst, buf.data() + put, got - put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw EWriteError("Stream write error");
            put += static_cast<size_t>(w);
        }
        remaining -= static_cast<int64_t>(got);
    }
}

// --- Walks by descriptor ------------------------------------------------------------------------

bool IsDirEntry(int dirFd, const dirent* e)
{
    // Some file systems give DT_UNKNOWN, so fstatat decides; AT_SYMLINK_NOFOLLOW makes a link to a
    // directory count as a non-directory.
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool IsDotOrDotDot(const char* name)
{
    // True for "." and "..", false for ".x" or "...".
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int OpenSubDir(int dirFd, const char* name)
{
    // O_NOFOLLOW makes a link in a directory's place fail with ELOOP, which the callers test for.
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Reads the names of a directory (given by fd, which stays open) with whether each is a directory.
struct TEntry {
    std::string Name;
    bool IsDir;
};
// dup because closedir closes the descriptor fdopendir took, while the caller keeps dirFd.
// rewinddir because the copy shares dirFd's offset, which an earlier read may have moved. On a
// readdir error the names read so far stay and false is returned.
bool ReadEntries(int dirFd, std::vector<TEntry>& entries)
{
    const int copy = ::dup(dirFd);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        // Reset so a null from readdir tells the end of the directory (errno 0) from a failure.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) ok = false;
            break;
        }
        if (IsDotOrDotDot(e->d_name)) continue;
        entries.push_back({e->d_name, IsDirEntry(dirFd, e)});
    }
    ::closedir(dir);
    return ok;
}

// Empties dirFd depth first and keeps going after failures, returning false if any entry stayed.
// Subdirectories are opened without following links, so a link is unlinked as a link and its
// target is untouched.
bool DeleteContent(int dirFd)
{
    std::vector<TEntry> entries;
    bool ok = ReadEntries(dirFd, entries);
    for (const auto& e : entries) {
        if (e.IsDir) {
            const int sub = OpenSubDir(dirFd, e.Name.c_str());
            if (sub >= 0) {
                TFd guard(sub);
                if (!DeleteContent(sub)) ok = false;
                if (::unlinkat(dirFd, e.Name.c_str(), AT_REMOVEDIR) != 0) ok = false;
                continue;
            }
            // Other failures, such as EACCES, leave the entry in place and count as failure.
            if (errno != ELOOP && errno != ENOTDIR) {
                ok = false;
                continue;
            }
            // It became something else since we read the directory: fall through and unlink it.
        }
        // ENOENT means something else already removed it, which is not a failure.
        if (::unlinkat(dirFd, e.Name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
    }
    return ok;
}

// Adds children before their parent: a tree with a/b gives "dir/a/b", then "dir/a". CopyDirTree
// walks the list backwards to make parents first.
void ListSubDirsAt(int dirFd, TStringList& list, const std::string& dirWithDelim, bool recursive)
{
    std::vector<TEntry> entries;
    ReadEntries(dirFd, entries);
    for (const auto& e : entries) {
        if (!e.IsDir) continue;
        const std::string path = dirWithDelim + e.Name;
        if (recursive) {
            const int sub = OpenSubDir(dirFd, e.Name.c_str());
            if (sub < 0) {
                // On any other open failure the directory is still listed, only not descended
                // into.
                if (errno == ELOOP || errno == ENOTDIR) continue;  // no longer a directory of its own
            } else {
                TFd guard(sub);
                ListSubDirsAt(sub, list, path + "/", recursive);
            }
        }
        list.Add(path);
    }
}

// Every entry that is not a directory is listed, links and sockets included. fullPath applies to
// the top level only; deeper levels always get full names, e.g. Dir "/d/" gives "x" and
// "/d/sub/y".
void ListFilesAt(int dirFd, TStringList& list, const std::string& dirWithDelim, bool recursive, bool fullPath)
{
    std::vector<TEntry> entries;
    ReadEntries(dirFd, entries);
    for (const auto& e : entries) {
        if (e.IsDir) {
            if (!recursive) continue;
            const int sub = OpenSubDir(dirFd, e.Name.c_str());
            if (sub < 0) continue;
            TFd guard(sub);
            ListFilesAt(sub, list, dirWithDelim + e.Name + "/", recursive, true);
            continue;
        }
        list.Add(fullPath ? dirWithDelim + e.Name : e.Name);
    }
}

int OpenTopDir(const std::string& dir)
{
    // No O_NOFOLLOW here: the top directory may be reached through a link; only what lies below is
    // walked without following.
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// renameat2 through syscall; where the number is unknown, ENOSYS sends RenameFileIO to its
// fallbacks.
int RenameNoReplace(const char* from, const char* to)
{
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Moves a regular file to another file system: copy beside, then remove the original.
void MoveFileAcross(const std::string& oldName, const std::string& newName)
{
    struct stat st {};
    // Only a regular file is moved across file systems; anything else reports EXDEV, as a plain
    // rename would.
    if (::lstat(oldName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw EInOutError(SysErrorMessage(EXDEV), EXDEV);
    TFd src(::open(oldName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (src.Get() < 0) throw EInOutError(SysErrorMessage(errno), errno);
    // O_EXCL so an existing newName is never overwritten; the copy keeps the source's permission
    // bits.
    TFd dst(::open(newName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (dst.Get() < 0) throw EInOutError(SysErrorMessage(errno), errno);
    int err = 0;
    try {
        CopyContent(src.Get(), dst.Get());
        if (::fsync(dst.Get()) != 0) err = errno;
    } catch (const Exception&) {
        // When the failure left errno at 0, EIO is reported.
        err = errno ? errno : EIO;
    }
    // close can be the first report of a delayed write error.
    if (::close(dst.Release()) != 0 && err == 0) err = errno;
    // The original goes only after the copy is complete, synced and closed; on any failure the
    // partial copy is removed and the original stays.
    if (err == 0 && ::unlink(oldName.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(newName.c_str());
        throw EInOutError(SysErrorMessage(err), err);
    }
}

}  // namespace

// If reading or writing fails midway, Dest keeps what was written so far.
void CopyFileByStream(const std::string& Source, const std::string& Dest)
{
    TFd src(OpenRegularSource(Source));
    TFd dst(CreateRegularDest(Dest));
    CopyContent(src.Get(), dst.Get());
    // A failed close can be the first news of a full disk.
    if (::close(dst.Release()) != 0) throw EWriteError("Stream write error");
}

bool IsSubPath(const std::string& Dir, const std::string& Path)
{
    // As WithDelimiter(Path).starts_with(WithDelimiter(Dir)), without the copies: the nesting
    // checks call it for every pair of rows.
    const size_t dirSize = Dir.size() + (!Dir.empty() && Dir.back() == '/' ? 0 : 1);
    // Worked: Dir "/a/b", Path "/a/bc": sizes 5 and 6, the first 4 match, then Dir's added '/'
    // meets 'c', so false. Path "/a/b/" gives true; equal paths count as within.
    const size_t pathSize = Path.size() + (!Path.empty() && Path.back() == '/' ? 0 : 1);
    if (pathSize < dirSize) return false;
    const size_t common = std::min(Dir.size(), Path.size());
    if (Path.compare(0, common, Dir, 0, common) != 0) return false;
    // What is left of the delimited Dir (its added '/') against the delimited Path.
    for (size_t i = common; i < dirSize; ++i)
        if ((i < Dir.size() ? Dir[i] : '/') != (i < Path.size() ? Path[i] : '/')) return false;
    return true;
}

std::string LexicalPath(const std::string& Path)
{
    // "/a/./b/../c/" gives "/a/c"; "/" stays "/" because the trim keeps one character; an empty
    // path means "/".
    std::string s = std::filesystem::path(Path.empty() ? "/" : Path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ResolvedPath(const std::string& Path)
{
    std::error_code ec;
    // weakly_canonical resolves links through the part that exists; on error the lexical form is
    // used.
    const std::filesystem::path p = std::filesystem::weakly_canonical(Path.empty() ? "/" : Path, ec);
    return ec ? LexicalPath(Path) : LexicalPath(p.string());
}

bool TreeWithin(const TPathForms& Inner, const TPathForms& Outer)
{
    // Either form nesting is enough for Inner to count as within Outer.
    return IsSubPath(Outer.Lexical, Inner.Lexical) || IsSubPath(Outer.Resolved, Inner.Resolved);
}

void ReportEventLog(const std::string& Source, const std::string& Text, uint16_t EventType)
{
    // Any event type other than error or warning goes out as Info.
    const platform::TSystemLogLevel level = EventType == EVENTLOG_ERROR_TYPE     ? platform::TSystemLogLevel::Error
                                            : EventType == EVENTLOG_WARNING_TYPE ? platform::TSystemLogLevel::Warning
                                                                                 : platform::TSystemLogLevel::Info;
    platform::WriteSystemLog(Source, level, Text);
}

bool DeleteDirTree(const std::string& Dir)
{
    // Trailing slashes go so that rfind finds the last name; "/" stays "/", has an empty leaf, and
    // is refused by the root check below.
    std::string dir = Dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return false;
    // "." or ".." as the last name cannot be removed: refused before anything below it goes.
    const std::string leaf = dir.substr(dir.rfind('/') + 1);
    if (leaf == "." || leaf == "..") return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // A non-directory, a link to a directory included, is unlinked and never followed.
    if (!S_ISDIR(st.st_mode)) return ::unlink(dir.c_str()) == 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or file put in place after the lstat is unlinked as such.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlink(dir.c_str()) == 0;
        return false;
    }
    TFd guard(fd);
    // The root is refused for what it is, however its name is written ("/", "//", a bind mount).
    struct stat root {}, self {};
    if (::stat("/", &root) != 0 || ::fstat(fd, &self) != 0) return false;
    // Same device and inode as "/" means the root, under whatever name.
    if (root.st_dev == self.st_dev && root.st_ino == self.st_ino) return false;
    bool ok = DeleteContent(fd);
    // The descriptor is closed before the directory itself is removed.
    guard.Reset();
    if (::rmdir(dir.c_str()) != 0) ok = false;
    return ok;
}

void ListSubDirs(TStringList& List, const std::string& Dir, bool Recursive)
{
    try {
        // The entries are Dir plus "/" plus names; a missing or unreadable Dir leaves List as it
        // was.
        const std::string dir = WithDelimiter(Dir);
        TFd fd(OpenTopDir(dir));
        if (fd.Get() < 0) return;
        ListSubDirsAt(fd.Get(), List, dir, Recursive);
    } catch (...) {
    }
}

void RenameFileIO(const std::string& OldName, const std::string& NewName)
{
    // The rename never replaces an existing NewName; every fallback below keeps that.
    if (RenameNoReplace(OldName.c_str(), NewName.c_str()) == 0) return;
    int err = errno;
    // EINVAL or ENOSYS means renameat2 or its flag is not supported here.
    if (err == EINVAL || err == ENOSYS) {
        // No RENAME_NOREPLACE on this file system: a hard link refuses an existing name too.
        struct stat st {};
        if (::lstat(OldName.c_str(), &st) != 0) {
            err = errno;
        } else if (!S_ISDIR(st.st_mode)) {
            // link fails with EEXIST on an existing NewName. If removing the old name then fails,
            // the new link is undone so only one name remains.
            if (::link(OldName.c_str(), NewName.c_str()) == 0) {
                if (::unlink(OldName.c_str()) == 0) return;
                err = errno;
                ::unlink(NewName.c_str());
            } else {
                err = errno;
            }
        } else if (::lstat(NewName.c_str(), &st) == 0) {
            // Directories cannot be hard-linked, so an existing NewName is checked by lstat before
            // a plain rename.
            err = EEXIST;
        } else if (::rename(OldName.c_str(), NewName.c_str()) == 0) {
            return;
        } else {
            err = errno;
        }
    }
    // Across file systems: an existing target is refused, then the file is copied and the original
    // removed.
    if (err == EXDEV) {
        struct stat st {};
        if (::lstat(NewName.c_str(), &st) == 0) throw EInOutError(SysErrorMessage(EEXIST), EEXIST);
        MoveFileAcross(OldName, NewName);
        return;
    }
    throw EInOutError(SysErrorMessage(err), err);
}

void ListFiles(TStringList& List, const std::string& Dir, bool Recursive, bool FullPath)
{
    try {
        const std::string dir = WithDelimiter(Dir);
        TFd fd(OpenTopDir(dir));
        if (fd.Get() < 0) return;
        ListFilesAt(fd.Get(), List, dir, Recursive, FullPath);
    } catch (...) {
    }
}

void CopyDirTree(const std::string& SourceDir, const std::string& DestDir)
{
    if (DestDir.empty()) throw EInOutError("Unable to create directory", ENOENT);
    // Creates DestDir with its missing parents; failures are left to the CreateDir calls below.
    for (size_t pos = 1; pos <= DestDir.size(); ++pos) {
        // "/x/y/z" makes "/x", "/x/y", then "/x/y/z"; starting at 1 keeps the prefix from being
        // empty.
        if (pos == DestDir.size() || DestDir[pos] == '/') ::mkdir(DestDir.substr(0, pos).c_str(), 0777);
    }
    TStringList dirs;
    ListSubDirs(dirs, SourceDir, true);
    // Backwards because ListSubDirs puts children before parents; only directories are made, no
    // files are copied.
    for (int i = dirs.Count() - 1; i >= 0; --i) {
        // Source "/s" and entry "/s/a/b" give rest "/a/b"; Source "/s/" and entry "/s/a" give "a",
        // which gets its '/' back.
        std::string rest = dirs[i].substr(std::min(SourceDir.size(), dirs[i].size()));
        if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
        ::mkdir((DestDir + rest).c_str(), 0777);
    }
}

// --- Beneath-root forms ------------------------------------------------------------------------

bool CleanRelativePath(const std::string& rel, std::string& out)
{
    // "./a//b/." gives "a/b", "/a" gives "a", "" gives "" and true; any ".." component refuses the
    // whole path. Looping to i == size takes the last component.
    out.clear();
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string c = rel.substr(i, j - i);
        if (c == "..") return false;
        if (!c.empty() && c != ".") {
            if (!out.empty()) out += '/';
            out += c;
        }
        i = j + 1;
    }
    return true;
}

namespace {

// The directory Dir opened for reading beneath its root, and the prefix of the names below it.
int OpenListedDir(const platform::TBeneathPath& Dir, std::string& prefix)
{
    std::string rel;
    if (!CleanRelativePath(Dir.Rel, rel)) return -1;
    // Names come out relative to the root: Rel "x/y" gives prefix "x/y/", the root itself "".
    prefix = rel.empty() ? rel : rel + "/";
    const int fd = platform::OpenBeneath({Dir.Root, rel}, O_RDONLY | O_DIRECTORY);
    // Every failure is returned as -1.
    return fd >= 0 ? fd : -1;
}

}  // namespace

void CopyFileByStream(const platform::TBeneathPath& Source, const platform::TBeneathPath& Dest)
{
    const platform::TCopyResult r = platform::CopyFileBeneath(Source, Dest);
    // Each stage raises what the full-path form raises at the same step; ErrNotRegular reads as
    // EINVAL, as there.
    switch (r.Stage) {
    case platform::TCopyResult::csDone:
        return;
    case platform::TCopyResult::csOpenSource:
        throw EFOpenError(
            "Cannot open file \"" + Source.FullPath() + "\". " +
                (r.Error == platform::ErrNotRegular ? SysErrorMessage(EINVAL) : platform::FsErrorText(r.Error)),
            r.Error);
    case platform::TCopyResult::csCreateDest:
        throw EFCreateError("Cannot create file \"" + Dest.FullPath() + "\". " + platform::FsErrorText(r.Error),
                            r.Error);
    case platform::TCopyResult::csRead:
        throw EReadError("Stream read error");
    case platform::TCopyResult::csWrite:
    case platform::TCopyResult::csStopped:  // not asked for here
        throw EWriteError("Stream write error");
    }
}

bool DeleteDirTree(const platform::TBeneathPath& Dir)
{
    std::string rel;
    if (!CleanRelativePath(Dir.Rel, rel)) return false;
    // An empty or "." Rel removes Root itself by full path, with its refusals of "." , ".." and
    // the root.
    if (rel.empty()) return DeleteDirTree(Dir.Root);
    const platform::TBeneathPath path{Dir.Root, rel};
    // Any other kind returns false.
    switch (platform::EntryKind(path)) {
    case platform::TEntryKind::Directory:
        return platform::RemoveTree(path) == 0;
    case platform::TEntryKind::File:
    case platform::TEntryKind::Other:
        return platform::RemoveFile(path) == 0;  // a link loses the link only, as in the full-path form
    default:
        return false;
    }
}

void ListSubDirs(TStringList& List, const platform::TBeneathPath& Dir, bool Recursive)
{
    try {
        std::string prefix;
        TFd fd(OpenListedDir(Dir, prefix));
        if (fd.Get() < 0) return;
        ListSubDirsAt(fd.Get(), List, prefix, Recursive);
    } catch (...) {
    }
}

void ListFiles(TStringList& List, const platform::TBeneathPath& Dir, bool Recursive)
{
    try {
        std::string prefix;
        TFd fd(OpenListedDir(Dir, prefix));
        if (fd.Get() < 0) return;
        ListFilesAt(fd.Get(), List, prefix, Recursive, true);
    } catch (...) {
    }
}

void CopyDirTree(const platform::TBeneathPath& SourceDir, const platform::TBeneathPath& DestDir, int Mode)
{
    // An empty Root raises; an unclean Rel returns without making anything.
    if (DestDir.Root.empty()) throw EInOutError("Unable to create directory", ENOENT);
    std::string sourceRel, destRel;
    if (!CleanRelativePath(SourceDir.Rel, sourceRel) || !CleanRelativePath(DestDir.Rel, destRel)) return;
    // Failures are left to the directories below, as in the full-path form.
    if (platform::MakeDirs({DestDir.Root, destRel}, Mode) != 0) return;
    TStringList dirs;
    ListSubDirs(dirs, {SourceDir.Root, sourceRel}, true);
    // Listed names start with sourceRel plus "/": sourceRel "s" and entry "s/a/b" give cut 2 and
    // rest "a/b", made as destRel + "/a/b".
    const size_t cut = sourceRel.empty() ? 0 : sourceRel.size() + 1;
    for (int i = dirs.Count() - 1; i >= 0; --i) {
        const std::string rest = dirs[i].substr(std::min(cut, dirs[i].size()));
        platform::MakeDir({DestDir.Root, destRel.empty() ? rest : destRel + "/" + rest}, Mode);
    }
}
