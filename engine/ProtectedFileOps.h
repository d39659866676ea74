#pragma once
// Retrying operations on protected files: the restore passes and the change capture delete, copy
// back and rename through them while other programs may still hold the files. They try again
// after a pause and report a restore status instead of raising: 1 done, -1 failed.
//
// Only what may change is tried again (a busy, locked, missing or taken file). An error that
// no retry can cure (a link or a file in the way, a name too long: platform::IsPermanentFsError)
// fails at once, and a name that cannot be reached is neither present nor absent: that fails at
// once as well.
//
// Every path is a name beneath its tree's root (the protected directory, the item's backup or
// quarantine folder): nothing here follows a symbolic link or leaves the root
// (platform/BeneathFs.h).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/BeneathFs.h"

// The pause after every attempt that left the goal unreached, the last one included.
constexpr int ForceRetryPauseMs = 3000;

// What an operation tells beyond its result.
struct TForceInfo {
    // ForceCopyFile: where the new file may be written unseen, and what is told of a new file
    // written beside Dest instead (platform::TReplaceOptions).
    platform::TReplaceOptions Replace;
    // The error of the last failed attempt (0 when none failed, or the result is 1).
    int Error = 0;
    // Failed attempts are not logged: a restore tried again tells only a new reason, once.
    bool Quiet = false;
};

// At most Retries + 1 attempts each.
// 1 when the file was absent at the call or an attempt removed it (a link is removed itself).
int ForceDeleteFile(const platform::TBeneathPath& FileName, int Retries, TForceInfo* Info = nullptr);
// 1 when an attempt removed the whole tree; -1 also for a directory that was absent at the call.
int ForceDeleteDir(const platform::TBeneathPath& Dir, int Retries, TForceInfo* Info = nullptr);
// Creates Dest's folder with its missing parents and puts a copy of Source (a regular file) in
// Dest's place as Source is: bytes, mode and, where the process may set them, owner and group. The
// copy is a new file renamed over Dest, so a link or a second name of the old file is never written
// through. Every failed attempt logs "(err)" and the error's message at level 1.
int ForceCopyFile(const platform::TBeneathPath& Source, const platform::TBeneathPath& Dest, int Retries,
                  TForceInfo* Info = nullptr);
// Renames a file or a directory; a NewName that exists makes every attempt fail.
int ForceRenameFile(const platform::TBeneathPath& OldName, const platform::TBeneathPath& NewName, int Retries,
                    TForceInfo* Info = nullptr);

// Creates the file anew (an existing one is emptied) and closes it; false when it could not.
bool CreateEmptyFile(const platform::TBeneathPath& FileName);

// The alert-mail text of an action digit: "新增", "刪除", "內容異動", "名稱異動-舊名稱", "名稱異動";
// empty for any other value.
std::string ActionToText(int Action);

// What cuts the retries of a thread short: a pass puts its stop on its own thread, and once it is
// stopped a pause ends at once and no further attempt is made (the operation then gives -1 unless
// an attempt succeeded).
class TRetryStop {
public:
    void Stop();  // any thread
    bool Stopped() const;
    // Waits up to Milliseconds; true when stopped.
    bool WaitStopped(int Milliseconds);

private:
    mutable std::mutex FLock;
    std::condition_variable FCond;
    bool FStopped = false;
};

// Puts Stop on the calling thread for the life of the scope.
class TRetryStopScope {
public:
    explicit TRetryStopScope(TRetryStop& Stop);
    ~TRetryStopScope();
    TRetryStopScope(const TRetryStopScope&) = delete;
    TRetryStopScope& operator=(const TRetryStopScope&) = delete;

private:
    TRetryStop* FPrevious;
};

// What the operations pause with; tests count the pauses instead of waiting. An empty sleeper
// goes back to really waiting on the calling thread (cut short by its retry stop).
using TRetrySleeper = std::function<void(int Milliseconds)>;
void SetRetrySleeper(TRetrySleeper Sleeper);
