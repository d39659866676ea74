/*
 * Fetches files and texts from the update server over verified HTTPS with libcurl. HttpsGet sets
 * up one easy handle, with the fixed request headers plus a Host header built from the settings.
 * Its header, body and progress callbacks all share one TTransfer record on its stack. The header
 * callback gathers each answer's Content-Encoding and decides at the blank line whether the answer
 * is accepted. The body callback hashes accepted bytes and passes them to the sink within the size
 * limit. The progress callback polls for cancellation and the rate rule. After the transfer, the
 * error text comes from the first flag that applies, in a fixed order. LoadHttpsSettings reads the
 * override file, and HttpsGetText collects a body into a string.
 */
#include "updater/HttpsClient.h"

#include "platform/Curl.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

namespace updater {
namespace {

// The update server's request headers; Host follows from the settings.
const char* const kHeaders[] = {
    "User-Agent: Mozilla/5.0 (Windows NT 6.1) AppleWebKit/534.16 (KHTML, like Gecko) Chrome/10.0.648.18 "
    "(Chromium Portable)",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: zh-tw,en-us;q=0.7,en;q=0.3",
    "Connection: keep-alive",
    "Accept-Charset: UTF-8,*",
    "Cache-Control: max-age=0, no-cache, no-store, must-revalidate",
    "Pragma: no-cache",
    "Keep-Alive: 115",
};

// Strips bytes up to and including space, such as tab and CR; the unsigned cast keeps bytes of
// 0x80 and above.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// A host name or an IP literal, nothing that could change the address's meaning.
bool PlainHost(const std::string& h)
{
    // Accepts only letters, digits, '-' and '.', not leading '-' or '.', and at most 253 bytes. A
    // port, "user@", brackets or an IPv6 literal is therefore refused, while a dotted IPv4 address
    // passes.
    if (h.empty() || h.size() > 253) return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    return h.front() != '-' && h.front() != '.';
}

// ASCII only, which is enough for header names and encoding tokens.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whether a Content-Encoding value leaves the bytes as they are: none, or "identity" alone.
bool IsIdentityEncoding(const std::string& value)
{
    // Empty tokens are skipped: "" and " , identity" pass, and "identity, gzip" fails at "gzip".
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const size_t end = comma == std::string::npos ? value.size() : comma;
        const std::string token = Lower(Trim(value.substr(start, end - start)));
        if (!token.empty() && token != "identity") return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// A header value as the window may show it: control characters become '?', at most 64 bytes.
std::string Printable(const std::string& value)
{
    // Cuts to 64 bytes before replacing, so the window never shows more than 64 characters.
    std::string out = value.substr(0, 64);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7F') c = '?';
    return out;
}

// One per HttpsGet call, reached by every callback through the user pointer; it must outlive
// curl_easy_perform.
struct TTransfer {
    const TBodySink* Sink;
    const TTransferEvents* Events;
    CURL* Curl;
    int64_t MaxBytes;
    EVP_MD_CTX* Hash;
    TTransferResult Result;
    bool HeadersDone = false;
    bool Accepted = false;      // the answer is a 200
    bool TooLarge = false;
    bool SinkFailed = false;
    std::string Encoding{};     // the answer's Content-Encoding, its headers joined by ", "
    bool EncodingRefused = false;
    // Starts at the clock's epoch, so the first Work call is never held back by the 100 ms
    // throttle.
    std::chrono::steady_clock::time_point LastWork{};
    // The rate rule: samples of the bytes received, kept over the last window.
    bool RateRule = false;
    int64_t MinRate = 0;
    std::chrono::milliseconds Window{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> Samples{};
    bool TooSlow = false;
    int64_t WindowBytes = 0;  // what the failed window brought

    // With no Cancelled callback, the transfer is never cancelled.
    bool Cancelled() const { return Events->Cancelled && Events->Cancelled(); }

    // False once a whole window brought less than the rate asks for.
    bool RateKept()
    {
        if (!RateRule) return true;
        const auto now = std::chrono::steady_clock::now();
        if (Samples.empty() || now - Samples.back().first >= std::chrono::milliseconds(100))
            Samples.emplace_back(now, Result.Bytes);
        // The newest sample at least a window old is where the window starts.
        while (Samples.size() > 1 && now - Samples[1].first >= Window) Samples.pop_front();
        if (now - Samples.front().first < Window) return true;
        const int64_t got = Result.Bytes - Samples.front().second;
        // Compares products instead of dividing, so a window count in milliseconds needs no
        // rounding.
        if (got * 1000 >= MinRate * Window.count()) return true;
        WindowBytes = got;
        TooSlow = true;
        return false;
    }

    void EndOfHeaders()
    {
        // Runs at the blank line ending the headers, or from OnBody if body bytes arrive first.
        long code = 0;
        curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &code);
        if (code / 100 == 1) return;  // an interim answer; the real one follows
        HeadersDone = true;
        Result.HttpStatus = code;
        Accepted = code == 200;
        if (!Accepted) return;
        // Nothing was asked for: compressed bytes would only fail later as a bad signature or hash.
        if (!IsIdentityEncoding(Encoding)) {
            EncodingRefused = true;
            Accepted = false;
            return;
        }
        // Curl gives -1 for an unknown length; OnBegin then receives 0.
        curl_off_t length = -1;
        curl_easy_getinfo(Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Only flags the answer; OnHeader's return of 0 is what stops the transfer.
        if (length > MaxBytes) {
            TooLarge = true;
            return;
        }
        if (Events->OnBegin) Events->OnBegin(length > 0 ? length : 0);
    }

    void Work(bool force)
    {
        if (!Events->OnWork) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - LastWork < std::chrono::milliseconds(100)) return;
        LastWork = now;
        Events->OnWork(Result.Bytes);
    }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<TTransfer*>(user);
    const size_t len = size * n;
    // A line of at most two bytes that is empty or starts with CR or LF ends a header block.
    // Returning anything but len makes curl abort.
    if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
        t->EndOfHeaders();
        if (t->TooLarge || t->EncodingRefused) return 0;
        return len;
    }
    const std::string line(data, len);
    // Each answer (an interim one too) starts with its status line and brings its own headers.
    if (line.rfind("HTTP/", 0) == 0) t->Encoding.clear();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == "content-encoding") {
        const std::string value = Trim(line.substr(colon + 1));
        // Repeated headers are joined, so "gzip" then "br" gives "gzip, br", which is refused as a
        // whole.
        t->Encoding += (t->Encoding.empty() ? "" : ", ") + value;
    }
    return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<TTransfer*>(user);
    const size_t len = size * n;
    if (!t->HeadersDone) t->EndOfHeaders();
    // Returning 0 aborts with CURLE_WRITE_ERROR; this is how a non-200 body and a cancel during
    // the body both stop.
    if (!t->Accepted || t->Cancelled()) return 0;
    // Checked before the sink, so no chunk that would cross the limit is ever written.
    if (t->Result.Bytes + static_cast<int64_t>(len) > t->MaxBytes) {
        t->TooLarge = true;
        return 0;
    }
    EVP_DigestUpdate(t->Hash, data, len);
    if (!(*t->Sink)(data, len)) {
        t->SinkFailed = true;
        return 0;
    }
    // Counted only after the sink accepts the chunk, so Bytes is what the sink holds.
    t->Result.Bytes += static_cast<int64_t>(len);
    t->Work(false);
    return len;
}

// Curl calls this while the connection stalls too, so cancellation and the rate rule are checked
// even when no body bytes arrive; a nonzero return gives CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<TTransfer*>(user);
    return t->Cancelled() || !t->RateKept() ? 1 : 0;
}

// Milliseconds as seconds, with a tenth where there is one.
std::string Seconds(long long ms)
{
    // 30000 gives "30" and 1500 gives "1.5".
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
    return buf;
}

// Why curl gave up, in the window's language; curl's own words follow.
std::string CurlReason(CURLcode rc, const char* error, bool wholeExpired, long wholeMs, bool connected)
{
    // Prefers the error buffer curl filled, and otherwise uses curl's generic text for rc.
    const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    std::string what;
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: what = "找不到更新伺服器"; break;
    case CURLE_COULDNT_CONNECT: what = "無法連線到更新伺服器"; break;
    case CURLE_PEER_FAILED_VERIFICATION: what = "更新伺服器的憑證驗證失敗"; break;
    case CURLE_SSL_CACERT_BADFILE: what = "無法讀取 CA 憑證檔"; break;
    case CURLE_SSL_CONNECT_ERROR: what = "無法與更新伺服器建立安全連線"; break;
    // A time-out is told apart by its cause: the whole-text limit, no TLS connection yet, or a
    // stall after connecting.
    case CURLE_OPERATION_TIMEDOUT:
        if (wholeExpired) what = "超過 " + Seconds(wholeMs) + " 秒仍未收完，已中止";
        else if (!connected) what = "連線到更新伺服器逾時";
        else what = "伺服器停止傳送資料，已中止";
        break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: what = "與更新伺服器的連線中斷"; break;
    default: what = "無法從更新伺服器下載"; break;
    }
    return what + " (" + detail + ")";
}

std::string Hex(const unsigned char* p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// Port 8443 gives "host:8443"; 443 is left out.
std::string THttpsSettings::Authority() const
{
    return Port == 443 ? Host : Host + ":" + std::to_string(Port);
}

std::string THttpsSettings::UpdatePath() const
{
    return "https://" + Authority() + "/update/trh/free/release/";
}

std::string EncodingRefusedText(const std::string& Encoding)
{
    const std::string shown = Printable(Encoding);
    return "伺服器回應的內容以 " + shown + " 編碼 (Content-Encoding: " + shown + ")，更新程式只接受未編碼的內容";
}

// Works on a copy s, so an error on any line leaves settings unchanged. A file that cannot be
// opened returns "" with the defaults kept. A repeated key keeps its last value; CAFile takes any
// value, empty included.
std::string LoadHttpsSettings(const std::string& fileName, THttpsSettings& settings)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return {};
    THttpsSettings s = settings;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        const size_t eq = t.find('=');
        // Line numbers count every line read, comments and blanks included, starting at 1.
        const std::string where = fileName + " 第 " + std::to_string(number) + " 行";
        if (eq == std::string::npos) return where + ": 缺少 '='";
        const std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        if (key == "Host") {
            if (!PlainHost(value)) return where + ": 不是主機名稱";
            s.Host = value;
        } else if (key == "Port") {
            char* end = nullptr;
            const long p = std::strtol(value.c_str(), &end, 10);
            // strtol must consume the whole value: "80x" and "" are refused, as is anything
            // outside 1 to 65535.
            if (value.empty() || *end || p < 1 || p > 65535) return where + ": 不是連接埠號碼";
            s.Port = static_cast<int>(p);
        } else if (key == "CAFile") {
            s.CAFile = value;
        } else {
            return where + ": 不認識的設定 " + key;
        }
    }
    settings = s;
    return {};
}

TTransferResult HttpsGet(const THttpsSettings& settings, const std::string& url, const TBodySink& sink,
                         const TTransferEvents& events, int64_t maxBytes, TTimeBound bound)
{
    TTransferResult failed;
    // The case-sensitive prefix check runs before any handle is created, so other schemes fail
    // without touching the network.
    if (url.rfind("https://", 0) != 0) {
        failed.Error = "不是 https 位址: " + url;
        return failed;
    }
    const platform::TCurl curl = platform::NewCurl();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!curl || !hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        failed.Error = "無法建立 HTTPS 連線";
        return failed;
    }
    curl_slist* list = nullptr;
    for (const char* h : kHeaders) list = curl_slist_append(list, h);
    list = curl_slist_append(list, ("Host: " + settings.Authority()).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    // A negative maxBytes takes settings.MaxFileBytes; this limit is also given to curl below.
    TTransfer t{&sink, &events, curl.get(), maxBytes < 0 ? settings.MaxFileBytes : maxBytes, hash.get(), {}};
    const bool whole = bound == TTimeBound::tbWhole;
    // The rate rule applies only to file transfers and only when both the rate and the window are
    // positive.
    t.RateRule = !whole && settings.MinFileRate > 0 && settings.RateWindowMs > 0;
    t.MinRate = settings.MinFileRate;
    t.Window = std::chrono::milliseconds(settings.RateWindowMs);
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    platform::SetVerifiedTransfer(c, error, url, "https", settings.CAFile);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are never followed; a 3xx answer ends up as an HTTP status error marked as a
    // redirect.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, settings.ConnectTimeoutMs);
    // Fails when the rate stays below one byte a second for LowSpeedTimeSec seconds, which catches
    // a stall in either bound.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.LowSpeedTimeSec);
    if (whole && settings.TextTimeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, settings.TextTimeoutMs);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.MaxBytes));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    TTransferResult r = t.Result;
    // When no final header block completed, for example on a failed connect, the status comes
    // straight from curl.
    if (!t.HeadersDone) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.HttpStatus);
    // OnWork is forced once with the final count, then OnEnd runs, whenever a 200 was accepted,
    // even if the transfer then failed.
    if (t.Accepted) {
        t.Work(true);
        if (events.OnEnd) events.OnEnd();
    }
    const std::string limit = std::to_string(t.MaxBytes);
    // The first matching case names the failure. Cancellation counts only if curl stopped through
    // a callback, so a failure that merely coincides with a cancel is reported as itself.
    if (t.Cancelled() && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_WRITE_ERROR)) {
        r.Cancelled = true;
        r.Error = "已取消";
    } else if (t.EncodingRefused) {
        r.Error = EncodingRefusedText(t.Encoding);
    } else if (t.TooSlow && rc == CURLE_ABORTED_BY_CALLBACK) {
        r.Error = "下載太慢，已中止: 最近 " + Seconds(t.Window.count()) + " 秒只收到 " + std::to_string(t.WindowBytes) + " 位元組，平均每秒至少需要 " + std::to_string(t.MinRate) +
                  " 位元組";
    } else if (t.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        r.Error = "回應超過 " + limit + " 位元組的上限";
    } else if (t.SinkFailed) {
        r.Error = "收到的資料無法寫入";
    } else if (r.HttpStatus != 0 && r.HttpStatus != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
        r.Error = "伺服器回應 " + std::to_string(r.HttpStatus);
        if (r.HttpStatus / 100 == 3) r.Error += " (重新導向，不予跟隨)";
    } else if (rc != CURLE_OK) {
        curl_off_t connected = 0, total = 0;
        curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &connected);
        curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
        // TOTAL_TIME_T is in microseconds; 50 ms of slack counts a near miss as expiry. For a
        // 60000 ms limit, 59 960 000 µs gives 59960 + 50 >= 60000.
        const bool expired = whole && settings.TextTimeoutMs > 0 && total / 1000 + 50 >= settings.TextTimeoutMs;
        r.Error = CurlReason(rc, error, expired, settings.TextTimeoutMs, connected > 0);
    } else {
        // The digest is finished only on success, so Sha256 stays empty on every failure.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(hash.get(), digest, &n);
        r.Sha256 = Hex(digest, n);
        r.Ok = true;
    }
    return r;
}

// Bounded by the whole-transfer time; on failure text is cleared so that partial bodies never
// reach the caller.
TTransferResult HttpsGetText(const THttpsSettings& settings, const std::string& url, std::string& text,
                             int64_t maxBytes, const TTransferEvents& events)
{
    text.clear();
    TTransferResult r = HttpsGet(
        settings, url,
        [&](const char* p, size_t n) {
            text.append(p, n);
            return true;
        },
        events, maxBytes, TTimeBound::tbWhole);
    if (!r.Ok) text.clear();
    return r;
}

}  // namespace updater
