/*
 * Implements byte streams over a file descriptor or a growable byte vector, a writer that replaces
 * a file whole or not at all, and a list of strings. TStream builds ReadBuffer, WriteBuffer,
 * CopyFrom and GetSize only on the virtual Read, Write and Seek, so each subclass supplies just
 * those. TMemoryStream saves through WriteFileAtomic and loads through ReadFileBytes, which reads
 * a TFileStream's descriptor directly. TAtomicFileWriter must be constructed, written, then
 * committed, in that order; its destructor removes the temporary file whenever Commit did not get
 * through the rename.
 */
#include "foundation/Classes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

int64_t TStream::GetSize()
{
    // The position is saved and restored so that asking the size leaves the stream where it was;
    // the size is the offset Seek reports at the end.
    const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int32_t count)
{
    // A zero count never calls Read, so an empty read succeeds even at the end of a stream; any
    // short count, including Read's 0 at the end, raises.
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count)
{
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // Count 0 rewinds the source first, so bytes before its current position are copied too.
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    const int64_t total = count;
    // The buffer is at most 1 << 20 bytes: a 3 MiB copy takes three rounds, a 100-byte copy one
    // round with a 100-byte buffer.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    while (count > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(buf.size())));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        count -= n;
    }
    // The requested count comes back, since any short read or write has already raised.
    return total;
}

THandleStream::~THandleStream()
{
    // A negative handle means no descriptor, as after a failed open in TFileStream, so nothing is
    // closed then.
    if (FHandle >= 0) ::close(FHandle);
}

int32_t THandleStream::Read(void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        // Reading goes on until count bytes arrive, end of file, or an error other than EINTR; a
        // short total is returned, not raised.
        ssize_t r = ::read(FHandle, static_cast<char*>(buffer) + done, static_cast<size_t>(count) - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(done);
}

int32_t THandleStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        // Same loop as Read: a partial write is continued from where it stopped.
        ssize_t r = ::write(FHandle, static_cast<const char*>(buffer) + done, static_cast<size_t>(count) - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(done);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    // Any lseek failure comes back as -1 rather than as an exception.
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t newSize)
{
    if (::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0) throw EWriteError("Stream write error");
    // After shrinking, a position beyond the new end is pulled back to it.
    if (GetPosition() > newSize) SetPosition(newSize);
}

void THandleStream::Sync()
{
    if (::fsync(FHandle) != 0) throw EWriteError("Stream write error");
}

namespace {

int OpenForMode(const std::string& fileName, uint16_t mode, unsigned perms)
{
    // fmCreate is compared whole because its low two bits are clear and would otherwise read as
    // fmOpenRead; perms are reduced by the umask.
    if (mode == fmCreate) return ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
    int flags = O_CLOEXEC;
    // Only the low two bits choose access, so share flags are dropped: 0x21 opens write-only, and
    // 3 falls back to read-only.
    switch (mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
    }
    return ::open(fileName.c_str(), flags);
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, unsigned createPermissions)
    : THandleStream(OpenForMode(fileName, mode, createPermissions)), FFileName(fileName)
{
    if (FHandle < 0) {
        // errno is copied at once, before building the message can change it.
        const int err = errno;
        if (mode == fmCreate)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + SysErrorMessage(err), err);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(err), err);
    }
}

int32_t TMemoryStream::Read(void* buffer, int32_t count)
{
    // A Seek may leave the position past the data; reading there returns 0.
    if (count <= 0 || FPosition >= GetSize()) return 0;
    // Example: size 10, position 7, count 5 gives n = 3.
    const int64_t n = std::min<int64_t>(count, GetSize() - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    const int64_t end = FPosition + count;
    // Writing past the end grows the vector; resize fills any gap left by a Seek beyond the end
    // with zeros, so size 4, position 6, two bytes written gives size 8 with bytes 4 and 5 zero.
    if (end > GetSize()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? FPosition : GetSize();
    int64_t p = base + offset;
    // Negative targets return -1 and leave the position unchanged; positions past the end are
    // allowed.
    if (p < 0) return -1;
    FPosition = p;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    FData.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
    if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear()
{
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream)
{
    // The source is rewound and read whole; the 1 GiB pieces keep each count within ReadBuffer's
    // int32_t.
    stream.SetPosition(0);
    const int64_t size = stream.GetSize();
    FData.resize(static_cast<size_t>(size));
    int64_t done = 0;
    while (done < size) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
        stream.ReadBuffer(FData.data() + done, n);
        done += n;
    }
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    FData = ReadFileBytes(fileName);
    FPosition = 0;
}

// All data is written from its first byte, whatever FPosition is, to the target at the target's
// position; FPosition does not move.
void TMemoryStream::SaveToStream(TStream& stream)
{
    int64_t done = 0;
    const int64_t size = GetSize();
    while (done < size) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
        stream.WriteBuffer(FData.data() + done, n);
        done += n;
    }
}

void TMemoryStream::SaveToFile(const std::string& fileName)
{
    // Saved with the default mode 0644 and TModeRule::Given.
    WriteFileAtomic(fileName, FData.data(), FData.size());
}

int (*g_AtomicWriterSync)(int fd) = ::fsync;

namespace {

void SplitPath(const std::string& fileName, std::string& dir, std::string& base)
{
    const size_t slash = fileName.rfind('/');
    // Examples: "a.txt" gives "." and "a.txt"; "/a.txt" gives "/" and "a.txt"; "d/e/a.txt" gives
    // "d/e" and "a.txt".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : fileName.substr(0, slash));
    base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

}  // namespace

TAtomicFileWriter::TAtomicFileWriter(const std::string& fileName, unsigned permissions, TModeRule rule)
    : FFileName(fileName)
{
    std::string base;
    SplitPath(fileName, FDir, base);
    struct stat old {};
    // lstat does not follow a link, so a symbolic link at the name is seen as one and does not
    // count as a regular file below.
    FHadFile = ::lstat(fileName.c_str(), &old) == 0;
    // The temporary file sits in the same folder so that the rename stays inside one file system;
    // mkostemp replaces the six X's and creates it exclusively.
    std::string tmpl = FDir + "/." + base + cAtomicWriteMark + "XXXXXX";
    FFd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (FFd < 0) Fail(errno);
    // FTemp is set only once a file exists, so cleanup never unlinks a name this writer did not
    // create.
    FTemp = tmpl;
    // A constructor that throws has no destructor run: the temporary file goes here.
    const auto failMade = [this](int err) {
        ::close(FFd);
        FFd = -1;
        ::unlink(FTemp.c_str());
        FTemp.clear();
        Fail(err);
    };
    if (rule == TModeRule::KeepExisting && FHadFile && S_ISREG(old.st_mode)) {
        // The owner first: a change of owner clears set-id bits that the mode would set. Where
        // root may not give it (a root-squashed share), the file stays root's with that mode.
        if (::geteuid() == 0 && ::fchown(FFd, old.st_uid, old.st_gid) != 0 && errno != EPERM) failMade(errno);
        // Only the permission bits are kept: an old mode of 04755 becomes 0755.
        permissions = old.st_mode & 0777;
    }
    // An explicit fchmod sets the mode exactly, unaffected by the umask.
    if (::fchmod(FFd, permissions) != 0) failMade(errno);
}

TAtomicFileWriter::~TAtomicFileWriter()
{
    if (FFd >= 0) ::close(FFd);
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
}

void TAtomicFileWriter::Write(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t r = ::write(FFd, p, size);
        if (r < 0 && errno == EINTR) continue;
        // A write that takes nothing without a reason is a full disk.
        if (r <= 0) FailWrite("Cannot write file", r < 0 ? errno : ENOSPC);
        p += r;
        size -= static_cast<size_t>(r);
    }
}

int TAtomicFileWriter::DupHandle() const
{
    // After Commit FFd is -1, so a descriptor that outlives Commit must be taken before it.
    return FFd < 0 ? -1 : ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
}

void TAtomicFileWriter::Commit()
{
    // The data is flushed before the rename, so the name never points at content that is not yet
    // on the disk.
    if (g_AtomicWriterSync(FFd) != 0) FailWrite("Cannot write file", errno);
    const int fd = FFd;
    // FFd is cleared before close so the destructor cannot close the descriptor a second time,
    // even when close fails.
    FFd = -1;
    if (::close(fd) != 0) FailWrite("Cannot close file", errno);
    // A failed rename leaves FTemp set, and the destructor then removes the temporary file.
    if (::rename(FTemp.c_str(), FFileName.c_str()) != 0) FailWrite("Cannot replace file", errno);
    FTemp.clear();
    // The rename is durable only once the folder is flushed too.
    const int dfd = ::open(FDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // err records a folder that cannot be opened as well as a failed flush.
    int err = dfd < 0 ? errno : 0;
    if (dfd >= 0) {
        if (g_AtomicWriterSync(dfd) != 0) err = errno;
        ::close(dfd);
    }
    // EINVAL: a file system that cannot flush a folder at all.
    if (err != 0 && err != EINVAL)
        throw EFolderFlushError("File \"" + FFileName + "\" is saved, but its folder could not be flushed to the disk. " +
                          SysErrorMessage(err) + ". After a system crash the previous version may come back.");
}

void TAtomicFileWriter::Fail(int err) const
{
    throw EFCreateError("Cannot create file \"" + FFileName + "\". " + SysErrorMessage(err) +
                            (FHadFile ? ". The previous file is kept." : ""),
                        err);
}

void TAtomicFileWriter::FailWrite(const std::string& step, int err) const
{
    throw EWriteError(step + " \"" + FFileName + "\". " + SysErrorMessage(err) +
                      (FHadFile ? ". The previous file is kept." : "."));
}

void WriteFileAtomic(const std::string& fileName, const void* data, size_t size, unsigned permissions, TModeRule rule)
{
    // If Write or Commit raises, out's destructor removes the temporary file and the old file
    // stays.
    TAtomicFileWriter out(fileName, permissions, rule);
    out.Write(data, size);
    out.Commit();
}

std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& fileName)
{
    std::string dir, base;
    SplitPath(fileName, dir, base);
    std::vector<std::string> removed;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened gives an empty result, not an exception.
    if (dfd < 0) return removed;
    // On success the DIR owns dfd and closedir closes it; only on failure is it closed by hand.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return removed;
    }
    const std::string prefix = "." + base + cAtomicWriteMark;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // The name must be exactly the prefix plus six characters, all letters or digits, as
        // mkostemp makes them.
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        struct stat st {};
        // Links, folders and anything else that is not a regular file are skipped.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Removing a name never follows it, whatever stands there by now.
        if (::unlinkat(dfd, e->d_name, 0) == 0) removed.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
    return removed;
}

std::vector<uint8_t> ReadFileBytes(const std::string& fileName)
{
    TFileStream fs(fileName, fmOpenRead);
    std::vector<uint8_t> out;
    char buf[65536];
    for (;;) {
        // The descriptor is read in 64 KiB chunks until read returns 0, so the size need not be
        // known; fs closes it on return or throw.
        ssize_t r = ::read(fs.Handle(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw EReadError("Stream read error");
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

const std::string& TStringList::operator[](int index) const
{
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return FItems[static_cast<size_t>(index)];
}

std::string& TStringList::operator[](int index)
{
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return FItems[static_cast<size_t>(index)];
}

int TStringList::Add(std::string s)
{
    FItems.push_back(std::move(s));
    // The new item's index is returned.
    return Count() - 1;
}

void TStringList::Insert(int index, std::string s)
{
    // Index equal to Count is allowed and appends.
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    FItems.insert(FItems.begin() + index, std::move(s));
}

void TStringList::Delete(int index)
{
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    FItems.erase(FItems.begin() + index);
}

int TStringList::IndexOf(const std::string& s) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& item = FItems[static_cast<size_t>(i)];
        // The first match wins, so duplicates after it are never found.
        if (CaseSensitive ? item == s : platform::SameTextUtf8(item, s)) return i;
    }
    return -1;
}

std::string TStringList::GetText() const
{
    std::string out;
    for (const auto& s : FItems) {
        out += s;
        // Every line, the last too, ends with CR LF; an empty list gives an empty string.
        out += "\r\n";
    }
    return out;
}

void TStringList::SetText(const std::string& text)
{
    FItems.clear();
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            FItems.push_back(text.substr(start, i - start));
            // CR LF counts as one break, while CR or LF alone each end a line: "a\n\nb" gives "a",
            // "", "b".
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
        ++i;
    }
    // Text after the last break becomes the final line; "a\r\n" gives just "a".
    if (start < text.size()) FItems.push_back(text.substr(start));
}
