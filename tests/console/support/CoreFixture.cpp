/*
 * Sets up a console core for tests on a temporary program directory with fake services. The
 * constructor makes retries return at once and collects debug output in a locked list. Create
 * builds the core, runs the optional hook, then starts it. The destructor clears those hooks only
 * after the core is gone.
 */
#include "CoreFixture.h"

#include "engine/ProtectedFileOps.h"
#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"

CoreFixture::CoreFixture()
{
    SetRetrySleeper([](int) {});
    // The lock keeps appends here from overlapping with HasDebugLine, which scans the same list
    // under the same mutex.
    SetDebugOutputSink([this](const std::string& s) {
        std::lock_guard<std::mutex> g(FLock);
        FDebugLines.push_back(s);
    });
}

CoreFixture::~CoreFixture()
{
    // The core goes first, so any debug output or retry during its shutdown still reaches this
    // fixture's sink and sleeper, which are still in place.
    Core.reset();
    SetDebugOutputSink(nullptr);
    SetRetrySleeper({});
    ResetClock();
}

TConsoleCore& CoreFixture::Create(bool ServiceMode, const std::function<void(TConsoleCore&)>& BeforeStart)
{
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    o.ServiceMode = ServiceMode;
    Core = std::make_unique<TConsoleCore>(o, Fakes.Services());
    // The hook runs on the constructed but not yet started core, so anything it installs is
    // already there when FormCreate runs.
    if (BeforeStart) BeforeStart(*Core);
    Core->RunGuarded([this] { Core->FormCreate(); });
    return *Core;
}

bool CoreFixture::HasDebugLine(const std::string& Part)
{
    std::lock_guard<std::mutex> g(FLock);
    for (const std::string& l : FDebugLines)
        if (l.find(Part) != std::string::npos) return true;
    return false;
}

std::string CoreFixture::BoxTexts() const
{
    std::string s;
    // Each text is bracketed and followed by a space, for example "[first] [second] ", so
    // neighbouring texts stay apart in a failure message.
    for (const TShownBox& b : Fakes.Boxes.Shown) s += "[" + b.Text + "] ";
    return s;
}
