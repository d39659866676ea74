/*
 * Reads a signed update description, compares the versions it offers with those installed, queues
 * the differing files for a download thread, then checks and installs the staged copies. A run
 * goes ParseUpdateInfo, GetLocalVersionList, CompareVersion, DownloadNewFile, ReplaceNewFile,
 * SaveVersionInfo, each filling the lists the next one reads. Version lists hold "name=value"
 * strings and the queue holds "name#offered#installed" strings. FUpdateFileSetting holds one slot
 * per description line, and the download items follow the queue's order index for index.
 * Installing a service program stops it first and starts it again after replacement, and the
 * failure messages report the state the service is left in.
 */
#include "updater/uUpdateClass.h"

#include <algorithm>
#include <sys/stat.h>

#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"
#include "platform/BeneathFs.h"
#include "platform/Text.h"
#include "platform/VersionNote.h"
#include "updater/FileReplace.h"

namespace {

// The name of a "name=value" entry; false for a line without '='.
bool EntryName(const std::string& entry, std::string& name)
{
    // Splits at the first '=', so for "a=b=c" the name is "a" and EntryValue gives "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    name = entry.substr(0, eq);
    return true;
}

std::string EntryValue(const std::string& entry)
{
    const size_t eq = entry.find('=');
    return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

// The first entry named Name, without regard to case; -1 when none.
int IndexOfName(const TStringList& list, const std::string& name)
{
    // Returns the first match only, so callers wanting to remove every duplicate must loop.
    std::string n;
    for (int i = 0; i < list.Count(); ++i)
        if (EntryName(list[i], n) && platform::SameTextUtf8(n, name)) return i;
    return -1;
}

std::string ValueOfName(const TStringList& list, const std::string& name)
{
    const int i = IndexOfName(list, name);
    return i < 0 ? std::string() : EntryValue(list[i]);
}

bool PathExists(const std::string& path)
{
    // lstat does not follow the final link, so a dangling symbolic link still counts as present.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "update.ini" by its byte-order mark, else in the ANSI code page.
std::string DecodeVersionFile(const std::vector<uint8_t>& bytes)
{
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The BOMs are tested longest first: the three-byte UTF-8 mark, then the two UTF-16 orders.
    // The BOM is dropped before decoding.
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::string(raw.substr(3));
    if (raw.size() >= 2 && raw.compare(0, 2, "\xFF\xFE") == 0) return platform::ConvertToUtf8(raw.substr(2), "UTF-16LE");
    if (raw.size() >= 2 && raw.compare(0, 2, "\xFE\xFF") == 0) return platform::ConvertToUtf8(raw.substr(2), "UTF-16BE");
    return platform::AnsiToUtf8(raw);
}

}  // namespace

bool TUpdateFileSettingItem::IsService() const
{
    // Compared without regard to case, so "service" and "SERVICE" also mark a service program.
    return platform::SameTextUtf8(FAType, "Service");
}

TBrevikUpdater2::TBrevikUpdater2(const std::string& BaseDir, const std::string& TempDir, const std::string& BackupDir,
                                 const std::string& ServerName, const std::string& UpdatePath,
                                 const std::string& LocalVersionFileName, const std::string& UpdaterFileName)
    : FBaseDir(BaseDir),
      FTempDir(TempDir),
      FBackupDir(BackupDir),
      FUpdaterFileName(UpdaterFileName),
      FUpdatePath(UpdatePath),
      FServerName(ServerName),
      FLocalVersionFileName(LocalVersionFileName),
      FRunner(SystemProcessRunner())
{
}

TBrevikUpdater2::~TBrevikUpdater2() = default;

void TBrevikUpdater2::SetRecordData(TUpdateData* Data)
{
    FData = Data;
}

std::string TBrevikUpdater2::GetUpdateInfo()
{
    std::string text;
    try {
        // Any failure, including a missing transport, ends up in FLastMessage and gives an empty
        // result instead of raising.
        if (!FTransport) throw Exception("no connection to the update server is set up");
        text = FTransport->GetText(UpdateInfoUrl());
    } catch (const std::exception& e) {
        FLastMessage = std::string("無法取得更新資訊: ") + e.what();
        DebugOutput("(err)GetUpdateInfo " + UpdateInfoUrl() + ": " + e.what());
        return std::string();
    }
    // The text is returned only when its signature checks as valid; otherwise the caller gets ""
    // and FLastMessage says why.
    const TSignatureCheck check = CheckDescriptionSignature(text, PublicKeyFileName());
    if (check != TSignatureCheck::scValid) {
        FLastMessage = SignatureCheckMessage(check);
        DebugOutput("(err)GetUpdateInfo: " + FLastMessage);
        return std::string();
    }
    return text;
}

void TBrevikUpdater2::ParseUpdateInfo(const std::string& UpdateInfo)
{
    // Whoever hands us a description, nothing unsigned is offered.
    const TSignatureCheck check = CheckDescriptionSignature(UpdateInfo, PublicKeyFileName());
    if (check != TSignatureCheck::scValid) {
        FLastMessage = SignatureCheckMessage(check);
        DebugOutput("(err)ParseUpdateInfo: " + FLastMessage);
        return;
    }
    // The checked description is split into lines. Only lines from index 2 on are searched for the
    // <FILE_LIST> and </FILE_LIST> tags, matched without regard to case.
    const std::vector<std::string> lines = SplitDescriptionLines(UpdateInfo);
    std::vector<std::string> fileList;
    bool open = false;
    // Lines outside a tag pair are ignored, and a second pair adds its lines to the same list.
    for (size_t i = 2; i < lines.size(); ++i) {
        if (platform::SameTextUtf8(lines[i], "<FILE_LIST>")) open = true;
        else if (platform::SameTextUtf8(lines[i], "</FILE_LIST>")) open = false;
        else if (open) fileList.push_back(lines[i]);
    }
    ParseFileList(fileList);
}

void TBrevikUpdater2::ParseFileList(const std::vector<std::string>& Lines)
{
    // One slot per line keeps slot i tied to line i. A line that cannot be taken leaves its slot
    // empty, so lookups by name or ID skip it.
    FUpdateFileSetting.assign(Lines.size(), TDownloadMap{});
    for (size_t i = 0; i < Lines.size(); ++i) {
        const std::vector<std::string> fields = SplitEntryFields(Lines[i]);
        std::string reason;
        // Blank lines are skipped silently; only non-empty rejected lines are logged with their
        // reason.
        if (!TakeUpdateEntry(fields, FBaseDir, FUpdateFileSetting[i], &reason)) {
            FUpdateFileSetting[i] = TDownloadMap{};
            if (!Lines[i].empty()) DebugOutput("(info)Update entry skipped (" + reason + ")");
            continue;
        }
        // Appended, not replaced: fields 1 and 2 become "name=version", e.g. "a.exe=2.0", in
        // FNewVersionList.
        FNewVersionList.Add(fields[1] + "=" + fields[2]);
    }
}

void TBrevikUpdater2::LoadLocalVersionFile(const std::string& FileName)
{
    // A missing file leaves FNowVersionList as it was and sets FIniExist false, which later keeps
    // SaveVersionInfo from merging the old entries.
    FIniExist = PathExists(FileName);
    if (!FIniExist) return;
    TStringList lines;
    lines.SetText(DecodeVersionFile(ReadFileBytes(FileName)));
    for (std::string line : lines) {
        // The file stores "name#version". Every '#' becomes '=', so "a.exe#1.0" is read as
        // "a.exe=1.0".
        std::replace(line.begin(), line.end(), '#', '=');
        FNowVersionList.Add(std::move(line));
    }
}

bool TBrevikUpdater2::FindLocalSubDir(const std::string& Name, std::string& SubDir) const
{
    for (const TDownloadMap& slot : FUpdateFileSetting) {
        // The name is matched exactly, unlike IndexOfName, and the first taken slot wins.
        if (!slot[tmLocalName].empty() && slot[tmLocalName] == Name) {
            SubDir = slot[tmLocalSaveFilePath];
            return true;
        }
    }
    return false;
}

void TBrevikUpdater2::GetLocalVersionList()
{
    try {
        // A read failure is logged and raised again, so none of the offered files is looked at.
        LoadLocalVersionFile(FBaseDir + FLocalVersionFileName);
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)GetLocalVersionList: ") + e.what());
        throw;
    }
    std::string name, subDir;
    for (const std::string& offered : FNewVersionList) {
        // Only offered names that the description also maps to a local sub-directory are checked
        // on disk.
        if (!EntryName(offered, name) || !FindLocalSubDir(name, subDir)) continue;
        const std::string file = FBaseDir + subDir + name;
        // Checked case by case: with a version note the entry is set or added; with no note and no
        // file, every entry of that name is removed. With no note but a file present, the
        // update.ini value stays.
        const std::string version = platform::FileVersionText(file);
        const int index = IndexOfName(FNowVersionList, name);
        if (!version.empty()) {
            // The file's own version note overrides "update.ini".
            if (index >= 0) FNowVersionList[index] = name + "=" + version;
            else FNowVersionList.Add(name + "=" + version);
        } else if (!PathExists(file)) {
            // With the entry gone, CompareVersion reads "" as installed, so a missing file always
            // differs from its offered version.
            for (int i = IndexOfName(FNowVersionList, name); i >= 0; i = IndexOfName(FNowVersionList, name))
                FNowVersionList.Delete(i);
        }
    }
}

void TBrevikUpdater2::CompareVersion()
{
    // The updater's own entry is found without regard to case, and the name as the description
    // spells it is used in the queue.
    const int self = IndexOfName(FNewVersionList, FUpdaterFileName);
    if (self >= 0) {
        std::string name;
        EntryName(FNewVersionList[self], name);
        const std::string offered = EntryValue(FNewVersionList[self]);
        const std::string installed = ValueOfName(FNowVersionList, name);
        if (offered != installed) {
            // An offered updater goes alone; the new one fetches the rest on its first run.
            FNeedUpdateList.Add(name + "#" + offered + "#" + installed);
            FUpdateSelf = true;
            return;
        }
    }
    std::string name;
    for (const std::string& entry : FNewVersionList) {
        if (!EntryName(entry, name)) continue;
        const std::string offered = EntryValue(entry);
        const std::string installed = ValueOfName(FNowVersionList, name);
        // Any difference queues the file, a lower offered version included. An offered file with
        // no installed entry queues as "name#offered#".
        if (offered != installed) FNeedUpdateList.Add(name + "#" + offered + "#" + installed);
    }
}

bool TBrevikUpdater2::HasNewVersion()
{
    return FNeedUpdateList.Count() > 0;
}

void TBrevikUpdater2::FillUpdateFileSettingItem(const std::string& FileName, TUpdateFileSettingItem& Item) const
{
    // Slots are keyed by the bare file name. The loop does not stop at a match, so with two slots
    // of one ID the last one fills Item.
    const std::string key = ExtractFileName(FileName);
    for (const TDownloadMap& slot : FUpdateFileSetting) {
        if (slot[tmFileID].empty() || slot[tmFileID] != key) continue;
        Item.SetAType(slot[tmType]);
        Item.SetLocalFileName(slot[tmLocalName]);
        Item.SetLocalFilePath(slot[tmLocalSaveFilePath]);
        // E.g. TempDir "/p/Tmp/", sub-directory "bin/", save name "a" give "/p/Tmp/bin/a".
        Item.SetTmpSavePath(FTempDir + slot[tmLocalSaveFilePath] + slot[tmLocalSaveFileName]);
        Item.SetLocalFileSaveName(Item.LocalFileName());
        Item.SetServerFileName(slot[tmServerFileName]);
        Item.SetServerFilePath(slot[tmServerFilePath]);
        Item.SetServerFileUrl(FUpdatePath + slot[tmServerFilePath] + slot[tmServerFileName]);
        Item.SetSha256(slot[tmSha256]);
    }
}

void TBrevikUpdater2::DownloadNewFile()
{
    // Raises before touching the lists, so a missing starter leaves no half-built queue.
    if (!FDownloadStarter) throw EInvalidOperation("No download thread is set up");
    TStringList fields;
    for (const std::string& line : FNeedUpdateList) {
        // Each queued "name#offered#installed" line is split. Missing fields read as "", and the
        // installed version is not used here.
        SplitToList(fields, line, '#');
        const std::string name = fields.Count() > 0 ? fields[0] : std::string();
        const std::string offered = fields.Count() > 1 ? fields[1] : std::string();
        // FDownloadedFileNames and FUpdateConfigDataList grow together, so index i in both refers
        // to queue line i.
        FDownloadedFileNames.Add(name);
        auto item = std::make_unique<TUpdateFileSettingItem>();
        FillUpdateFileSettingItem(FBaseDir + name, *item);
        item->SetNewFileVer(offered);
        FUpdateConfigDataList.push_back(std::move(item));
    }
    FDownloadStarter(*this);
}

platform::TBeneathPath TBrevikUpdater2::StagedPath(const TUpdateFileSettingItem& Item) const
{
    const std::string& path = Item.TmpSavePath();
    // E.g. BaseDir "/opt/p/", TempDir "/opt/p/Tmp/", path "/opt/p/Tmp/bin/a" give root "/opt/p"
    // and "Tmp/bin/a" beneath it. Both the path and TempDir must lie under BaseDir.
    if (!FBaseDir.empty() && path.compare(0, FBaseDir.size(), FBaseDir) == 0 &&
        FTempDir.compare(0, FBaseDir.size(), FBaseDir) == 0)
        return {ExcludeTrailingPathDelimiter(FBaseDir), path.substr(FBaseDir.size())};
    // A staging folder elsewhere: its own path is then the trusted root.
    return {ExcludeTrailingPathDelimiter(FTempDir), Item.LocalFilePath() + Item.LocalFileSaveName()};
}

namespace {

// The SHA-256 of the staged copy, read beneath its root; raises when it cannot be read.
std::string StagedSha256(const platform::TBeneathPath& path)
{
    // A failed open leaves a negative error number in the descriptor. Release hands it back, and
    // negating it gives the positive code reported in the exception.
    platform::TFd fd(platform::OpenRegularForRead(path));
    if (fd.Get() < 0) {
        const int err = -fd.Release();
        throw EFOpenError("無法開啟 " + path.FullPath() + " (" + platform::FsErrorText(err) + ")", err);
    }
    return Sha256FdHex(fd.Get());
}

}  // namespace

bool TBrevikUpdater2::StagedFileMatches(const TUpdateFileSettingItem& Item) const
{
    // A malformed expected hash means no match without reading the file. Read failures also give
    // false rather than raising.
    if (!IsWellFormedSha256(Item.Sha256())) return false;
    try {
        return StagedSha256(StagedPath(Item)) == Item.Sha256();
    } catch (const Exception&) {
        return false;
    }
}

void TBrevikUpdater2::RemoveInstallLeftovers()
{
    // The empty entry stands for the program directory itself. Each taken slot adds its
    // sub-directory, duplicates included.
    std::vector<std::string> dirs = {std::string()};
    for (const TDownloadMap& slot : FUpdateFileSetting)
        if (!slot[tmLocalName].empty()) dirs.push_back(slot[tmLocalSaveFilePath]);
    const int removed = RemoveReplaceLeftovers(ExcludeTrailingPathDelimiter(FBaseDir), dirs);
    if (removed > 0) DebugOutput("(act)Removed " + std::to_string(removed) + " file(s) left by an unfinished installation");
}

namespace {

[[noreturn]] void RaiseReplaceError(const std::string& text)
{
    throw EUpdateReplaceError(text);
}

// What state a started service is in, after the start's result.
std::string StateAfterStart(const TServiceCall& start)
{
    // A failed start whose program exited with no error text is reported as stopped; any other
    // failure leaves the state unknown.
    if (start.Succeeded()) return "服務執行中";
    if (start.Run.Exited() && start.Error.empty()) return "服務已停止";
    return "服務狀態不明";
}

}  // namespace

void TBrevikUpdater2::ReplaceNewFile()
{
    try {
        // Failures are logged here and raised again unchanged for the caller.
        DoReplaceNewFile();
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)ReplaceNewFile: ") + e.what());
        throw;
    }
}

void TBrevikUpdater2::DoReplaceNewFile()
{
    // Only items with both a name and a config entry are handled; the shorter list bounds the
    // count.
    const size_t count = std::min(static_cast<size_t>(FDownloadedFileNames.Count()), FUpdateConfigDataList.size());
    // Every staged file is checked before the first one is installed: a bad download installs nothing.
    for (size_t i = 0; i < count; ++i) {
        const TUpdateFileSettingItem& item = *FUpdateConfigDataList[i];
        std::string actual;
        std::string unread;
        try {
            // File-stream errors are reported by their system error text; other exceptions by
            // their own message.
            actual = StagedSha256(StagedPath(item));
        } catch (const EFileStreamError& e) {
            unread = platform::FsErrorText(e.ErrorCode);
        } catch (const Exception& e) {
            unread = e.Message();
        }
        if (!unread.empty())
            RaiseReplaceError("無法讀取下載的檔案 " + item.TmpSavePath() + " (" + unread + ")，未安裝任何檔案");
        // A malformed expected hash fails the same way as a mismatch, and it happens before any
        // file is touched.
        if (!IsWellFormedSha256(item.Sha256()) || actual != item.Sha256())
            throw EUpdateHashError("下載的檔案 " + item.TmpSavePath() + " 與更新資訊的 SHA-256 不符，未安裝任何檔案");
    }
    // Nothing queued means nothing to replace and no services touched.
    if (count == 0) return;

    const std::string root = ExcludeTrailingPathDelimiter(FBaseDir);
    if (FUpdateSelf) {
        // The running updater is renamed aside under ".old"; it ends this run beside the new one.
        const TUpdateFileSettingItem& item = *FUpdateConfigDataList[0];
        ReplaceFileAtomic(StagedPath(item), {root, FUpdaterFileName}, item.Sha256(),
                          FUpdaterFileName + ".old");
        DebugOutput("(act)Updated " + FUpdaterFileName + ", the old one kept as " + FUpdaterFileName + ".old");
        return;
    }

    // With no cancel callback set, cancelled() is always false.
    const auto cancelled = [this] { return FReplaceCancelled && FReplaceCancelled(); };
    // What brings a service back is never cancelled, only bounded.
    const TRunLimit stopLimit{FServiceBounds.StopMs, FReplaceCancelled};
    const TRunLimit startLimit{FServiceBounds.StartMs, nullptr};
    const TRunLimit installLimit{FServiceBounds.InstallMs, FReplaceCancelled};
    for (size_t i = 0; i < count; ++i) {
        const TUpdateFileSettingItem& item = *FUpdateConfigDataList[i];
        const std::string rel = item.LocalFilePath() + item.LocalFileName();
        if (cancelled()) RaiseReplaceError("已在取代 " + FBaseDir + rel + " 之前取消更新");
        const platform::TBeneathPath target{root, rel};
        const bool service = item.IsService();
        // The service name and unit are derived from the file name alone, whether or not the entry
        // is marked as a service.
        const std::string serviceName = ServiceNameOfFile(item.LocalFileName());
        const std::string unit = ServiceUnitName(serviceName);
        const platform::TEntryKind kind = platform::EntryKind(target);
        const bool exists = kind != platform::TEntryKind::Missing;
        bool restart = false;
        // A service program with no file on disk yet is installed with "/install" after it is
        // copied in.
        bool install = service && !exists;
        // Started again after a step that failed once the service was asked to stop.
        const auto startAgain = [&] {
            const TServiceCall start = RunSystemctl(*FRunner, "start", serviceName, startLimit);
            if (start.Succeeded()) return "已以舊程式重新啟動服務 " + unit;
            return "無法重新啟動服務 " + unit + " (" + start.Reason() + ")，" + StateAfterStart(start);
        };
        if (service && exists) {
            // A running program's file can be renamed over: the service must be stopped first, or
            // it would go on running the old program.
            const TServiceCall stop = RunSystemctl(*FRunner, "stop", serviceName, stopLimit);
            if (stop.UnitNotLoaded()) {
                // An earlier "/install" failed: nothing runs, and it is installed again below.
                install = true;
            } else if (!stop.Succeeded()) {
                // It may have stopped all the same, or still be stopping.
                const std::string state = startAgain();
                RaiseReplaceError("無法停止服務 " + unit + " (" + stop.Reason() + ")，未取代 " + FBaseDir + rel + "；" +
                                  state);
            } else {
                restart = true;
            }
        }
        try {
            ReplaceFileAtomic(StagedPath(item), target, item.Sha256());
        } catch (const std::exception& e) {
            // Here the unit was not loaded, so nothing was stopped and there is nothing to start
            // again.
            if (service && exists && install)
                RaiseReplaceError(std::string(e.what()) + "；服務 " + unit + " 未安裝");
            // A plain file or a new service was never stopped, so the original error passes
            // through unchanged.
            if (!restart) throw;
            const std::string state = startAgain();
            RaiseReplaceError(std::string(e.what()) + "；" + state);
        }
        DebugOutput("(act)Updated " + rel);
        if (install) {
            // The quoted program path plus switch goes into the messages only; the run itself gets
            // path and argument separately.
            const std::string command = "\"" + FBaseDir + rel + " /install\"";
            const std::string run = "執行 " + command;
            TRunResult r;
            try {
                r = ExecAndWaitTrim(*FRunner, FBaseDir + rel, "/install", installLimit);
            } catch (const EInOutError& e) {
                RaiseReplaceError("無法執行 " + command + " (" + SysErrorMessage(e.ErrorCode) + ")");
            }
            // Both a non-exit (e.g. ended at InstallMs) and a non-zero exit code fail the
            // installation.
            if (!r.Exited() || r.Code != 0)
                RaiseReplaceError(run + " 失敗 (" + RunEndText(r, FServiceBounds.InstallMs) + ")");
        }
        // Only a service that was stopped successfully is started again. A start failure here
        // leaves the new file in place.
        if (restart) {
            const TServiceCall start = RunSystemctl(*FRunner, "start", serviceName, startLimit);
            if (!start.Succeeded())
                RaiseReplaceError("服務 " + unit + " 已更新，但無法啟動 (" + start.Reason() + ")；" +
                                  StateAfterStart(start));
        }
    }
}

void TBrevikUpdater2::SaveVersionInfo(const std::string& FileName)
{
    std::vector<std::string> lines;
    // The new entries carry the offered versions of the files queued for download.
    for (const auto& item : FUpdateConfigDataList) lines.push_back(item->LocalFileName() + "=" + item->NewFileVer());
    if (FIniExist) {
        // New entries are sorted only when update.ini existed. A stable sort keeps queue order
        // among names that compare equal.
        std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
            return platform::CompareTextUtf8(a, b) < 0;
        });
        std::string name, other;
        for (const std::string& entry : FNowVersionList) {
            bool held = false;
            if (EntryName(entry, name)) {
                // An old entry is dropped when a new one has the same name regardless of case. Old
                // entries without '=' are always kept.
                for (size_t i = 0; i < lines.size() && !held; ++i)
                    held = EntryName(lines[i], other) && platform::SameTextUtf8(name, other);
            }
            if (!held) lines.push_back(entry);
        }
    }
    std::string text;
    for (std::string line : lines) {
        // Every '=' becomes '#', so "a.exe=2.0" is written as "a.exe#2.0" on a CRLF-ended line,
        // matching what LoadLocalVersionFile reads.
        std::replace(line.begin(), line.end(), '=', '#');
        text += line;
        text += "\r\n";
    }
    const std::string bytes = platform::Utf8ToAnsi(text);
    try {
        // The file is written atomically, so on failure no half-written update.ini is left; the
        // error is logged and raised.
        WriteFileAtomic(FileName, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        DebugOutput(std::string("(err)SaveVersionInfo: ") + e.what());
        throw;
    }
}

std::string TBrevikUpdater2::GetLastMessage()
{
    return FLastMessage;
}

int TBrevikUpdater2::GetTotalDownloadCount()
{
    // Counts queued files, which in a self-update is just the updater.
    return FNeedUpdateList.Count();
}

void TBrevikUpdater2::DownloadServerFile(const std::string& RemoteFileName, const std::string& SaveFileName)
{
    if (!FTransport) throw EInvalidOperation("No connection to the update server is set up");
    // The remote name is taken relative to UpdatePath, like the URLs built in
    // FillUpdateFileSettingItem.
    FTransport->GetFile(FUpdatePath + RemoteFileName, SaveFileName);
}
