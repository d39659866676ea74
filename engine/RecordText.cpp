/*
 * Escapes the four characters that would split '|'-separated records as '%' followed by two hex
 * digits, and undoes that escape. UnescapeField decodes a sequence only when its value is one of
 * the four escaped characters, accepting either case of hex digit, so every other '%' passes
 * through unchanged.
 */
#include "engine/RecordText.h"

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool HasRecordBreaks(const std::string& s)
{
    // One pass over the bytes: find_first_of would search the set once per byte.
    for (const char c : s)
        if (c == '|' || c == '\r' || c == '\n') return true;
    return false;
}

void AppendEscapedField(std::string& out, const std::string& s)
{
    for (char c : s) {
        switch (c) {
        case '%': out += "%25"; break;
        case '|': out += "%7C"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
}

std::string UnescapeField(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // i + 2 < size makes sure both digits exist: "%7C" has size 3, and at i = 0 the check 2 <
        // 3 holds.
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            const char c = static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            // "%41" stays as three characters, so only what AppendEscapedField writes is decoded.
            if (c == '%' || c == '|' || c == '\r' || c == '\n') {
                out += c;
                // Skips the two digits; the loop's ++i then moves past the sequence.
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}
