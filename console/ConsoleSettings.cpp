/*
 * Reads the console's settings file line by line, skipping blank lines, lines starting with '#' or
 * ';' and lines without '='; only ServiceMode is read, and the last understood value wins.
 */
#include "console/ConsoleSettings.h"

#include <fstream>

#include "foundation/SysUtils.h"
#include "platform/Text.h"

namespace {

// 1 true, 0 false, -1 not a Boolean text.
int BooleanText(const std::string& v)
{
    for (const char* t : {"yes", "true", "1"})
        if (platform::SameTextUtf8(v, t)) return 1;
    for (const char* f : {"no", "false", "0"})
        if (platform::SameTextUtf8(v, f)) return 0;
    return -1;
}

}  // namespace

TConsoleSettings LoadConsoleSettings(const std::string& ProgramDir, std::string* Warning)
{
    TConsoleSettings s;
    std::ifstream in(IncludeTrailingPathDelimiter(ProgramDir) + cConsoleSettingsFile);
    std::string line;
    // A file that cannot be opened leaves the stream failed, so the loop never runs and the
    // defaults are returned.
    while (in && std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = Trim(t.substr(0, eq));
        const std::string value = Trim(t.substr(eq + 1));
        if (!platform::SameTextUtf8(name, "ServiceMode")) continue;
        const int b = BooleanText(value);
        // A value that is not understood keeps the earlier value, and a later such line replaces
        // the warning.
        if (b < 0) {
            if (Warning)
                *Warning = std::string("(err)") + cConsoleSettingsFile + ": ServiceMode=" + value +
                           " is not Yes or No; local mode";
            continue;
        }
        s.ServiceMode = b == 1;
    }
    return s;
}
