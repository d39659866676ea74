#pragma once
// A real HTTPS server on 127.0.0.1 for the tests (tests/support/https_server.py), with a test CA
// that openssl makes once per test program.

#include <string>
#include <utility>
#include <vector>

#include "support/ScriptServer.h"
#include "support/TestSupport.h"

namespace testsupport {

// The test CA, a second CA that signs nothing the server shows, the server's certificate for
// 127.0.0.1 and localhost, and one for another host name; made on first use.
struct TTestCerts {
    TempDir Dir;
    bool Ok = false;
    std::string CA, OtherCA, Cert, Key, WrongHostCert, WrongHostKey;
    TTestCerts();
};
const TTestCerts& TestCerts();

// Runs a program without a shell, its output thrown away; its exit code.
int RunQuiet(const std::vector<std::string>& args);

struct THttpsRequest {
    std::string Method, Path;
    std::vector<std::pair<std::string, std::string>> Headers;  // in the order they came
    std::string Header(const std::string& name) const;          // first of that name, or "(none)"
};

class THttpsServer {
public:
    enum class TTls { Modern, Tls11Only };
    // The good certificate unless another is given.
    explicit THttpsServer(TTls tls = TTls::Modern, std::string cert = {}, std::string key = {});
    ~THttpsServer();
    THttpsServer(const THttpsServer&) = delete;
    THttpsServer& operator=(const THttpsServer&) = delete;

    int Port() const { return FServer.Port(); }

    // The route table, written out at once (the server reads it for every request).
    THttpsServer& Body(const std::string& path, const std::string& bytes, int status = 200);
    // bytes with "Content-Encoding: encoding" whatever the request asked for; gzip-compressed
    // on the wire when encoding is "gzip".
    THttpsServer& Encoded(const std::string& path, const std::string& bytes, const std::string& encoding);
    THttpsServer& Redirect(const std::string& path, const std::string& location, int status = 302);
    // bytes of 'd', chunk bytes every intervalSec.
    THttpsServer& Drip(const std::string& path, long bytes, long chunk, double intervalSec);
    // bytes of 'x'; withLength false sends no Content-Length.
    THttpsServer& Size(const std::string& path, long long bytes, bool withLength = true);
    void Remove(const std::string& path);

    std::vector<THttpsRequest> Requests() const;
    std::vector<std::string> RequestedPaths() const;

private:
    void Set(const std::string& path, const std::string& json);
    void WriteRoutes();

    TempDir FDir;
    std::vector<std::pair<std::string, std::string>> FRoutes;  // path, JSON object
    int FFileCount = 0;
    TScriptServer FServer;  // ends before its folder goes
};

}  // namespace testsupport
