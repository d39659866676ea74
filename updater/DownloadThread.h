#pragma once
// The download thread: fetches the queued files one after another into the staging folder,
// reports each file and the end to the updater window, and stops at the first failure.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Threads.h"
#include "updater/HttpsClient.h"
#include "updater/uUpdateClass.h"

class TDownloadUpdateFileThread : public TThread {
public:
    // The thread reads UpdaterObj's items, handlers and record; UpdaterObj must outlive it (the
    // window waits for the thread before it lets the updater go). Started with Start().
    TDownloadUpdateFileThread(TBrevikUpdater2* UpdaterObj, updater::THttpsSettings Settings);
    ~TDownloadUpdateFileThread() override;

    // Why the run stopped, naming the file (DownloadFailureText); "" while running, after
    // success, or when it was stopped.
    std::string LastError() const;
    bool Succeeded() const { return FSucceeded; }

protected:
    void Execute() override { DoWork(); }

private:
    void DoWork();
    // "" when the file is staged with its hash, else why not.
    std::string DownloadOne(const TUpdateFileSettingItem& Item);
    void SetError(const std::string& Text);

    TBrevikUpdater2* FUpdaterObj;
    updater::THttpsSettings FSettings;
    mutable std::mutex FLock;
    std::string FLastError;
    std::atomic<bool> FSucceeded{false};
};

// A file's failure as the download page shows it: its path below the program directory, its
// path on the server, then Reason.
std::string DownloadFailureText(const TUpdateFileSettingItem& Item, const std::string& Reason);

// The bare name of Path in the ANSI code page, cut to at most 128 bytes at a character boundary.
std::string DownloadingNameOf(const std::string& Path);

// Makes Updater's download starter create, start and keep one thread with these settings; Thread
// receives it (the owner stops and waits for it before the updater goes).
void SetUpDownloadThread(TBrevikUpdater2& Updater, const updater::THttpsSettings& Settings,
                         std::shared_ptr<TDownloadUpdateFileThread>& Thread);
