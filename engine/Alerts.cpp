/*
 * Sends alerts to the outside as one syslog UDP datagram or one SMTP mail. For syslog, SendSyslog
 * takes the server, port and severity from the settings, resolves the server, builds the text with
 * BuildSyslogDatagram and tries each resolved address until one takes the whole datagram. For
 * mail, SendAlertMail first builds the message with BuildAlertMail. Its headers are folded by
 * FoldedHeader from the word groups made by ListGroups, SubjectGroups and NameWords, and its body
 * is Base64. Send then hands the message to curl, with ReadUpload feeding the text and
 * ReadReplyLine keeping the last refusal, and maps curl's code to a TMailFailure.
 */
#include "engine/Alerts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/EngineState.h"
#include "engine/SysMsg.h"
#include "platform/Curl.h"
#include "platform/Text.h"

// ---- syslog ----

const TSyslogLevelName SyslogLevelNames[5] = {
    {"Information", slInformational},
    {"Warnning", slWarning},
    {"Error", slError},
    {"Critical", slCritical},
    {"Emergency", slEmergency},
};

// Linear scan, case ignored: "ERROR" gives slError; "" or any unlisted text gives slCritical.
TIdSyslogSeverity SyslogLevelFromName(const std::string& Name)
{
    for (const auto& e : SyslogLevelNames)
        if (platform::SameTextUtf8(Name, e.Name)) return e.Level;
    return slCritical;
}

// The first table entry with this level wins; a level outside the table, such as slDebug, gives
// "".
std::string SyslogLevelName(TIdSyslogSeverity Level)
{
    for (const auto& e : SyslogLevelNames)
        if (e.Level == Level) return e.Name;
    return {};
}

namespace {

const char* const cMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const cDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Each control byte becomes '#' and its value in three octal digits: LF (10) becomes "#012", DEL
// (127) becomes "#177". Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
void AppendEscaped(std::string& out, const std::string& s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            out += '#';
            out += static_cast<char>('0' + ((c >> 6) & 7));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The host name field holds no domain (RFC 3164) and no blank.
std::string LocalHostName()
{
    char buf[256] = {};
    // The zeroed buffer and the size less one leave a terminator even when the name is cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string name(buf);
    if (name.find_first_not_of("0123456789.") != std::string::npos) name = name.substr(0, name.find('.'));
    std::string clean;
    // Drops blanks, control bytes and bytes from 0x7F up; a name left empty becomes "localhost".
    for (unsigned char c : name)
        if (c > 0x20 && c < 0x7F) clean += static_cast<char>(c);
    return clean.empty() ? "localhost" : clean;
}

std::string TwoDigits(int v)
{
    // Only the last two decimal digits count: 7 gives "07", 123 gives "23".
    return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

}  // namespace

std::string BuildSyslogDatagram(TIdSyslogSeverity Severity, TDateTime Time, const std::string& HostName,
                                const std::string& Tag, const std::string& Text)
{
    // A hand-edited configuration can hold any byte; beyond 7 the priority would name another facility.
    const int severity = Severity <= slDebug ? static_cast<int>(Severity) : static_cast<int>(slCritical);
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(Time, year, month, day, hour, minute, second, msec);
    // PRI is facility times 8 plus severity: with facility 4, severity 3 gives "<35>".
    std::string out = "<" + std::to_string(cSyslogFacility * 8 + severity) + ">";
    out += cMonths[(month - 1) % 12];
    out += ' ';
    // A day below 10 is padded with a blank, so the 5th reads "Mar  5". The whole head then reads
    // like "<35>Mar  5 09:04:07 host Tag:Text".
    out += day < 10 ? " " + std::to_string(day) : std::to_string(day);
    out += ' ' + TwoDigits(hour) + ':' + TwoDigits(minute) + ':' + TwoDigits(second) + ' ';
    out += HostName;
    out += ' ';
    AppendEscaped(out, Tag);
    out += ':';
    AppendEscaped(out, Text);
    return out;
}

void SendSyslog(const std::string& Tag, const std::string& Text)
{
    // Without a loaded configuration there is nothing to send to.
    if (!g_Config) throw ESyslogError("Syslog: no configuration");
    SendSyslog(g_Config->SyslogSettings(), Tag, Text);
}

void SendSyslog(const TSyslogSettings& settings, const std::string& Tag, const std::string& Text)
{
    const std::string server = settings.Server();
    const uint16_t port = static_cast<uint16_t>(settings.Port());
    const TIdSyslogSeverity level = settings.Level();
    if (server.empty()) throw ESyslogError("Syslog: no server");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The port is passed as a decimal string, so no service lookup is made; AF_UNSPEC lets the
    // list hold IPv4 and IPv6 addresses.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) throw ESyslogError("Syslog: cannot resolve " + server + ": " + ::gai_strerror(gai));
    // Frees the address list on every return and throw below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // Built once, with the time of sending, and sent unchanged to whichever address is tried.
    const std::string datagram = BuildSyslogDatagram(level, Now(), LocalHostName(), Tag, Text);
    int error = 0;
    // A new socket per address, since the addresses may differ in family; error keeps the reason
    // of the last failed attempt.
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, a->ai_addr, a->ai_addrlen);
        error = n < 0 ? errno : 0;
        ::close(fd);
        if (n == static_cast<ssize_t>(datagram.size())) return;
        // A datagram sent only in part counts as too large, and the next address is tried.
        if (n >= 0) error = EMSGSIZE;
    }
    // Reached only when no address took the whole datagram.
    throw ESyslogError("Syslog: cannot send to " + server + ": " + SysErrorMessage(error));
}

// ---- mail ----

namespace {

// Standard Base64 with '=' padding: 3 bytes make 4 characters; "M" gives "TQ==" and "Ma" gives
// "TWE=".
std::string Base64(std::string_view in)
{
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                           static_cast<uint8_t>(in[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // Handles the one or two bytes left after the full triples.
    if (i + 1 == in.size()) {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A header value cannot end its line early: CR, LF and NUL go.
std::string HeaderSafe(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

// Control bytes, tab included, and bytes above 0x7E fail. So does "=?", which a reader would take
// for the start of an encoded word.
bool IsPlainAscii(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return s.find("=?") == std::string::npos;
}

// RFC 2047 encoded words in UTF-8, never splitting a character. 42 bytes make 68 characters, so
// "Subject: " and one word keep within a line of 78.
std::vector<std::string> EncodeWords(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = std::min(s.size(), i + 42);
        while (end < s.size() && end > i && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        // A window of continuation bytes only has no place to cut; it is taken whole so the loop
        // still moves on.
        if (end == i) end = std::min(s.size(), i + 42);
        out.push_back("=?UTF-8?B?" + Base64(std::string_view(s).substr(i, end - i)) + "?=");
        i = end;
    }
    return out;
}

constexpr size_t cFoldAt = 78;
constexpr size_t cMaxLine = 998;

// The words of one address, or one encoded word: kept together on a line where they fit.
using TWordGroup = std::vector<std::string>;

// Name ":" and the groups, a blank before each word. A group that does not fit on the line starts
// the next one; only a group longer than a line is broken between its words. A break is made only
// where what follows then fits.
std::string FoldedHeader(const std::string& Name, const std::vector<TWordGroup>& Groups)
{
    // line counts the characters already on the current output line.
    std::string out = Name + ":";
    size_t line = out.size();
    for (const TWordGroup& g : Groups) {
        size_t length = 0;
        for (const auto& w : g) length += 1 + w.size();
        for (size_t i = 0; i < g.size(); ++i) {
            // For the first word of a group that fits on one line, the whole group's length is
            // what must fit, so the group moves to the next line as one. Otherwise each word is
            // measured alone.
            const size_t need = i == 0 && length <= cFoldAt ? length : 1 + g[i].size();
            // A word longer than 78 characters stays where it is, since it would not fit on a
            // fresh line either. Example: with 60 characters on the line and a group of words of
            // 10 and 15, the need is 27, and 87 is over 78, so the line breaks before the group.
            if (line > 0 && line + need > cFoldAt && need <= cFoldAt) {
                out += "\r\n";
                line = 0;
            }
            // The blank before each word also starts every continuation line, which is what lets
            // CR LF fold the header.
            out += ' ' + g[i];
            line += 1 + g[i].size();
        }
    }
    return out + "\r\n";
}

// As it is when it is plain ASCII and fits on the line, otherwise encoded words.
std::vector<TWordGroup> SubjectGroups(const std::string& s)
{
    std::vector<TWordGroup> groups;
    // "Subject: " takes 9 characters, so plain text of up to 69 characters goes as it is; longer
    // text is encoded even when it is plain.
    if (IsPlainAscii(s) && std::strlen("Subject: ") + s.size() <= cFoldAt) {
        groups.push_back({s});
    } else {
        for (auto& w : EncodeWords(s)) groups.push_back({std::move(w)});
    }
    return groups;
}

TWordGroup NameWords(const std::string& name)
{
    // A plain name becomes one quoted string with '"' and '\' escaped by a backslash: Ann "A"
    // gives "Ann \"A\"".
    if (!IsPlainAscii(name)) return EncodeWords(name);
    std::string q = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return {q + "\""};
}

// Splits an address list on the commas that stand outside quotes and angle brackets.
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false;
    int angle = 0;
    for (char c : HeaderSafe(list)) {
        // Each '"' flips the quoted state; angle depth counts only outside quotes, so only
        // top-level commas split.
        if (c == '"') quoted = !quoted;
        else if (!quoted && c == '<') ++angle;
        else if (!quoted && c == '>' && angle > 0) --angle;
        if (c == ',' && !quoted && angle == 0) {
            // Items are trimmed and blank ones dropped: "a@x, , \"B, C\" <b@y>" gives "a@x" and
            // "\"B, C\" <b@y>".
            if (!Trim(cur).empty()) items.push_back(Trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!Trim(cur).empty()) items.push_back(Trim(cur));
    return items;
}

std::string AddressOf(const std::string& item)
{
    const size_t lt = item.rfind('<');
    const size_t gt = item.rfind('>');
    // The last '<' and last '>' are used when the '>' comes after: "Name <b@y>" gives "b@y"; "a@x"
    // comes back whole.
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) return Trim(item.substr(lt + 1, gt - lt - 1));
    return item;
}

// An address as typed, split at the blanks outside quotes and angle brackets.
TWordGroup AddressWords(const std::string& item)
{
    TWordGroup words;
    std::string cur;
    bool quoted = false;
    int angle = 0;
    for (char c : item) {
        if (c == '"') quoted = !quoted;
        else if (!quoted && c == '<') ++angle;
        else if (!quoted && c == '>' && angle > 0) --angle;
        // "\"Ann Lee\" <a@x>" gives "\"Ann Lee\"" and "<a@x>": the blank inside the quotes does
        // not split.
        if ((c == ' ' || c == '\t') && !quoted && angle == 0) {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// The list's addresses, display names encoded where they need it, a comma after all but the last.
std::vector<TWordGroup> ListGroups(const std::string& list)
{
    std::vector<TWordGroup> groups;
    for (const auto& item : SplitList(list)) {
        TWordGroup words;
        const size_t lt = item.rfind('<');
        // Only an item with a display name before '<' and some byte that is not plain is
        // rewritten: the name, without its surrounding quotes, as encoded words, then the bare
        // address in brackets. Any other item keeps its words as typed.
        if (lt != std::string::npos && lt > 0 && !IsPlainAscii(item)) {
            std::string name = Trim(item.substr(0, lt));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            words = EncodeWords(name);
            words.push_back("<" + AddressOf(item) + ">");
        } else {
            words = AddressWords(item);
        }
        if (words.empty()) continue;
        // The comma rides on the last word of the previous address, so a folded line never starts
        // with a comma.
        if (!groups.empty()) groups.back().back() += ',';
        groups.push_back(std::move(words));
    }
    return groups;
}

bool IsAText(unsigned char c)
{
    // c != 0 is needed because strchr also finds the string's terminating NUL.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// RFC 5322's dot-atom, which the right part of a Message-ID may be.
bool IsDotAtom(const std::string& s)
{
    // "a.b" passes; "", ".a", "a." and "a..b" do not.
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '.' || IsAText(c); });
}

// <time.random@domain>: the sender's domain, else this host's name.
std::string MessageId(const std::string& mailFrom)
{
    const size_t at = mailFrom.rfind('@');
    // The part after the last '@'. An address without one, or with a part that is not a dot-atom,
    // falls back to this host's name and then to "localhost".
    std::string domain = at == std::string::npos ? std::string() : mailFrom.substr(at + 1);
    if (!IsDotAtom(domain)) {
        char host[256] = {};
        domain = ::gethostname(host, sizeof host - 1) == 0 && IsDotAtom(host) ? host : "localhost";
    }
    std::random_device rd;  // getrandom(2) on Linux
    // Two 32-bit draws make 64 random bits, written as 16 hex digits.
    const uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
    char random[17];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(r));
    return "<" + std::to_string(static_cast<long long>(std::time(nullptr))) + "." + random + "@" + domain + ">";
}

std::string DateHeader()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // tm_gmtoff is seconds east of UTC. Turned into minutes, with the sign written apart: +5:30
    // gives 330 and "+0530"; -3:30 gives -210 and "-0330".
    const long off = tm.tm_gmtoff / 60;
    const long a = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", cDays[tm.tm_wday % 7], tm.tm_mday,
                  cMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                  a / 60, a % 60);
    return buf;
}

std::string BodyText(const std::string& body)
{
    // Lines end with CR LF whatever they ended with.
    std::string text;
    // CR LF, a lone CR and a lone LF each give one CR LF: "a\rb\nc\r\n" gives "a\r\nb\r\nc\r\n".
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            text += "\r\n";
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (body[i] == '\n') {
            text += "\r\n";
        } else {
            text += body[i];
        }
    }
    // Non-empty text ends with CR LF; an empty body gives an empty part.
    if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) text += "\r\n";
    const std::string b64 = Base64(text);
    std::string out;
    // Base64 in lines of 76 characters, each ending with CR LF.
    for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
}

// A host name or an IP address; anything else could change what the URL names.
bool UrlHost(const std::string& host, std::string& out)
{
    if (host.empty()) return false;
    bool colon = false;
    for (unsigned char c : host) {
        // Only letters, digits, '-', '.', '_' and ':' may appear; any colon marks an IPv6 literal,
        // which is bracketed: "::1" gives "[::1]".
        if (c == ':') colon = true;
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                   c == '.' || c == '_'))
            return false;
    }
    out = colon ? "[" + host + "]" : host;
    return true;
}

struct TUpload {
    // Not owned; Pos is how much of *Data curl has already taken.
    const std::string* Data;
    size_t Pos;
};

size_t ReadUpload(char* buffer, size_t size, size_t nitems, void* user)
{
    auto* u = static_cast<TUpload*>(user);
    // Copies no more than what is left, so Pos never passes the end; a return of 0 ends the
    // upload.
    const size_t n = std::min(size * nitems, u->Data->size() - u->Pos);
    std::memcpy(buffer, u->Data->data() + u->Pos, n);
    u->Pos += n;
    return n;
}

// The server's replies as curl passes them on, line by line. The last one that refused is kept:
// after a failure curl may still say QUIT, whose "221" is no answer to what failed.
struct TReplies {
    std::string Current;
    std::string Refusal;
};

size_t ReadReplyLine(char* buffer, size_t size, size_t nitems, void* user)
{
    auto* r = static_cast<TReplies*>(user);
    std::string line(buffer, size * nitems);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!r->Current.empty()) r->Current += "\r\n";
    r->Current += line;
    // "250-" goes on, "250 " ends a reply.
    if (line.size() < 4 || line[3] != '-') {
        // The reply's code is judged by its first digit: a 4xx or 5xx reply is kept as the
        // refusal.
        const char code = r->Current[0];
        if (code == '4' || code == '5') r->Refusal = r->Current;
        else if (r->Current.compare(0, 3, "221") != 0) r->Refusal.clear();
        r->Current.clear();
    }
    // Taking the whole size tells curl the data was consumed.
    return size * nitems;
}

size_t LongestLine(const std::string& text)
{
    size_t longest = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - pos);
        // Only CR LF ends a line here; text without one counts as a single line.
        pos = end + 2;
    }
    return longest;
}

TMailResult Failed(TMailFailure f, std::string detail = {}, std::string reply = {})
{
    TMailResult r;
    r.Failure = f;
    r.Detail = std::move(detail);
    r.Reply = std::move(reply);
    return r;
}

TMailResult Send(const std::string& ServerName, const std::string& UserName, const std::string& Password,
                 const TAlertMailMessage& mail, int Port, bool IsAuthentication, const TMailTransport& t)
{
    std::string host;
    // These checks run before any connection, so such a failure never reaches the network.
    if (!UrlHost(ServerName, host)) return Failed(TMailFailure::BadServerName);
    if (mail.Recipients.empty()) return Failed(TMailFailure::NoRecipient);
    // A server refuses the whole message for one line over the limit.
    if (LongestLine(mail.Text) > cMaxLine) return Failed(TMailFailure::LineTooLong);
    const uint16_t port = static_cast<uint16_t>(Port);
    const bool implicitTls = port == 465;
    const std::string url = (implicitTls ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);

    // Outlives the client: closing the connection may still pass a reply on.
    TReplies replies;
    const platform::TCurl curl = platform::NewCurl();
    if (!curl) return Failed(TMailFailure::Other, "cannot create the SMTP client");
    curl_slist* rcpt = nullptr;
    // Each recipient is bracketed for RCPT TO. curl does not copy the list, so rcptList lives
    // until curl_easy_perform has returned.
    for (const auto& r : mail.Recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptList(rcpt, &curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = "";
    TUpload upload{&mail.Text, 0};
    // Rounded up to whole seconds and at least 1: 60000 gives 60, 1500 gives 2, 0 gives 1.
    const long responseSec = std::max(1L, static_cast<long>((t.ResponseTimeoutMs + 999) / 1000));

    CURL* c = curl.get();
    platform::SetVerifiedTransfer(c, error, url, "smtp,smtps", t.CAFile);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.ConnectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseSec);
    // With the next line, a transfer slower than 1 byte per second for responseSec seconds is
    // aborted as stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, responseSec);
    if (IsAuthentication) {
        // No STARTTLS, no login: the password never travels in the clear.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_USERNAME, UserName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, Password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + mail.MailFrom + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.Text.size()));
    // SMTP server replies reach this callback line by line.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ReadReplyLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &replies);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    // curl's own message for this transfer, or else its generic text for the code.
    const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    switch (rc) {
    case CURLE_USE_SSL_FAILED: return Failed(TMailFailure::NoStartTls);
    case CURLE_COULDNT_RESOLVE_HOST: return Failed(TMailFailure::NotFound, detail);
    case CURLE_COULDNT_CONNECT: return Failed(TMailFailure::Connect, detail);
    case CURLE_OPERATION_TIMEDOUT: return Failed(TMailFailure::Timeout, detail);
    case CURLE_PEER_FAILED_VERIFICATION: return Failed(TMailFailure::Certificate, detail);
    case CURLE_SSL_CACERT_BADFILE: return Failed(TMailFailure::CAFile, detail);
    case CURLE_SSL_CONNECT_ERROR: return Failed(TMailFailure::Tls, detail);
    // A refused login keeps the server's refusing reply, if one came.
    case CURLE_LOGIN_DENIED: return Failed(TMailFailure::Login, detail, replies.Refusal);
    default: break;
    }
    // An unmapped error with a refusal on record is the server's refusal; one without is reported
    // with curl's words only.
    if (!replies.Refusal.empty()) return Failed(TMailFailure::Refused, detail, replies.Refusal);
    return Failed(TMailFailure::Other, detail);
}

}  // namespace

std::string TMailResult::Error() const
{
    std::string why;
    switch (Failure) {
    case TMailFailure::None: return {};
    case TMailFailure::BadServerName: why = "bad server name"; break;
    case TMailFailure::NoRecipient: why = "no recipient"; break;
    case TMailFailure::LineTooLong: why = "an address is longer than a mail header line may be (998 characters)"; break;
    case TMailFailure::NoStartTls: why = "the server offers no STARTTLS, and the login is not sent without TLS"; break;
    case TMailFailure::Login: why = "the server refused the login"; break;
    case TMailFailure::Refused: why = "the server refused the mail"; break;
    default: why = Detail; break;
    }
    // Only a refusing reply is appended to the reason.
    if (Reply.empty()) return why;
    // One line on the message page.
    std::string reply = Reply;
    // A multi-line reply becomes one line: "550-a\r\n550 b" gives "550-a 550 b".
    for (size_t p; (p = reply.find("\r\n")) != std::string::npos;) reply.replace(p, 2, " ");
    return why + ": " + reply;
}

std::vector<std::string> ParseAddressList(const std::string& List)
{
    std::vector<std::string> out;
    // The addresses in list order, duplicates kept; an item whose brackets hold only blanks is
    // dropped.
    for (const auto& item : SplitList(List)) {
        const std::string a = AddressOf(item);
        if (!a.empty()) out.push_back(a);
    }
    return out;
}

TAlertMailMessage BuildAlertMail(const std::string& ToUser, const std::string& CCUser, const std::string& FromUser,
                                 const std::string& Subject, const std::string& Body)
{
    // The mail says it is UTF-8: a file name's stray bytes go as the export writes them.
    const std::string toUser = platform::ValidUtf8(ToUser), ccUser = platform::ValidUtf8(CCUser);
    TAlertMailMessage m;
    const std::string from = Trim(HeaderSafe(platform::ValidUtf8(FromUser)));
    // The envelope sender is the bracketed address of From, or the whole trimmed text when it has
    // no brackets.
    m.MailFrom = AddressOf(from);
    m.Recipients = ParseAddressList(toUser);
    // To addresses first, then Cc; an address in both is listed twice.
    for (auto& a : ParseAddressList(ccUser)) m.Recipients.push_back(std::move(a));

    const std::vector<TWordGroup> to = ListGroups(toUser);
    const std::vector<TWordGroup> cc = ListGroups(ccUser);
    TWordGroup sender = NameWords(from);
    sender.push_back("<" + m.MailFrom + ">");
    std::string& t = m.Text;
    // The header block ends with the blank line before the Base64 body. A To or Cc header is left
    // out when its list is empty, and Disposition-Notification-To repeats the To addresses.
    t += "Date: " + DateHeader() + "\r\n";
    t += "Message-ID: " + MessageId(m.MailFrom) + "\r\n";
    t += FoldedHeader("From", {sender});
    t += FoldedHeader("Subject", SubjectGroups(HeaderSafe(platform::ValidUtf8(Subject))));
    if (!to.empty()) t += FoldedHeader("To", to);
    if (!cc.empty()) t += FoldedHeader("Cc", cc);
    if (!to.empty()) t += FoldedHeader("Disposition-Notification-To", to);
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: text/plain;\tcharset=\"UTF-8\"\r\n";
    t += "Content-Transfer-Encoding: base64\r\n";
    t += "\r\n";
    t += BodyText(platform::ValidUtf8(Body));
    return m;
}

TMailResult SendAlertMail(const std::string& ServerName, const std::string& UserName, const std::string& Password,
                          const std::string& ToUser, const std::string& CCUser, const std::string& FromUser,
                          const std::string& Subject, const std::string& Body, int Port, bool IsAuthentication,
                          const TMailTransport& Transport)
{
    TMailResult result;
    try {
        // Anything thrown while building or sending becomes an Other failure with the exception's
        // text.
        result = Send(ServerName, UserName, Password, BuildAlertMail(ToUser, CCUser, FromUser, Subject, Body), Port,
                      IsAuthentication, Transport);
    } catch (const std::exception& e) {
        result = Failed(TMailFailure::Other, e.what());
    } catch (...) {
        result = Failed(TMailFailure::Other, "unknown error");
    }
    if (result.Sent()) return result;
    // A failure to write the log line is swallowed, so the function still returns the result
    // instead of raising.
    try {
        WriteSysMsg("(err)SendAlertMail fail ! Error: " + result.Error(), cLogUser);
    } catch (...) {
    }
    return result;
}
