#pragma once
// The console's own small settings file beside the program, "TarnholdConsole.ini": lines of
// Name=Value. It holds what "Tarnhold.cfg" does not keep (that file's save writes only its own
// values): today the choice between local and service mode.
//
//     ServiceMode=No

#include <string>

constexpr const char* cConsoleSettingsFile = "TarnholdConsole.ini";

struct TConsoleSettings {
    bool ServiceMode = false;  // False: local mode, the engine runs in the console
};

// Reads ProgramDir + cConsoleSettingsFile. A missing file, a missing name or a value other than
// "Yes"/"No" (any case; also "True"/"False", "1"/"0") keeps the default; Warning, when given,
// receives a line for the administrator about a value that was not understood.
TConsoleSettings LoadConsoleSettings(const std::string& ProgramDir, std::string* Warning = nullptr);
