#include "platform/Text.h"

#include <clocale>
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace platform {
namespace {

std::mutex g_cpLock;
std::string g_codePage;
std::string g_override;
// Characters that conversions on this thread replaced by '?'.
thread_local size_t t_replaced = 0;

std::string Normalized(const std::string& cs)
{
    std::string n;
    for (char c : cs)
        if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return n;
}

bool IsUtf8Name(const std::string& cs)
{
    return Normalized(cs) == "UTF8";
}

// The charset of the C and POSIX locales (LANG unset): a fresh server, cron, a systemd unit.
bool IsAsciiName(const std::string& cs)
{
    const std::string n = Normalized(cs);
    return n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII" || n == "ISO646US" || n == "646";
}

// Converts through iconv; an invalid or unconvertible character becomes '?'.
std::string Convert(std::string_view in, const char* from, const char* to)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Unknown charset: keep ASCII, mark the rest.
        std::string out;
        for (unsigned char c : in) {
            out += c < 0x80 ? static_cast<char>(c) : '?';
            if (c >= 0x80) ++t_replaced;
        }
        return out;
    }
    std::string out;
    out.reserve(in.size() + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one byte of input and emit '?' in the target encoding.
            ++src;
            --srcLeft;
            // A multi-byte source (UTF-8) skips the rest of the broken sequence.
            if (IsUtf8Name(from))
                while (srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80) {
                    ++src;
                    --srcLeft;
                }
            ++t_replaced;
            char q[] = "?";
            char* qs = q;
            size_t ql = 1;
            char* qd = buf;
            size_t qdl = sizeof buf;
            iconv_t cq = iconv_open(to, "ASCII");
            if (cq != reinterpret_cast<iconv_t>(-1)) {
                iconv(cq, &qs, &ql, &qd, &qdl);
                iconv_close(cq);
                out.append(buf, static_cast<size_t>(qd - buf));
            } else {
                out += '?';
            }
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state.
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    iconv_close(cd);
    return out;
}

}  // namespace

std::string ValidUtf8(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        UChar32 c;
        int32_t len = static_cast<int32_t>(in.size());
        int32_t pos = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(in.data()), pos, len, c);
        if (c < 0) {
            out += '?';
            ++t_replaced;
        } else {
            out.append(in.substr(i, static_cast<size_t>(pos) - i));
        }
        i = static_cast<size_t>(pos);
    }
    return out;
}

const std::string& AnsiCodePage()
{
    std::lock_guard<std::mutex> g(g_cpLock);
    if (!g_override.empty()) return g_override;
    if (g_codePage.empty()) {
        // Only the character type: the program's number and time formats stay the C ones.
        setlocale(LC_CTYPE, "");
        g_codePage = nl_langinfo(CODESET);
        // ASCII is a subset of UTF-8, so no stored file changes, and a Chinese name survives a
        // program started without a locale.
        if (g_codePage.empty() || IsAsciiName(g_codePage)) g_codePage = "UTF-8";
    }
    return g_codePage;
}

void ReloadAnsiCodePage()
{
    std::lock_guard<std::mutex> g(g_cpLock);
    g_codePage.clear();
}

void SetAnsiCodePage(const std::string& codeset)
{
    std::lock_guard<std::mutex> g(g_cpLock);
    g_override = codeset;
}

bool AnsiIsUtf8()
{
    return IsUtf8Name(AnsiCodePage());
}

TReplacementCount::TReplacementCount() : FStart(t_replaced) {}

size_t TReplacementCount::Count() const
{
    return t_replaced - FStart;
}

std::string Utf8ToAnsi(std::string_view utf8)
{
    if (AnsiIsUtf8()) return ValidUtf8(utf8);
    return Convert(utf8, "UTF-8", AnsiCodePage().c_str());
}

std::string AnsiToUtf8(std::string_view ansi)
{
    if (AnsiIsUtf8()) return ValidUtf8(ansi);
    return Convert(ansi, AnsiCodePage().c_str(), "UTF-8");
}

std::string ConvertToUtf8(std::string_view bytes, const char* fromCode)
{
    if (IsUtf8Name(fromCode)) return ValidUtf8(bytes);
    return Convert(bytes, fromCode, "UTF-8");
}

std::string ConvertFromUtf8(std::string_view utf8, const char* toCode)
{
    if (IsUtf8Name(toCode)) return ValidUtf8(utf8);
    return Convert(utf8, "UTF-8", toCode);
}

int CompareTextUtf8(std::string_view a, std::string_view b)
{
    icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    int8_t r = ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    return r;
}

int CompareTextAnsi(std::string_view a, std::string_view b)
{
    // Plain ASCII needs no conversion; this is the common case for setting names.
    auto ascii = [](std::string_view s) {
        for (unsigned char c : s)
            if (c >= 0x80) return false;
        return true;
    };
    if (ascii(a) && ascii(b)) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            int ca = static_cast<unsigned char>(a[i]);
            int cb = static_cast<unsigned char>(b[i]);
            if (ca >= 'A' && ca <= 'Z') ca += 32;
            if (cb >= 'A' && cb <= 'Z') cb += 32;
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    return CompareTextUtf8(AnsiToUtf8(a), AnsiToUtf8(b));
}

}  // namespace platform
