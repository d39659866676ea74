#include "engine/MonitorLog.h"
#include "engine/RecordText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/ProtectedFileOps.h"
#include "engine/ReplacedText.h"
#include "foundation/Classes.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace {

const char* const CsvHeader =
    "防護名稱,異動時間,異動檔案/異動目錄,目錄(0:非目錄; 1:目錄),動作(0:新增; 1:刪除; 2:內容異動; 4:名稱異動),"
    "防護狀態(1:監控; 2:防護),還原狀態(-1:失敗; 0:不還原; 1:成功還原),說明";

constexpr int FieldCount = 9;

// A Linux file name may hold '|', CR or LF, which would split a field or a line. A record whose
// fields hold none of them is stored exactly as the nine fields joined by '|'. Any other record
// is stored with every field escaped ('%' as %25, '|' as %7C, CR as %0D, LF as %0A) and a tenth
// field EscapeMark after the nine. A plain record always has exactly nine fields, so the tenth
// field alone tells the two kinds apart: plain names (even with '%' in them) stay byte-identical,
// and no name can forge or shift a field or a line.
const std::string EscapeMark = "%";

std::vector<std::string> SplitBar(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

bool IsEscaped(const std::vector<std::string>& fields)
{
    return fields.size() == FieldCount + 1 && fields[FieldCount] == EscapeMark;
}

// The fields of a stored line as they were inserted.
std::vector<std::string> DecodeFields(const std::string& line)
{
    std::vector<std::string> fields = SplitBar(line);
    if (IsEscaped(fields)) {
        fields.pop_back();
        for (auto& f : fields) f = UnescapeField(f);
    }
    return fields;
}

// "yyyy-mm-dd hh:nn:ss" as the program's date and time formats read it: the time, or its seconds,
// may be left out; EConvertError otherwise.
TDateTime StrToDateTime(const std::string& text)
{
    size_t pos = 0;
    auto number = [&](int maxDigits, int& value) {
        const size_t start = pos;
        value = 0;
        while (pos < text.size() && pos - start < static_cast<size_t>(maxDigits) && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        return pos > start;
    };
    auto expect = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    auto fail = [&]() -> TDateTime { throw EConvertError("'" + text + "' is not a valid date and time"); };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d)) return fail();
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos < text.size()) {
        if (!number(2, h) || !expect(':') || !number(2, mi)) return fail();
        if (expect(':') && !number(2, s)) return fail();
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos != text.size()) return fail();
    }
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return fail();
    if (h > 23 || mi > 59 || s > 59) return fail();
    return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

// RFC 4180: quoted, with inner quotes doubled, only where the field needs it.
void AppendCsvField(std::string& out, const std::string& field)
{
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

using TTextEncoding = TMonitorLog::TTextEncoding;

// Files are read and written in pieces of about this size: a million records then cost no
// buffers of the file's size on top of the records themselves.
constexpr size_t ChunkSize = 1 << 20;

// Well-formed UTF-8 (the Unicode standard's table of byte sequences): converting it to UTF-8 would
// copy it unchanged, so it can be taken as it is.
bool IsWellFormedUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t trail;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            trail = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            trail = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            trail = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= trail || p[1] < lo || p[1] > hi) return false;
        for (size_t k = 2; k <= trail; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += trail + 1;
    }
    return true;
}

const char* IconvName(TTextEncoding encoding)
{
    switch (encoding) {
    case TTextEncoding::Utf16LE: return "UTF-16LE";
    case TTextEncoding::Utf16BE: return "UTF-16BE";
    case TTextEncoding::Utf8: return "UTF-8";
    case TTextEncoding::Ansi: break;
    }
    return nullptr;
}

bool IsUtf8(TTextEncoding encoding)
{
    return encoding == TTextEncoding::Utf8 || (encoding == TTextEncoding::Ansi && platform::AnsiIsUtf8());
}

std::string ToUtf8(std::string_view bytes, TTextEncoding encoding)
{
    if (IsUtf8(encoding) && IsWellFormedUtf8(bytes)) return std::string(bytes);
    if (encoding == TTextEncoding::Ansi) return platform::AnsiToUtf8(bytes);
    return platform::ConvertToUtf8(bytes, IconvName(encoding));
}

// Recognises a byte-order mark; returns its length.
size_t DetectBom(const std::string& bytes, TTextEncoding& encoding)
{
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding = TTextEncoding::Utf8;
        return 3;
    }
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
        encoding = TTextEncoding::Utf16LE;
        return 2;
    }
    if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
        encoding = TTextEncoding::Utf16BE;
        return 2;
    }
    encoding = TTextEncoding::Ansi;
    return 0;
}

const char* Bom(TTextEncoding encoding)
{
    switch (encoding) {
    case TTextEncoding::Utf8: return "\xEF\xBB\xBF";
    case TTextEncoding::Utf16LE: return "\xFF\xFE";
    case TTextEncoding::Utf16BE: return "\xFE\xFF";
    case TTextEncoding::Ansi: break;
    }
    return "";
}

// Writes UTF-8 text in the file's encoding; true when it was written as it is.
bool WriteEncoded(TAtomicFileWriter& out, const std::string& utf8, TTextEncoding encoding)
{
    if (IsUtf8(encoding) && IsWellFormedUtf8(utf8)) {
        out.Write(utf8);
        return true;
    }
    if (encoding == TTextEncoding::Ansi)
        out.Write(platform::Utf8ToAnsi(utf8));
    else
        out.Write(platform::ConvertFromUtf8(utf8, IconvName(encoding)));
    return false;
}

// Where lines end in text: CR LF, LF or CR; a last line without an end counts, an empty tail
// does not. Calls Line(offset, length) for each, in order.
template <typename F>
void ScanLines(const char* text, size_t n, F&& Line)
{
    const char* end = text + n;
    const char* p = text;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        const char* segEnd = nl && stop > p && stop[-1] == '\r' ? stop - 1 : stop;
        const char* q = p;
        // A CR alone ends a line too.
        while (const char* cr = static_cast<const char*>(std::memchr(q, '\r', static_cast<size_t>(segEnd - q)))) {
            Line(static_cast<size_t>(q - text), static_cast<size_t>(cr - q));
            q = cr + 1;
        }
        if (q < segEnd || nl) Line(static_cast<size_t>(q - text), static_cast<size_t>(segEnd - q));
        p = nl ? nl + 1 : end;
    }
}

}  // namespace

// A chunk's bytes are written once, before any record points at them, and never moved: a save
// reads them outside the lock while insertions fill later bytes of the same chunk. A loaded
// file's lines are not copied into memory at all: they are read from the file (kept open, so a
// save that replaces the file leaves them where they are) when a record is read.
struct TMonitorLog::TChunk {
    char* Data = nullptr;
    size_t Size = 0;
    size_t Cap = 0;
    platform::TFd File;  // the bytes are the file's, when it is open
    // UTF-8 as the file had it, not yet checked (checked when a record is read), or UTF-8 text.
    bool Raw = false;

    // A mapping of its own, not the allocator's: once a save lets it go, its pages are given
    // back at once, wherever the allocator's arenas stand.
    explicit TChunk(size_t cap)
    {
        void* p = ::mmap(nullptr, cap ? cap : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        Data = static_cast<char*>(p);
        Cap = cap;
    }
    explicit TChunk(platform::TFd file) : File(std::move(file)), Raw(true) {}
    ~TChunk()
    {
        if (Data) ::munmap(Data, Cap ? Cap : 1);
    }
    TChunk(const TChunk&) = delete;
    TChunk& operator=(const TChunk&) = delete;
};

// Reads the lines of file chunks through a block of its own: records are mostly read in the
// order the file has them.
class TMonitorLog::TLineReader {
public:
    std::string_view Get(const TChunk& c, uint64_t off, uint32_t len)
    {
        if (c.File.Get() < 0) return std::string_view(c.Data + off, len);
        if (&c != FChunk || off < FOff || off + len > FOff + FValid) {
            const size_t want = std::max<size_t>(len, 256 * 1024);
            if (FBlock.size() < want) FBlock.resize(want);
            size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(c.File.Get(), FBlock.data() + got, want - got, static_cast<off_t>(off + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            FChunk = &c;
            FOff = off;
            FValid = got;
        }
        // A file cut short by someone else gives what is left of the line.
        const uint64_t avail = FOff + FValid > off ? FOff + FValid - off : 0;
        return std::string_view(FBlock.data() + (off - FOff), static_cast<size_t>(std::min<uint64_t>(len, avail)));
    }

private:
    const TChunk* FChunk = nullptr;
    uint64_t FOff = 0;
    size_t FValid = 0;
    std::string FBlock;
};

TMonitorLog::TMonitorLog() : FReader(std::make_unique<TLineReader>()) {}
TMonitorLog::~TMonitorLog() = default;

namespace {

constexpr size_t InsertChunkSize = 1 << 20;

// A stored line as UTF-8 text.
std::string LineUtf8(const TMonitorLog::TChunk& chunk, std::string_view line)
{
    if (!chunk.Raw || IsWellFormedUtf8(line)) return std::string(line);
    return platform::ConvertToUtf8(line, "UTF-8");
}

}  // namespace

std::string_view TMonitorLog::LineAt(size_t Index) const
{
    const TLineRef& r = FMonitorLog[Index];
    return FReader->Get(*FChunks[r.Chunk], r.Off, r.Len);
}

std::string TMonitorLog::LineText(size_t Index) const
{
    return LineUtf8(*FChunks[FMonitorLog[Index].Chunk], LineAt(Index));
}

void TMonitorLog::Append(const std::string& Line, size_t Index)
{
    if (Line.size() > UINT32_MAX) throw EListError("Record too long");
    if (FChunks.empty() || FChunks.back()->Raw || FChunks.back()->Cap - FChunks.back()->Size < Line.size()) {
        if (FChunks.size() >= UINT32_MAX) throw EListError("Too many records");
        FChunks.push_back(std::make_shared<TChunk>(std::max(InsertChunkSize, Line.size())));
    }
    TChunk& c = *FChunks.back();
    std::memcpy(c.Data + c.Size, Line.data(), Line.size());
    const TLineRef ref{static_cast<uint32_t>(FChunks.size() - 1), static_cast<uint32_t>(Line.size()), c.Size};
    FMonitorLog.insert(FMonitorLog.begin() + static_cast<std::ptrdiff_t>(Index), ref);
    c.Size += Line.size();
}

void TMonitorLog::InsertLog(int Index, const std::string& Name, const std::string& Time,
                            const std::string& AlterResource, const std::string& IsDir, const std::string& Action,
                            const std::string& ProtectStatus, const std::string& ReverseStatus,
                            const std::string& Desc, const std::string& SuspiciousIP)
{
    const std::string* fields[FieldCount] = {&Name,          &Time,          &AlterResource, &IsDir,       &Action,
                                             &ProtectStatus, &ReverseStatus, &Desc,          &SuspiciousIP};
    bool escape = false;
    size_t size = FieldCount;
    for (const std::string* f : fields) {
        escape = escape || HasRecordBreaks(*f);
        size += f->size();
    }
    std::string line;
    line.reserve(size);
    for (int k = 0; k < FieldCount; ++k) {
        if (k) line += '|';
        if (escape)
            AppendEscapedField(line, *fields[k]);
        else
            line += *fields[k];
    }
    if (escape) line += "|" + EscapeMark;

    std::lock_guard<TCriticalSection> lock(FCSLog);
    if (Index < 0 || Index > static_cast<int>(FMonitorLog.size())) RaiseListIndexError(Index);
    Append(line, static_cast<size_t>(Index));
    FCount.store(static_cast<int>(FMonitorLog.size()), std::memory_order_release);
    FIsEdit = true;
    ++FEdits;
}

bool TMonitorLog::IsEdit() const
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    return FIsEdit;
}

void TMonitorLog::LoadFromFile(const std::string& FileName)
{
    // Read and indexed outside the lock; the records change in one step at the end.
    TFileStream file(FileName, fmOpenRead);
    TTextEncoding encoding = TTextEncoding::Ansi;
    std::deque<TLineRef> lines;
    std::string piece;  // bytes read but not yet indexed
    uint64_t pieceOff = 0;  // where they stand in the file
    bool started = false;
    size_t bom = 0;
    std::string converted;  // the whole text, for a file that is not UTF-8
    auto index = [&](const char* text, size_t n, uint64_t base) {
        ScanLines(text, n, [&](size_t off, size_t len) {
            if (len > UINT32_MAX) throw EReadError("Stream read error");
            lines.push_back({0, static_cast<uint32_t>(len), base + off});
        });
    };
    for (bool eof = false; !eof;) {
        const size_t old = piece.size();
        piece.resize(old + ChunkSize);
        ssize_t n;
        do {
            n = ::read(file.Handle(), piece.data() + old, ChunkSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw EReadError("Stream read error");
        piece.resize(old + static_cast<size_t>(n));
        eof = n == 0;
        if (!started) {
            if (piece.size() < 3 && !eof) continue;
            bom = DetectBom(piece, encoding);
            piece.erase(0, bom);
            pieceOff = bom;
            started = true;
        }
        if (!IsUtf8(encoding)) {
            // Another encoding is converted as a whole and kept in memory.
            converted += piece;
            piece.clear();
            continue;
        }
        // Up to the last line end; a CR at the very end may still be followed by its LF.
        size_t cut = eof ? piece.size() : 0;
        for (size_t k = piece.size(); !eof && k > 0; --k) {
            const char c = piece[k - 1];
            if (c == '\n' || (c == '\r' && k < piece.size())) {
                cut = k;
                break;
            }
        }
        if (cut == 0) continue;
        index(piece.data(), cut, pieceOff);
        piece.erase(0, cut);
        pieceOff += cut;
    }
    std::vector<std::shared_ptr<TChunk>> chunks;
    if (IsUtf8(encoding)) {
        // The lines stay in the file, which stays open.
        platform::TFd fd(::fcntl(file.Handle(), F_DUPFD_CLOEXEC, 0));
        if (fd.Get() < 0) throw EReadError("Stream read error");
        chunks.push_back(std::make_shared<TChunk>(std::move(fd)));
    } else {
        const std::string text = ToUtf8(converted, encoding);
        converted.clear();
        auto utf8 = std::make_shared<TChunk>(text.size());
        std::memcpy(utf8->Data, text.data(), text.size());
        utf8->Size = text.size();
        index(utf8->Data, utf8->Size, 0);
        chunks.push_back(std::move(utf8));
    }
    std::lock_guard<TCriticalSection> lock(FCSLog);
    FMonitorLog.swap(lines);
    FChunks.swap(chunks);
    FEncoding = encoding;
    ++FEdits;  // a save under way no longer writes what the log holds
    *FReader = TLineReader();
    FCount.store(static_cast<int>(FMonitorLog.size()), std::memory_order_release);
}

void TMonitorLog::SaveToFile(const std::string& FileName)
{
    const platform::TReplacementCount replaced;
    SaveLines(FileName);
    ReportReplacedCharacters(FileName, replaced);
}

void TMonitorLog::SaveLines(const std::string& FileName)
{
    std::lock_guard<std::mutex> one(FSaveLock);
    // What the file will hold, taken under the lock: the line index and the chunks it points
    // into, whose bytes stay as they are. A pass's insertion waits for this copy only.
    std::deque<TLineRef> lines;
    std::vector<std::shared_ptr<TChunk>> chunks;
    TTextEncoding encoding;
    uint64_t edits;
    {
        std::lock_guard<TCriticalSection> lock(FCSLog);
        lines = FMonitorLog;
        chunks = FChunks;
        encoding = FEncoding;
        edits = FEdits;
    }
    TAtomicFileWriter out(FileName, 0644, TModeRule::KeepExisting);
    const std::string bom = Bom(encoding);
    out.Write(bom);
    // While where each line stands in the new file is known, every record is then read from it,
    // as after a fresh load: a replaced file is let go, and the bytes of the records inserted
    // since are given back (a burst's thousands of records would otherwise stay in memory).
    bool exact = IsUtf8(encoding);
    std::string chunk;
    chunk.reserve(ChunkSize + 4096);
    // Every stored line is UTF-8 (a loaded one maybe not well formed): WriteEncoded checks it
    // and converts it to the file's encoding.
    TLineReader reader;  // its own: the log's reader serves those who hold the lock
    auto flush = [&] {
        if (!WriteEncoded(out, chunk, encoding)) exact = false;
        chunk.clear();
    };
    for (const TLineRef& r : lines) {
        const std::string_view line = reader.Get(*chunks[r.Chunk], r.Off, r.Len);
        if (line.size() != r.Len) exact = false;  // a loaded file cut short by someone else
        chunk += line;
        chunk += "\r\n";
        if (chunk.size() >= ChunkSize) flush();
    }
    flush();
    platform::TFd saved(exact ? out.DupHandle() : -1);
    SaveTellingAnUnflushedFolder([&] { out.Commit(); });
    std::vector<std::shared_ptr<TChunk>> released;  // freed after the lock
    std::lock_guard<TCriticalSection> lock(FCSLog);
    if (FEdits != edits) return;
    FIsEdit = false;
    if (saved.Get() < 0) return;
    // No record changed meanwhile: the new file holds exactly these lines, one after the other.
    uint64_t at = bom.size();
    for (TLineRef& r : FMonitorLog) {
        r.Chunk = 0;
        r.Off = at;
        at += r.Len + 2;
    }
    released.swap(FChunks);
    FChunks.push_back(std::make_shared<TChunk>(std::move(saved)));
    *FReader = TLineReader();
}

void TMonitorLog::CompactIndex()
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    std::deque<TLineRef>(FMonitorLog).swap(FMonitorLog);
}

void TMonitorLog::GetLog(std::string& S, int BeginIndex, int EndIndex, TDateTime LimitDT) const
{
    S.clear();
    std::lock_guard<TCriticalSection> lock(FCSLog);
    const int count = static_cast<int>(FMonitorLog.size());
    for (int i = BeginIndex; i <= EndIndex && i <= count - 1; ++i) {
        if (i < 0) RaiseListIndexError(i);
        // The mail shows the fields as stored: an escaped name stays on its own line.
        const std::vector<std::string> fields = SplitBar(LineText(static_cast<size_t>(i)));
        if (fields.size() < 5) RaiseListIndexError(static_cast<int64_t>(fields.size()));
        if (LimitDT != 0) {
            const std::string time = IsEscaped(fields) ? UnescapeField(fields[1]) : fields[1];
            if (StrToDateTime(time) < LimitDT) continue;
        }
        S += fields[0] + "  ,  " + fields[1] + "  ,  " + fields[2] + "  ,  " +
             ActionToText(StrToIntDef(IsEscaped(fields) ? UnescapeField(fields[4]) : fields[4], -1)) + "\r\n";
    }
}

std::vector<TMonitorLogRecord> TMonitorLog::CopyRecords(int BeginIndex, int EndIndex) const
{
    std::vector<TMonitorLogRecord> out;
    std::lock_guard<TCriticalSection> lock(FCSLog);
    const int count = static_cast<int>(FMonitorLog.size());
    for (int i = BeginIndex; i <= EndIndex && i <= count - 1; ++i) {
        if (i < 0) RaiseListIndexError(i);
        std::vector<std::string> f = DecodeFields(LineText(static_cast<size_t>(i)));
        if (f.size() < 8) RaiseListIndexError(static_cast<int64_t>(f.size()));
        f.resize(FieldCount);
        out.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4]),
                       std::move(f[5]), std::move(f[6]), std::move(f[7]), std::move(f[8])});
    }
    return out;
}

void TMonitorLog::ExportToCSV(const std::string& FileName, int BeginIndex, int EndIndex) const
{
    const platform::TReplacementCount replaced;
    ExportLines(FileName, BeginIndex, EndIndex);
    ReportReplacedCharacters(FileName, replaced);
}

void TMonitorLog::ExportLines(const std::string& FileName, int BeginIndex, int EndIndex) const
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    const int count = static_cast<int>(FMonitorLog.size());
    if (EndIndex == -1 || EndIndex > count - 1) EndIndex = count - 1;
    const int first = BeginIndex < 0 ? 0 : BeginIndex;
    TAtomicFileWriter out(FileName);
    // A spreadsheet tells UTF-8 from the desktop's legacy code page by the mark alone.
    if (platform::AnsiIsUtf8()) out.Write(Bom(TTextEncoding::Utf8));
    std::string chunk = CsvHeader;
    chunk += "\r\n";
    for (int i = first; i <= EndIndex; ++i) {
        const std::vector<std::string> f = DecodeFields(LineText(static_cast<size_t>(i)));
        if (f.size() < 8) RaiseListIndexError(static_cast<int64_t>(f.size()));
        for (int k = 0; k < 8; ++k) {
            if (k) chunk += ',';
            AppendCsvField(chunk, f[static_cast<size_t>(k)]);
        }
        chunk += "\r\n";
        if (chunk.size() >= ChunkSize) {
            WriteEncoded(out, chunk, TTextEncoding::Ansi);
            chunk.clear();
        }
    }
    WriteEncoded(out, chunk, TTextEncoding::Ansi);
    out.Commit();
}
