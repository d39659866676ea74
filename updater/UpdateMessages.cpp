/*
 * Maps handles to receivers under one mutex; sending blocks the caller until the main thread has
 * looked up and run the receiver.
 */
#include "updater/UpdateMessages.h"

#include <map>
#include <mutex>

#include "foundation/MainThread.h"

namespace {

std::mutex g_Lock;
std::map<uintptr_t, TUpdateWndMethod> g_Windows;
uintptr_t g_Next = 0;

}  // namespace

uintptr_t AllocateUpdateWindow(TUpdateWndMethod Method)
{
    std::lock_guard<std::mutex> g(g_Lock);
    // Counting up from 0 makes the first handle 1, so 0 never names a receiver.
    const uintptr_t h = ++g_Next;
    g_Windows[h] = std::move(Method);
    return h;
}

void ReleaseUpdateWindow(uintptr_t Handle)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Windows.erase(Handle);
}

void SendUpdateMessage(uintptr_t Handle, uint32_t Msg)
{
    MainThread::Synchronize([&] {
        // Looked up on the main thread, where windows are released: no window goes mid-call.
        TUpdateWndMethod method;
        {
            std::lock_guard<std::mutex> g(g_Lock);
            auto it = g_Windows.find(Handle);
            if (it == g_Windows.end()) return;
            // Copied out so the lock is free while the receiver runs, which may then release
            // handles.
            method = it->second;
        }
        method(Msg);
    });
}
