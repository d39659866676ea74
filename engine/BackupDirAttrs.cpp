/*
 * Keeps, for each protected item, a text record of the mode, owner and group of its folders, keyed
 * by a cleaned relative path, in a folder of its own beneath the backup root. Set and Take fill
 * the sorted map. Text turns the map into a header line followed by one "MODE UID GID /REL" line
 * per folder. FromText parses that text and accepts it only if writing it back out gives the same
 * bytes. Save writes the text under an exclusive lock to a temporary file, syncs it and renames it
 * over the record; Load reads it back, and any failure gives an empty set. ApplyDirAttrs and
 * GiveRecordedAttrs put a recorded entry onto a folder that is opened beneath its root.
 */
#include "engine/BackupDirAttrs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "engine/SysMsg.h"
#include "foundation/Classes.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"
#include "platform/PrivateCopy.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

using platform::TBeneathPath;
using platform::TFd;

const char* const cBackupRecordFolder = ".tarnhold-folders";
const char* const cBackupStageFolder = ".tarnhold-new";

namespace {

constexpr const char* cFirstLine = "Tarnhold folder record 1\n";
// A record beyond this is not one of ours.
constexpr off_t cMaxRecordBytes = 256 << 20;

// Rel as a key: without empty and "." components; false for ".." or a NUL.
bool CleanRel(const std::string& Rel, std::string& Out)
{
    // The NUL test comes first, because a std::string can carry a NUL byte that a path cannot.
    return Rel.find('\0') == std::string::npos && CleanRelativePath(Rel, Out);
}

bool Escaped(unsigned char c)
{
    // Bytes 0x00 to 0x20, '%' and 0x7f are escaped; bytes from 0x80 up pass unchanged, so UTF-8
    // names stay readable.
    return c <= ' ' || c == '%' || c == 0x7f;
}

std::string Encode(const std::string& Rel)
{
    static const char hex[] = "0123456789ABCDEF";
    // The leading "/" means the root key "" is written as "/", so the last field is never empty;
    // for example "a b" becomes "/a%20b".
    std::string out = "/";
    for (const unsigned char c : Rel) {
        if (Escaped(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Only uppercase digits are accepted, matching what Encode writes.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Decode(const std::string& Field, std::string& Rel)
{
    if (Field.empty() || Field[0] != '/') return false;
    Rel.clear();
    for (size_t i = 1; i < Field.size(); ++i) {
        if (Field[i] != '%') {
            Rel += Field[i];
            continue;
        }
        // A '%' needs two characters after it: for "/%4", i=1 and the size is 3, so 3 >= 3 rejects
        // it.
        if (i + 2 >= Field.size()) return false;
        const int hi = HexDigit(Field[i + 1]), lo = HexDigit(Field[i + 2]);
        if (hi < 0 || lo < 0) return false;
        Rel += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

bool ParseNumber(const std::string& Field, int Base, unsigned long long Max, unsigned long long& Out)
{
    // At most 12 digits stays far below 2^64, so Out cannot overflow before the Max test.
    if (Field.empty() || Field.size() > 12) return false;
    Out = 0;
    for (const char c : Field) {
        const int d = c >= '0' && c <= '9' ? c - '0' : -1;
        if (d < 0 || d >= Base) return false;
        Out = Out * static_cast<unsigned>(Base) + static_cast<unsigned>(d);
    }
    return Out <= Max;
}

bool ParseLine(const std::string& Line, std::string& Rel, TDirAttrs& Attrs)
{
    std::vector<std::string> fields;
    size_t i = 0;
    // Splits at no more than three spaces, so anything after the third space, spaces included, is
    // the fourth field; a raw space there fails FromText's round trip.
    for (size_t j; (j = Line.find(' ', i)) != std::string::npos && fields.size() < 3; i = j + 1)
        fields.push_back(Line.substr(i, j - i));
    fields.push_back(Line.substr(i));
    unsigned long long mode = 0, uid = 0, gid = 0;
    // (uid_t)-1 means "unchanged" to chown: never a folder's owner.
    constexpr unsigned long long maxId = static_cast<uid_t>(-1) - 1ull;
    if (fields.size() != 4 || !ParseNumber(fields[0], 8, 07777, mode) || !ParseNumber(fields[1], 10, maxId, uid) ||
        !ParseNumber(fields[2], 10, maxId, gid) || !Decode(fields[3], Rel))
        return false;
    std::string clean;
    // Only canonical keys are accepted: "a//b" or "./a" clean to "a/b" or "a", differ from Rel and
    // are rejected.
    if (!CleanRel(Rel, clean) || clean != Rel) return false;
    Attrs = {static_cast<mode_t>(mode), static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    return true;
}

bool ReadAll(int fd, std::string& Out)
{
    struct stat st {};
    // The size is checked before reading, and the loop checks the growing total as well, because
    // the file can grow while it is being read.
    if (::fstat(fd, &st) != 0 || st.st_size > cMaxRecordBytes) return false;
    Out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        Out.append(buf, static_cast<size_t>(n));
        if (Out.size() > static_cast<size_t>(cMaxRecordBytes)) return false;
    }
}

bool WriteAll(int fd, const std::string& Bytes)
{
    size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::write(fd, Bytes.data() + done, Bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so ENOSPC gives the caller a code to report.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool IsBackupRecordName(const std::string& Name)
{
    return platform::SameTextUtf8(Name, cBackupRecordFolder);
}

bool IsBackupStageName(const std::string& Name)
{
    return platform::SameTextUtf8(Name, cBackupStageFolder);
}

std::string ItemNameProblem(const std::string& Name)
{
    if (!IsSafePathComponent(Name)) return "is not a single folder name";
    if (IsBackupRecordName(Name)) return "is the name of the backup's folder record";
    if (IsBackupStageName(Name)) return "is the name of the folder where new backups are built";
    return {};
}

std::string TBackupDirAttrs::PathOf(const TBeneathPath& ItemBackup)
{
    return TBeneathPath(ItemBackup.Root, std::string(cBackupRecordFolder) + "/" + ItemBackup.Rel).FullPath();
}

TBackupDirAttrs TBackupDirAttrs::Load(const TBeneathPath& ItemBackup)
{
    TBackupDirAttrs out;
    // The item name must be a single folder name other than the record folder's own name; if not,
    // the set stays empty.
    if (!IsSafePathComponent(ItemBackup.Rel) || IsBackupRecordName(ItemBackup.Rel)) return out;
    TFd fd(platform::OpenRegularForRead({ItemBackup.Root, std::string(cBackupRecordFolder) + "/" + ItemBackup.Rel}));
    std::string text;
    // Every failure gives an empty set, never a partial one.
    if (fd.Get() < 0 || !ReadAll(fd.Get(), text) || !FromText(text, out)) return {};
    return out;
}

const TDirAttrs* TBackupDirAttrs::Find(const std::string& Rel) const
{
    std::string key;
    if (!CleanRel(Rel, key)) return nullptr;
    const auto it = FDirs.find(key);
    return it == FDirs.end() ? nullptr : &it->second;
}

bool TBackupDirAttrs::Empty() const
{
    return FDirs.empty();
}

void TBackupDirAttrs::Set(const std::string& Rel, const TDirAttrs& Attrs)
{
    std::string key;
    if (!CleanRel(Rel, key)) return;
    // Masking with 07777 drops the file-type bits of st_mode, so Text's "%04o" stays within the
    // 07777 that ParseLine accepts.
    FDirs[key] = {static_cast<mode_t>(Attrs.Mode & 07777), Attrs.Uid, Attrs.Gid};
}

bool TBackupDirAttrs::Take(const std::string& TreeRoot, const std::string& Rel)
{
    struct stat st {};
    if (platform::StatBeneath({TreeRoot, Rel}, st) != 0 || !S_ISDIR(st.st_mode)) return false;
    Set(Rel, platform::OwnerAndModeOf(st));
    return true;
}

std::string TBackupDirAttrs::Text() const
{
    std::string out = cFirstLine;
    char ids[64];
    // std::map iterates in key order, so the lines come out sorted with the root "" first;
    // FromText relies on this single order.
    for (const auto& [rel, a] : FDirs) {
        // For example, "0755 1000 1000 " is written before the encoded path.
        std::snprintf(ids, sizeof ids, "%04o %u %u ", static_cast<unsigned>(a.Mode), static_cast<unsigned>(a.Uid),
                      static_cast<unsigned>(a.Gid));
        out += ids + Encode(rel) + "\n";
    }
    return out;
}

bool TBackupDirAttrs::FromText(const std::string& Text, TBackupDirAttrs& Out)
{
    const std::string first = cFirstLine;
    if (Text.compare(0, first.size(), first) != 0) return false;
    TBackupDirAttrs read;
    for (size_t i = first.size(); i < Text.size();) {
        const size_t end = Text.find('\n', i);
        if (end == std::string::npos) return false;
        std::string rel;
        TDirAttrs a;
        if (!ParseLine(Text.substr(i, end - i), rel, a)) return false;
        // A duplicate path overwrites the earlier entry, so the rebuilt text is shorter and the
        // check below rejects it.
        read.FDirs[rel] = a;
        i = end + 1;
    }
    // Only what Save writes: one way to spell each line, in order, each folder once.
    if (read.Text() != Text) return false;
    Out = std::move(read);
    return true;
}

int TBackupDirAttrs::Save(const TBeneathPath& ItemBackup) const
{
    if (!IsSafePathComponent(ItemBackup.Rel) || IsBackupRecordName(ItemBackup.Rel)) return EINVAL;
    const TBeneathPath folder(ItemBackup.Root, cBackupRecordFolder);
    // MakePrivateDirsBelow returns 0 or an errno.
    if (const int err = platform::MakePrivateDirsBelow(folder)) return err;
    TFd dir(platform::OpenBeneath(folder, O_RDONLY | O_DIRECTORY));
    // OpenBeneath reports failure as a negative errno, so it is negated here.
    if (dir.Get() < 0) return -dir.Get();
    // One save at a time in this folder; the temporary file has the one name no record can have.
    if (::flock(dir.Get(), LOCK_EX) != 0) return errno;
    const char* temp = cBackupRecordFolder;
    const char* name = ItemBackup.Rel.c_str();
    // What a save that was killed left.
    ::unlinkat(dir.Get(), temp, 0);
    // O_EXCL fails if the name reappeared after the unlink, and O_NOFOLLOW refuses a link placed
    // at that name.
    TFd fd(::openat(dir.Get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return errno;
    // Closes the file before unlinking it and returns the errno that was captured when the failing
    // call returned.
    auto failed = [&](int err) {
        fd.Reset();
        ::unlinkat(dir.Get(), temp, 0);
        return err;
    };
    // The umask must not narrow it, nor anything widen it.
    if (::fchmod(fd.Get(), 0600) != 0) return failed(errno);
    if (!WriteAll(fd.Get(), Text())) return failed(errno);
    if (g_AtomicWriterSync(fd.Get()) != 0) return failed(errno);
    // Release hands the descriptor over so TFd does not close it a second time; close can report a
    // delayed write error.
    if (::close(fd.Release()) != 0) return failed(errno);
    // The rename replaces the record in one step; the lock is dropped when dir is closed on
    // return.
    if (::renameat(dir.Get(), temp, dir.Get(), name) != 0) return failed(errno);
    // The rename lasts only once the folder is flushed too; some file systems cannot flush one.
    if (g_AtomicWriterSync(dir.Get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

int ApplyDirAttrs(const TBeneathPath& Dir, const TDirAttrs& Attrs)
{
    TFd fd(platform::OpenBeneath(Dir, O_PATH | O_DIRECTORY));
    if (fd.Get() < 0) return -fd.Get();
    // O_PATH with O_NOFOLLOW opens a link itself, whatever O_DIRECTORY says.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return errno;
    // A regular file or any other type that is not a folder gives ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return platform::GiveOwnerAndMode(fd.Get(), Attrs);
}

void GiveRecordedAttrs(const TBackupDirAttrs& Record, const std::string& Rel, const TBeneathPath& Dir)
{
    const TDirAttrs* attrs = Record.Find(Rel);
    if (!attrs) return;
    // A failure is only logged, so the caller carries on with the next folder.
    if (const int err = ApplyDirAttrs(Dir, *attrs))
        WriteSysMsg("(err)Cannot give the folder \"" + Dir.FullPath() + "\" its mode and owner. " +
                        platform::FsErrorText(err),
                    cLogUser);
}
