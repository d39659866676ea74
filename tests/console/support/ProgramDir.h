#pragma once
// A temporary program directory for the console: the folder where "Tarnhold.cfg",
// "MonitorData.dat" and "Monitor.log" live, with protected trees, a backup and a quarantine
// folder beside them when a test asks for an installation.

#include <functional>
#include <string>
#include <vector>

#include "engine/TarnholdConfig.h"
#include "support/TestSupport.h"

class TProgramDir {
public:
    static constexpr const char* cSystemID = "{D1A2B3C4-0000-4000-8000-00000000ABCD}";

    TProgramDir();
    // The program directory, with a trailing '/'.
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + Name; }
    // A folder beside the program directory (protected trees, backup, quarantine).
    std::string Data(const std::string& Rel) const { return FTemp / ("data/" + Rel); }

    // Writes "Tarnhold.cfg": backup Data("backup"), quarantine Data("quarantine") (both created),
    // the system identifier above, no retries; Edit may change it before it is written.
    void WriteConfig(const std::function<void(TTarnholdConfig&)>& Edit = {});
    // A protected tree Data("web/" + Name) holding index.html (and its first backup when
    // BackedUp), listed in "MonitorData.dat" with the others added so far.
    std::string AddProtectedDir(const std::string& Name, bool Watching = true, bool BackedUp = true);
    // WriteConfig and the protected trees in one call.
    void MakeInstallation(const std::vector<std::string>& Names = {"site"});
    void WriteMonitorData();
    // The protection state that "Tarnhold.cfg" holds now.
    TProtectLevel SavedLevel() const;

    struct TDir {
        std::string Name, Path;
        bool Watching, BackedUp;
    };
    const std::vector<TDir>& Dirs() const { return FDirs; }

private:
    testsupport::TempDir FTemp;
    std::string FPath;
    std::vector<TDir> FDirs;
};
