#pragma once
// The updater object: the offered and installed versions, the queue of files to fetch, and their
// installation in the program directory.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Classes.h"
#include "foundation/SysUtils.h"
#include "foundation/TObject.h"
#include "platform/BeneathFs.h"
#include "updater/UpdateDescription.h"
#include "updater/uUpdateInterface.h"
#include "updater/uUpdateProcess.h"

// One file to fetch and install.
class TUpdateFileSettingItem : public TObject {
public:
    // Local sub-directory relative to the program directory: "" or ending with '/'.
    const std::string& LocalFilePath() const { return FLocalFilePath; }
    const std::string& LocalFileName() const { return FLocalFileName; }
    // The staged copy: TempDir + LocalFilePath + file name.
    const std::string& TmpSavePath() const { return FTmpSavePath; }
    const std::string& LocalFileSaveName() const { return FLocalFileSaveName; }
    const std::string& NewFileVer() const { return FNewFileVer; }
    const std::string& FileID() const { return FFileID; }
    // UpdatePath + ServerFilePath + ServerFileName.
    const std::string& ServerFileUrl() const { return FServerFileUrl; }
    const std::string& ServerFilePath() const { return FServerFilePath; }
    // The file name followed by "file".
    const std::string& ServerFileName() const { return FServerFileName; }
    // "Service" (any case) marks a service program.
    const std::string& AType() const { return FAType; }
    // The SHA-256 the description gives, 64 lower-case hex digits.
    const std::string& Sha256() const { return FSha256; }

    void SetLocalFilePath(const std::string& Value) { FLocalFilePath = Value; }
    void SetLocalFileName(const std::string& Value) { FLocalFileName = Value; }
    void SetTmpSavePath(const std::string& Value) { FTmpSavePath = Value; }
    void SetLocalFileSaveName(const std::string& Value) { FLocalFileSaveName = Value; }
    void SetNewFileVer(const std::string& Value) { FNewFileVer = Value; }
    void SetFileID(const std::string& Value) { FFileID = Value; }
    void SetServerFileUrl(const std::string& Value) { FServerFileUrl = Value; }
    void SetServerFilePath(const std::string& Value) { FServerFilePath = Value; }
    void SetServerFileName(const std::string& Value) { FServerFileName = Value; }
    void SetAType(const std::string& Value) { FAType = Value; }
    void SetSha256(const std::string& Value) { FSha256 = Value; }

    bool IsService() const;

private:
    std::string FLocalFilePath, FLocalFileName, FTmpSavePath, FLocalFileSaveName, FNewFileVer, FFileID,
        FServerFileUrl, FServerFilePath, FServerFileName, FAType, FSha256;
};

// Fetches from the update server (HTTPS). The program sets the real one; tests their own.
class IUpdateTransport {
public:
    virtual ~IUpdateTransport() = default;
    // The body of a GET of Url. Raises Exception with a message on any failure.
    virtual std::string GetText(const std::string& Url) = 0;
    // A GET of Url streamed into SaveFileName (created or truncated). Raises on any failure.
    virtual void GetFile(const std::string& Url, const std::string& SaveFileName) = 0;
};

// A step of the installation failed (the message says which and why).
class EUpdateReplaceError : public Exception {
    using Exception::Exception;
};

// How long the replacement waits for each service step before it ends that step's program.
struct TServiceBounds {
    int StopMs = 30000;
    int StartMs = 30000;
    int InstallMs = 120000;  // the "/install" run of a new service program
};

class TBrevikUpdater2;
// Starts the download thread over the prepared items (set by the program).
using TDownloadStarter = std::function<void(TBrevikUpdater2& Updater)>;

class TBrevikUpdater2 : public IUpdater {
public:
    // Directories end with '/'. UpdatePath is the HTTPS address of the update files, ending with '/'.
    TBrevikUpdater2(const std::string& BaseDir, const std::string& TempDir, const std::string& BackupDir,
                    const std::string& ServerName, const std::string& UpdatePath,
                    const std::string& LocalVersionFileName, const std::string& UpdaterFileName);
    ~TBrevikUpdater2() override;
    TBrevikUpdater2(const TBrevikUpdater2&) = delete;
    TBrevikUpdater2& operator=(const TBrevikUpdater2&) = delete;

    // IUpdater
    void SetRecordData(TUpdateData* Data) override;
    std::string GetUpdateInfo() override;
    void ParseUpdateInfo(const std::string& UpdateInfo) override;
    void GetLocalVersionList() override;
    void CompareVersion() override;
    bool HasNewVersion() override;
    void DownloadNewFile() override;
    void ReplaceNewFile() override;
    void SaveVersionInfo(const std::string& FileName) override;
    std::string GetLastMessage() override;
    int GetTotalDownloadCount() override;
    void DownloadServerFile(const std::string& RemoteFileName, const std::string& SaveFileName) override;
    void SetIhWorkBeg(TWorkBeginEvent Handler) override { FIhWorkBeg = std::move(Handler); }
    void SetIhWork(TWorkEvent Handler) override { FIhWork = std::move(Handler); }
    void SetIhWorkEnd(TWorkEndEvent Handler) override { FIhWorkEnd = std::move(Handler); }

    // The seams the program (and the tests) set before the run.
    void SetTransport(std::shared_ptr<IUpdateTransport> Transport) { FTransport = std::move(Transport); }
    void SetDownloadStarter(TDownloadStarter Starter) { FDownloadStarter = std::move(Starter); }
    void SetProcessRunner(std::shared_ptr<IProcessRunner> Runner) { FRunner = std::move(Runner); }
    void SetServiceBounds(const TServiceBounds& Bounds) { FServiceBounds = Bounds; }
    // Looked at (from the thread that replaces) between the files and while a stop or an
    // "/install" runs: true ends the replacement; a service that was stopped is still started again.
    void SetReplaceCancelled(std::function<bool()> Cancelled) { FReplaceCancelled = std::move(Cancelled); }
    IUpdateTransport* Transport() const { return FTransport.get(); }

    const std::string& BaseDir() const { return FBaseDir; }
    const std::string& TempDir() const { return FTempDir; }
    const std::string& BackupDir() const { return FBackupDir; }
    const std::string& UpdaterFileName() const { return FUpdaterFileName; }
    const std::string& UpdatePath() const { return FUpdatePath; }
    const std::string& ServerName() const { return FServerName; }
    const std::string& LocalVersionFileName() const { return FLocalVersionFileName; }
    std::string PublicKeyFileName() const { return FBaseDir + UpdatePublicKeyFileName; }
    // The URL GetUpdateInfo fetches: UpdatePath + "update_info.txt".
    std::string UpdateInfoUrl() const { return FUpdatePath + UpdateDescriptionFileName; }
    const TWorkBeginEvent& IhWorkBeg() const { return FIhWorkBeg; }
    const TWorkEvent& IhWork() const { return FIhWork; }
    const TWorkEndEvent& IhWorkEnd() const { return FIhWorkEnd; }
    TUpdateData* Data() const { return FData; }

    // The state of the run, read by the download thread and the tests.
    const TUpdateFileSettingArray& UpdateFileSetting() const { return FUpdateFileSetting; }
    const TStringList& NowVersionList() const { return FNowVersionList; }
    const TStringList& NewVersionList() const { return FNewVersionList; }
    const TStringList& NeedUpdateList() const { return FNeedUpdateList; }
    bool IniExist() const { return FIniExist; }
    bool UpdateSelf() const { return FUpdateSelf; }
    const TStringList& DownloadedFileNames() const { return FDownloadedFileNames; }
    const std::vector<std::unique_ptr<TUpdateFileSettingItem>>& UpdateConfigDataList() const
    {
        return FUpdateConfigDataList;
    }

    // Whether the staged copy of Item exists as a regular file and has the description's SHA-256.
    bool StagedFileMatches(const TUpdateFileSettingItem& Item) const;
    // The staged copy of Item as a name beneath the program directory ("Tmp/..." below it), so
    // that no link on its way, "Tmp" included, is followed.
    platform::TBeneathPath StagedPath(const TUpdateFileSettingItem& Item) const;
    // Removes what a killed installation left beside its targets, in the program directory and the
    // folders the parsed description names.
    void RemoveInstallLeftovers();

    // Internal steps, public for the tests.
    void ParseFileList(const std::vector<std::string>& Lines);
    void LoadLocalVersionFile(const std::string& FileName);
    // The local sub-directory of the first taken entry named Name (exactly); false when none.
    bool FindLocalSubDir(const std::string& Name, std::string& SubDir) const;
    void FillUpdateFileSettingItem(const std::string& FileName, TUpdateFileSettingItem& Item) const;

private:
    void DoReplaceNewFile();

    std::string FBaseDir, FTempDir, FBackupDir, FUpdaterFileName;
    TUpdateFileSettingArray FUpdateFileSetting;
    TUpdateData* FData = nullptr;
    TStringList FNowVersionList, FNewVersionList, FNeedUpdateList;
    bool FIniExist = false;
    bool FUpdateSelf = false;
    std::string FLastMessage;
    TStringList FDownloadedFileNames;
    std::vector<std::unique_ptr<TUpdateFileSettingItem>> FUpdateConfigDataList;
    std::string FUpdatePath, FServerName, FLocalVersionFileName;
    TWorkEndEvent FIhWorkEnd;
    TWorkEvent FIhWork;
    TWorkBeginEvent FIhWorkBeg;

    std::shared_ptr<IUpdateTransport> FTransport;
    TDownloadStarter FDownloadStarter;
    std::shared_ptr<IProcessRunner> FRunner;
    TServiceBounds FServiceBounds;
    std::function<bool()> FReplaceCancelled;
};
