#pragma once
// A test server script of tests/support (python3) as a child process on 127.0.0.1: it prints
// "READY <port>" once it listens. Its stdin stays a pipe from this process, so the server ends
// should this process die first; the destructor ends it and waits for it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class TScriptServer {
public:
    TScriptServer() = default;
    ~TScriptServer();
    TScriptServer(const TScriptServer&) = delete;
    TScriptServer& operator=(const TScriptServer&) = delete;

    // Runs tests/support/<script> with args and waits up to 30 s for its port; false when it
    // did not start.
    bool Start(const std::string& script, const std::vector<std::string>& args);
    // 0 until it started.
    int Port() const { return FPort; }

private:
    pid_t FPid = -1;
    int FStdin = -1;
    int FPort = 0;
};

// The bytes of a text of hex digit pairs, as the server scripts write what they received.
std::string Unhex(const std::string& hex);

}  // namespace testsupport
