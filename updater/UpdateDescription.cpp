#include "updater/UpdateDescription.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/SysUtils.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "updater/uUpdateProcess.h"

namespace {

// A decoded line-2 signature of any other length counts as missing.
constexpr size_t Ed25519SignatureSize = 64;

// These deleters let unique_ptr free the OpenSSL key and digest context on every return path,
// including the early ones.
struct TPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Maps one character of the standard base64 alphabet to its 6-bit value; -1 rejects everything
// else, including the URL-safe '-' and '_'.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with padding, nothing else allowed (no blanks, no line breaks).
bool DecodeBase64Strict(std::string_view text, std::string& out)
{
    out.clear();
    // Each group of four characters yields up to three bytes, so an empty text or a length that is
    // not a multiple of 4 is rejected up front.
    if (text.empty() || text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the final group and only at positions 2 and 3: "AB==" gives
            // pad 2, "ABC=" gives pad 1, and "A===" is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            v[k] = Base64Value(c);
            if (v[k] < 0) return false;
        }
        // Four 6-bit values pack into 24 bits; e.g. "TWFu" gives 19, 22, 5, 46, which is 0x4D616E,
        // emitted as the bytes 'M', 'a', 'n'.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        // One pad drops the last byte of the group; two pads drop the last two.
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return true;
}

// Offset just past the line that starts at pos, or npos when the line has no break.
size_t NextLineStart(std::string_view text, size_t pos)
{
    for (size_t i = pos; i < text.size(); ++i) {
        if (text[i] == '\n') return i + 1;
        // A lone CR counts as a break and CR LF is consumed as one; e.g. for "a\r\nb" from 0 the
        // result is 3.
        if (text[i] == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
    }
    return std::string_view::npos;
}

bool HasControlCharacter(std::string_view s)
{
    // Only bytes below 0x20 and DEL count; bytes from 0x80 up pass, so UTF-8 text is allowed.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool IsPlainFileName(const std::string& name)
{
    // "." and ".." would name the directory itself or its parent.
    if (name.empty() || name == "." || name == "..") return false;
    // Besides both path separators and ':', '#' and '=' are refused as well.
    return name.find_first_of("\\/:#=") == std::string::npos;
}

std::vector<std::string> SplitSegments(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty segments are kept: "a//b/" gives "a", "", "b", "", and the <= makes an empty path
    // yield one empty segment.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The local sub-directory as "" or "a/b/"; false when it leaves the program directory or
// passes something that is not a directory (a link) below it.
bool NormaliseLocalSubDir(std::string raw, const std::string& baseDir, std::string& out, std::string& reason)
{
    // Backslashes become '/' first, so every check below sees one separator style.
    for (char& c : raw)
        if (c == '\\') c = '/';
    if (!raw.empty() && raw[0] == '/') {
        reason = "absolute local sub-directory";
        return false;
    }
    if (raw.find(':') != std::string::npos) {
        reason = "':' in the local sub-directory";
        return false;
    }
    out.clear();
    for (const std::string& part : SplitSegments(raw)) {
        // Empty and "." segments are dropped, so "./a//b" normalises to "a/b/".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            reason = "'..' in the local sub-directory";
            return false;
        }
        out += part;
        out += '/';
    }
    // Every existing step below the program directory must be a real directory, never a link.
    std::string step;
    // A non-empty out always ends in '/', so its trailing empty segment ends the walk; for "a/b/"
    // it checks baseDir + "a", then baseDir + "a/b".
    for (const std::string& part : SplitSegments(out)) {
        if (part.empty()) break;
        step += part;
        struct stat st {};
        if (::lstat((baseDir + step).c_str(), &st) != 0) break;  // missing: created on install
        // lstat does not follow links, so a symbolic link shows as a non-directory here and is
        // refused.
        if (!S_ISDIR(st.st_mode)) {
            reason = "the local sub-directory passes a link or a file";
            return false;
        }
        step += '/';
    }
    return true;
}

bool IsSafeServerSubPath(const std::string& path, std::string& reason)
{
    // Unlike the local sub-directory, backslashes are refused rather than converted, while empty
    // and "." segments are allowed.
    if (path.find(':') != std::string::npos || path.find('\\') != std::string::npos) {
        reason = "':' or '\\' in the server sub-path";
        return false;
    }
    if (!path.empty() && path[0] == '/') {
        reason = "absolute server sub-path";
        return false;
    }
    for (const std::string& part : SplitSegments(path)) {
        if (part == "..") {
            reason = "'..' in the server sub-path";
            return false;
        }
    }
    return true;
}

}  // namespace

// The break characters are dropped from each line; the loop stops once pos reaches the end, so
// "a\r\nb\n" gives "a" and "b" only.
std::vector<std::string> SplitDescriptionLines(std::string_view Text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < Text.size()) {
        const size_t next = NextLineStart(Text, pos);
        if (next == std::string_view::npos) {
            lines.emplace_back(Text.substr(pos));
            break;
        }
        size_t end = next - 1;
        // next - 1 is the lone break character or the LF of a CR LF pair, and in the pair case
        // stepping back once more drops the CR too.
        if (end > pos && Text[end] == '\n' && Text[end - 1] == '\r') --end;
        lines.emplace_back(Text.substr(pos, end - pos));
        pos = next;
    }
    return lines;
}

// With fewer than two breaks the offset is Text.size(), so the signed part is empty.
size_t SignedPartOffset(std::string_view Text)
{
    const size_t second = NextLineStart(Text, 0);
    if (second == std::string_view::npos) return Text.size();
    const size_t third = NextLineStart(Text, second);
    return third == std::string_view::npos ? Text.size() : third;
}

TSignatureCheck CheckDescriptionSignature(std::string_view Text, const std::string& PublicKeyFile)
{
    std::unique_ptr<EVP_PKEY, TPkeyFree> key;
    {
        // Read without following a link planted in the key's place.
        platform::TFd fd(::open(PublicKeyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        // Only a missing file gives scKeyMissing; any other open failure, including a link refused
        // by O_NOFOLLOW, gives scKeyInvalid.
        if (fd.Get() < 0) return errno == ENOENT ? TSignatureCheck::scKeyMissing : TSignatureCheck::scKeyInvalid;
        struct stat st {};
        // Only a regular file of at most 64 KiB is read, which also keeps the int cast for
        // BIO_new_mem_buf in range; O_NONBLOCK keeps the open from blocking on a FIFO, which this
        // test then rejects.
        if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024)
            return TSignatureCheck::scKeyInvalid;
        std::string pem;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return TSignatureCheck::scKeyInvalid;
            if (n == 0) break;
            pem.append(buf, static_cast<size_t>(n));
        }
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) return TSignatureCheck::scKeyInvalid;
        key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        // A key that parses but is not Ed25519 is rejected.
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return TSignatureCheck::scKeyInvalid;
    }

    const size_t second = NextLineStart(Text, 0);
    if (second == std::string_view::npos) return TSignatureCheck::scSignatureMissing;
    const std::vector<std::string> head = SplitDescriptionLines(Text.substr(0, SignedPartOffset(Text)));
    if (head.size() < 2 || head[1].compare(0, 4, "SIG ") != 0) return TSignatureCheck::scSignatureMissing;
    std::string signature;
    // The bytes after "SIG " must be strict base64 of exactly 64 bytes; a trailing blank or a
    // wrong length counts as a missing signature, not an invalid one.
    if (!DecodeBase64Strict(std::string_view(head[1]).substr(4), signature) ||
        signature.size() != Ed25519SignatureSize)
        return TSignatureCheck::scSignatureMissing;

    const std::string_view message = Text.substr(SignedPartOffset(Text));
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 is verified in one shot with no digest named, so the whole message goes to
    // EVP_DigestVerify at once.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return TSignatureCheck::scKeyInvalid;
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size());
    // Any result other than 1, error codes included, counts as a failed signature.
    return ok == 1 ? TSignatureCheck::scValid : TSignatureCheck::scSignatureInvalid;
}

std::string SignatureCheckMessage(TSignatureCheck Check)
{
    // A valid check gives an empty text; the final return covers a value outside the enum.
    switch (Check) {
    case TSignatureCheck::scValid:
        return std::string();
    case TSignatureCheck::scKeyMissing:
        return "找不到更新公鑰檔 update.pub，無法驗證更新資訊，不進行更新。";
    case TSignatureCheck::scKeyInvalid:
        return "更新公鑰檔 update.pub 無效，無法驗證更新資訊，不進行更新。";
    case TSignatureCheck::scSignatureMissing:
        return "更新資訊沒有簽章，不進行更新。";
    case TSignatureCheck::scSignatureInvalid:
        return "更新資訊的簽章驗證失敗，不進行更新。";
    }
    return std::string();
}

// Example: "\"a#b\"#c#" gives the fields a#b, c and one empty field.
std::vector<std::string> SplitEntryFields(std::string_view Line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        std::string field;
        if (pos < Line.size() && Line[pos] == '"') {
            ++pos;
            while (pos < Line.size()) {
                if (Line[pos] == '"') {
                    if (pos + 1 < Line.size() && Line[pos + 1] == '"') {
                        field += '"';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                field += Line[pos++];
            }
        }
        // A '#' inside the quotes stays in the field; after the closing quote, the text up to the
        // next '#' is appended to it.
        const size_t hash = Line.find('#', pos);
        const size_t end = hash == std::string_view::npos ? Line.size() : hash;
        field.append(Line.substr(pos, end - pos));
        fields.push_back(std::move(field));
        if (hash == std::string_view::npos) break;
        pos = hash + 1;
    }
    return fields;
}

// Map is written only after every check has passed, so a refused entry leaves it unchanged.
bool TakeUpdateEntry(const std::vector<std::string>& Fields, const std::string& BaseDir, TDownloadMap& Map,
                     std::string* Reason)
{
    std::string why;
    auto refuse = [&](std::string text) {
        if (Reason) *Reason = std::move(text);
        return false;
    };
    // Only the first seven fields are read, and extra ones are allowed.
    if (Fields.size() < 7) return refuse("fewer than seven fields");
    for (const std::string& f : Fields)
        if (HasControlCharacter(f)) return refuse("a control character in a field");
    const std::string& type = Fields[0];
    const std::string& name = Fields[1];
    const std::string& version = Fields[2];
    if (!IsPlainFileName(name)) return refuse("not a plain file name");
    // A quoted field can hold '#', so this check is what refuses one in the version.
    if (version.find('#') != std::string::npos) return refuse("'#' in the version");
    std::string localDir;
    if (!NormaliseLocalSubDir(Fields[3], BaseDir, localDir, why)) return refuse(why);
    if (!IsSafeServerSubPath(Fields[4], why)) return refuse(why);
    if (platform::SameTextUtf8(type, "Service")) {
        const std::string stem = name.substr(0, name.size() - ExtractFileExt(name).size());
        // A name that is all extension leaves an empty stem and is refused.
        if (stem.empty() || !IsValidServiceName(ServiceNameOfFile(name))) return refuse("not a valid service name");
    }
    if (!IsWellFormedSha256(Fields[6])) return refuse("no well-formed SHA-256");

    // The version and Fields[5] are not stored; the file ID, local name and save name all take the
    // entry's file name, and the server name appends "file", e.g. "a.exe" becomes "a.exefile".
    Map[tmType] = type;
    Map[tmFileID] = name;
    Map[tmLocalName] = name;
    Map[tmLocalSaveFileName] = name;
    Map[tmLocalSaveFilePath] = localDir;
    Map[tmServerFilePath] = Fields[4];
    Map[tmServerFileName] = name + "file";
    Map[tmSha256] = Fields[6];
    return true;
}

bool IsWellFormedSha256(std::string_view Hex)
{
    // Exactly 64 lower-case hex digits are required; upper-case hex is refused.
    if (Hex.size() != 64) return false;
    for (char c : Hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

std::string ToHex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

// Hashes from the descriptor's current offset to end of file and leaves the offset at the end.
std::string Sha256FdHex(int Fd)
{
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    // The context is freed by unique_ptr even when a read error throws.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Exception("SHA-256 is not available");
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(Fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EReadError("Stream read error");
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For SHA-256, len is 32, so the result has the 64 digits that IsWellFormedSha256 expects.
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return ToHex(md, len);
}
