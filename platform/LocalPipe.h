#pragma once
// Local message pipes: Unix domain stream sockets named after the pipe, in a private runtime
// directory. A message is an ID text and named string values; the peer at the other end must be
// root or our own user, and the runtime directory must belong to one of them.
//
// How the console uses it:
// - Its pipe server: TPipeServer(cConsolePipeName, handler); SetOnError (a level-1 line through
//   WriteSysMsg is the natural target, handed over with MainThread::Queue) before Start; Start raises
//   std::system_error when the runtime directory is unusable or another console already listens, and
//   Stop (also from the destructor) joins the server's thread. The handler runs on that thread: it
//   copies what it needs from the request, queues the work for the main thread and returns at once.
// - Requests to the service: a TPipeClient per request, Connect then ExecuteConnected; both wait
//   at most their time-out, a busy server makes a client wait instead of refusing it, and a false
//   result leaves the reason in LastError.
// - A server holds at most cPipeMaxInstances connections, reads no more from a peer that leaves
//   cPipeMaxMessage of replies unread, and closes a connection idle for cPipeIdleTimeoutMs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// root: /run/tarnhold; others: $XDG_RUNTIME_DIR/tarnhold; "" when there is no such place.
std::string RuntimeDir();
// Replaces the runtime directory (tests); "" goes back to the default.
void SetRuntimeDir(const std::string& dir);
// Creates the runtime directory (mode 0700) when missing and returns it; raises std::system_error
// when there is none or others could write it.
std::string PrepareRuntimeDir();

constexpr int cPipeConnectTimeoutMs = 5000;
constexpr int cPipeReplyTimeoutMs = 5000;
// A connection that sends no complete request for this long is closed by the server.
constexpr int cPipeIdleTimeoutMs = 10000;
constexpr size_t cPipeMaxMessage = 1024 * 1024;
// Connections a server serves at once; further clients wait until one ends.
constexpr size_t cPipeMaxInstances = 32;

class TPipeMessage {
public:
    std::string ID;

    // Values are bytes: text goes in the code page the protocol asks for.
    void WriteString(const std::string& name, std::string value);  // replaces one of that name
    // Names are compared ignoring ASCII case; "" when absent.
    std::string ReadString(std::string_view name) const;
    bool Exists(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Values() const { return FValues; }
    void Clear();

    // The frame body (without its length prefix) and back; Decode refuses a malformed body.
    std::string Encode() const;
    bool Decode(std::string_view body);

private:
    std::vector<std::pair<std::string, std::string>> FValues;
};

// Writes the frame of msg (a 32-bit little-endian length, then the body).
std::string EncodeFrame(const TPipeMessage& msg);

class TPipeClient {
public:
    // dir: the directory that holds the pipe; "" for the runtime directory.
    explicit TPipeClient(std::string pipeName, std::string dir = {});
    ~TPipeClient();
    TPipeClient(const TPipeClient&) = delete;
    TPipeClient& operator=(const TPipeClient&) = delete;

    // A pipe that does not exist fails at once; a busy one is waited for up to timeoutMs.
    bool Connect(int timeoutMs = cPipeConnectTimeoutMs);
    bool Connected() const { return FSocket >= 0; }
    // Sends request and waits up to timeoutMs for the reply. On failure LastError holds an errno
    // value (ETIMEDOUT, ECONNRESET, EPROTO, ...) and the connection is closed.
    bool ExecuteConnected(const TPipeMessage& request, TPipeMessage& reply, int timeoutMs = cPipeReplyTimeoutMs);
    // Connect and ExecuteConnected within one time-out for both: the reply gets what the
    // connection left of it.
    bool ConnectAndExecute(const TPipeMessage& request, TPipeMessage& reply, int timeoutMs);
    void Disconnect();
    int LastError() const { return FLastError; }

private:
    bool Fail(int error);

    std::string FPipeName;
    std::string FDir;
    int FSocket = -1;
    int FLastError = 0;
};

class TPipeServer {
public:
    // Called on the server's thread, one request at a time; an exception closes that connection.
    // It must not wait for the thread that stops the server.
    using THandler = std::function<void(const TPipeMessage& request, TPipeMessage& reply)>;

    TPipeServer(std::string pipeName, THandler handler);
    ~TPipeServer();
    TPipeServer(const TPipeServer&) = delete;
    TPipeServer& operator=(const TPipeServer&) = delete;

    // Called on the server's thread with a line for the log (untagged: the caller makes it an
    // "(err)" line) when it meets a fault: one it works through (out of descriptors or memory),
    // or one that stops it, after which Active() is false and new clients are refused. Set it
    // before Start.
    using TErrorHandler = std::function<void(const std::string& text)>;
    void SetOnError(TErrorHandler onError);
    // Tests shorten the idle time-out; set it before Start.
    void SetIdleTimeoutMs(int ms);

    // Creates the runtime directory when missing and listens. Raises std::system_error when the
    // directory is unusable or another server already listens on the name.
    void Start();
    void Stop();
    bool Active() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace platform
