#pragma once
// tests/support/smtp_server.py as a child process on 127.0.0.1, started for one test; what it
// received is read back as records of named values.

#include <map>
#include <string>
#include <vector>

#include "support/ScriptServer.h"
#include "support/TestSupport.h"

namespace testsupport {

// Named values of one received message or event; a name may repeat.
using TRecord = std::map<std::string, std::vector<std::string>>;

class TSmtpServer {
public:
    // Options are the script's (--auth, --cert, ...). Port() is 0 when it did not start.
    explicit TSmtpServer(std::vector<std::string> options);
    ~TSmtpServer();
    TSmtpServer(const TSmtpServer&) = delete;
    TSmtpServer& operator=(const TSmtpServer&) = delete;

    int Port() const { return FServer.Port(); }
    // The records of one kind ("msg" or "event"), oldest first.
    std::vector<TRecord> Records(const std::string& kind) const;
    // With the option --hold-data-reply: the held replies, and every later one, go out.
    void ReleaseDataReplies();

private:
    TempDir FOut;
    TScriptServer FServer;  // ends before its folder goes
};

// The first value of key, or "(none)".
std::string One(const TRecord& r, const std::string& key);

}  // namespace testsupport
