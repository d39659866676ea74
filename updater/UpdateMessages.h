#pragma once
// The download thread's messages to the updater window, carried by the main-thread queue: a
// handle names a receiver registered here, and sending waits until the main thread has handled
// the message.

#include <cstdint>
#include <functional>

// Where the numbers of the window's own messages begin.
constexpr uint32_t WM_USER = 0x0400;
// After the last file: every file is staged.
constexpr uint32_t WM_DOWNLOAD_UPDATE_SUCCESS = WM_USER + 200;
// Before each file, once its name is in the record.
constexpr uint32_t WM_DOWNLOAD_COMPLETE_ONE_FILE = WM_USER + 201;
// A file failed and the download ended; the thread's LastError says why.
constexpr uint32_t WM_DOWNLOAD_FAILED = WM_USER + 202;

using TUpdateWndMethod = std::function<void(uint32_t Msg)>;

// A handle for Method (never 0), valid until ReleaseUpdateWindow.
uintptr_t AllocateUpdateWindow(TUpdateWndMethod Method);
void ReleaseUpdateWindow(uintptr_t Handle);
// Runs the receiver's method on the main thread and waits for it; a released or unknown handle
// drops the message.
void SendUpdateMessage(uintptr_t Handle, uint32_t Msg);
