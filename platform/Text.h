#pragma once
// The system ANSI code page (the locale's charset) and case-insensitive comparison.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The locale's charset as nl_langinfo(CODESET) names it after setlocale(LC_ALL, ""),
// e.g. "UTF-8" or "BIG5"; a plain ASCII charset (LANG unset, "C", "POSIX") gives "UTF-8".
// The first call sets the locale from the environment.
const std::string& AnsiCodePage();
// Replaces the code page (tests; "" goes back to the locale's).
void SetAnsiCodePage(const std::string& codeset);
// The next AnsiCodePage() sets the locale from the environment again (tests that change LANG).
void ReloadAnsiCodePage();
bool AnsiIsUtf8();

// Counts the characters that the conversions below, made on this thread while it lives,
// replaced by '?': a save tells by it whether what it wrote lost any.
class TReplacementCount {
public:
    TReplacementCount();
    size_t Count() const;

private:
    size_t FStart;
};

// UTF-8 <-> ANSI. Characters the code page lacks become '?'; bytes that are not valid in the
// source encoding become '?' too.
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);
// UTF-8 text whose bytes that are no part of a well-formed character become '?': what the
// conversions above write for them in a UTF-8 code page (the CSV export among them).
std::string ValidUtf8(std::string_view utf8);
// Any encoding iconv knows to UTF-8 (e.g. "UTF-16LE"), with the same '?' rule.
std::string ConvertToUtf8(std::string_view bytes, const char* fromCode);
std::string ConvertFromUtf8(std::string_view utf8, const char* toCode);

// Compares two UTF-8 strings ignoring case by full Unicode case folding: <0, 0, >0.
int CompareTextUtf8(std::string_view a, std::string_view b);
inline bool SameTextUtf8(std::string_view a, std::string_view b) { return CompareTextUtf8(a, b) == 0; }
// The same for ANSI strings (converted through the code page first).
int CompareTextAnsi(std::string_view a, std::string_view b);
inline bool SameTextAnsi(std::string_view a, std::string_view b) { return CompareTextAnsi(a, b) == 0; }

}  // namespace platform
