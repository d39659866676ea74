/*
 * Builds a throwaway program directory, with a sibling "data" tree, in which a console can find
 * its files. WriteConfig saves a config that points at backup and quarantine folders it creates
 * first. AddProtectedDir creates a small site tree and rewrites the whole monitor list from FDirs
 * each time, so the file always lists every directory added so far.
 */
#include "ProgramDir.h"

#include "engine/MonitorItems.h"
#include "engine/TarnholdConfig.h"

// The trailing '/' lets File append a name directly.
TProgramDir::TProgramDir() : FPath(FTemp / "program/")
{
    testsupport::MakeDirs(FPath);
    testsupport::MakeDirs(FTemp / "data");
}

void TProgramDir::WriteConfig(const std::function<void(TTarnholdConfig&)>& Edit)
{
    testsupport::MakeDirs(Data("backup"));
    testsupport::MakeDirs(Data("quarantine"));
    TTarnholdConfig c;
    c.SetBackupPath(Data("backup"));
    c.SetQuarantinePath(Data("quarantine"));
    c.SetSystemID(cSystemID);
    // These defaults are set before Edit runs, so a test's Edit can override any of them.
    c.SetErrorRetry(0);
    c.SetReactTime(1000);
    if (Edit) Edit(c);
    c.SaveToFile(File("Tarnhold.cfg"));
}

TProtectLevel TProgramDir::SavedLevel() const
{
    TTarnholdConfig c;
    c.LoadFromFile(File("Tarnhold.cfg"));
    return c.ProtectLevel();
}

std::string TProgramDir::AddProtectedDir(const std::string& Name, bool Watching, bool BackedUp)
{
    const std::string path = Data("web/" + Name);
    testsupport::MakeDirs(path);
    testsupport::WriteFile(path + "/index.html", "<h1>" + Name + "</h1>\n");
    if (BackedUp) {
        testsupport::MakeDirs(Data("backup/" + Name));
        testsupport::WriteFile(Data("backup/" + Name + "/index.html"), "<h1>" + Name + "</h1>\n");
    }
    // Nothing checks for duplicates: adding the same name twice lists two entries with the same
    // path.
    FDirs.push_back({Name, path, Watching, BackedUp});
    WriteMonitorData();
    return path;
}

void TProgramDir::WriteMonitorData()
{
    TMonitorItems items;
    for (const TDir& d : FDirs) {
        // Add's result is cast to TMonitorItem to reach the monitor-specific setters.
        auto* mi = static_cast<TMonitorItem*>(items.Add());
        mi->SetWatchName(d.Name);
        mi->SetWatchPath(d.Path);
        mi->SetIsWatching(d.Watching);
        mi->SetIsBackup(d.BackedUp);
    }
    items.SaveToFile(File("MonitorData.dat"));
}

void TProgramDir::MakeInstallation(const std::vector<std::string>& Names)
{
    // The config is written first, which also creates the backup folder that AddProtectedDir
    // copies into.
    WriteConfig();
    for (const std::string& n : Names) AddProtectedDir(n);
}
