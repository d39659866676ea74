// The console's own settings file: the mode, read once at start.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/ConsoleSettings.h"
#include "support/TestSupport.h"

TEST(ConsoleSettings, ServiceModeTexts)
{
    struct TCase {
        const char* Content;  // nullptr: no file
        bool ServiceMode;
        bool Warned;
    };
    // Per the table, key and value ignore case, spaces around '=' and CRLF, and Yes, True or 1
    // turn the mode on. An unreadable value warns but keeps any earlier value. Comment lines,
    // other keys and a missing file give off with no warning.
    const std::vector<TCase> cases = {
        {nullptr, false, false},
        {"", false, false},
        {"ServiceMode=Yes\n", true, false},
        {"servicemode = yes\r\n", true, false},
        {"ServiceMode=True", true, false},
        {"ServiceMode=1", true, false},
        {"ServiceMode=No\n", false, false},
        {"# comment\n; other\nServiceMode=No\n", false, false},
        {"ServiceMode=maybe\n", false, true},
        {"ServiceMode=Yes\nServiceMode=garbled\n", true, true},
        {"Other=Yes\n", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Content ? c.Content : "(no file)");
        // A fresh directory per case, so no earlier case's file is read.
        testsupport::TempDir dir;
        if (c.Content) testsupport::WriteFile(dir / "TarnholdConsole.ini", c.Content);
        std::string warning;
        const TConsoleSettings s = LoadConsoleSettings(dir.Path(), &warning);
        EXPECT_EQ(s.ServiceMode, c.ServiceMode);
        // On failure, prints the warning text.
        EXPECT_EQ(!warning.empty(), c.Warned) << warning;
    }
}
