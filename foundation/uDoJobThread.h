#pragma once
// A worker thread that runs one job, then calls back on the main thread.

#include <functional>
#include <memory>
#include <string>

#include "foundation/Threads.h"

class TDoJobThread2;
using THandlerProc2 = std::function<void(TDoJobThread2* Sender, void* pData)>;

class TDoJobThread2 : public TThread {
public:
    // The thread is owned by the returned pointer and by itself while it runs; set the
    // properties before Start (or pass CreateSuspended false to start at once).
    static std::shared_ptr<TDoJobThread2> Create(bool CreateSuspended);

    THandlerProc2 AfterDoJobProc;
    THandlerProc2 DoJobProc;
    void* Data = nullptr;
    THandlerProc2 BeforeExitProc;
    int LastErrorCode = 0;
    std::string LastErrorMessage;

protected:
    TDoJobThread2() = default;
    void Execute() override;
};
