#pragma once
// The updater's one HTTPS client: a GET over libcurl with the chain and host name verified,
// TLS 1.2 at least, only https, no redirect followed, time-outs, a size limit and a cancel check.
// The body goes to a sink as it arrives and is hashed (SHA-256) on the way.

#include <cstdint>
#include <functional>
#include <string>

namespace updater {

// The update server as the updater reaches it. The defaults are the shipped values; the
// program directory's "TRHUpdate.conf" may change them (see LoadHttpsSettings).
struct THttpsSettings {
    std::string Host = "update.korvane.com";
    int Port = 443;
    std::string CAFile;  // "" = the system's trust store
    long ConnectTimeoutMs = 15000;
    long LowSpeedTimeSec = 30;                // less than one byte a second for this long fails
    int64_t MaxFileBytes = 512LL << 20;       // a larger file is refused
    long TextTimeoutMs = 60000;               // the whole of a description or welcome page
    int64_t MinFileRate = 1024;               // bytes a second a file must average over ...
    long RateWindowMs = 30000;                // ... every stretch of this long

    // "host" on port 443, else "host:port": the Host header and the authority of every address.
    std::string Authority() const;
    // "https://" + Authority() + "/update/trh/free/release/"
    std::string UpdatePath() const;
};

// Reads "key=value" lines (Host, Port, CAFile; '#' starts a comment line) into settings.
// A missing file keeps the defaults. Returns "" or why the file was refused (the settings are
// then left as they were).
std::string LoadHttpsSettings(const std::string& fileName, THttpsSettings& settings);

// What a transfer tells its caller as it goes, and how it learns that it is to stop.
struct TTransferEvents {
    std::function<void(int64_t expected)> OnBegin;  // a success answer came; its length or 0
    std::function<void(int64_t done)> OnWork;       // bytes so far (at most every 100 ms, and the last)
    std::function<void()> OnEnd;                    // the transfer of a success answer ended
    std::function<bool()> Cancelled;                // polled during the transfer
};

struct TTransferResult {
    bool Ok = false;
    bool Cancelled = false;
    long HttpStatus = 0;
    int64_t Bytes = 0;
    std::string Sha256;  // lower-case hex of the bytes received
    std::string Error;   // why it failed, for the log and the window
};

// Why an answer in Encoding (its Content-Encoding) is refused, as the window shows it.
std::string EncodingRefusedText(const std::string& Encoding);

// Receives the body; returns false to stop (a write error).
using TBodySink = std::function<bool(const char* data, size_t size)>;

// What bounds a transfer's time besides the connect time-out and the stall rule: for a file the
// least average rate over a sliding window (a large file may take long, a drip may not), for a
// text the whole transfer.
enum class TTimeBound { tbFileRate, tbWhole };

// GET url. Only an answer 200 in no content encoding delivers its body to the sink; any other
// answer (a redirect, a compressed body) fails without writing. maxBytes < 0 takes
// settings.MaxFileBytes.
TTransferResult HttpsGet(const THttpsSettings& settings, const std::string& url, const TBodySink& sink,
                         const TTransferEvents& events = {}, int64_t maxBytes = -1,
                         TTimeBound bound = TTimeBound::tbFileRate);

// The same into a string (for the description and the welcome page), bounded as a whole.
TTransferResult HttpsGetText(const THttpsSettings& settings, const std::string& url, std::string& text,
                             int64_t maxBytes, const TTransferEvents& events = {});

}  // namespace updater
