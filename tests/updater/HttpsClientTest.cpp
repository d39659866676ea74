/*
 * Exercises the updater's HTTPS download client against a local test TLS server. Each test points
 * settings at the server's loopback port and the test CA. It fetches through a helper that appends
 * every chunk given to the sink into a string. It then checks the result's Ok flag, status, error
 * text, hash and progress events, along with the requests the server recorded. The cases cover the
 * headers sent, answers that must be refused, size caps, cancel and stall endings, rate and text
 * deadlines, and parsing of the settings file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/HttpsServer.h"
#include "updater/HttpsClient.h"

using testsupport::THttpsServer;
using testsupport::TestCerts;
using updater::HttpsGet;
using updater::THttpsSettings;
using updater::TTransferEvents;
using updater::TTransferResult;

namespace {

// Settings aimed at the given server on loopback, trusting the test CA unless another bundle is
// passed. Passing OtherCA is how a case makes certificate verification fail. The 5 s connect and
// low-speed bounds keep a broken case from hanging the suite.
THttpsSettings SettingsFor(const THttpsServer& server, const std::string& ca = TestCerts().CA)
{
    THttpsSettings s;
    s.Host = "127.0.0.1";
    s.Port = server.Port();
    s.CAFile = ca;
    s.ConnectTimeoutMs = 5000;
    s.LowSpeedTimeSec = 5;
    return s;
}

// The request path the server sees is the settings' update path plus the name. Routes registered
// under kPath plus that name therefore match.
std::string Url(const THttpsSettings& s, const std::string& name) { return s.UpdatePath() + name; }

// Keeps the received bytes apart from the result, so a refused answer can be shown to have
// delivered nothing.
struct TGot {
    std::string Body;
    TTransferResult Result;
};

// The sink always returns true, so a transfer never stops on the sink's say. Any stop comes from
// the settings, the events or max; tests that check a cap pass max explicitly.
TGot Get(const THttpsSettings& s, const std::string& url, const TTransferEvents& events = {}, int64_t max = -1)
{
    TGot g;
    g.Result = HttpsGet(
        s, url,
        [&](const char* p, size_t n) {
            g.Body.append(p, n);
            return true;
        },
        events, max);
    return g;
}

// Matches the path that UpdatePath() ends with (see the settings test), so server routes and
// client URLs line up.
const char* const kPath = "/update/trh/free/release/";

}  // namespace

// A 3-byte body: OnBegin receives the announced length 3, the last OnWork the running count 3, and
// OnEnd fires exactly once.
TEST(HttpsClient, DeliversTheBodyWithItsHashAndTheRequestHeaders)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer server;
    ASSERT_GT(server.Port(), 0);
    server.Body(std::string(kPath) + "abc.txtfile", "abc");
    const THttpsSettings s = SettingsFor(server);
    int64_t expected = -1, last = -1;
    int ends = 0;
    TTransferEvents events;
    events.OnBegin = [&](int64_t n) { expected = n; };
    events.OnWork = [&](int64_t n) { last = n; };
    events.OnEnd = [&] { ++ends; };

    const TGot g = Get(s, Url(s, "abc.txtfile"), events);
    ASSERT_TRUE(g.Result.Ok) << g.Result.Error;
    EXPECT_EQ(g.Body, "abc");
    // Sha256 is the lowercase hex digest of the delivered bytes, compared with a fixed expected
    // value.
    EXPECT_EQ(g.Result.Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(expected, 3);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(ends, 1);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Path, std::string(kPath) + "abc.txtfile");
    EXPECT_EQ(r.Header("User-Agent"),
              "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/534.16 (KHTML, like Gecko) Chrome/10.0.648.18 (Chromium "
              "Portable)");
    EXPECT_EQ(r.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(r.Header("Accept-Language"), "zh-tw,en-us;q=0.7,en;q=0.3");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Header("Accept-Charset"), "UTF-8,*");
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=0, no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Keep-Alive"), "115");
    // The Host header carries the port because the server does not listen on the default one.
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    // The last three headers are expected to read "(none)" in the server's record, in keeping with
    // a client that asks for no encoding and makes no conditional fetch.
    EXPECT_EQ(r.Header("If-None-Match"), "(none)");
    EXPECT_EQ(r.Header("If-Modified-Since"), "(none)");
    EXPECT_EQ(r.Header("Accept-Encoding"), "(none)");
}

// Answers that must fail without a byte reaching the sink, and connections that must be refused.
TEST(HttpsClient, RefusesWhatIsNotAVerifiedSuccess)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer good;
    // Three servers: a trusted one, one whose certificate names another host, and one that speaks
    // only TLS 1.1.
    THttpsServer wrongHost(THttpsServer::TTls::Modern, TestCerts().WrongHostCert, TestCerts().WrongHostKey);
    THttpsServer tls11(THttpsServer::TTls::Tls11Only);
    const std::string name = std::string(kPath) + "f";
    for (THttpsServer* s : {&good, &wrongHost, &tls11}) {
        ASSERT_GT(s->Port(), 0);
        s->Body(name, "content");
    }
    // The redirect points at the good server's own file. A client that followed it would request
    // that file, which the RequestedPaths check forbids.
    good.Redirect(std::string(kPath) + "moved", "https://127.0.0.1:" + std::to_string(good.Port()) + name);

    struct TCase {
        const char* what;
        THttpsSettings settings;
        std::string url;
        long status;
        std::string error;
    };
    // otherCa trusts a different CA, so the good server's chain fails verification before any
    // request is sent.
    THttpsSettings otherCa = SettingsFor(good, TestCerts().OtherCA);
    THttpsSettings plain = SettingsFor(good);
    // Cases with status 0 and no expected text fail before any HTTP status arrives; for them only
    // a non-empty error is required.
    const std::vector<TCase> cases = {
        {"404", SettingsFor(good), Url(SettingsFor(good), "missing"), 404, "伺服器回應 404"},
        {"redirect", SettingsFor(good), Url(SettingsFor(good), "moved"), 302, "不予跟隨"},
        {"unknown CA", otherCa, Url(otherCa, "f"), 0, ""},
        {"certificate for another host", SettingsFor(wrongHost), Url(SettingsFor(wrongHost), "f"), 0, ""},
        {"server limited to TLS 1.1", SettingsFor(tls11), Url(SettingsFor(tls11), "f"), 0, ""},
        {"plain http", plain, "http://127.0.0.1:" + std::to_string(good.Port()) + name, 0, "不是 https 位址"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TGot g = Get(c.settings, c.url);
        EXPECT_FALSE(g.Result.Ok) << g.Result.Error;
        EXPECT_EQ(g.Body, "");
        EXPECT_EQ(g.Result.HttpStatus, c.status);
        EXPECT_NE(g.Result.Error, "");
        if (!c.error.empty()) {
            EXPECT_NE(g.Result.Error.find(c.error), std::string::npos) << g.Result.Error;
        }
    }
    // The redirect's target was never asked for; the refused connections never reached a request.
    EXPECT_EQ(good.RequestedPaths(), (std::vector<std::string>{std::string(kPath) + "missing", std::string(kPath) + "moved"}));
    // A TLS failure must happen in the handshake, so neither server records a request.
    EXPECT_TRUE(wrongHost.Requests().empty());
    EXPECT_TRUE(tls11.Requests().empty());
}

// The updater asks for no encoding: an answer in one (a server that compresses regardless) is
// refused with the encoding named, before a byte reaches the sink; "identity" is no encoding.
TEST(HttpsClient, RefusesAnAnswerInAnEncodingItDidNotAskFor)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer server;
    ASSERT_GT(server.Port(), 0);
    const THttpsSettings s = SettingsFor(server);
    struct TCase {
        const char* encoding;  // nullptr: no Content-Encoding at all
        bool ok;
    };
    const TCase cases[] = {
        {nullptr, true}, {"identity", true}, {"Identity", true}, {"gzip", false}, {"br", false}, {"gzip, identity", false},
    };
    int begins = 0;
    TTransferEvents events;
    events.OnBegin = [&](int64_t) { ++begins; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding ? c.encoding : "none");
        // The case index (f0 to f5) gives each case its own route, so one case's encoding never
        // serves another.
        const std::string name = std::string(kPath) + "f" + std::to_string(&c - cases);
        if (c.encoding) server.Encoded(name, "content", c.encoding);
        else server.Body(name, "content");
        begins = 0;
        // Url adds the update path again, so kPath is stripped from the registered name first.
        const TGot g = Get(s, Url(s, name.substr(std::string(kPath).size())), events);
        EXPECT_EQ(g.Result.Ok, c.ok) << g.Result.Error;
        if (c.ok) {
            EXPECT_EQ(g.Body, "content");
            continue;
        }
        EXPECT_EQ(g.Body, "");
        // Refused before OnBegin: the encoding is checked on the headers, before any progress is
        // reported.
        EXPECT_EQ(begins, 0);
        EXPECT_EQ(g.Result.Error, "伺服器回應的內容以 " + std::string(c.encoding) + " 編碼 (Content-Encoding: " +
                                      c.encoding + ")，更新程式只接受未編碼的內容");
    }
}

TEST(HttpsClient, StopsAtTheSizeLimitWithAndWithoutALength)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer server;
    // The same 300000 bytes are served twice, once with an announced length and once without (the
    // false argument), so the cap must hold whether it is checked up front or while counting.
    server.Size(std::string(kPath) + "announced", 300000).Size(std::string(kPath) + "unannounced", 300000, false);
    const THttpsSettings s = SettingsFor(server);
    for (const char* name : {"announced", "unannounced"}) {
        SCOPED_TRACE(name);
        const TGot g = Get(s, Url(s, name), {}, 100000);
        EXPECT_FALSE(g.Result.Ok);
        // Without an announced length some bytes may arrive before the cap trips, but never more
        // than 100000.
        EXPECT_LE(g.Body.size(), 100000u);
        EXPECT_NE(g.Result.Error.find("超過 100000 位元組的上限"), std::string::npos) << g.Result.Error;
    }
    // A cap equal to the body's size succeeds, so the limit is inclusive.
    const TGot whole = Get(s, Url(s, "unannounced"), {}, 300000);
    EXPECT_TRUE(whole.Result.Ok) << whole.Result.Error;
    EXPECT_EQ(whole.Body.size(), 300000u);
}

TEST(HttpsClient, CancelAndStallEndATransferInTime)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer server;
    // "slow" keeps trickling data; "stalled" stops sending for longer than the low-speed bound
    // allows.
    server.Drip(std::string(kPath) + "slow", 100000, 10, 0.05).Drip(std::string(kPath) + "stalled", 10, 1, 3.0);
    THttpsSettings s = SettingsFor(server);

    std::atomic<int64_t> got{0};
    TTransferEvents events;
    events.OnWork = [&](int64_t n) { got = n; };
    const auto start = std::chrono::steady_clock::now();
    // The transfer is cancelled once 300 ms have passed. It must end within 2000 ms and must have
    // delivered some data before that.
    events.Cancelled = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    const TGot cancelled = Get(s, Url(s, "slow"), events);
    const auto cancelMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(cancelled.Result.Ok);
    EXPECT_TRUE(cancelled.Result.Cancelled);
    EXPECT_LT(cancelMs, 2000);
    EXPECT_GT(cancelled.Body.size(), 0u);

    // With a 1 s low-speed bound the stalled transfer must end well before 2900 ms. Cancelled
    // stays false, which tells a stall apart from a cancel.
    s.LowSpeedTimeSec = 1;
    const auto stallStart = std::chrono::steady_clock::now();
    const TGot stalled = Get(s, Url(s, "stalled"));
    const auto stallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stallStart).count();
    EXPECT_FALSE(stalled.Result.Ok);
    EXPECT_FALSE(stalled.Result.Cancelled);
    EXPECT_LT(stallMs, 2900);
}

// A server that drips is never a stall: a file must keep an average rate over a sliding window,
// a text must come whole within its bound. A fast file passes the same rule.
TEST(HttpsClient, ADripEndsAtItsBoundAndAFastFileDoesNot)
{
    ASSERT_TRUE(TestCerts().Ok);
    THttpsServer server;
    server.Drip(std::string(kPath) + "drip", 100000, 10, 0.05).Size(std::string(kPath) + "fast", 300000);
    THttpsSettings s = SettingsFor(server);
    // A file must average 1024 bytes per second over a 1000 ms window, and a text must arrive
    // whole within 1000 ms.
    s.MinFileRate = 1024;
    s.RateWindowMs = 1000;
    s.TextTimeoutMs = 1000;
    struct TCase {
        const char* what;
        bool text;
        const char* name;
        bool ok;
        std::string error;
    };
    const TCase cases[] = {
        {"a dripping file", false, "drip", false, "下載太慢"},
        {"a dripping text", true, "drip", false, "超過 1 秒仍未收完"},
        {"a fast file", false, "fast", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        TTransferEvents events;
        // The test's own bound, so a transfer without one fails here instead of running on.
        events.Cancelled = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(6); };
        std::string body;
        const TTransferResult r =
            c.text ? updater::HttpsGetText(s, Url(s, c.name), body, 1 << 20, events) : Get(s, Url(s, c.name), events).Result;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.Ok, c.ok) << r.Error;
        EXPECT_FALSE(r.Cancelled) << ms << " ms";
        if (!c.ok) {
            EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
            // A failure can come no sooner than about the 1 s window or deadline, and must come
            // well before the test's own 6 s cancel.
            EXPECT_GE(ms, 900);
            EXPECT_LT(ms, 3500);
        }
    }
}

TEST(HttpsClient, SettingsFileChangesHostPortAndCABundle)
{
    testsupport::TempDir dir;
    struct TCase {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* ca;
    };
    // '#' lines are comments and spaces around '=' are allowed. A host containing '/' or '?', port
    // 0 or 70000, an unknown key, and a key without '=' are each refused.
    const TCase cases[] = {
        {"# the test server\nHost=127.0.0.1\nPort = 8443\nCAFile=/etc/tarnhold/ca.pem\n", true, "127.0.0.1", 8443,
         "/etc/tarnhold/ca.pem"},
        {"\n", true, "update.korvane.com", 443, ""},
        {"Host=evil.test/x?\n", false, "update.korvane.com", 443, ""},
        {"Host=a.test\nPort=0\n", false, "update.korvane.com", 443, ""},
        {"Port=70000\n", false, "update.korvane.com", 443, ""},
        {"Proxy=x\n", false, "update.korvane.com", 443, ""},
        {"Host\n", false, "update.korvane.com", 443, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::WriteFile(dir / "TRHUpdate.conf", c.text);
        THttpsSettings s;
        const std::string error = updater::LoadHttpsSettings(dir / "TRHUpdate.conf", s);
        EXPECT_EQ(error.empty(), c.ok) << error;
        EXPECT_EQ(s.Host, c.host);
        EXPECT_EQ(s.Port, c.port);
        EXPECT_EQ(s.CAFile, c.ca);
    }
    THttpsSettings defaults;
    // A missing settings file is not an error and leaves the defaults.
    EXPECT_EQ(updater::LoadHttpsSettings(dir / "missing.conf", defaults), "");
    EXPECT_EQ(defaults.UpdatePath(), "https://update.korvane.com/update/trh/free/release/");
    defaults.Port = 8443;
    // UpdatePath leaves out port 443 and writes any other port after the host.
    EXPECT_EQ(defaults.UpdatePath(), "https://update.korvane.com:8443/update/trh/free/release/");
}
