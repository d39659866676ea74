#pragma once
// Exceptions, date-times and the clock that the rest of the system stands on.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// Failures inside the code are exceptions that carry a message text.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

protected:
    std::string FMessage;
};

class EStreamError : public Exception { using Exception::Exception; };
class EFileStreamError : public EStreamError {
public:
    EFileStreamError(std::string message, int errorCode) : EStreamError(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};
class EFCreateError : public EFileStreamError { using EFileStreamError::EFileStreamError; };
class EFOpenError : public EFileStreamError { using EFileStreamError::EFileStreamError; };
class EReadError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EStreamError { using EStreamError::EStreamError; };
class EListError : public Exception { using Exception::Exception; };
class EAbstractError : public Exception { using Exception::Exception; };
class EInvalidOperation : public Exception { using Exception::Exception; };
class EConvertError : public Exception { using Exception::Exception; };
class EInvalidCast : public Exception { using Exception::Exception; };

// An operating-system failure with its errno.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};
class EOSError : public EInOutError { using EInOutError::EInOutError; };

// "List index out of bounds (%d)"
[[noreturn]] void RaiseListIndexError(int64_t index);
// "Abstract Error"
[[noreturn]] void RaiseAbstractError();
// The text of an errno value.
std::string SysErrorMessage(int errorCode);
// Raises EOSError for errno with "<what>: <text>".
[[noreturn]] void RaiseLastOSError(const std::string& what);

// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;

constexpr TDateTime UnixDateDelta = 25569.0;  // 1970-01-01 as a TDateTime

TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec);

// Local wall-clock time of a Unix time (seconds, with fraction) and back.
TDateTime UnixToLocalDateTime(double unixSeconds);
double LocalDateTimeToUnix(TDateTime value);

// Formats with the tokens yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s, zzz; anything else is copied.
// "mm" right after an "hh" token means minutes.
std::string FormatDateTime(const std::string& format, TDateTime value);
// "yyyy-mm-dd hh:nn:ss"
std::string DateTimeToStr(TDateTime value);

// The clock. Tests replace it so that nothing waits for real minutes.
struct TClock {
    std::function<TDateTime()> Now;          // local date-time
    std::function<uint32_t()> TickCount;     // milliseconds, wrapping at 2^32
};
TDateTime Now();
uint32_t GetTickCount();
void SetClock(TClock clock);   // empty members fall back to the real clock
void ResetClock();

// Integer to decimal text and back.
std::string IntToStr(int64_t value);
int StrToIntDef(const std::string& text, int defaultValue);

// Path pieces; the delimiter is '/'.
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);  // "/" stays "/"
std::string ExtractFileName(const std::string& path);   // after the last '/'
std::string ExtractFilePath(const std::string& path);   // up to and with the last '/'
std::string ExtractFileDir(const std::string& path);    // up to the last '/', without it ("/" for the root)
std::string ExtractFileExt(const std::string& path);    // from the name's last '.', dot included
// Whether name is one safe path component: not empty, no '/', no NUL, not "." or "..".
bool IsSafePathComponent(const std::string& name);

// Removes leading and trailing blanks and control characters.
std::string Trim(const std::string& s);
