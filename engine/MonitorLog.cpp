#include "engine/MonitorLog.h"
#include "engine/RecordText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/ProtectedFileOps.h"
#include "foundation/Classes.h"
#include "platform/Text.h"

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

// The end of the last complete line in bytes not yet converted, 0 when there is none. A CR that
// ends the bytes may still be followed by an LF, so it does not end a line yet. CR and LF never
// occur inside a character of the ANSI code pages or of UTF-8; in UTF-16 they are whole units.
size_t CompleteLinesEnd(const std::string& bytes, TTextEncoding encoding)
{
    const bool wide = encoding == TTextEncoding::Utf16LE || encoding == TTextEncoding::Utf16BE;
    const size_t unit = wide ? 2 : 1;
    const size_t whole = bytes.size() - bytes.size() % unit;
    for (size_t pos = whole; pos >= unit;) {
        pos -= unit;
        unsigned c = static_cast<unsigned char>(bytes[pos]);
        if (wide) {
            const unsigned a = c, b = static_cast<unsigned char>(bytes[pos + 1]);
            c = encoding == TTextEncoding::Utf16LE ? (a | b << 8) : (a << 8 | b);
        }
        if (c == '\n' || (c == '\r' && pos + unit < whole)) return pos + unit;
    }
    return 0;
}

// Writes UTF-8 text in the file's encoding.
void WriteEncoded(TAtomicFileWriter& out, const std::string& utf8, TTextEncoding encoding)
{
    if (IsUtf8(encoding) && IsWellFormedUtf8(utf8))
        out.Write(utf8);
    else if (encoding == TTextEncoding::Ansi)
        out.Write(platform::Utf8ToAnsi(utf8));
    else
        out.Write(platform::ConvertFromUtf8(utf8, IconvName(encoding)));
}

// CR LF, LF or CR end a line; a last line without an end counts, an empty tail does not.
void SplitLines(const std::string& text, std::deque<std::string>& lines)
{
    const char* p = text.data();
    const size_t n = text.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(p + start, i - start);
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < n) lines.emplace_back(p + start, n - start);
}

}  // namespace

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
    FMonitorLog.insert(FMonitorLog.begin() + Index, std::move(line));
    FCount.store(static_cast<int>(FMonitorLog.size()), std::memory_order_release);
    FIsEdit = true;
}

bool TMonitorLog::IsEdit() const
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    return FIsEdit;
}

void TMonitorLog::LoadFromFile(const std::string& FileName)
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    TFileStream file(FileName, fmOpenRead);
    TTextEncoding encoding = TTextEncoding::Ansi;
    std::deque<std::string> lines;
    std::string pending;  // bytes read but not yet converted
    bool started = false;
    for (bool eof = false; !eof;) {
        const size_t old = pending.size();
        pending.resize(old + ChunkSize);
        ssize_t n;
        do {
            n = ::read(file.Handle(), pending.data() + old, ChunkSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw EReadError("Stream read error");
        pending.resize(old + static_cast<size_t>(n));
        eof = n == 0;
        if (!started) {
            if (pending.size() < 3 && !eof) continue;
            pending.erase(0, DetectBom(pending, encoding));
            started = true;
        }
        const size_t cut = eof ? pending.size() : CompleteLinesEnd(pending, encoding);
        if (cut == 0) continue;
        SplitLines(ToUtf8(std::string_view(pending).substr(0, cut), encoding), lines);
        pending.erase(0, cut);
    }
    FMonitorLog.swap(lines);
    FEncoding = encoding;
    FCount.store(static_cast<int>(FMonitorLog.size()), std::memory_order_release);
}

void TMonitorLog::SaveToFile(const std::string& FileName)
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    TAtomicFileWriter out(FileName);
    out.Write(Bom(FEncoding));
    std::string chunk;
    chunk.reserve(ChunkSize + 4096);
    for (const auto& line : FMonitorLog) {
        chunk += line;
        chunk += "\r\n";
        if (chunk.size() >= ChunkSize) {
            WriteEncoded(out, chunk, FEncoding);
            chunk.clear();
        }
    }
    WriteEncoded(out, chunk, FEncoding);
    out.Commit();
    FIsEdit = false;
}

void TMonitorLog::GetLog(std::string& S, int BeginIndex, int EndIndex, TDateTime LimitDT) const
{
    S.clear();
    std::lock_guard<TCriticalSection> lock(FCSLog);
    const int count = static_cast<int>(FMonitorLog.size());
    for (int i = BeginIndex; i <= EndIndex && i <= count - 1; ++i) {
        if (i < 0) RaiseListIndexError(i);
        // The mail shows the fields as stored: an escaped name stays on its own line.
        const std::vector<std::string> fields = SplitBar(FMonitorLog[static_cast<size_t>(i)]);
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
        std::vector<std::string> f = DecodeFields(FMonitorLog[static_cast<size_t>(i)]);
        if (f.size() < 8) RaiseListIndexError(static_cast<int64_t>(f.size()));
        f.resize(FieldCount);
        out.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4]),
                       std::move(f[5]), std::move(f[6]), std::move(f[7]), std::move(f[8])});
    }
    return out;
}

void TMonitorLog::ExportToCSV(const std::string& FileName, int BeginIndex, int EndIndex) const
{
    std::lock_guard<TCriticalSection> lock(FCSLog);
    const int count = static_cast<int>(FMonitorLog.size());
    if (EndIndex == -1 || EndIndex > count - 1) EndIndex = count - 1;
    const int first = BeginIndex < 0 ? 0 : BeginIndex;
    TAtomicFileWriter out(FileName);
    std::string chunk = CsvHeader;
    chunk += "\r\n";
    for (int i = first; i <= EndIndex; ++i) {
        const std::vector<std::string> f = DecodeFields(FMonitorLog[static_cast<size_t>(i)]);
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
