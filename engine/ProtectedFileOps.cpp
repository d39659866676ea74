#include "engine/ProtectedFileOps.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "engine/SysMsg.h"

using platform::TBeneathPath;
using platform::TEntryKind;

namespace {

std::mutex g_sleeperLock;
TRetrySleeper g_sleeper;
thread_local TRetryStop* t_retryStop = nullptr;

bool RetryStopped()
{
    return t_retryStop && t_retryStop->Stopped();
}

// False when the thread's retries were stopped: no attempt follows.
bool Pause()
{
    if (RetryStopped()) return false;
    TRetrySleeper sleeper;
    {
        std::lock_guard<std::mutex> g(g_sleeperLock);
        sleeper = g_sleeper;
    }
    if (sleeper)
        sleeper(ForceRetryPauseMs);
    else if (t_retryStop)
        t_retryStop->WaitStopped(ForceRetryPauseMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ForceRetryPauseMs));
    return !RetryStopped();
}

// A name that cannot be reached (a link on the way) may still be there: it counts as present, so
// the operation fails instead of reporting a deletion that did not happen.
bool FileExists(const TBeneathPath& path)
{
    const TEntryKind kind = platform::EntryKind(path);
    return kind != TEntryKind::Missing && kind != TEntryKind::Directory;
}

bool DirExists(const TBeneathPath& path)
{
    const TEntryKind kind = platform::EntryKind(path);
    return kind == TEntryKind::Directory || kind == TEntryKind::Unreachable;
}

std::string CopyErrorMessage(const platform::TCopyResult& r, const TBeneathPath& source, const TBeneathPath& dest)
{
    switch (r.Stage) {
    case platform::TCopyResult::csOpenSource:
        return "Cannot open file \"" + source.FullPath() + "\". " + platform::FsErrorText(r.Error);
    case platform::TCopyResult::csCreateDest:
        return "Cannot create file \"" + dest.FullPath() + "\". " + platform::FsErrorText(r.Error);
    case platform::TCopyResult::csRead: return "Stream read error";
    case platform::TCopyResult::csWrite: return "Stream write error";
    case platform::TCopyResult::csStopped: return "Copy stopped";
    case platform::TCopyResult::csDone: break;
    }
    return {};
}

TBeneathPath ParentOf(const TBeneathPath& path)
{
    std::string rel = path.Rel;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.find_last_of('/');
    return {path.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash)};
}

}  // namespace

void TRetryStop::Stop()
{
    {
        std::lock_guard<std::mutex> g(FLock);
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
    return FCond.wait_for(l, std::chrono::milliseconds(Milliseconds), [this] { return FStopped; });
}

TRetryStopScope::TRetryStopScope(TRetryStop& Stop) : FPrevious(t_retryStop)
{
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

int ForceDeleteFile(const TBeneathPath& FileName, int Retries)
{
    int result = FileExists(FileName) ? -1 : 1;
    int attempt = 0;
    while (FileExists(FileName) && attempt <= Retries) {
        platform::RemoveFile(FileName);
        if (FileExists(FileName)) {
            if (!Pause()) break;
            ++attempt;
        } else {
            result = 1;
        }
    }
    return result;
}

int ForceDeleteDir(const TBeneathPath& Dir, int Retries)
{
    int result = -1;
    int attempt = 0;
    while (DirExists(Dir) && attempt <= Retries) {
        platform::RemoveTree(Dir);
        if (DirExists(Dir)) {
            if (!Pause()) break;
            ++attempt;
        } else {
            result = 1;
        }
    }
    return result;
}

int ForceCopyFile(const TBeneathPath& Source, const TBeneathPath& Dest, int Retries)
{
    bool done = false;
    int attempt = 0;
    while (!done && attempt <= Retries) {
        std::string message;
        if (const int err = platform::MakeDirs(ParentOf(Dest))) {
            message = "Cannot create file \"" + Dest.FullPath() + "\". " + platform::FsErrorText(err);
        } else {
            const platform::TCopyResult r = platform::CopyFileBeneath(Source, Dest);
            if (r.Ok())
                done = true;
            else
                message = CopyErrorMessage(r, Source, Dest);
        }
        if (!done) {
            WriteSysMsg("(err)" + message, cLogUser);
            if (!Pause()) break;
            ++attempt;
        }
    }
    return done ? 1 : -1;
}

int ForceRenameFile(const TBeneathPath& OldName, const TBeneathPath& NewName, int Retries)
{
    bool done = false;
    int attempt = 0;
    while (!done && attempt <= Retries) {
        if (platform::RenameEntry(OldName, NewName) == 0) {
            done = true;
        } else {
            if (!Pause()) break;
            ++attempt;
        }
    }
    return done ? 1 : -1;
}

void CreateEmptyFile(const TBeneathPath& FileName)
{
    const int fd = platform::OpenRegularForWrite(FileName);
    if (fd >= 0) ::close(fd);
}

std::string ActionToText(int Action)
{
    switch (Action) {
    case 0: return "新增";
    case 1: return "刪除";
    case 2: return "內容異動";
    case 3: return "名稱異動-舊名稱";
    case 4: return "名稱異動";
    default: return {};
    }
}
