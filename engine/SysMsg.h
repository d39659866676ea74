#pragma once
// The log dispatcher: every line goes to the debugger output; lines for the administrator go on
// to the console's system-message page, by a message to the main window or over the console pipe.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/EngineState.h"

constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_SYSMSG = WM_USER + 1;

// LParam of WM_SYSMSG. It lives only while the message is handled.
struct TSysMsgData {
    uint32_t Reserved;   // always 0
    uint32_t CharCount;  // code units of Text (UTF-8 bytes) plus the terminating zero
    const char* Text;    // zero-terminated, never null
};

// Log levels: 1 for the administrator, 3 for debugging.
constexpr uint8_t cLogUser = 1;
constexpr uint8_t cLogDebug = 3;

constexpr const char* cConsolePipeName = "TRHConsolePipe_D307846B-2F7E-435B-A5F5-EC2498E48E9C";

// A window's message handler.
using TWndMethod = std::function<void(uint32_t Msg, uintptr_t WParam, intptr_t LParam)>;

// Registers a window whose messages are handled on the main thread; the handle is never 0.
TWindowHandle AllocateWindow(TWndMethod Method);
// Messages that are still on their way to the window are dropped.
void DeallocateWindow(TWindowHandle Handle);
bool IsWindow(TWindowHandle Handle);
// Runs the window's handler on the main thread and waits until it has run: directly when called
// on the main thread, through the main-thread queue from any other thread. Does nothing for 0 or
// a handle that is not a window. An exception of the handler goes to the debugger output.
void SendWindowMessage(TWindowHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam);

// Callable from any thread. A worker blocks until the main thread has handled a level-1 line.
void WriteSysMsg(const std::string& Text, uint8_t Level);
// Whether a line of Level goes anywhere: to the system-message page, or to someone who reads the
// debugger output. Level-3 lines are built only then.
bool SysMsgWanted(uint8_t Level);
// One "SysMsg" request over the console pipe, at most 5000 ms in all; the line is lost when the
// pipe cannot be reached or does not answer in time.
void SendSysMsgToConsole(const std::string& Text);
