#pragma once
// The types through which the updater window drives one update: the interface of the updater
// object, the record the window lends it, and the progress handlers of the transfers.

#include <cstdint>
#include <functional>
#include <string>

// Names in the program directory.
constexpr const char* MainProgramFileName = "Tarnhold";
constexpr const char* UpdaterProgramFileName = "TRHUpdate";
constexpr const char* LocalVersionFileNameDefault = "update.ini";
// The staging folder below the program directory (the downloads) and the unused backup folder.
constexpr const char* StagingDirName = "Tmp/";
constexpr const char* BackupDirName = "TmpBack/";
// The public key that checks the description's signature, beside the updater.
constexpr const char* UpdatePublicKeyFileName = "update.pub";
// The description, below the update path.
constexpr const char* UpdateDescriptionFileName = "update_info.txt";
// The server path below the update server's address.
constexpr const char* UpdateServerPath = "/update/trh/free/release/";

constexpr const char* IID_IUpdater = "{E716BBBF-0AEB-4859-99B4-6E7C337BDAC3}";

// The longest name DownloadingFileName holds, in ANSI bytes.
constexpr size_t DownloadingFileNameMax = 128;

struct TUpdateData {
    void* FileSetting = nullptr;  // not used by the updater
    uintptr_t CallFormHandle = 0; // the window that receives the download messages
    std::string DownloadingFileName;  // bare name of the file being downloaded, at most 128 ANSI bytes
};

// Which way the bytes of a transfer go; the window follows only wmRead.
enum class TWorkMode { wmRead, wmWrite };
using TWorkBeginEvent = std::function<void(TWorkMode mode, int64_t workCountMax)>;
using TWorkEvent = std::function<void(TWorkMode mode, int64_t workCount)>;
using TWorkEndEvent = std::function<void(TWorkMode mode)>;

// Called in this order by one run: SetRecordData, GetUpdateInfo, ParseUpdateInfo,
// GetLocalVersionList, CompareVersion, HasNewVersion, then GetTotalDownloadCount, DownloadNewFile,
// and after the user confirms ReplaceNewFile and SaveVersionInfo.
class IUpdater {
public:
    virtual ~IUpdater() = default;

    virtual void SetRecordData(TUpdateData* Data) = 0;
    // The description, its signature checked; "" (and GetLastMessage says why) when the fetch
    // or the check fails.
    virtual std::string GetUpdateInfo() = 0;
    virtual void ParseUpdateInfo(const std::string& UpdateInfo) = 0;
    // Raises when "update.ini" exists but cannot be read.
    virtual void GetLocalVersionList() = 0;
    virtual void CompareVersion() = 0;
    virtual bool HasNewVersion() = 0;
    // Prepares one item per queued file and starts the download thread; returns at once.
    virtual void DownloadNewFile() = 0;
    // Installs the staged files; raises on the first failure (the files before it stay replaced,
    // the rest untouched; a staged file whose SHA-256 differs stops it before anything changes).
    virtual void ReplaceNewFile() = 0;
    // Rewrites the local version file atomically; raises on failure.
    virtual void SaveVersionInfo(const std::string& FileName) = 0;
    virtual std::string GetLastMessage() = 0;
    virtual int GetTotalDownloadCount() = 0;
    // Downloads UpdatePath + RemoteFileName into SaveFileName; raises on failure.
    virtual void DownloadServerFile(const std::string& RemoteFileName, const std::string& SaveFileName) = 0;

    // The progress handlers handed to the transfer of every file.
    virtual void SetIhWorkBeg(TWorkBeginEvent Handler) = 0;
    virtual void SetIhWork(TWorkEvent Handler) = 0;
    virtual void SetIhWorkEnd(TWorkEndEvent Handler) = 0;
};
