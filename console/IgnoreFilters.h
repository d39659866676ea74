#pragma once
// The console's ignore filters: whether a change of a protected directory is left alone, decided
// from the live ignore rules of g_Config and the backup tree. No widgets, so the engine's tests
// can use them as the console does.

#include <string>

#include "engine/ChangeCapture.h"
#include "engine/DirMonitor.h"
#include "foundation/SyncObjs.h"

// Whether the file name FileName matches one ignore pattern: a plain name (no '*'), "*", "*.*"
// (any name with an extension), "*.ext" or "name.*". Names compare without regard to case; any
// other use of '*' matches nothing.
bool IgnorePatternMatches(const std::string& FileName, const std::string& Pattern);

class TIgnoreFilters {
public:
    // CSTarnholdConfig is the console's lock around the live rules; it must outlive the filters.
    explicit TIgnoreFilters(TCriticalSection& CSTarnholdConfig) : FCSTarnholdConfig(CSTarnholdConfig) {}
    TIgnoreFilters(const TIgnoreFilters&) = delete;
    TIgnoreFilters& operator=(const TIgnoreFilters&) = delete;

    // For the file watcher's changes: judged by the rule of the directory that holds the file.
    bool IsIgnoredFileChange(const std::string& FullPath, const std::string& BackupPath, TAction Action);
    // For the directory watcher's changes: judged by the rule of the changed directory's parent.
    bool IsIgnoredDirChange(const std::string& FullPath, const std::string& BackupPath, TAction Action);

    // The two filters bound to this object, as OnFileChange and OnDirChange take them.
    TIsIgnoredChangeFunc FileChangeFilter();
    TIsIgnoredChangeFunc DirChangeFilter();

    TCriticalSection& CSTarnholdConfig() { return FCSTarnholdConfig; }

private:
    TCriticalSection& FCSTarnholdConfig;
};
