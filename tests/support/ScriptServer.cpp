/*
 * Starts a Python test script from the source tree as a child, over two close-on-exec pipes. The
 * parent keeps the write end of the child's stdin and reads the child's stdout only until the
 * first line, which must be "READY <port>". The destructor closes that stdin, sends SIGTERM and
 * reaps the child.
 */
#include "support/ScriptServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

namespace {

const char* const kPython = "/usr/bin/python3";

}  // namespace

bool TScriptServer::Start(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kPython, std::string(TARNHOLD_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    // O_CLOEXEC keeps the parent's pipe ends out of other programs it runs; dup2 in the child
    // gives the new descriptors 0 and 1 without the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> p;
        for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
        p.push_back(nullptr);
        ::execv(kPython, p.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    FStdin = in[1];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 200 ms so the 30-second deadline is checked even while the child prints nothing.
    // End of file or a read error stops the wait.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, 200) != 1) continue;
        char c[64];
        const ssize_t n = ::read(out[0], c, sizeof c);
        if (n <= 0) break;
        line.append(c, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // stoi reads the digits up to the newline, e.g. "READY 40123\n" gives 40123. Any other first
    // line leaves FPort at 0, though the child keeps running until the destructor.
    if (line.rfind("READY ", 0) == 0) FPort = std::stoi(line.substr(6));
    return FPort != 0;
}

TScriptServer::~TScriptServer()
{
    // Its stdin closing tells the server to end as well as SIGTERM does.
    if (FStdin >= 0) ::close(FStdin);
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
}

// Two digits per byte, e.g. "4142" gives the bytes 0x41 and 0x42; an odd last digit is ignored,
// and a non-hex pair makes stoi throw.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace testsupport
