/*
 * Implements the error helpers, date-time arithmetic, the replaceable clock, and small text and
 * path helpers. A TDateTime becomes a day count from 1970-01-01 plus UnixDateDelta, with the
 * fraction holding the time of day. Local time goes through localtime_r and mktime. Now and
 * GetTickCount copy a hook out of g_clock under g_clockLock and call it outside the lock, falling
 * back to the system clocks when the hook is empty.
 */
#include "foundation/SysUtils.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

[[noreturn]] void RaiseListIndexError(int64_t index)
{
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

[[noreturn]] void RaiseAbstractError()
{
    throw EAbstractError("Abstract Error");
}

std::string SysErrorMessage(int errorCode)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    const char* text = strerror_r(errorCode, buf, sizeof buf);
    return text;
}

[[noreturn]] void RaiseLastOSError(const std::string& what)
{
    // errno is read first, because building the message can make calls that change it.
    int err = errno;
    throw EOSError(what + ": " + SysErrorMessage(err), err);
}

namespace {

// The day number of a date in the proleptic Gregorian calendar, 0001-01-01 being day 1.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counting years from March puts the leap day at the end of the year. For 1970-01-01: y=1969,
    // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    // Floors the division for negative years, so each era is a whole 400-year cycle.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
    // Inverse of DaysFromCivil: adding 719468 makes day 0 fall on 0000-03-01, the start of a
    // March-based era.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February (mp 10 and 11) belong to the next civil year.
    y = static_cast<int>(yy + (m <= 2));
}

std::mutex g_clockLock;
TClock g_clock;

}  // namespace

TDateTime EncodeDate(int year, int month, int day)
{
    // Nothing is range-checked. For example, 1970-01-01 gives 0 + 25569 = 25569.
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) + UnixDateDelta;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    // Twelve noon gives 43200000 / 86400000 = 0.5. Out-of-range fields are not rejected; hour 24
    // gives 1.0.
    return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, msec);
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec)
{
    // Work in whole milliseconds so that 23:59:59.9995 does not print as 24:00.
    const int64_t totalMs = static_cast<int64_t>(std::llround(value * 86400000.0));
    int64_t days = totalMs / 86400000;
    int64_t ms = totalMs % 86400000;
    // C++ division truncates toward zero, so negative values are floored here. For -0.25: totalMs
    // is -21600000, days starts at 0 and ms at -21600000, which become ms=64800000 and days=-1,
    // that is 1899-12-29 18:00.
    if (ms < 0) {
        ms += 86400000;
        --days;
    }
    CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), year, month, day);
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    msec = static_cast<int>(ms % 1000);
}

TDateTime UnixToLocalDateTime(double unixSeconds)
{
    // Floor keeps frac in [0, 1) for negative times too. The fraction is added back after the
    // whole seconds are turned into local fields.
    const time_t whole = static_cast<time_t>(std::floor(unixSeconds));
    const double frac = unixSeconds - static_cast<double>(whole);
    struct tm tmv {};
    localtime_r(&whole, &tmv);
    return EncodeDateTime(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, 0) +
           frac / 86400.0;
}

double LocalDateTimeToUnix(TDateTime value)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies to this local time.
    tmv.tm_isdst = -1;
    return static_cast<double>(mktime(&tmv)) + ms / 1000.0;
}

std::string FormatDateTime(const std::string& format, TDateTime value)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    auto pad = [](int v, int width) {
        std::string t = std::to_string(v);
        return t.size() < static_cast<size_t>(width) ? std::string(width - t.size(), '0') + t : t;
    };
    std::string out;
    bool lastWasHour = false;
    size_t i = 0;
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < format.size()) {
        const char c = static_cast<char>(format[i] | 0x20);
        size_t n = (c >= 'a' && c <= 'z') ? run(c) : 0;
        // A run of width letters or more gives the value padded to width, a shorter one as it is.
        const auto field = [&](int v, size_t width, bool isHour) {
            out += n >= width ? pad(v, static_cast<int>(width)) : std::to_string(v);
            // Only the token's width is consumed, so the rest of a longer run is read as a new
            // token. For example, "ddd" with day 5 gives "05" and then "5".
            n = std::min(n, width);
            lastWasHour = isHour;
        };
        if (c == 'y' && n > 0) {
            out += n <= 2 ? pad(y % 100, 2) : pad(y, 4);
            lastWasHour = false;
        } else if (c == 'm' && n > 0) {
            // lastWasHour stays set across characters copied through the else branch. In "hh:mm",
            // the ':' keeps it, so "mm" prints minutes.
            field(lastWasHour ? mi : mo, 2, false);
        } else if (c == 'd' && n > 0) {
            field(d, 2, false);
        } else if (c == 'h' && n > 0) {
            field(h, 2, true);
        } else if (c == 'n' && n > 0) {
            field(mi, 2, false);
        } else if (c == 's' && n > 0) {
            field(s, 2, false);
        } else if (c == 'z' && n > 0) {
            field(ms, 3, false);
        } else {
            // Any character that starts no token, letters included, is copied one at a time.
            out += format[i];
            n = 1;
        }
        i += n;
    }
    return out;
}

std::string DateTimeToStr(TDateTime value)
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

namespace {

TDateTime RealNow()
{
    using namespace std::chrono;
    const double secs = duration<double>(system_clock::now().time_since_epoch()).count();
    return UnixToLocalDateTime(secs);
}

uint32_t RealTickCount()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Milliseconds of the monotonic clock, kept to the low 32 bits, so the count wraps after about
    // 49.7 days.
    return static_cast<uint32_t>(ms);
}

}  // namespace

TDateTime Now()
{
    std::function<TDateTime()> f;
    {
        std::lock_guard<std::mutex> g(g_clockLock);
        // The hook is copied so it runs without the lock held. It may then call SetClock itself,
        // and a SetClock on another thread cannot destroy it while it runs.
        f = g_clock.Now;
    }
    return f ? f() : RealNow();
}

uint32_t GetTickCount()
{
    std::function<uint32_t()> f;
    {
        std::lock_guard<std::mutex> g(g_clockLock);
        f = g_clock.TickCount;
    }
    return f ? f() : RealTickCount();
}

void SetClock(TClock clock)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    g_clock = std::move(clock);
}

void ResetClock()
{
    SetClock({});
}

std::string IntToStr(int64_t value)
{
    return std::to_string(value);
}

int StrToIntDef(const std::string& text, int defaultValue)
{
    if (text.empty()) return defaultValue;
    size_t i = 0;
    bool neg = false;
    if (text[0] == '-' || text[0] == '+') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return defaultValue;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return defaultValue;
        v = v * 10 + (text[i] - '0');
        // Checked at every digit so a long digit string cannot overflow int64. The limit is
        // 2147483648 so that "-2147483648" still fits. An empty string, a lone sign, or any
        // non-digit, blanks included, gives the default.
        if (v > 2147483648LL) return defaultValue;
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return defaultValue;
    return static_cast<int>(v);
}

std::string IncludeTrailingPathDelimiter(const std::string& path)
{
    if (!path.empty() && path.back() == '/') return path;
    return path + '/';
}

std::string ExcludeTrailingPathDelimiter(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string ExtractFileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFilePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileDir(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExtractFileExt(const std::string& path)
{
    const std::string name = ExtractFileName(path);
    // Looks only in the name, so "a.d/file" has no extension, while ".bashrc" gives ".bashrc".
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool IsSafePathComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}
