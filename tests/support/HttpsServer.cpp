/*
 * Sets up an HTTPS test server whose behaviour is driven by files. TestCerts runs openssl once per
 * process to make two CAs and two server certificates. THttpsServer keeps its routes as pairs of
 * path and JSON object text. Every change rewrites routes.json, which the Python script reads.
 * Bodies go into numbered files that the routes name. Requests reads back the script's
 * tab-separated requests.log.
 */
#include "support/HttpsServer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace testsupport {
namespace {

// A self-signed P-256 CA with an unencrypted key, valid two days; true only when openssl exits
// with 0.
bool MakeCA(const std::string& pem, const std::string& key)
{
    return RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=Tarnhold Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
}

// Makes a key and request, then signs it with the first test CA (ca.pem and ca.key in c.Dir), so
// it needs MakeCA to have run for that CA. san is written into the extension file as it is, e.g.
// "DNS:elsewhere.test".
bool MakeServer(const TTestCerts& c, const std::string& pem, const std::string& key, const std::string& san)
{
    const std::string csr = pem + ".csr", ext = pem + ".ext";
    WriteFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return RunQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     key, "-out", csr, "-subj", "/CN=Tarnhold Test Server"}) == 0 &&
           RunQuiet({"openssl", "x509", "-req", "-in", csr, "-CA", c.CA, "-CAkey", c.Dir / "ca.key", "-CAcreateserial",
                     "-out", pem, "-days", "2", "-extfile", ext}) == 0;
}

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace

// The child sends stdout and stderr to /dev/null and keeps stdin; execvp searches PATH. A failed
// exec exits with 127, and a child ended by a signal gives -1.
int RunQuiet(const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TTestCerts::TTestCerts()
{
    CA = Dir / "ca.pem";
    OtherCA = Dir / "other-ca.pem";
    Cert = Dir / "server.pem";
    Key = Dir / "server.key";
    WrongHostCert = Dir / "wrong.pem";
    WrongHostKey = Dir / "wrong.key";
    // The && chain stops at the first failure and leaves Ok false; the server certificates come
    // after the CAs because they are signed by one.
    Ok = MakeCA(CA, Dir / "ca.key") && MakeCA(OtherCA, Dir / "other-ca.key") &&
         MakeServer(*this, Cert, Key, "IP:127.0.0.1,DNS:localhost") &&
         MakeServer(*this, WrongHostCert, WrongHostKey, "DNS:elsewhere.test");
}

const TTestCerts& TestCerts()
{
    // Removed when the test program ends, private keys and all; a forked child that exits
    // leaves them to the program.
    static const pid_t maker = ::getpid();
    // maker is initialised before owner, so it is destroyed after it and still holds the creating
    // process's id in ~TOwner.
    static struct TOwner {
        TTestCerts* Certs = new TTestCerts;
        ~TOwner()
        {
            // Deleting the certificates runs the TempDir destructor, which removes their folder.
            if (::getpid() == maker) delete Certs;
        }
    } owner;
    return *owner.Certs;
}

// Exact, case-sensitive match on the name, first in arrival order.
std::string THttpsRequest::Header(const std::string& name) const
{
    for (const auto& [k, v] : Headers)
        if (k == name) return v;
    return "(none)";
}

THttpsServer::THttpsServer(TTls tls, std::string cert, std::string key)
{
    const TTestCerts& certs = TestCerts();
    // Without certificates the script is never started, and Port() stays 0.
    if (!certs.Ok) return;
    // Only an empty cert selects the default pair; a cert given with an empty key keeps the empty
    // key.
    if (cert.empty()) {
        cert = certs.Cert;
        key = certs.Key;
    }
    // The routes file exists before the script starts, so it is there for its first request.
    WriteRoutes();
    FServer.Start("https_server.py", {"--cert", cert, "--key", key, "--routes", FDir / "routes.json", "--log",
                                      FDir / "requests.log", "--tls", tls == TTls::Tls11Only ? "1.1" : "modern"});
}

THttpsServer::~THttpsServer() = default;

void THttpsServer::Set(const std::string& path, const std::string& json)
{
    // A known path keeps its place and gets the new object; a new path is appended.
    for (auto& r : FRoutes)
        if (r.first == path) {
            r.second = json;
            WriteRoutes();
            return;
        }
    FRoutes.emplace_back(path, json);
    WriteRoutes();
}

// Only the first match goes; the file is rewritten even when nothing matched.
void THttpsServer::Remove(const std::string& path)
{
    for (auto it = FRoutes.begin(); it != FRoutes.end(); ++it)
        if (it->first == path) {
            FRoutes.erase(it);
            break;
        }
    WriteRoutes();
}

THttpsServer& THttpsServer::Body(const std::string& path, const std::string& bytes, int status)
{
    // Each call uses a new numbered file, body-1, body-2 and so on, so a route that still names an
    // earlier file keeps its bytes. Only the file's path goes into the JSON, so binary bodies need
    // no escaping.
    const std::string file = FDir / ("body-" + std::to_string(++FFileCount));
    WriteFile(file, bytes);
    Set(path, "{\"status\": " + std::to_string(status) + ", \"file\": " + JsonString(file) + "}");
    return *this;
}

THttpsServer& THttpsServer::Encoded(const std::string& path, const std::string& bytes, const std::string& encoding)
{
    const std::string file = FDir / ("body-" + std::to_string(++FFileCount));
    WriteFile(file, bytes);
    Set(path, "{\"status\": 200, \"file\": " + JsonString(file) + ", \"encoding\": " + JsonString(encoding) + "}");
    return *this;
}

THttpsServer& THttpsServer::Redirect(const std::string& path, const std::string& location, int status)
{
    Set(path, "{\"status\": " + std::to_string(status) + ", \"location\": " + JsonString(location) + "}");
    return *this;
}

THttpsServer& THttpsServer::Drip(const std::string& path, long bytes, long chunk, double intervalSec)
{
    // std::to_string of a double gives six decimals, e.g. 0.25 becomes 0.250000, still a valid
    // JSON number.
    Set(path, "{\"drip\": " + std::to_string(bytes) + ", \"chunk\": " + std::to_string(chunk) +
                  ", \"interval\": " + std::to_string(intervalSec) + "}");
    return *this;
}

THttpsServer& THttpsServer::Size(const std::string& path, long long bytes, bool withLength)
{
    Set(path, "{\"size\": " + std::to_string(bytes) + ", \"length\": " + (withLength ? "true" : "false") + "}");
    return *this;
}

// One JSON object keyed by path, in insertion order. It is written to a temporary file and renamed
// over routes.json, so a reader sees either the old file or the new one whole.
void THttpsServer::WriteRoutes()
{
    std::string json = "{";
    for (size_t i = 0; i < FRoutes.size(); ++i)
        json += (i ? ", " : "") + JsonString(FRoutes[i].first) + ": " + FRoutes[i].second;
    json += "}";
    const std::string tmp = FDir / "routes.json.tmp";
    WriteFile(tmp, json);
    std::rename(tmp.c_str(), (FDir / "routes.json").c_str());
}

// Rereads the whole log on each call, and is empty before the first request. Fields are split on
// tabs: method, path, then header name and hex value pairs. "GET\t/x\tA" gives GET and /x with no
// header, because a trailing odd field is dropped. A line with fewer than two fields is skipped.
std::vector<THttpsRequest> THttpsServer::Requests() const
{
    std::vector<THttpsRequest> out;
    if (!Exists(FDir / "requests.log")) return out;
    std::istringstream in(ReadFile(FDir / "requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            const size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        if (f.size() < 2) continue;
        THttpsRequest r{f[0], f[1], {}};
        for (size_t i = 2; i + 1 < f.size(); i += 2) r.Headers.emplace_back(f[i], Unhex(f[i + 1]));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> THttpsServer::RequestedPaths() const
{
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.Path);
    return out;
}

}  // namespace testsupport
