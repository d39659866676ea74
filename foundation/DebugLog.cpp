#include "foundation/DebugLog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "foundation/SyncObjs.h"
#include "foundation/SysUtils.h"
#include "platform/CrashHooks.h"
#include "platform/ProcessInfo.h"
#include "platform/Text.h"
#include "platform/VersionNote.h"

std::atomic<bool> g_DebugLogEnabled{false};

namespace {

// --- Text building shared by ordinary code and the signal handlers -------------------------------

struct TStrOut {
    std::string& S;
    void Add(const char* p, size_t n) { S.append(p, n); }
    void Add(const char* p) { S.append(p); }
};

// A fixed buffer: no allocation, so it serves inside a signal handler. What does not fit is cut.
struct TBufOut {
    char* Data;
    size_t Cap;
    size_t Len = 0;
    void Add(const char* p, size_t n)
    {
        if (n > Cap - Len) n = Cap - Len;
        std::memcpy(Data + Len, p, n);
        Len += n;
    }
    void Add(const char* p) { Add(p, std::strlen(p)); }
};

template <class Out>
void PutDec(Out& out, uint64_t value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    out.Add(text, static_cast<size_t>(n));
}

// Upper-case hex, at least minDigits digits (more when the value is wider).
template <class Out>
void PutHex(Out& out, uint64_t value, int minDigits = 8)
{
    char text[20];
    int n = 0;
    char digits[20];
    do {
        digits[n++] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while (value != 0);
    int len = 0;
    for (int i = n; i < minDigits; ++i) text[len++] = '0';
    for (int i = n - 1; i >= 0; --i) text[len++] = digits[i];
    out.Add(text, static_cast<size_t>(len));
}

template <class Out>
void PutThousands(Out& out, int64_t value, const char* sep, size_t sepLen)
{
    // The magnitude as unsigned, so that the lowest value has one too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char text[24];
    TBufOut digits{text, sizeof text};
    PutDec(digits, magnitude);
    if (value < 0) out.Add("-", 1);
    size_t first = digits.Len % 3;
    if (first == 0) first = 3;
    out.Add(text, first);
    for (size_t pos = first; pos < digits.Len; pos += 3) {
        out.Add(sep, sepLen);
        out.Add(text + pos, 3);
    }
}

template <class Out>
void PutRecord(Out& out, const TExceptionRecord& record, int depth)
{
    out.Add("Exception Code - ");
    PutDec(out, record.ExceptionCode);
    out.Add("\r\nException Flags - 0x");
    PutHex(out, record.ExceptionFlags);
    out.Add("\r\nException Address - 0x");
    PutHex(out, record.ExceptionAddress);
    out.Add("\r\n");
    const uint32_t count =
        record.NumberParameters < TExceptionRecord::MaxParameters ? record.NumberParameters : TExceptionRecord::MaxParameters;
    if (count != 0) {
        out.Add("Number Parameters - ");
        PutDec(out, count);
        out.Add("\r\n");
        for (uint32_t i = 0; i < count; ++i) {
            out.Add("Parameter ");
            PutDec(out, i);
            out.Add(" - 0x");
            PutHex(out, record.ExceptionInformation[i]);
            out.Add("\r\n");
        }
    }
    // Records come from us, but a chain that loops must still end.
    if (record.ExceptionRecord && depth < 16) {
        out.Add("Next Exception Record\r\n");
        PutRecord(out, *record.ExceptionRecord, depth + 1);
    }
}

template <class Out>
void PutModule(Out& out, uintptr_t start, uintptr_t end, const char* path, const char* versionLines)
{
    const char* slash = std::strrchr(path, '/');
    out.Add("Module : ");
    out.Add(slash ? slash + 1 : path);
    out.Add("\r\nExe Path : ");
    out.Add(path);
    out.Add("\r\nBase Addr : 0x");
    PutHex(out, start);
    out.Add("\r\nBase Size : ");
    PutThousands(out, static_cast<int64_t>(end - start), ",", 1);
    out.Add("\r\n");
    if (versionLines) out.Add(versionLines);
    out.Add("\r\n");
}

constexpr const char* kModulesHeading = "--- Modules ---\r\n";
constexpr const char* kHeapHeading = "--- Heap List ---\r\n";

struct TVersionLabel {
    const char* Name;
    const char* Label;
};
constexpr TVersionLabel kVersionLabels[] = {
    {"CompanyName", "Company Name : "},
    {"ProductName", "Product Name : "},
    {"FileDescription", "File Description : "},
    {"LegalCopyright", "Lecal Copyright : "},
    {"InternalName", "Internal Name : "},
    {"ProductVersion", "Product Version : "},
    {"FileVersion", "File Version : "},
    {"LegalTradeMarks", "Legal Trade Marks : "},
    {"OriginalFilename", "Original File name : "},
    {"Comments", "Comments : "},
};

std::string VersionLines(const platform::TVersionNote& note)
{
    std::string lines;
    for (const auto& v : kVersionLabels) {
        const std::string value = GetVersionString(note, v.Name);
        if (!value.empty()) lines += std::string(v.Label) + value + "\r\n";
    }
    return lines;
}

// --- State ---------------------------------------------------------------------------------------

// Never destroyed: log lines may still come from other objects' destructors at exit.
TCriticalSection& LogCS()
{
    static auto* cs = new TCriticalSection;
    return *cs;
}

std::string g_DebugLogFileName = "debug.log";  // under LogCS
std::string g_MainWindowCaption;               // under LogCS
std::atomic<int> g_DebugLogHandle{-1};
std::atomic<long> g_UtcOffset{0};  // seconds east of UTC, for the signal handlers' clock

// What a signal handler needs, formatted beforehand; two copies so that a new one can be written
// while a handler may still read the old.
struct TSignalState {
    char FileName[4096];
    char HeaderHead[8192];  // the header up to "Debug Log Opened "
};
TSignalState g_SignalState[2];
std::atomic<int> g_SignalIndex{0};

// The version lines of the files mapped when the log was initialised, for the signal handlers.
struct TVersionCache {
    std::vector<std::string> Paths;
    std::vector<std::string> Lines;
};
std::atomic<const TVersionCache*> g_VersionCache{nullptr};

char g_ReportBuffer[1 << 18];
platform::TMappedModule g_ReportModules[1024];
char g_ReportArena[1 << 17];
// The thread whose report is being written, 0 when none.
std::atomic<long> g_ReportOwner{0};
static_assert(std::atomic<long>::is_always_lock_free, "used inside signal handlers");
constexpr int kReportWaitMs = 5000;

std::mutex g_SinkLock;
std::shared_ptr<const TDebugOutputSink> g_Sink;
std::atomic<bool> g_HasSink{false};

// Whether stderr takes the debugger output: it is a terminal, or TARNHOLD_DEBUG_OUTPUT=1 asks for
// it, and it is open and not /dev/null. A console started from a desktop or a unit has a pipe or
// the journal there, which nobody reads: nothing is built or written then, so four lines a change
// cost nothing and do not flood the journal.
// Looked at again at most every kStderrRecheckNs.
constexpr int64_t kStderrRecheckNs = 200'000'000;
std::atomic<int64_t> g_StderrCheckedNs{INT64_MIN};
std::atomic<bool> g_StderrTakesOutput{false};

int64_t CoarseMonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool StderrTakesOutput()
{
    const int64_t now = CoarseMonotonicNs();
    const int64_t checked = g_StderrCheckedNs.load(std::memory_order_relaxed);
    if (checked != INT64_MIN && now - checked < kStderrRecheckNs && now >= checked)
        return g_StderrTakesOutput.load(std::memory_order_relaxed);
    struct stat st {};
    const bool open = ::fstat(STDERR_FILENO, &st) == 0 &&
                      !(S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3);
    const char* asked = std::getenv("TARNHOLD_DEBUG_OUTPUT");
    const bool takes = open && (::isatty(STDERR_FILENO) == 1 || (asked && std::strcmp(asked, "1") == 0));
    g_StderrTakesOutput.store(takes, std::memory_order_relaxed);
    g_StderrCheckedNs.store(now, std::memory_order_relaxed);
    return takes;
}

void CopyText(char* dst, size_t cap, const std::string& src)
{
    const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void RefreshUtcOffset()
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_UtcOffset.store(local.tm_gmtoff);
}

std::string DateTimeText()
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
}

// The header's lines before "Debug Log Opened ", each ended by CR LF, after the leading blank line.
// Call under LogCS.
std::string HeaderHead()
{
    std::string head = "\r\n" + platform::SystemVersionText() + "\r\n";
    head += "Memory Available to Windows: ";
    TStrOut out{head};
    PutThousands(out, static_cast<int64_t>(platform::TotalPhysicalMemory() >> 10), ",", 1);
    head += "Kb\r\n";
    if (!g_MainWindowCaption.empty()) head += "Programm Name : " + g_MainWindowCaption + "\r\n";
    head += "Exe Name : " + platform::ExecutablePath() + "\r\n";
    return head;
}

// Call under LogCS.
void PublishSignalState()
{
    const int next = 1 - g_SignalIndex.load();
    TSignalState& state = g_SignalState[next];
    CopyText(state.FileName, sizeof state.FileName, g_DebugLogFileName);
    CopyText(state.HeaderHead, sizeof state.HeaderHead, HeaderHead());
    g_SignalIndex.store(next);
}

void BuildVersionCache()
{
    auto* cache = new TVersionCache;
    for (const auto& module : platform::MappedModules()) {
        const auto note = platform::ReadVersionNote(module.Path);
        if (!note) continue;
        std::string lines = VersionLines(*note);
        if (lines.empty()) continue;
        cache->Paths.push_back(module.Path);
        cache->Lines.push_back(std::move(lines));
    }
    // An older cache may be in use by a handler right now: it is left, not freed.
    g_VersionCache.store(cache);
}

const char* CachedVersionLines(const char* path)
{
    const TVersionCache* cache = g_VersionCache.load();
    if (!cache) return nullptr;
    for (size_t i = 0; i < cache->Paths.size(); ++i)
        if (std::strcmp(cache->Paths[i].c_str(), path) == 0) return cache->Lines[i].c_str();
    return nullptr;
}

int OpenLogFile(const char* fileName)
{
    // Not through a symbolic link: the program directory may be shared with others.
    return ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t r = ::write(fd, data, size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

// Takes fd as the log's handle unless another thread was quicker; returns the handle to use.
int AdoptHandle(int fd, bool& justOpened)
{
    int expected = -1;
    if (g_DebugLogHandle.compare_exchange_strong(expected, fd)) return fd;
    ::close(fd);
    justOpened = false;
    return expected;
}

// "yyyy-mm-dd hh:nn:ss" from the real-time clock without the C library's time-zone lock.
void SignalSafeDateTime(char* text)
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    int64_t secs = static_cast<int64_t>(ts.tv_sec) + g_UtcOffset.load();
    int64_t days = secs / 86400;
    int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const int64_t fields[6] = {year, month, day, rest / 3600, rest / 60 % 60, rest % 60};
    const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
    char* p = text;
    for (int i = 0; i < 6; ++i) {
        int64_t v = fields[i] < 0 ? 0 : fields[i];
        if (i == 0) {
            for (int d = 1000; d >= 1; d /= 10) *p++ = static_cast<char>('0' + v / d % 10);
        } else {
            *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
        }
        if (separators[i]) *p++ = separators[i];
    }
    *p = '\0';
}

template <class Out>
void PutSignalSafeModuleList(Out& out)
{
    out.Add(kModulesHeading);
    const int count = platform::ReadMappedModules(g_ReportModules, sizeof g_ReportModules / sizeof g_ReportModules[0],
                                                  g_ReportArena, sizeof g_ReportArena);
    for (int i = 0; i < count; ++i) {
        const auto& m = g_ReportModules[i];
        PutModule(out, m.Start, m.End, m.Path, CachedVersionLines(m.Path));
    }
    out.Add(kHeapHeading);
}

// Takes the report for the calling thread. Another thread's report is waited for (up to
// kReportWaitMs), so that a second crash does not end the process before the first report is
// written; a fault inside this thread's own report is dropped instead of waiting for itself.
bool AcquireReport()
{
    const long self = ::syscall(SYS_gettid);
    for (int waited = 0;; ++waited) {
        long owner = 0;
        if (g_ReportOwner.compare_exchange_strong(owner, self)) return true;
        if (owner == self || waited >= kReportWaitMs) return false;
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// One entry written the way a signal handler may: no lock, no allocation, no conversion, one write.
template <class Body>
void WriteSignalSafeEntry(Body body)
{
    if (!g_DebugLogEnabled.load()) return;
    if (!AcquireReport()) return;
    const int savedErrno = errno;
    const TSignalState& state = g_SignalState[g_SignalIndex.load()];
    bool justOpened = false;
    int fd = g_DebugLogHandle.load();
    if (fd < 0) {
        fd = OpenLogFile(state.FileName);
        justOpened = true;
        if (fd >= 0) fd = AdoptHandle(fd, justOpened);
    }
    if (fd >= 0) {
        // Room kept for the line break that ends the entry, also when the rest was cut.
        TBufOut out{g_ReportBuffer, sizeof g_ReportBuffer - 2};
        char dateTime[32];
        SignalSafeDateTime(dateTime);
        if (justOpened) {
            out.Add(state.HeaderHead);
            out.Add("Debug Log Opened ");
            out.Add(dateTime);
            out.Add("\r\n\r\n");
        }
        out.Add(dateTime);
        out.Add(" ");
        body(out);
        out.Cap += 2;
        out.Add("\r\n");
        WriteAll(fd, out.Data, out.Len);
    }
    errno = savedErrno;
    g_ReportOwner.store(0);
}

void OnFault(const platform::TFaultSignal& fault)
{
    if (fault.Signal == SIGABRT) {
        DebugErrorProc(fault.Signal, fault.InstructionAddress);
        return;
    }
    TExceptionRecord record;
    record.ExceptionCode = static_cast<uint32_t>(fault.Signal);
    record.ExceptionFlags = static_cast<uint32_t>(fault.Code);
    record.ExceptionAddress = fault.InstructionAddress ? fault.InstructionAddress : fault.Address;
    if (fault.Signal == SIGSEGV || fault.Signal == SIGBUS) {
        record.NumberParameters = 1;
        record.ExceptionInformation[0] = fault.Address;
    }
    DebugExceptClsProc(record);
}

void OnTerminate()
{
    DebugExceptProc(std::current_exception(), 0);
}

std::string CurrentExceptionTypeName()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return std::string();
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

void WriteToStderr(const std::string& text)
{
    std::string line = platform::Utf8ToAnsi(text);
    line += '\n';
    WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void InitDebugLog()
{
    try {
        RefreshUtcOffset();
        {
            std::lock_guard<TCriticalSection> guard(LogCS());
            g_DebugLogFileName = platform::ExecutableDir() + "debug.log";
            PublishSignalState();
        }
        BuildVersionCache();
        platform::InstallCrashHooks(OnFault, OnTerminate);
    } catch (...) {
    }
}

void DoneDebugLog()
{
    // The previous handlers first, so that no report arrives while the file is being closed.
    platform::RestoreCrashHooks();
    CloseDebugLog();
    try {
        std::lock_guard<TCriticalSection> guard(LogCS());
        g_DebugLogFileName.clear();
        PublishSignalState();
    } catch (...) {
    }
}

std::string GetDebugLogFileName()
{
    std::lock_guard<TCriticalSection> guard(LogCS());
    return g_DebugLogFileName;
}

void SetDebugLogFileName(const std::string& fileName)
{
    std::lock_guard<TCriticalSection> guard(LogCS());
    if (fileName == g_DebugLogFileName) return;
    // The next entry opens the new file.
    CloseDebugLog();
    g_DebugLogFileName = fileName;
    PublishSignalState();
}

void SetDebugLogMainWindowCaption(const std::string& caption)
{
    std::lock_guard<TCriticalSection> guard(LogCS());
    g_MainWindowCaption = caption;
    PublishSignalState();
}

void SetDebugOutputSink(TDebugOutputSink sink)
{
    std::shared_ptr<const TDebugOutputSink> next;
    if (sink) next = std::make_shared<const TDebugOutputSink>(std::move(sink));
    std::lock_guard<std::mutex> guard(g_SinkLock);
    g_HasSink = next != nullptr;
    g_Sink = std::move(next);
}

bool DebugOutputWanted()
{
    return g_DebugLogEnabled.load() || g_HasSink.load() || StderrTakesOutput();
}

void DebugOutput(const std::string& Text)
{
    if (g_DebugLogEnabled.load()) WriteDebugLog(Text);
    // The debugger output stays outside the log's lock.
    try {
        std::shared_ptr<const TDebugOutputSink> sink;
        if (g_HasSink.load()) {
            std::lock_guard<std::mutex> guard(g_SinkLock);
            sink = g_Sink;
        }
        if (sink) (*sink)(Text);
        else if (StderrTakesOutput()) WriteToStderr(Text);
    } catch (...) {
    }
}

void WriteDebugLog(const std::string& Text)
{
    if (!g_DebugLogEnabled.load()) return;
    try {
        std::lock_guard<TCriticalSection> guard(LogCS());
        bool justOpened = false;
        int fd = g_DebugLogHandle.load();
        if (fd < 0) {
            justOpened = true;
            fd = OpenLogFile(g_DebugLogFileName.c_str());
            if (fd < 0) return;  // the entry is lost; the next one tries again
            fd = AdoptHandle(fd, justOpened);
        }
        RefreshUtcOffset();
        std::string entry = DateTimeText() + " " + Text + "\r\n";
        if (justOpened) entry = HeaderHead() + "Debug Log Opened " + DateTimeText() + "\r\n\r\n" + entry;
        const std::string bytes = platform::Utf8ToAnsi(entry);
        if (!WriteAll(fd, bytes.data(), bytes.size())) {
            // A handle that no longer writes is dropped, so the next entry opens the file anew.
            if (g_DebugLogHandle.compare_exchange_strong(fd, -1)) ::close(fd);
        }
    } catch (...) {
    }
}

void CloseDebugLog()
{
    if (g_DebugLogHandle.load() < 0) return;
    std::lock_guard<TCriticalSection> guard(LogCS());
    const int fd = g_DebugLogHandle.exchange(-1);
    if (fd >= 0) ::close(fd);
}

std::string GetDebugLogHeader()
{
    std::lock_guard<TCriticalSection> guard(LogCS());
    return HeaderHead() + "Debug Log Opened " + DateTimeText() + "\r\n\r\n";
}

std::string FormatThousands(int64_t Value, const std::string& Separator)
{
    std::string text;
    TStrOut out{text};
    PutThousands(out, Value, Separator.data(), Separator.size());
    return text;
}

std::string FormatExceptionRecord(const TExceptionRecord& Record)
{
    std::string text;
    TStrOut out{text};
    PutRecord(out, Record, 0);
    return text;
}

std::string GetModuleListText()
{
    std::string text = kModulesHeading;
    TStrOut out{text};
    for (const auto& module : platform::MappedModules()) {
        std::string lines;
        if (const auto note = platform::ReadVersionNote(module.Path)) lines = VersionLines(*note);
        PutModule(out, module.Start, module.End, module.Path.c_str(), lines.c_str());
    }
    text += kHeapHeading;
    return text;
}

std::string GetVersionTranslation(const platform::TVersionNote& Block)
{
    if (Block.Translations.empty()) return std::string();
    std::string text;
    TStrOut out{text};
    PutHex(out, Block.Translations[0].Language, 4);
    PutHex(out, Block.Translations[0].CodePage, 4);
    return text;
}

std::string GetVersionString(const platform::TVersionNote& Block, const std::string& SubKey)
{
    const std::string translation = GetVersionTranslation(Block);
    if (translation.empty()) return std::string();
    return Block.FindString(translation, SubKey).value_or(std::string());
}

void DebugErrorProc(int ErrorCode, uintptr_t ErrorAddr)
{
    WriteSignalSafeEntry([&](TBufOut& out) {
        out.Add("\r\nError Proc\r\nErrorCode : ");
        PutDec(out, static_cast<uint64_t>(static_cast<unsigned>(ErrorCode)));
        out.Add("\r\nErrorAddr : 0x");
        PutHex(out, ErrorAddr);
        out.Add("\r\n");
        PutSignalSafeModuleList(out);
    });
}

void DebugExceptClsProc(const TExceptionRecord& Record)
{
    WriteSignalSafeEntry([&](TBufOut& out) {
        PutRecord(out, Record, 0);
        PutSignalSafeModuleList(out);
    });
}

void DebugExceptProc(const std::exception_ptr& ExceptObject, uintptr_t ExceptAddr)
{
    if (!g_DebugLogEnabled.load() || !ExceptObject) return;
    try {
        std::string className;
        std::string message;
        bool isException = false;
        try {
            std::rethrow_exception(ExceptObject);
        } catch (const std::exception& e) {
            className = CurrentExceptionTypeName();
            message = e.what();
            isException = true;
        } catch (...) {
            className = CurrentExceptionTypeName();
        }
        std::string first = "\r\nException\r\nClass Name : " + className + "\r\nExcept Addr : 0x";
        TStrOut out{first};
        PutHex(out, ExceptAddr);
        first += "\r\n";
        WriteDebugLog(first);
        WriteDebugLog(isException ? "Excpetion Message : " + message + "\r\n" : std::string("Is Not Exception object\r\n"));
        WriteDebugLog(GetModuleListText());
    } catch (...) {
    }
}
