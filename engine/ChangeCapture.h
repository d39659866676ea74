#pragma once
// The change capture: every notification of a protected directory's watchers becomes a pending
// change, the echo of a restore of our own, or the end-of-pass marker.

#include <functional>
#include <string>

#include "engine/DirMonitor.h"
#include "foundation/SyncObjs.h"

// The console's ignore filter: (full path, backup path, action) -> true to ignore the change.
using TIsIgnoredChangeFunc =
    std::function<bool(const std::string& FullPath, const std::string& BackupPath, TAction Action)>;

// Both run on the main thread. Sender is the watcher that reported; CS is the console's change lock.
void OnFileChange(TDirMonitor* Sender, TAction Action, const std::string& FileName, TCriticalSection& CS,
                  const TIsIgnoredChangeFunc& IsIgnored);
void OnDirChange(TDirMonitor* Sender, TAction Action, const std::string& FileName, TCriticalSection& CS,
                 const TIsIgnoredChangeFunc& IsIgnored);
