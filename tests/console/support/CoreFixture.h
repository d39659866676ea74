#pragma once
// A console core on a temporary program directory, with fake services, quiet debug output and
// no pauses between retries. Create() runs FormCreate as the window does (a failure goes to an
// error box, recorded by the fake).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConsoleFakes.h"
#include "ProgramDir.h"
#include "console/ConsoleCore.h"

class CoreFixture : public ::testing::Test {
protected:
    CoreFixture();
    ~CoreFixture() override;

    // The core of Dir, started; BeforeStart (when set) runs on it first, to put hooks in place.
    TConsoleCore& Create(bool ServiceMode = false, const std::function<void(TConsoleCore&)>& BeforeStart = {});
    // A file the core would write, read back.
    std::string ReadProgramFile(const std::string& Name) const { return testsupport::ReadFile(Dir.File(Name)); }
    bool HasDebugLine(const std::string& Part);
    // Every question and box shown so far, joined (for failure messages).
    std::string BoxTexts() const;

    TProgramDir Dir;
    TFakeServices Fakes;
    std::unique_ptr<TConsoleCore> Core;

private:
    std::mutex FLock;
    std::vector<std::string> FDebugLines;
};
