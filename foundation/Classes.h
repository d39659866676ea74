#pragma once
// Streams and the string list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SysUtils.h"

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;

    // Each returns the number of bytes done.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetSize(int64_t newSize) = 0;

    int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
    virtual int64_t GetSize();

    // Raise EReadError "Stream read error" / EWriteError "Stream write error" on a short count.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source's position; count 0 copies the whole source from its start.
    // A short read or write raises.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// File open modes: an access mode or'ed with a share mode (the share mode is ignored).
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareExclusive = 0x0010;

class THandleStream : public TStream {
public:
    // Takes ownership of fd.
    explicit THandleStream(int fd) : FHandle(fd) {}
    ~THandleStream() override;
    THandleStream(const THandleStream&) = delete;
    THandleStream& operator=(const THandleStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    int Handle() const { return FHandle; }
    // Flushes to the disk; raises EWriteError when that fails.
    void Sync();

protected:
    int FHandle;
};

class TFileStream : public THandleStream {
public:
    // fmCreate creates or truncates (mode 0666 less umask, or the given mode); the others open.
    // Raise EFCreateError "Cannot create file \"<name>\". <reason>" / EFOpenError "Cannot open file ...".
    TFileStream(const std::string& fileName, uint16_t mode, unsigned createPermissions = 0666);
    // Wraps an already opened descriptor (ownership passes).
    TFileStream(int fd, std::string fileName) : THandleStream(fd), FFileName(std::move(fileName)) {}
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

class TMemoryStream : public TStream {
public:
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }

    const uint8_t* Memory() const { return FData.data(); }
    uint8_t* Memory() { return FData.data(); }
    const std::vector<uint8_t>& Bytes() const { return FData; }
    void Clear();
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    void SaveToStream(TStream& stream);
    void SaveToFile(const std::string& fileName);

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

// The file is in place and whole, but its folder could not be flushed: after a system crash the
// previous version may come back. A save that reports this and goes on has saved.
class EFolderFlushError : public EWriteError { using EWriteError::EWriteError; };

// How a rewrite sets the new file's mode: as given, or as the file it replaces has it (its owner and
// group too when running as root; the given mode when there is none yet).
enum class TModeRule { Given, KeepExisting };

// The temporary file of a save of <name>: ".<name>" + cAtomicWriteMark + six letters or digits, a
// name no person picks for a copy kept beside the file.
inline constexpr const char* cAtomicWriteMark = ".tarnhold-save-";

// Writes a file whole or not at all: a temporary file beside it (cAtomicWriteMark), flushed, then
// renamed over it, and the folder flushed. Every failure raises with the file's name, the step and
// the system's reason (EWriteError, EFCreateError "Cannot create file ..."); one before the rename
// leaves the old file as it was. Without Commit nothing changes.
class TAtomicFileWriter {
public:
    explicit TAtomicFileWriter(const std::string& fileName, unsigned permissions = 0644,
                               TModeRule rule = TModeRule::Given);
    ~TAtomicFileWriter();
    TAtomicFileWriter(const TAtomicFileWriter&) = delete;
    TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;
    void Write(const void* data, size_t size);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    // A descriptor of the new file of its own (-1 when none can be had), still valid after Commit.
    int DupHandle() const;
    void Commit();

private:
    [[noreturn]] void Fail(int err) const;
    [[noreturn]] void FailWrite(const std::string& step, int err) const;

    std::string FFileName, FDir, FTemp;
    int FFd = -1;
    bool FHadFile = false;
};

// The fsync every atomic write calls, for the file and for its folder; tests put in one that fails.
extern int (*g_AtomicWriterSync)(int fd);

void WriteFileAtomic(const std::string& fileName, const void* data, size_t size, unsigned permissions = 0644,
                     TModeRule rule = TModeRule::Given);
// Removes what a save of fileName that was killed left beside it: regular files named as the atomic
// writer names its temporary files, never through a link. Returns the paths removed.
std::vector<std::string> RemoveAtomicWriteLeftovers(const std::string& fileName);
// Reads a whole file; raises EFOpenError or EReadError.
std::vector<uint8_t> ReadFileBytes(const std::string& fileName);

class TStringList {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& operator[](int index) const;
    std::string& operator[](int index);
    const std::string& Strings(int index) const { return (*this)[index]; }
    int Add(std::string s);
    void Insert(int index, std::string s);
    void Delete(int index);
    void Clear() { FItems.clear(); }
    // Exact match, or ignoring case (ICU folding) when CaseSensitive is false.
    int IndexOf(const std::string& s) const;
    bool CaseSensitive = false;

    // Lines joined with CR LF, each line ending with one.
    std::string GetText() const;
    // Splits on CR LF, LF or CR; a final line break adds no empty line.
    void SetText(const std::string& text);

    std::vector<std::string>& Items() { return FItems; }
    const std::vector<std::string>& Items() const { return FItems; }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<std::string> FItems;
};
