#include "engine/SysMsg.h"

#include <map>
#include <memory>
#include <mutex>

#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/LocalPipe.h"
#include "platform/Text.h"

namespace {

struct TWindows {
    std::mutex Lock;
    std::map<TWindowHandle, std::shared_ptr<TWndMethod>> Methods;
    TWindowHandle Next = 1;
};

TWindows& Windows()
{
    static TWindows* w = new TWindows;  // never destroyed: workers may log during shutdown
    return *w;
}

std::shared_ptr<TWndMethod> FindWindow(TWindowHandle Handle)
{
    TWindows& w = Windows();
    std::lock_guard<std::mutex> g(w.Lock);
    auto it = w.Methods.find(Handle);
    return it == w.Methods.end() ? nullptr : it->second;
}

// On the main thread. The window is looked up here, so one deallocated while the message
// waited in the queue is not called.
void Deliver(TWindowHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam)
{
    auto method = FindWindow(Handle);
    if (!method) return;
    try {
        (*method)(Msg, WParam, LParam);
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)window message handler: ") + e.what());
    } catch (...) {
        DebugOutput("(err)window message handler: unknown exception");
    }
}

}  // namespace

TWindowHandle AllocateWindow(TWndMethod Method)
{
    TWindows& w = Windows();
    std::lock_guard<std::mutex> g(w.Lock);
    const TWindowHandle h = w.Next++;
    w.Methods[h] = std::make_shared<TWndMethod>(std::move(Method));
    return h;
}

void DeallocateWindow(TWindowHandle Handle)
{
    TWindows& w = Windows();
    std::lock_guard<std::mutex> g(w.Lock);
    w.Methods.erase(Handle);
}

bool IsWindow(TWindowHandle Handle)
{
    return Handle != 0 && FindWindow(Handle) != nullptr;
}

void SendWindowMessage(TWindowHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam)
{
    // No round trip to the main thread for a window that is not there.
    if (MainThread::IsMainThread()) {
        Deliver(Handle, Msg, WParam, LParam);
        return;
    }
    if (!IsWindow(Handle)) return;
    MainThread::Synchronize([=] { Deliver(Handle, Msg, WParam, LParam); });
}

void WriteSysMsg(const std::string& Text, uint8_t Level)
{
    DebugOutput(Text);
    if (Level > g_LogLevel) return;
    if (g_LogToPipe) {
        SendSysMsgToConsole(Text);
        return;
    }
    TSysMsgData data{0, static_cast<uint32_t>(Text.size() + 1), Text.c_str()};
    SendWindowMessage(g_MainHandle, WM_SYSMSG, 0, reinterpret_cast<intptr_t>(&data));
}

bool SysMsgWanted(uint8_t Level)
{
    return Level <= g_LogLevel || DebugOutputWanted();
}

void SendSysMsgToConsole(const std::string& Text)
{
    platform::TPipeMessage request, reply;
    request.WriteString("Command", "SysMsg");
    request.WriteString("Msg", platform::Utf8ToAnsi(Text));
    // At most 5000 ms for the whole line, waiting for the connection and for the reply: a
    // worker that logs waits here.
    platform::TPipeClient client(cConsolePipeName);
    client.ConnectAndExecute(request, reply, platform::cPipeConnectTimeoutMs);
}
