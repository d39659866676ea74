/*
 * Runs deletes, copies and renames of names beneath a root in loops that try again after a pause,
 * each giving 1 on success and -1 on failure and leaving the last attempt's error in TForceInfo.
 * Both deletes share the ForceDelete loop, which is given a presence test and a remover; copy and
 * rename keep their own loops. Every pause goes through Pause, which uses the process-wide sleeper
 * set by SetRetrySleeper, else the thread's TRetryStop, else a plain sleep. A TRetryStopScope puts
 * a stop on the calling thread, and once that stop is set the loops make no further attempt.
 */
#include "engine/ProtectedFileOps.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "engine/SysMsg.h"

using platform::TBeneathPath;
using platform::TEntryKind;

namespace {

// Guards g_sleeper, which SetRetrySleeper may replace from any thread while another thread pauses.
std::mutex g_sleeperLock;
TRetrySleeper g_sleeper;
// The stop of the innermost TRetryStopScope on this thread, or null when none is open.
thread_local TRetryStop* t_retryStop = nullptr;

bool RetryStopped()
{
    return t_retryStop && t_retryStop->Stopped();
}

// False when the thread's retries were stopped: no attempt follows.
bool Pause()
{
    if (RetryStopped()) return false;
    // The sleeper is copied under the lock so that the pause itself runs without holding it.
    TRetrySleeper sleeper;
    {
        std::lock_guard<std::mutex> g(g_sleeperLock);
        sleeper = g_sleeper;
    }
    // A custom sleeper is not cut short by the stop; the stop is only checked after it returns.
    if (sleeper)
        sleeper(ForceRetryPauseMs);
    else if (t_retryStop)
        t_retryStop->WaitStopped(ForceRetryPauseMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ForceRetryPauseMs));
    // A stop that arrives during the pause cancels the next attempt.
    return !RetryStopped();
}

// What stands at a name: present, absent, or unreachable (a link or a file on the way, a name
// too long), which is neither and fails at once with its error.
enum class TPresence { Present, Absent, Unreachable };

TPresence FilePresence(const TBeneathPath& path, int& error)
{
    const TEntryKind kind = platform::EntryKind(path, &error);
    if (kind == TEntryKind::Unreachable) return TPresence::Unreachable;
    // Anything but a missing name or a directory counts as a file to remove, links included; a
    // directory at the name counts as absent for a file delete.
    return kind != TEntryKind::Missing && kind != TEntryKind::Directory ? TPresence::Present : TPresence::Absent;
}

TPresence DirPresence(const TBeneathPath& path, int& error)
{
    const TEntryKind kind = platform::EntryKind(path, &error);
    if (kind == TEntryKind::Unreachable) return TPresence::Unreachable;
    // A file at the name counts as absent for a directory delete.
    return kind == TEntryKind::Directory ? TPresence::Present : TPresence::Absent;
}

// Kept directory descriptors are checked again before each new attempt.
void Afresh(const TBeneathPath& path)
{
    // A path without kept descriptors (Dirs null) has nothing to mark.
    if (path.Dirs) path.Dirs->MarkChanged();
}

int Failed(TForceInfo* info, int error)
{
    if (info) info->Error = error;
    return -1;
}

std::string CopyErrorMessage(const platform::TCopyResult& r, const TBeneathPath& source, const TBeneathPath& dest)
{
    return platform::CopyErrorText(r, source.FullPath(), dest.FullPath());
}

TBeneathPath ParentOf(const TBeneathPath& path)
{
    // Trailing slashes go first, so "x/y//" becomes "x/y" and its parent is "x"; a name with no
    // slash has the root itself (empty Rel) as parent.
    std::string rel = path.Rel;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.find_last_of('/');
    return {path.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash), path.Dirs};
}

}  // namespace

void TRetryStop::Stop()
{
    {
        std::lock_guard<std::mutex> g(FLock);
        // Set under the lock so that the predicate in WaitStopped cannot miss it.
        FStopped = true;
    }
    FCond.notify_all();
}

bool TRetryStop::Stopped() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FStopped;
}

bool TRetryStop::WaitStopped(int Milliseconds)
{
    std::unique_lock<std::mutex> l(FLock);
    // The predicate covers a Stop made before the wait and spurious wakeups; it returns true as
    // soon as the stop is set.
    return FCond.wait_for(l, std::chrono::milliseconds(Milliseconds), [this] { return FStopped; });
}

TRetryStopScope::TRetryStopScope(TRetryStop& Stop) : FPrevious(t_retryStop)
{
    // Scopes nest: the destructor puts back the stop that was current before.
    t_retryStop = &Stop;
}

TRetryStopScope::~TRetryStopScope()
{
    t_retryStop = FPrevious;
}

void SetRetrySleeper(TRetrySleeper Sleeper)
{
    std::lock_guard<std::mutex> g(g_sleeperLock);
    g_sleeper = std::move(Sleeper);
}

namespace {

// The one retry loop of both deletes: Presence says what stands at the name, Remove takes it away;
// AbsentResult is what the call gives when nothing stood there at the start.
int ForceDelete(const TBeneathPath& Path, int Retries, TForceInfo* Info,
                TPresence (*Presence)(const TBeneathPath&, int&), int (*Remove)(const TBeneathPath&), int AbsentResult)
{
    int error = 0;
    TPresence now = Presence(Path, error);
    if (now == TPresence::Unreachable) return Failed(Info, error);
    // Absent at the start skips the loop and gives AbsentResult at once.
    int result = now == TPresence::Present ? -1 : AbsentResult;
    int attempt = 0;
    while (now == TPresence::Present && attempt <= Retries) {
        if (attempt) Afresh(Path);
        const int err = Remove(Path);
        now = Presence(Path, error);
        // What stood there is gone: an entry put there since is a change of its own, told by its
        // own notification, not a reason to wait and try again.
        if (now == TPresence::Absent || err == 0) {
            result = 1;
            break;
        } else {
            // An unreachable name or an error no retry can cure returns at once, with no pause.
            if (now == TPresence::Unreachable || platform::IsPermanentFsError(err)) return Failed(Info, err ? err : error);
            if (Info) Info->Error = err;
            // With Retries = 2, attempts 0, 1 and 2 each fail and pause; after the third pause
            // attempt becomes 3 and the loop ends with -1.
            if (!Pause()) break;
            ++attempt;
            // Gone during the pause, but not by this call: the result stays failed.
            now = Presence(Path, error);
            if (now == TPresence::Unreachable) return Failed(Info, error);
        }
    }
    return result;
}

}  // namespace

int ForceDeleteFile(const TBeneathPath& FileName, int Retries, TForceInfo* Info)
{
    // An absent file counts as deleted (1), while an absent directory in ForceDeleteDir counts as
    // failed (-1).
    return ForceDelete(FileName, Retries, Info, &FilePresence, &platform::RemoveFile, 1);
}

int ForceDeleteDir(const TBeneathPath& Dir, int Retries, TForceInfo* Info)
{
    return ForceDelete(Dir, Retries, Info, &DirPresence, &platform::RemoveTree, -1);
}

int ForceCopyFile(const TBeneathPath& Source, const TBeneathPath& Dest, int Retries, TForceInfo* Info)
{
    bool done = false;
    int attempt = 0;
    while (!done && attempt <= Retries) {
        if (attempt) {
            Afresh(Source);
            Afresh(Dest);
        }
        std::string message;
        int error = 0;
        // Dest's folder is made on every attempt, so a folder removed between attempts is made
        // again.
        if (const int err = platform::MakeDirs(ParentOf(Dest))) {
            error = err;
            message = "Cannot create file \"" + Dest.FullPath() + "\". " + platform::FsErrorText(err);
        } else {
            const platform::TCopyResult r =
                platform::ReplaceFileBeneath(Source, Dest, Info ? Info->Replace : platform::TReplaceOptions());
            if (r.Ok()) {
                done = true;
            } else {
                error = r.Error;
                message = CopyErrorMessage(r, Source, Dest);
            }
        }
        if (!done) {
            if (!Info || !Info->Quiet) WriteSysMsg("(err)" + message, cLogUser);
            if (Info) Info->Error = error;
            // Only an error that may change leads to a pause and another attempt.
            if (platform::IsPermanentFsError(error)) return -1;
            if (!Pause()) break;
            ++attempt;
        }
    }
    return done ? 1 : -1;
}

int ForceRenameFile(const TBeneathPath& OldName, const TBeneathPath& NewName, int Retries, TForceInfo* Info)
{
    bool done = false;
    int attempt = 0;
    while (!done && attempt <= Retries) {
        if (attempt) {
            Afresh(OldName);
            Afresh(NewName);
        }
        const int err = platform::RenameEntry(OldName, NewName);
        if (err == 0) {
            done = true;
        } else {
            if (Info) Info->Error = err;
            // A permanent rename error returns -1 without pausing.
            if (platform::IsPermanentFsError(err)) return -1;
            if (!Pause()) break;
            ++attempt;
        }
    }
    return done ? 1 : -1;
}

bool CreateEmptyFile(const TBeneathPath& FileName)
{
    // The descriptor is closed at once: only the file's creation or emptying matters.
    const int fd = platform::OpenRegularForWrite(FileName);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string ActionToText(int Action)
{
    // The Action digit maps to the alert-mail text: 0 to 4 each give their own text, and any other
    // value gives an empty string.
    switch (Action) {
    case 0: return "新增";
    case 1: return "刪除";
    case 2: return "內容異動";
    case 3: return "名稱異動-舊名稱";
    case 4: return "名稱異動";
    default: return {};
    }
}
