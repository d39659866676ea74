#pragma once
// The system ANSI code page (the locale's charset) and case-insensitive comparison.

#include <string>
#include <string_view>

namespace platform {

// The locale's charset as nl_langinfo(CODESET) names it after setlocale(LC_ALL, ""),
// e.g. "UTF-8" or "BIG5". The first call sets the locale from the environment.
const std::string& AnsiCodePage();
// Replaces the code page (tests; "" goes back to the locale's).
void SetAnsiCodePage(const std::string& codeset);
bool AnsiIsUtf8();

// UTF-8 <-> ANSI. Characters the code page lacks become '?'; bytes that are not valid in the
// source encoding become '?' too.
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);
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
