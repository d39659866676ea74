#include "support/SmtpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

namespace {

const char* const kPython = "/usr/bin/python3";

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TSmtpServer::TSmtpServer(std::vector<std::string> options)
{
    std::vector<std::string> args = {kPython, std::string(TARNHOLD_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                     "--out", FOut.Path()};
    args.insert(args.end(), options.begin(), options.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kPython, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    FStdin = in[1];  // closing it ends the server, should this process die first
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) continue;
        char c[64];
        const ssize_t n = ::read(out[0], c, sizeof c);
        if (n <= 0) break;
        line.append(c, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) == 0) FPort = std::stoi(line.substr(6));
}

TSmtpServer::~TSmtpServer()
{
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    if (FStdin >= 0) ::close(FStdin);
}

std::vector<TRecord> TSmtpServer::Records(const std::string& kind) const
{
    std::vector<TRecord> out;
    for (int i = 1;; ++i) {
        bool found = false;
        for (const std::string& k : {std::string("msg"), std::string("event")}) {
            const std::string path = FOut / (k + "-" + std::to_string(i));
            if (!Exists(path)) continue;
            found = true;
            if (k != kind) continue;
            TRecord r;
            const std::string text = ReadFile(path);
            size_t pos = 0;
            while (pos < text.size()) {
                const size_t end = text.find('\n', pos);
                const std::string line = text.substr(pos, end - pos);
                pos = end == std::string::npos ? text.size() : end + 1;
                const size_t tab = line.find('\t');
                if (tab != std::string::npos) r[line.substr(0, tab)].push_back(Unhex(line.substr(tab + 1)));
            }
            out.push_back(std::move(r));
        }
        if (!found) break;
    }
    return out;
}

std::string One(const TRecord& r, const std::string& key)
{
    auto it = r.find(key);
    return it == r.end() || it->second.empty() ? "(none)" : it->second.front();
}

}  // namespace testsupport
